#!/usr/bin/env python3
"""Runs a test program beside local HTTPS servers with certificates of a
test authority made here and now.

    tls_env.py [--wine TRUST_PROGRAM] -- PROGRAM [ARGS...]

Servers on 127.0.0.1 (addressed as "localhost"), each with its own
certificate: "good" (the test authority, localhost), "wronghost" (the test
authority, another name), "expired" (the test authority, ended in 2020)
and "selfsigned" (localhost, signed by itself, not trusted). The program
learns them from QUILLORA_TLS_TEST: "good=PORT;wronghost=PORT;expired=PORT;
selfsigned=PORT;ca=PEM FILE". With --wine, TRUST_PROGRAM first adds the
authority to the Wine prefix's certificate store and checks that the store
trusts "good" for localhost; PROGRAM then runs under scripts/wine-run.

Paths every server answers:
  GET  /hello            200 "hello"
  GET  /bytes/N          200 with N bytes: byte i is i % 251
  GET  /slow             200 whose body comes after 8 seconds
  GET  /status/N         status N, body "status N"
  GET  /redirect?to=X    302 to X
  POST anything          recorded; answered 200, or N for /status/N
  GET  /last             the last recorded POST as JSON: path, headers, body
  GET  /count            how many POSTs were recorded
"""
import datetime
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))

recorded = []
recorded_lock = threading.Lock()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def validity(days_before, days_after):
    """openssl ca's -startdate and -enddate, days around now. The test
    certificates start a day early: a clock that steps back on a fresh
    machine must not make them "not yet valid"."""
    now = datetime.datetime.now(datetime.timezone.utc)
    when = lambda days: (now + datetime.timedelta(days=days)).strftime("%Y%m%d%H%M%SZ")
    return ["-startdate", when(-days_before), "-enddate", when(days_after)]


def make_certificates(d):
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=test\n[test]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                "default_md=sha256\npolicy=any\ncopy_extensions=copy\nunique_subject=no\n[any]\ncommonName=supplied\n")
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("1000\n")

    # RSA keys: Wine's certificate chain check refuses an ECDSA signature
    # whose r or s is shorter than the curve (one in about 128), which would
    # fail a run at random.
    def request(name, subject, *extensions):
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject,
                *[a for e in extensions for a in ("-addext", e)], cwd=d)

    def sign(name, issuer, dates):
        signer = ["-selfsign", "-keyfile", name + ".key"] if issuer is None else \
            ["-cert", issuer + ".pem", "-keyfile", issuer + ".key"]
        openssl("ca", "-batch", "-config", "ca.cnf", *signer, "-in", name + ".csr", "-out", name + ".pem",
                "-notext", *dates, cwd=d)
        openssl("x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der", cwd=d)

    request("ca", "/CN=Quillora Test CA", "basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign")
    sign("ca", None, validity(1, 2))
    leaves = {"good": ("localhost", validity(1, 2)), "wronghost": ("wrong.example", validity(1, 2)),
              "expired": ("localhost", ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"])}
    for name, (host, dates) in leaves.items():
        san = "subjectAltName=DNS:%s" % host + (",IP:127.0.0.1" if host == "localhost" else "")
        request(name, "/CN=" + host, san, "extendedKeyUsage=serverAuth")
        sign(name, "ca", dates)
    request("selfsigned", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    sign("selfsigned", None, validity(1, 2))


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """Keep-alive, no log lines, and answer() for a whole body at once."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Handler(QuietHandler):

    def do_GET(self):
        path = self.path
        if path == "/hello":
            self.answer(200, b"hello")
        elif path.startswith("/bytes/"):
            n = int(path[len("/bytes/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            block = bytes(i % 251 for i in range(251 * 261))  # a whole number of periods
            sent = 0
            while sent < n:
                piece = block[: min(len(block), n - sent)]
                self.wfile.write(piece)
                sent += len(piece)
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.flush()
            time.sleep(8)
            self.wfile.write(b"late")
        elif path.startswith("/status/"):
            n = int(path[len("/status/"):])
            self.answer(n, b"status %d" % n)
        elif path.startswith("/redirect?to="):
            self.answer(302, b"moved", [("Location", path[len("/redirect?to="):])])
        elif path == "/last":
            with recorded_lock:
                last = recorded[-1] if recorded else {}
            self.answer(200, json.dumps(last).encode())
        elif path == "/count":
            with recorded_lock:
                self.answer(200, str(len(recorded)).encode())
        else:
            self.answer(404, b"not found")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        with recorded_lock:
            recorded.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                             "body": body.decode("utf-8", "replace")})
        status = int(self.path[len("/status/"):]) if self.path.startswith("/status/") else 200
        self.answer(status, b"ok")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(d, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, name + ".pem"), os.path.join(d, name + ".key"))
    srv = Server(("127.0.0.1", 0), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


def main():
    args = sys.argv[1:]
    trust = None
    if args[:1] == ["--wine"]:
        trust, args = args[1], args[2:]
    if args[:1] == ["--"]:
        args = args[1:]
    with tempfile.TemporaryDirectory(prefix="quillora-tls-") as d:
        make_certificates(d)
        ports = {name: serve(d, name) for name in ("good", "wronghost", "expired", "selfsigned")}
        env = dict(os.environ)
        env["QUILLORA_TLS_TEST"] = ";".join("%s=%d" % kv for kv in ports.items()) + ";ca=" + os.path.join(d, "ca.pem")
        wine_run = os.path.join(ROOT, "scripts", "wine-run")
        if trust:
            env["WINEDEBUG"] = "-all"
            rc = subprocess.run([wine_run, trust, os.path.join(d, "ca.der"), os.path.join(d, "good.der"), "localhost"],
                                env=env).returncode
            if rc != 0:
                print("tls_env: adding the test authority to the Wine store failed", file=sys.stderr)
                return rc
            args = [wine_run, *args]
        return subprocess.run(args, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
