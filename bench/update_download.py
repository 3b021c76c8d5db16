#!/usr/bin/env python3
"""Download-and-verify of a large installer from a local HTTPS server:
update::Install's download, file write and SHA-256 against curl writing the
same file, and the peak memory of each.

    bench/update_download.py --bench build/linux/bench/update_download [--mib 100] [--runs 5]
    unshare -n sh -c 'ip link set lo up && bench/update_download.py --wine [--mib 100] [--runs 3]'

Linux: the update_download program runs Install against the libcurl client.
--wine: the Windows test program of version 1.0.0
(build/windows/tests/update_road) installs the update from its tray under
Wine, through WinHTTP, as in tests/update_road_test.py; PowerShell answers
"NotSigned" so that nothing is started. The time is from the server taking
the request to the last write of the downloaded file (its mtime; the
digest is compared after that, in memory); memory is the program's VmRSS,
sampled every 20 ms, before and during the download. Needs the fixed ports
8443, 8790 and 8791: run it in a network namespace of its own.

A file of --mib MiB of random bytes is served by a Python HTTPS server
(ThreadingHTTPServer, certificate of a test authority made here, as the
tests make it) on 127.0.0.1, from memory, with Content-Length. curl runs as
`curl -sS --cacert CA -o FILE URL` into the same temporary folder; its peak
memory is read by /usr/bin/time -v when present. Prints the median seconds
and MiB/s of each and their ratio. Both clients share the machine with the
server, so the server's own pace bounds both.
"""
import argparse
import hashlib
import http.server
import os
import re
import shutil
import socketserver
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "src", "sys", "tls_test"))
import tls_env  # noqa: E402


def serve(cert_dir, payload):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            view = memoryview(payload)
            for at in range(0, len(payload), 1 << 20):
                self.wfile.write(view[at:at + (1 << 20)])

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(cert_dir, "good.pem"), os.path.join(cert_dir, "good.key"))
    srv = Server(("127.0.0.1", 0), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def timed(cmd):
    """(seconds, peak RSS in kB or None, stdout) of one run."""
    wrap = ["/usr/bin/time", "-v"] if os.path.exists("/usr/bin/time") else []
    begin = time.monotonic()
    p = subprocess.run(wrap + cmd, capture_output=True, text=True)
    seconds = time.monotonic() - begin
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {p.stderr}")
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    return seconds, int(m.group(1)) if m else None, p.stdout


def curl_seconds(ca, url, out, digest):
    seconds, rss, _ = timed(["curl", "-sS", "--cacert", ca, "-o", out, url])
    with open(out, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != digest:
            sys.exit("curl wrote other bytes")
    os.remove(out)
    return seconds, rss


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))
    except (OSError, AttributeError):
        return 0


def windows_program_pid(exe):
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")
        except OSError:
            continue
        if cmd and cmd[0].endswith(b"QuilloraPC.exe") and b"road_1_0_0" in cmd[0]:
            return int(pid)
    return None


def wine_main(args):
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    import process_test as pt
    import update_road_test as road

    class Bench(road.UpdateRoadTest):
        def runTest(self):
            pass

    payload = os.urandom(args.mib << 20)
    digest = hashlib.sha256(payload).hexdigest()
    xvfb, pt.DISPLAY = pt.start_display()
    pt.TARGET = "windows"
    subprocess.run(["wineserver", "-k"], env=pt.wine_env(), stderr=subprocess.DEVNULL)
    subprocess.run(["wineboot", "-i"], env=pt.wine_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = Bench()
    t.setUp()
    try:
        t.site.setup = payload
        t.ps.answer("NotSigned|\r\n")
        p = t.prog.start("--background", "--data", t.prog.data_arg(os.path.join(t.tmp.name, "data")))
        t.procs.append(p)
        t.data = os.path.join(t.tmp.name, "data")
        if not pt.wait_for(lambda: os.path.exists(os.path.join(t.data, "instance.json")), timeout=60):
            sys.exit("the program did not start")
        t.site.publish(road.SETUP_URL, digest)
        if not pt.wait_for(lambda: t.state()["update"] is not None, timeout=60):
            sys.exit("the update was not found")
        time.sleep(7)  # the tray item shows at its next refresh
        pid = windows_program_pid(road.OLD_EXE.encode())
        own, curls = [], []
        ca = os.path.join(t.tmp.name, "certs", "ca.pem")
        for run in range(args.runs):
            curls.append(curl_seconds(ca, road.SETUP_URL, os.path.join(t.tmp.name, "curl.out"), digest))
            before = rss_kb(pid)
            peak = [before]
            done = threading.Event()

            def sample():
                while not done.wait(0.02):
                    peak[0] = max(peak[0], rss_kb(pid))

            threading.Thread(target=sample, daemon=True).start()
            text = t.install_update()
            done.set()
            if text != "The update couldn't be installed: the download isn't signed by Oakhollow LLC (NotSigned)":
                sys.exit(f"unexpected answer: {text}")
            start = t.site.request_times[-1]
            files = sorted((os.path.join(d, "QuilloraPC-Setup-1.0.1.exe") for d in road.update_folders()),
                           key=os.path.getmtime)
            seconds = os.path.getmtime(files[-1]) - start
            own.append((seconds, peak[0], before))
            for f in files:
                shutil.rmtree(os.path.dirname(f))
    finally:
        t.tearDown()
        xvfb.kill()
    print(f"file: {args.mib} MiB, {args.runs} runs each, Windows program under Wine")
    c = statistics.median(s for s, _ in curls)
    o = statistics.median(s for s, _, _ in own)
    print(f"curl     median {c:.3f} s  {args.mib / c:7.1f} MiB/s  peak RSS {max(r for _, r in curls) / 1024:.1f} MB")
    print(f"program  median {o:.3f} s  {args.mib / o:7.1f} MiB/s  RSS before {own[0][2] / 1024:.1f} MB, "
          f"peak while downloading {max(r for _, r, _ in own) / 1024:.1f} MB")
    print(f"program / curl: {o / c:.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="the update_download program (Linux)")
    ap.add_argument("--wine", action="store_true", help="the Windows test program under Wine")
    ap.add_argument("--mib", type=int, default=100)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    if args.wine:
        return wine_main(args)
    if not args.bench:
        ap.error("--bench or --wine")
    with tempfile.TemporaryDirectory(prefix="quillora-dl-bench-") as d:
        tls_env.make_certificates(d)
        payload = os.urandom(args.mib << 20)
        digest = hashlib.sha256(payload).hexdigest()
        srv = serve(d, payload)
        url = f"https://localhost:{srv.server_address[1]}/QuilloraPC-Setup.exe"
        ca = os.path.join(d, "ca.pem")
        out = os.path.join(d, "curl.out")
        results = {"curl": [], "Install": []}
        for _ in range(args.runs):  # alternated, so that both meet the same machine
            results["curl"].append(curl_seconds(ca, url, out, digest))
            seconds, rss, stdout = timed([args.bench, "--url", url, "--sha256", digest, "--ca", ca, "--runs", "1"])
            own = re.search(r"run 1: ([0-9.]+) s", stdout)
            results["Install"].append((float(own.group(1)) if own else seconds, rss))
        srv.shutdown()
    print(f"file: {args.mib} MiB, {args.runs} runs each")
    med = {}
    for name, runs in results.items():
        med[name] = statistics.median(s for s, _ in runs)
        peaks = [r for _, r in runs if r]
        peak = f"{max(peaks) / 1024:.1f} MB" if peaks else "n/a"
        print(f"{name:8} median {med[name]:.3f} s  {args.mib / med[name]:7.1f} MiB/s  peak RSS {peak}")
    print(f"Install / curl: {med['Install'] / med['curl']:.2f}x")


if __name__ == "__main__":
    main()
