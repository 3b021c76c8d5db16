#!/usr/bin/env python3
"""Start-up time, idle memory, idle wake-ups and executable size.

Starts the Linux program as a process (--no-tray --background, its own data
folder, single-instance scope and autostart folder, QUILLORA_NO_PING=1,
BROWSER=/bin/true) and measures:

  start      time from just before the process is spawned until both
             listeners accept a TCP connection (8790 and 8791), and until
             the first HTTP answer of each; --runs times with a new data
             folder (first start: the pairing key is made) and --runs times
             with a data folder from a previous start.
  idle       VmRSS and its parts from /proc after --settle seconds, then
             context switches of every thread (voluntary and involuntary,
             from /proc/<pid>/task/*/status), CPU time and, when perf works,
             `perf stat -e context-switches,cpu-migrations,task-clock` over
             --idle seconds; then `strace -f -c` over another --idle seconds.
  size       the Windows executable's size and its sections (objdump).

The program uses the fixed ports 8790 and 8791: every start first waits
until `ss -ltn` shows both free, so it never runs beside an end-to-end test.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORTS = (8790, 8791)


def ports_busy():
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True).stdout
    busy = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            port = fields[3].rsplit(":", 1)[-1]
            if port.isdigit() and int(port) in PORTS:
                busy.append(int(port))
    return busy


def wait_ports_free(limit_s):
    deadline = time.monotonic() + limit_s
    while True:
        busy = ports_busy()
        if not busy:
            return
        if time.monotonic() > deadline:
            sys.exit(f"ports {busy} stayed busy for {limit_s} s: another test is running; try later")
        time.sleep(2)


def listeners_of(pid):
    """The ports of PORTS on which process `pid` listens."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and f"pid={pid}," in line:
            port = fields[3].rsplit(":", 1)[-1]
            if port.isdigit() and int(port) in PORTS:
                found.add(int(port))
    return found


def check_ours(pid):
    # Someone else's program on the ports would answer in our place.
    if listeners_of(pid) != set(PORTS):
        raise RuntimeError(f"the ports are not held by the started process {pid}: another program took them")


def accepts(port):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def answers(port, path):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            return s.recv(16).startswith(b"HTTP/1.1 ")
    except OSError:
        return False


class Program:
    def __init__(self, exe, workdir, data):
        self.env = dict(os.environ)
        self.env.update(QUILLORA_NO_PING="1", BROWSER="/bin/true",
                        XDG_RUNTIME_DIR=os.path.join(workdir, "run"),
                        XDG_CONFIG_HOME=os.path.join(workdir, "config"))
        self.env.pop("DISPLAY", None)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.argv = [exe, "--no-tray", "--background", "--data", data]
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.proc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def time_start(exe, workdir, data, poll_s):
    """Milliseconds until both ports accept, and until both answer HTTP."""
    p = Program(exe, workdir, data)
    t0 = time.perf_counter()
    proc = p.start()
    try:
        pending = set(PORTS)
        listening = None
        while listening is None:
            pending = {port for port in pending if not accepts(port)}
            if not pending:
                listening = time.perf_counter()
            elif proc.poll() is not None:
                raise RuntimeError(f"program ended with {proc.returncode} before listening")
            elif time.perf_counter() - t0 > 10:
                raise RuntimeError("not listening after 10 s")
            else:
                time.sleep(poll_s)
        while not (answers(8790, "/api/hello") and answers(8791, "/")):
            time.sleep(poll_s)
        answered = time.perf_counter()
        check_ours(proc.pid)
        return (listening - t0) * 1000, (answered - t0) * 1000
    finally:
        p.stop()


def summary(values):
    v = sorted(values)
    p90 = v[min(len(v) - 1, int(0.9 * len(v)))]
    return f"median {statistics.median(v):6.1f} ms  p90 {p90:6.1f} ms  min {v[0]:6.1f}  max {v[-1]:6.1f}  (n={len(v)})"


def bench_start(exe, runs, poll_s, wait_s):
    with tempfile.TemporaryDirectory(prefix="quillora-bench-") as work:
        for label, fresh in (("new data folder", True), ("existing data folder", False)):
            listen, answer = [], []
            kept = os.path.join(work, "kept")
            if not fresh:
                wait_ports_free(wait_s)
                time_start(exe, work, kept, poll_s)  # the first start makes the folder
            for i in range(runs):
                wait_ports_free(wait_s)
                data = os.path.join(work, f"data{i}") if fresh else kept
                l, a = time_start(exe, work, data, poll_s)
                listen.append(l)
                answer.append(a)
            print(f"start ({label}): both ports accepting: {summary(listen)}")
            print(f"start ({label}): both answering HTTP:  {summary(answer)}")


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            out[name] = value.strip()
    return out


def thread_switches(pid):
    """{tid: (name, voluntary, involuntary)} for every thread."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            st = {}
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    name, _, value = line.partition(":")
                    st[name] = value.strip()
            out[int(tid)] = (st["Name"], int(st["voluntary_ctxt_switches"]), int(st["nonvoluntary_ctxt_switches"]))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def perf_works():
    if not shutil.which("perf"):
        return False
    r = subprocess.run(["perf", "stat", "-e", "context-switches", "--", "true"], capture_output=True, text=True)
    return r.returncode == 0


def bench_idle(exe, settle_s, idle_s, wait_s, use_perf, use_strace):
    wait_ports_free(wait_s)
    with tempfile.TemporaryDirectory(prefix="quillora-bench-") as work:
        p = Program(exe, work, os.path.join(work, "data"))
        proc = p.start()
        try:
            deadline = time.monotonic() + 10
            while not (accepts(8790) and accepts(8791)):
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError("program did not start")
                time.sleep(0.005)
            check_ours(proc.pid)
            time.sleep(settle_s)
            st = proc_status(proc.pid)
            print(f"idle after {settle_s} s: VmRSS {st['VmRSS']} (RssAnon {st['RssAnon']}, RssFile {st['RssFile']},"
                  f" RssShmem {st['RssShmem']}), VmHWM {st['VmHWM']}, VmSize {st['VmSize']}, Threads {st['Threads']}")
            with open(f"/proc/{proc.pid}/smaps_rollup") as f:
                pss = [l.split()[1] for l in f if l.startswith("Pss:")]
            if pss:
                print(f"idle: Pss {pss[0]} kB")

            perf = None
            if use_perf and perf_works():
                perf = subprocess.Popen(["perf", "stat", "-e", "context-switches,cpu-migrations,task-clock",
                                         "-p", str(proc.pid), "--", "sleep", str(idle_s)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            before, ticks0, t0 = thread_switches(proc.pid), cpu_ticks(proc.pid), time.monotonic()
            time.sleep(idle_s)
            after, ticks1, t1 = thread_switches(proc.pid), cpu_ticks(proc.pid), time.monotonic()
            total_v = total_i = 0
            print(f"idle over {t1 - t0:.1f} s: context switches per thread (voluntary/involuntary):")
            for tid in sorted(set(before) | set(after)):
                name, v1, i1 = after.get(tid, (before[tid][0], before[tid][1], before[tid][2]))
                _, v0, i0 = before.get(tid, (name, 0, 0))
                total_v += v1 - v0
                total_i += i1 - i0
                print(f"  tid {tid} {name:16s} {v1 - v0:5d} / {i1 - i0:5d}")
            hz = os.sysconf("SC_CLK_TCK")
            print(f"idle: {total_v} voluntary + {total_i} involuntary switches in {t1 - t0:.1f} s"
                  f" ({(total_v + total_i) / (t1 - t0):.3f}/s); CPU {(ticks1 - ticks0) * 1000 / hz:.0f} ms")
            if perf:
                _, err = perf.communicate()
                for line in err.splitlines():
                    if any(k in line for k in ("context-switches", "cpu-migrations", "task-clock", "elapsed")):
                        print("perf: " + line.strip())
            else:
                print("perf: not run")

            if use_strace and shutil.which("strace"):
                r = subprocess.run(["timeout", "-s", "INT", str(idle_s), "strace", "-f", "-c", "-p", str(proc.pid)],
                                   capture_output=True, text=True)
                print(f"strace -f -c over {idle_s} s:")
                print("\n".join("  " + l for l in r.stderr.splitlines() if l.strip()))
        finally:
            p.stop()


def bench_size(exe):
    size = os.path.getsize(exe)
    print(f"size: {exe}: {size} bytes ({size / 1048576:.2f} MiB)")
    objdump = shutil.which("x86_64-w64-mingw32-objdump")
    if not objdump:
        return
    out = subprocess.run([objdump, "-h", exe], capture_output=True, text=True).stdout
    sections = []
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 7 and f[1].startswith("."):
            sections.append((f[1], int(f[2], 16)))
    debug = sum(s for n, s in sections if n.startswith(".debug"))
    print("size: sections " + ", ".join(f"{n} {s}" for n, s in sections))
    print(f"size: debug sections {debug} bytes{' (not stripped)' if debug else ''}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", default=os.path.join(ROOT, "build", "linux", "quillora"))
    ap.add_argument("--win-exe", default=os.path.join(ROOT, "build", "windows", "QuilloraPC.exe"))
    ap.add_argument("--only", choices=["start", "idle", "size"], action="append")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--poll-ms", type=float, default=0.5, help="pause between connection attempts")
    ap.add_argument("--settle", type=float, default=5.0)
    ap.add_argument("--idle", type=int, default=60)
    ap.add_argument("--no-perf", action="store_true")
    ap.add_argument("--no-strace", action="store_true")
    ap.add_argument("--wait-ports", type=int, default=600, help="seconds to wait for busy ports")
    a = ap.parse_args()
    a.runs = max(1, min(a.runs, 200))
    a.idle = max(1, min(a.idle, 600))
    only = a.only or ["start", "idle", "size"]
    with open("/proc/loadavg") as f:
        print(f"load average at start: {f.read().split()[0:3]}; CPUs {os.cpu_count()}")
    if "size" in only:
        bench_size(a.win_exe)
    if "start" in only:
        bench_start(a.exe, a.runs, a.poll_ms / 1000, a.wait_ports)
    if "idle" in only:
        bench_idle(a.exe, a.settle, a.idle, a.wait_ports, not a.no_perf, not a.no_strace)


if __name__ == "__main__":
    main()
