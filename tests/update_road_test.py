#!/usr/bin/env python3
"""The update road under Wine, end to end: the Windows program at version
1.0.0 finds version 1.0.1 on a local HTTPS server, shows it in its state
document, and, picked from the tray ("Install update", item 6), downloads
the installer, checks its SHA-256, asks PowerShell for its code signature
and starts it with /S /RELAUNCH; the installed 1.0.1 then runs from the
install folder with the paired phone kept. Every refusal on the way shows
its own text and starts nothing.

The programs and the installer are the test builds of
tests/update_road/CMakeLists.txt (manifest https://localhost:8443/pc/latest.json,
allowed host "localhost", a check every 2 seconds). The server's certificate
comes from a test authority that trust_ca.exe adds to the Wine prefix's
store; PowerShell is the stand-in fake_powershell.exe at the system path.

Runs the real program on the fixed ports 8790/8791 and serves on 8443:
start it in a network namespace of its own (unshare -n). Uses the Wine
prefix in $WINEPREFIX.
"""
import getpass
import glob
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "src", "sys", "tls_test"))
import process_test as pt  # noqa: E402
import tls_env  # noqa: E402
import update_test  # noqa: E402

BUILD = os.path.join(pt.ROOT, "build", "windows")
ROAD = os.path.join(BUILD, "tests", "update_road")
OLD_EXE = os.path.join(ROAD, "road_1_0_0", "QuilloraPC.exe")
NEW_EXE = os.path.join(ROAD, "road_1_0_1", "QuilloraPC.exe")
SETUP = os.path.join(ROAD, "QuilloraPC-Setup-1.0.1.exe")
OLD_SETUP = os.path.join(ROAD, "QuilloraPC-Setup-1.0.0.exe")
SERVER_PORT = 8443
SETUP_URL = f"https://localhost:{SERVER_PORT}/setup.exe"
SIGNED = "Valid|CN=Oakhollow LLC, O=Oakhollow LLC, L=Portland, S=Oregon, C=US\r\n"
BOX = "Quillora update"


class Site:
    """The maker's web site as the test plays it: the manifest at
    /pc/latest.json and the installer at /setup.exe, served the way `mode`
    says; every GET is recorded as (path, User-Agent)."""

    def __init__(self, cert_dir, setup_bytes):
        self.setup = setup_bytes
        self.manifest = b"{}"
        self.mode = "ok"
        self.gets = []
        self.request_times = []  # when each installer request came
        self.lock = threading.Lock()
        site = self

        class Handler(tls_env.QuietHandler):
            def do_GET(self):
                with site.lock:
                    site.gets.append((self.path, self.headers.get("User-Agent")))
                    if self.path == "/setup.exe":
                        site.request_times.append(time.time())
                    manifest, mode = site.manifest, site.mode
                if self.path == "/pc/latest.json":
                    self.answer(200, manifest, [("Content-Type", "application/json")])
                elif self.path != "/setup.exe":
                    self.answer(404, b"not found")
                elif mode == "ok":
                    self.answer(200, site.setup)
                elif mode == "altered":  # the same length, one byte changed
                    self.answer(200, site.setup[:-1] + bytes([site.setup[-1] ^ 1]))
                elif mode == "forbidden":
                    self.answer(403, b"forbidden")
                elif mode == "to-http":
                    self.answer(302, b"moved", [("Location", f"http://localhost:{SERVER_PORT}/setup.exe")])
                elif mode == "to-foreign-host":
                    self.answer(302, b"moved", [("Location", f"https://127.0.0.1:{SERVER_PORT}/setup.exe")])

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(cert_dir, "good.pem"), os.path.join(cert_dir, "good.key"))
        self.srv = Server(("127.0.0.1", SERVER_PORT), Handler)
        self.srv.socket = ctx.wrap_socket(self.srv.socket, server_side=True)
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def publish(self, url, sha256, version="1.0.1"):
        with self.lock:
            self.manifest = json.dumps({"version": version, "url": url, "sha256": sha256,
                                        "notes": "Faster pairing"}).encode()

    def count(self, path):
        with self.lock:
            return sum(1 for p, _ in self.gets if p == path)

    def agents(self, path):
        with self.lock:
            return {a for p, a in self.gets if p == path}

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


class FakePowerShell:
    """fake_powershell.exe where the program looks for powershell.exe; the
    answer it prints comes from a file the test rewrites."""

    def __init__(self, workdir):
        sysdir = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows", "system32")
        self.target = os.path.join(sysdir, "WindowsPowerShell", "v1.0", "powershell.exe")
        self.saved = self.target + ".road-test"
        if os.path.exists(self.target):
            os.replace(self.target, self.saved)
        os.makedirs(os.path.dirname(self.target), exist_ok=True)
        shutil.copyfile(os.path.join(BUILD, "src", "sys", "fake_powershell.exe"), self.target)
        self.record = os.path.join(workdir, "powershell.rec")
        self.answer_file = os.path.join(workdir, "powershell.out")
        self.env = {"QUILLORA_FAKE_PS_RECORD": pt.to_wine_path(self.record),
                    "QUILLORA_FAKE_PS_OUT_FILE": pt.to_wine_path(self.answer_file)}

    def answer(self, text):
        with open(self.answer_file, "w") as f:
            f.write(text)
        if os.path.exists(self.record):
            os.remove(self.record)

    def signature_asked(self):
        """The arguments of the last run, then console= and show=, when it
        was asked for a code signature; None otherwise. (The program also
        asks PowerShell for the network categories.)"""
        if not os.path.exists(self.record):
            return None
        with open(self.record, "rb") as f:
            args = f.read().decode().split("\0")[:-1]
        return args if len(args) > 3 and args[3].startswith("$s = Get-AuthenticodeSignature ") else None

    def remove(self):
        os.remove(self.target)
        if os.path.exists(self.saved):
            os.replace(self.saved, self.target)


def update_folders():
    """The folders that downloads went to, in the Wine user's temporary folder."""
    return glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "Temp", "quillora-update-*"))


def wine_processes(marker):
    """The command lines of this Wine prefix's processes that hold `marker`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if marker.encode() in cmdline and ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode() in environ:
            found.append(cmdline.replace(b"\0", b" ").decode(errors="replace").strip())
    return found


def hello_version():
    """The version that /api/hello gives; None while nothing answers."""
    try:
        return update_test.api_version()
    except OSError:
        return None


# The installer's path reaches PowerShell in this variable, never in the script.
SIGNATURE_COMMAND = ('$s = Get-AuthenticodeSignature -LiteralPath $env:QUILLORA_INSTALLER; '
                     '"$($s.Status)|$($s.SignerCertificate.Subject)"')


def from_wine_path(path):
    """A C:\\ path of the prefix as a Linux path."""
    assert re.match(r"^[Cc]:\\", path), path
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *path[3:].split("\\"))


class UpdateRoadTest(pt.ProgramTestCase):

    WINDOWS_IMAGES = ("QuilloraPC.exe", "QuilloraPC-Setup-1.0.1.exe", "QuilloraPC-Setup-1.0.0.exe", "traydriver.exe")
    driver = pt.TrayTest.driver
    phone_pair = pt.TrayTest.phone_pair

    def setUp(self):
        super().setUp()
        for path in (OLD_EXE, NEW_EXE, SETUP, OLD_SETUP):
            self.assertTrue(os.path.exists(path), f"build the windows preset first: {path}")
        self.dirs = update_test.UserFolders()
        self.assertFalse(os.path.exists(self.dirs.install), "a copy is installed before the test")
        shutil.rmtree(self.dirs.data, ignore_errors=True)
        self.data = self.dirs.data  # the program's default data folder, kept across the update
        for old in update_folders():
            shutil.rmtree(old)

        certs = os.path.join(self.tmp.name, "certs")
        os.makedirs(certs)
        tls_env.make_certificates(certs)
        trust = subprocess.run(["wine", os.path.join(BUILD, "src", "sys", "trust_ca.exe"),
                                pt.to_wine_path(os.path.join(certs, "ca.der")),
                                pt.to_wine_path(os.path.join(certs, "good.der")), "localhost"], env=pt.wine_env(),
                               capture_output=True, timeout=120)
        self.assertEqual(trust.returncode, 0, trust.stderr)
        with open(SETUP, "rb") as f:
            self.setup_bytes = f.read()
        self.sha256 = hashlib.sha256(self.setup_bytes).hexdigest()
        self.site = Site(certs, self.setup_bytes)
        self.ps = FakePowerShell(self.tmp.name)
        self.ps.answer(SIGNED)
        self.prog.exe = OLD_EXE
        self.prog.env.update(self.ps.env)

    def tearDown(self):
        # The next run, and the installer test, need the program gone; a
        # copy that did not close in time is ended and the uninstall tried
        # again.
        for _ in range(2):
            if not os.path.exists(self.dirs.uninstaller):
                break
            subprocess.run(["wine", self.dirs.uninstaller, "/S"], env=pt.wine_env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=180)
            if pt.wait_for(lambda: not os.path.exists(self.dirs.install), timeout=60):
                break
            subprocess.run(["wine", "taskkill", "/f", "/im", "QuilloraPC.exe"], env=pt.wine_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        left = os.path.exists(self.dirs.install)
        super().tearDown()
        self.ps.remove()
        self.site.close()
        self.assertFalse(left, "the uninstaller left the program in place")

    def start_background(self):
        """Starts self.prog.exe in the background, with the tray, and waits
        until it serves."""
        p = self.prog.start("--background")
        self.procs.append(p)
        self.assertTrue(pt.wait_for(lambda: pt.serving(p), timeout=60))
        self.assertIsNone(p.poll(), "the program did not start")
        return p

    def state(self):
        with open(os.path.join(self.data, "instance.json")) as f:
            key = json.load(f)["URL"].split("#k=")[1]
        req = urllib.request.Request(f"http://127.0.0.1:{pt.PAGE_PORT}/local/state", headers={"X-QL-Local": key})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def checks_done(self, n):
        """Waits until the program has run `n` more update checks than now."""
        start = self.site.count("/pc/latest.json")
        # The check after the n-th fetch began only once the n-th check ended.
        self.assertTrue(pt.wait_for(lambda: self.site.count("/pc/latest.json") >= start + n + 1, timeout=60),
                        "the program does not check for updates")

    def box_shown(self):
        code, out = self.driver("list")
        return code == 0 and f"title={BOX} " in out

    def install_update(self):
        """Picks "Install update" in the tray; the message box's text, or
        None when none came. The box is closed again."""
        self.assertTrue(pt.wait_for(lambda: not self.box_shown(), timeout=30), "an earlier box is still open")
        self.assertEqual(self.driver("command", "6")[0], 0)
        text = None
        deadline = time.monotonic() + 60
        while text is None and time.monotonic() < deadline:
            code, out = self.driver("answer", BOX, "no")
            if code == 0:
                text = out.replace("\r", "").strip()
            else:
                time.sleep(0.2)
        return text

    def pair_road_phone(self):
        """Pairs "Road phone", approved in the PC's box; the phones in the
        configuration then."""
        phone = self.phone_pair("Road phone")
        self.assertTrue(pt.wait_for(lambda: self.driver("answer", "Quillora for PC", "yes")[0] == 0, timeout=60))
        _, err = phone.communicate(timeout=60)
        self.assertEqual(phone.returncode, 0, err)
        with open(os.path.join(self.data, "config.json")) as f:
            return json.load(f)["phones"]

    def assert_only_copy(self, command_line):
        """In the end one copy of the program runs, started by `command_line`.
        A second start that finds the first running ends by itself, so a
        copy seen for a moment beside it is given time to go."""
        pt.wait_for(lambda: wine_processes(r"\QuilloraPC.exe") == [command_line], timeout=30)
        self.assertEqual(wine_processes(r"\QuilloraPC.exe"), [command_line])

    def assert_road_phone_still_paired(self, phones):
        """The update kept the paired phones, and the road phone's signed
        status is still answered."""
        with open(os.path.join(self.data, "config.json")) as f:
            self.assertEqual(json.load(f)["phones"], phones)
        sim = os.path.join(pt.ROOT, "build", "linux", "tools", "phone", "quillora-phone")
        status = subprocess.run([sim, "--state", os.path.join(self.tmp.name, "phone.json"), "status"],
                                capture_output=True, timeout=60)
        self.assertEqual(status.returncode, 0, status.stderr)

    def test_update_road(self):
        # With the tray, and the default data folder that the installed
        # program will use too.
        p = self.start_background()
        # A phone paired before the update.
        phones = self.pair_road_phone()
        self.assertEqual([ph["name"] for ph in phones], ["Road phone"])

        # Manifests that must never be published: the state shows none, and
        # the tray has no "Install update" to pick (item 6 stays hidden, so
        # its command does nothing).
        for url in ("http://localhost:8443/setup.exe", f"https://127.0.0.1:{SERVER_PORT}/setup.exe"):
            with self.subTest(manifest_url=url):
                self.site.publish(url, self.sha256)
                self.checks_done(2)
                self.assertIsNone(self.state()["update"])
                self.assertEqual(self.driver("command", "6")[0], 0)
                self.checks_done(1)
                self.assertFalse(self.box_shown())
                self.assertEqual(self.site.count("/setup.exe"), 0)
                self.assertIsNone(self.ps.signature_asked())

        # The published 1.0.1 shows in the state document.
        self.site.publish(SETUP_URL, self.sha256.upper())
        manifest = {"version": "1.0.1", "url": SETUP_URL, "sha256": self.sha256.upper(), "notes": "Faster pairing"}
        self.assertTrue(pt.wait_for(lambda: self.state()["update"] == manifest, timeout=60), self.state()["update"])
        self.assertEqual(self.site.agents("/pc/latest.json"), {"QuilloraPC/1.0.0"})
        # The tray shows "Install update 1.0.1" at its next refresh (3 s).
        time.sleep(7)

        # Each refused download: its text, the download made, nothing started.
        refused = [
            ("altered", "the download doesn't match the published checksum", SIGNED, False),
            ("ok", "the download isn't signed by Oakhollow LLC (NotSigned)", "NotSigned|\r\n", True),
            ("ok", "the download isn't signed by Oakhollow LLC (Valid)", "Valid|CN=Someone Else\r\n", True),
            ("ok", "signature check: cannot start C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe: ",
             None, False),  # no PowerShell at all: the system's text follows
            ("forbidden", "download: HTTP 403", SIGNED, False),
            ("to-http", f"GET {SETUP_URL}: redirected to an address that is not https: "
                        f"http://localhost:{SERVER_PORT}/setup.exe", SIGNED, False),
            ("to-foreign-host", "update host not allowed: 127.0.0.1", SIGNED, False),
        ]
        for mode, error, ps_answer, asks_powershell in refused:
            with self.subTest(mode=mode, error=error):
                self.site.mode = mode
                self.ps.answer(ps_answer if ps_answer is not None else "")
                if ps_answer is None:  # PowerShell itself fails
                    os.replace(self.ps.target, self.ps.target + ".away")
                fetched = self.site.count("/setup.exe")
                try:
                    text = self.install_update()
                finally:
                    if ps_answer is None:
                        os.replace(self.ps.target + ".away", self.ps.target)
                if ps_answer is None:
                    self.assertTrue(text and text.startswith("The update couldn't be installed: " + error), text)
                else:
                    self.assertEqual(text, "The update couldn't be installed: " + error)
                self.assertGreater(self.site.count("/setup.exe"), fetched)
                asked = self.ps.signature_asked()
                self.assertEqual(asked is not None, asks_powershell, asked)
                self.assertEqual(wine_processes("QuilloraPC-Setup-"), [], "an installer runs")
                self.assertIsNone(p.poll(), "the program goes on running (an installer would close it)")
                self.assertFalse(os.path.exists(self.dirs.install), "an installer ran")

        # A later check that finds nothing newer withdraws 1.0.1; the tray
        # item stays, and picking it says so.
        self.site.publish(SETUP_URL, self.sha256, version="1.0.0")
        self.assertTrue(pt.wait_for(lambda: self.state()["update"] is None, timeout=60))
        fetched = self.site.count("/setup.exe")
        self.assertEqual(self.install_update(), "The update couldn't be installed: no update available")
        self.assertEqual(self.site.count("/setup.exe"), fetched)
        self.assertIsNone(self.ps.signature_asked())
        self.site.publish(SETUP_URL, self.sha256)
        self.assertTrue(pt.wait_for(lambda: self.state()["update"] is not None, timeout=60))

        # The real thing: downloaded, checked, signed, started.
        self.site.mode = "ok"
        self.ps.answer(SIGNED)
        self.assertEqual(self.driver("command", "6")[0], 0)
        self.assertEqual(p.wait(timeout=120), 0, "the program ends for the installer")
        asked = self.ps.signature_asked()
        self.assertIsNotNone(asked, "PowerShell was not asked")
        path = asked[-1][len("env:QUILLORA_INSTALLER="):]
        self.assertRegex(path, r"\\quillora-update-[^\\]+\\QuilloraPC-Setup-1\.0\.1\.exe$")
        self.assertEqual(asked, ["-NoProfile", "-NonInteractive", "-Command", SIGNATURE_COMMAND,
                                 "console=none", "show=hide", "cwd=C:\\windows\\system32",
                                 "env:QUILLORA_INSTALLER=" + path])
        with open(from_wine_path(path), "rb") as f:
            self.assertEqual(f.read(), self.setup_bytes, "the checked file is the published one")

        # /S /RELAUNCH: installed, and the installed 1.0.1 runs from the
        # install folder with the same data folder and phone.
        self.assertTrue(pt.wait_for(lambda: pt.port_open(pt.LAN_PORT) and pt.port_open(pt.PAGE_PORT), timeout=120),
                        "the installed program was not started")
        with open(self.dirs.exe, "rb") as a, open(NEW_EXE, "rb") as b:
            self.assertEqual(a.read(), b.read(), "the installed program is 1.0.1")
        self.assert_only_copy(r"C:\users\%s\AppData\Local\Programs\QuilloraPC\QuilloraPC.exe --background"
                              % getpass.getuser())
        self.assertEqual(update_test.reg_value(update_test.UNINSTALL_KEY, "DisplayVersion"), "1.0.1")
        self.assertTrue(pt.wait_for(lambda: update_test.api_version() == "1.0.1", timeout=60),
                        update_test.api_version())
        self.assertEqual(self.state()["version"], "1.0.1")
        self.assert_road_phone_still_paired(phones)

    def test_update_while_busy_replaces_the_copy_in_its_own_folder(self):
        # 1.0.0 installed where the user chose, started from there as Windows
        # starts it.
        custom = update_test.CustomFolder()
        self.addCleanup(custom.uninstall)
        setup = subprocess.run(["wine", OLD_SETUP, "/S", "/D=" + custom.WIN], env=pt.wine_env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                               timeout=180)
        self.assertEqual(setup.returncode, 0)
        self.prog.exe = custom.exe
        p = self.start_background()
        run_value = '"%s" --background' % custom.exe_win
        self.assertEqual(update_test.reg_value(update_test.RUN_KEY, "QuilloraPC"), run_value)
        phones = self.pair_road_phone()

        self.site.publish(SETUP_URL, self.sha256)
        self.assertTrue(pt.wait_for(lambda: self.state()["update"] is not None, timeout=60))
        time.sleep(4)  # the tray shows "Install update 1.0.1" from its next refresh (3 s)

        # Busy: a pairing box waits for the user, and a phone request waits
        # for the rest of its body.
        asking = subprocess.Popen([os.path.join(pt.ROOT, "build", "linux", "tools", "phone", "quillora-phone"),
                                   "--state", os.path.join(self.tmp.name, "asking.json"), "pair",
                                   f"127.0.0.1:{pt.LAN_PORT}", "--name", "Asking phone"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.procs.append(asking)
        box = "class=#32770 title=Quillora for PC "
        self.assertTrue(pt.wait_for(lambda: box in self.driver("list")[1], timeout=60), "no pairing box")
        slow = socket.create_connection(("127.0.0.1", pt.LAN_PORT), timeout=10)
        self.addCleanup(slow.close)
        slow.sendall(b"POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 200\r\n\r\n{\"phone\":")

        clicked = time.monotonic()
        self.assertEqual(self.driver("command", "6")[0], 0)
        installing = None  # when the installer's process appeared
        deadline = clicked + 60
        while p.poll() is None and time.monotonic() < deadline:
            if installing is None and wine_processes("QuilloraPC-Setup-1.0.1"):
                installing = time.monotonic()
            time.sleep(0.02)
        self.assertEqual(p.wait(timeout=1), 0, "the program ends for the installer")
        ended = time.monotonic()
        self.assertTrue(pt.wait_for(lambda: hello_version() == "1.0.1", timeout=120, step=0.02),
                        "1.0.1 does not answer")
        answering = time.monotonic()
        started = "" if installing is None else f", {ended - installing:.2f} s after its installer started"
        print(f"\nhand-over: the program ended {ended - clicked:.2f} s after the click{started}; "
              f"1.0.1 answered /api/hello {answering - clicked:.2f} s after the click", file=sys.stderr)

        # 1.0.1 replaced 1.0.0 in its folder and runs from there, in the
        # background, with the same phones and start entry.
        self.assertFalse(os.path.exists(self.dirs.install), "a second copy in the default folder")
        with open(custom.exe, "rb") as a, open(NEW_EXE, "rb") as b:
            self.assertEqual(a.read(), b.read(), "the program in the folder is 1.0.1")
        self.assert_only_copy(custom.exe_win + " --background")
        self.assertEqual(update_test.reg_value(update_test.UNINSTALL_KEY, "DisplayVersion"), "1.0.1")
        self.assertEqual(update_test.reg_value(update_test.UNINSTALL_KEY, "InstallLocation"), custom.WIN)
        self.assertEqual(update_test.reg_value(update_test.RUN_KEY, "QuilloraPC"), run_value)
        self.assert_road_phone_still_paired(phones)


if __name__ == "__main__":
    pt.main_under_wine()
