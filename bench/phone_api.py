#!/usr/bin/env python3
"""Throughput and latency of the phone API on loopback.

Starts the Linux program as a process (--no-tray --background, its own data
folder, QUILLORA_NO_PING=1, BROWSER=/bin/true) and measures from other
processes over 127.0.0.1:

  hello    GET /api/hello with wrk (--latency) at 1, 16 and 64 connections;
           the same with our own nginx serving the same JSON body from a
           file (config in a temporary folder, a free port, one worker and
           two workers), and the ratio of the two throughputs.
  status   signed POST /api/status with bench/lan_load at 1, 16 and 64
           connections (phones pair through the pair link of the page
           state). With more connections than the ten phones that can be
           paired, both ways of sharing a phone are run: "serial" (one
           request per phone at a time) and "race" (refused replays
           counted apart). The program is restarted with a new data folder
           before each lan_load run (ten phones at most, five pairings per
           address and minute).
  idle     VmRSS and the thread count of the idle program, then again while
           2,000 idle connections are open (spread over 500 addresses of
           127.1.0.0/16, four each, below the per-address cap).
  flood    pairing requests without a code (each asks the PC's user),
           --flood-count of them, each from an address of its own in
           127.4.0.0/14, at --flood-rate a second, while lan_load sends
           signed POST /api/status on one connection; a stand-in zenity on
           PATH (and a stand-in Wayland socket) keeps every question box
           open until the program closes it. The phone's p50 and p99, the
           pairing answers' p50 and p99, the most question boxes open at
           once (stand-in zenity children of the program, sampled every
           20 ms), the most threads, and whether the program survived.
  hostile  200 slowloris clients (a header byte every second) and 2,000
           idle connections, each reconnecting one second after the
           program closes it, from 127.2.0.0/16 and 127.3.0.0/16, while a
           client at 127.0.0.2 sends GET /api/hello on a kept-alive
           connection (a new one when the old is closed) for --seconds;
           p50, p99 and max of its requests, and the program's threads.

The program uses the fixed ports 8790 and 8791: each start first waits
until `ss -ltn` shows both free.
"""
import argparse
import json
import multiprocessing
import os
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import foundation  # noqa: E402  (ports, process start)

ROOT = foundation.ROOT
CONNECTIONS = (1, 16, 64)


class Running:
    """The program started with a new data folder, until closed."""

    def __init__(self, exe, work, wait_s):
        foundation.wait_ports_free(wait_s)
        self.data = tempfile.mkdtemp(prefix="data-", dir=work)
        self.program = foundation.Program(exe, work, self.data)
        proc = self.program.start()
        deadline = time.monotonic() + 10
        while not (foundation.accepts(8790) and foundation.accepts(8791)):
            if time.monotonic() > deadline or proc.poll() is not None:
                self.program.stop()
                raise RuntimeError("program did not start")
            time.sleep(0.005)
        foundation.check_ours(proc.pid)
        while not os.path.exists(os.path.join(self.data, "instance.json")):
            time.sleep(0.005)
        with open(os.path.join(self.data, "instance.json")) as f:
            self.local_key = json.load(f)["URL"].split("#k=", 1)[1].split("&", 1)[0]

    def close(self):
        self.program.stop()


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(port, path):
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode(), body


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value


def wrk(url, connections, seconds):
    threads = min(connections, 2)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"\s50%\s+(\S+)", out).group(1))
    p99 = to_ms(re.search(r"\s99%\s+(\S+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    return rps, p50, p99, errors.group(0) if errors else ""


NGINX_CONF = """
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 30s;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location = /api/hello {{
      default_type application/json;
      add_header Cache-Control no-store;
      alias {dir}/hello.json;
    }}
  }}
}}
"""


class Nginx:
    def __init__(self, work, body, workers):
        self.dir = tempfile.mkdtemp(prefix="nginx-", dir=work)
        os.chmod(work, 0o755)
        os.chmod(self.dir, 0o755)  # workers run as nobody
        with open(os.path.join(self.dir, "hello.json"), "wb") as f:
            f.write(body)
        os.chmod(os.path.join(self.dir, "hello.json"), 0o644)
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=workers, dir=self.dir, port=self.port))
        subprocess.run(["nginx", "-e", os.path.join(self.dir, "error.log"), "-p", self.dir, "-c", conf], check=True)
        deadline = time.monotonic() + 5
        while not foundation.accepts(self.port):
            if time.monotonic() > deadline:
                raise RuntimeError("nginx did not start")
            time.sleep(0.01)

    def close(self):
        with open(os.path.join(self.dir, "nginx.pid")) as f:
            pid = int(f.read())
        os.kill(pid, 15)
        deadline = time.monotonic() + 5
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)


def row(label, c, rps, p50, p99, note=""):
    print(f"{label:28s} c={c:<3d} rps {rps:9.0f}  p50 {p50:7.3f} ms  p99 {p99:7.3f} ms  {note}", flush=True)


def bench_hello(exe, work, seconds, wait_s):
    ours = {}
    prog = Running(exe, work, wait_s)
    try:
        head, body = fetch(8790, "/api/hello")
        for c in CONNECTIONS:
            rps, p50, p99, note = wrk("http://127.0.0.1:8790/api/hello", c, seconds)
            ours[c] = rps
            row("hello quillora", c, rps, p50, p99, note)
    finally:
        prog.close()
    for workers in (1, 2):
        ng = Nginx(work, body, workers)
        try:
            nhead, nbody = fetch(ng.port, "/api/hello")
            assert nbody == body, "nginx serves another body"
            for c in CONNECTIONS:
                rps, p50, p99, note = wrk(f"http://127.0.0.1:{ng.port}/api/hello", c, seconds)
                row(f"hello nginx {workers} worker(s)", c, rps, p50, p99,
                    f"quillora/nginx = {ours[c] / rps:.2f} {note}")
        finally:
            ng.close()


def bench_status(exe, lan_load, work, seconds, wait_s):
    runs = [(1, "serial"), (16, "serial"), (16, "race"), (64, "serial"), (64, "race")]
    for c, share in runs:
        prog = Running(exe, work, wait_s)
        try:
            r = subprocess.run([lan_load, "--page-key", prog.local_key, "--connections", str(c),
                                "--seconds", str(seconds), "--share", share],
                               capture_output=True, text=True, timeout=seconds + 120)
            print(f"status: {r.stdout.strip()} {r.stderr.strip()}", flush=True)
        finally:
            prog.close()


def rss_and_threads(pid):
    st = foundation.proc_status(pid)
    return st["VmRSS"], int(st["Threads"])


def open_many(count, first_net, port=8790):
    """`count` connections to the LAN port, four per source address."""
    socks = []
    for i in range(count):
        a = i // 4
        s = socket.socket()
        s.bind((f"127.{first_net}.{a // 250}.{a % 250 + 1}", 0))
        s.connect(("127.0.0.1", port))
        socks.append(s)
    return socks


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def bench_idle(exe, work, wait_s):
    raise_fd_limit()
    prog = Running(exe, work, wait_s)
    try:
        time.sleep(2)
        rss, threads = rss_and_threads(prog.program.proc.pid)
        print(f"idle: VmRSS {rss}, threads {threads}", flush=True)
        socks = open_many(2000, 1)
        time.sleep(1)
        rss, threads = rss_and_threads(prog.program.proc.pid)
        print(f"2000 idle connections: VmRSS {rss}, threads {threads}", flush=True)
        for s in socks:
            s.close()
    finally:
        prog.close()


def attack(seconds, idle, slow, ready):
    """Holds `idle` idle and `slow` slowloris connections for `seconds`,
    each reconnecting a second after it is closed. Bounded in time."""
    raise_fd_limit()
    sel = selectors.DefaultSelector()
    pending = []  # (when, index, slowloris)
    end = time.monotonic() + seconds
    nets = {False: 2, True: 3}
    started = set()  # slowloris sockets that sent the start of their header

    def connect(i, slowloris):
        a = i // 4
        s = socket.socket()
        s.setblocking(False)
        s.bind((f"127.{nets[slowloris]}.{a // 250}.{a % 250 + 1}", 0))
        try:
            s.connect(("127.0.0.1", 8790))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            pending.append((time.monotonic() + 1, i, slowloris))
            return
        sel.register(s, selectors.EVENT_READ, (i, slowloris))

    for i in range(idle):
        connect(i, False)
    for i in range(slow):
        connect(i, True)
    ready.set()
    next_byte = time.monotonic()
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.05):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                started.discard(key.fileobj)
                sel.unregister(key.fileobj)
                key.fileobj.close()
                i, slowloris = key.data
                pending.append((time.monotonic() + 1, i, slowloris))
        now = time.monotonic()
        due = [p for p in pending if p[0] <= now]
        pending[:] = [p for p in pending if p[0] > now]
        for _, i, slowloris in due:
            connect(i, slowloris)
        if now >= next_byte:  # the slowloris clients send one more header byte
            next_byte = now + 1
            for key in list(sel.get_map().values()):
                if key.data[1]:
                    try:
                        key.fileobj.send(b"a" if key.fileobj in started else b"GET / HTTP/1.1\r\nX: ")
                        started.add(key.fileobj)
                    except OSError:
                        pass
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def measure_client(seconds):
    """GET /api/hello from 127.0.0.2 on a kept-alive connection; latencies in ms."""
    lat = []
    req = b"GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:8790\r\n\r\n"
    conn = None
    end = time.monotonic() + seconds
    failures = 0
    while time.monotonic() < end:
        t0 = time.perf_counter()
        for attempt in range(2):
            try:
                if conn is None:
                    conn = socket.socket()
                    conn.bind(("127.0.0.2", 0))
                    conn.settimeout(10)
                    conn.connect(("127.0.0.1", 8790))
                conn.sendall(req)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    data += chunk
                head, _, rest = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                while len(rest) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    rest += chunk
                break
            except OSError:
                if conn:
                    conn.close()
                conn = None
                if attempt == 1:
                    failures += 1
        lat.append((time.perf_counter() - t0) * 1000)
        time.sleep(0.005)
    if conn:
        conn.close()
    return lat, failures


def bench_hostile(exe, work, seconds, wait_s):
    raise_fd_limit()
    prog = Running(exe, work, wait_s)
    try:
        head, body = fetch(8790, "/api/hello")
        ready = multiprocessing.Event()
        attacker = multiprocessing.Process(target=attack, args=(seconds + 3, 2000, 200, ready))
        attacker.start()
        ready.wait(30)
        time.sleep(1)
        rss, threads = rss_and_threads(prog.program.proc.pid)
        lat, failures = measure_client(seconds)
        attacker.join(seconds + 30)
        lat.sort()
        pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
        print(f"hostile: {len(lat)} requests from 127.0.0.2 beside 2000 idle + 200 slowloris: "
              f"p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {lat[-1]:.2f} ms, failed {failures}; "
              f"program VmRSS {rss}, threads {threads}", flush=True)
    finally:
        prog.close()


def flood(count, rate, key, out):
    """Sends `count` pairing requests at `rate` a second, each from its own
    address; their latencies in ms and the answers' status codes go to
    `out`. Bounded: each request gets 10 s."""
    import threading
    lat, codes = [], {}
    lock = threading.Lock()

    def one(i):
        body = json.dumps({"phone": os.urandom(16).hex(), "name": "Flood", "key": key}).encode()
        req = (b"POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:8790\r\nContent-Type: application/json\r\n"
               b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        t0 = time.perf_counter()
        code = "error"
        try:
            with socket.socket() as c:
                c.settimeout(10)
                c.bind((f"127.{4 + i // 62500}.{i // 250 % 250}.{i % 250 + 1}", 0))
                c.connect(("127.0.0.1", 8790))
                c.sendall(req)
                data = c.recv(65536)
                code = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "closed"
        except OSError as e:
            code = type(e).__name__
        with lock:
            lat.append((time.perf_counter() - t0) * 1000)
            codes[code] = codes.get(code, 0) + 1

    threads = []
    t0 = time.monotonic()
    for i in range(count):
        delay = t0 + i / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        t = threading.Thread(target=one, args=(i,), daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join(15)
    out["lat"], out["codes"] = lat, codes


def children(pid, name):
    """Processes whose parent is `pid` and whose command is `name`."""
    n = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and comm == name:
            n += 1
    return n


def bench_flood(exe, lan_load, work, count, rate, wait_s):
    import threading
    raise_fd_limit()
    fake = tempfile.mkdtemp(prefix="zenity-", dir=work)
    pids = os.path.join(fake, "pids")
    with open(os.path.join(fake, "zenity"), "w") as f:
        # A box nobody answers: it ends only when the program closes it.
        f.write(f"#!/bin/sh\necho $$ >> '{pids}'\nexec sleep 300\n")
    os.chmod(os.path.join(fake, "zenity"), 0o700)
    foundation.wait_ports_free(wait_s)
    data = tempfile.mkdtemp(prefix="data-", dir=work)
    program = foundation.Program(exe, work, data)
    program.env["PATH"] = fake + ":" + program.env.get("PATH", "/usr/bin:/bin")
    program.env["WAYLAND_DISPLAY"] = "wayland-bench"
    wayland = socket.socket(socket.AF_UNIX)
    sock_path = os.path.join(program.env["XDG_RUNTIME_DIR"], "wayland-bench")
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    wayland.bind(sock_path)
    wayland.listen(64)
    proc = program.start()
    try:
        deadline = time.monotonic() + 10
        while not (foundation.accepts(8790) and foundation.accepts(8791)):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("program did not start")
            time.sleep(0.005)
        foundation.check_ours(proc.pid)
        while not os.path.exists(os.path.join(data, "instance.json")):
            time.sleep(0.005)
        with open(os.path.join(data, "instance.json")) as f:
            local_key = json.load(f)["URL"].split("#k=", 1)[1].split("&", 1)[0]
        _, hello = fetch(8790, "/api/hello")
        key = json.loads(hello)["key"]  # a valid P-256 key for the requests
        seconds = max(1, int(count / rate))
        peak = {"boxes": 0, "threads": 0}
        stop = threading.Event()

        def sample():
            while not stop.is_set() and proc.poll() is None:
                try:
                    peak["boxes"] = max(peak["boxes"], children(proc.pid, "sleep"))
                    peak["threads"] = max(peak["threads"], rss_and_threads(proc.pid)[1])
                except (OSError, KeyError, ValueError):
                    pass
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        out = {}
        flooder = threading.Thread(target=flood, args=(count, rate, key, out), daemon=True)
        phone = subprocess.Popen([lan_load, "--page-key", local_key, "--connections", "1", "--seconds", str(seconds),
                                  "--share", "serial"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)  # the phone pairs first
        flooder.start()
        try:
            phone_out, phone_err = phone.communicate(timeout=seconds + 120)
        except subprocess.TimeoutExpired:
            phone.kill()
            phone_out, phone_err = phone.communicate()
        flooder.join(seconds + 60)
        stop.set()
        sampler.join(5)
        lat = sorted(out.get("lat", [])) or [float("nan")]
        pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
        alive = proc.poll() is None
        print(f"flood: {count} pairing requests at {rate}/s from {count} addresses: answers {out.get('codes')}, "
              f"p50 {pick(0.5):.1f} ms, p99 {pick(0.99):.1f} ms; most boxes open {peak['boxes']}, "
              f"most threads {peak['threads']}; program {'alive' if alive else f'ended ({proc.returncode})'}",
              flush=True)
        print(f"flood: phone during it: {phone_out.strip()} {phone_err.strip()}", flush=True)
    finally:
        program.stop()
        wayland.close()
        if os.path.exists(pids):
            with open(pids) as f:
                for line in f:
                    try:
                        os.kill(int(line), signal.SIGKILL)
                    except (ValueError, OSError):
                        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", default=os.path.join(ROOT, "build", "linux", "quillora"))
    ap.add_argument("--lan-load", default=os.path.join(ROOT, "build", "linux", "bench", "lan_load"))
    ap.add_argument("--only", choices=["hello", "status", "idle", "hostile", "flood"], action="append")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--wait-ports", type=int, default=600)
    ap.add_argument("--flood-count", type=int, default=2000)
    ap.add_argument("--flood-rate", type=int, default=50)
    a = ap.parse_args()
    a.seconds = max(1, min(a.seconds, 60))
    a.flood_count = max(1, min(a.flood_count, 10000))
    a.flood_rate = max(1, min(a.flood_rate, 200))
    only = a.only or ["hello", "status", "idle", "hostile"]
    with open("/proc/loadavg") as f:
        print(f"load average at start: {f.read().split()[0:3]}; CPUs {os.cpu_count()}")
    with tempfile.TemporaryDirectory(prefix="quillora-bench-") as work:
        if "hello" in only:
            bench_hello(a.exe, work, a.seconds, a.wait_ports)
        if "status" in only:
            bench_status(a.exe, a.lan_load, work, a.seconds, a.wait_ports)
        if "idle" in only:
            bench_idle(a.exe, work, a.wait_ports)
        if "hostile" in only:
            bench_hostile(a.exe, work, a.seconds, a.wait_ports)
        if "flood" in only:
            bench_flood(a.exe, a.lan_load, work, a.flood_count, a.flood_rate, a.wait_ports)


if __name__ == "__main__":
    main()
