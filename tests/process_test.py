#!/usr/bin/env python3
"""Process-level tests: the real program started as a process.

Runs the Linux build natively, or the Windows build under Wine (with
--target windows). Each test gets its own data folder, a browser stand-in
that records the addresses it is given, and its own single-instance scope.
The program listens on the fixed ports 8790 and 8791, so tests run one at a
time.
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET = "linux"
DISPLAY = ""  # the test display of the Windows target: Wine needs one for windows
PAGE_PORT = 8791
LAN_PORT = 8790


def wait_for(predicate, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def serving(proc=None):
    """Both ports answer. The page opens before the phone port, so a test
    that talks to phones must not take the page alone as the sign."""
    return port_open(PAGE_PORT) and port_open(LAN_PORT) or (proc is not None and proc.poll() is not None)


def http_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    return status, body


class Program:
    """How to start the program of one target, with the environment a test needs."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.browser_log = os.path.join(workdir, "browser.txt")
        browser = os.path.join(workdir, "browser.sh")
        with open(browser, "w") as f:
            # A page file it is given is read at once, as a browser would.
            f.write('#!/bin/sh\npage=""\n'
                    'case "$1" in file://*) page=$(tr -d "\\n" < "${1#file://}") ;; esac\n'
                    f'printf "%s\\t%s\\n" "$1" "$page" >> "{self.browser_log}"\n')
        os.chmod(browser, 0o755)
        self.env = dict(os.environ)
        self.env["QUILLORA_NO_PING"] = "1"
        self.env["BROWSER"] = browser
        self.env["XDG_RUNTIME_DIR"] = os.path.join(workdir, "run")
        self.env["XDG_CONFIG_HOME"] = os.path.join(workdir, "xdg-config")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env.pop("DISPLAY", None)  # no dialog can block a test
        if TARGET == "windows":
            self.exe = os.path.join(ROOT, "build", "windows", "QuilloraPC.exe")
            self.prefix = ["wine"]
            self.env["WINEDEBUG"] = "-all"
            set_wine_browser(browser, self.env)
        else:
            self.exe = os.path.join(ROOT, "build", "linux", "quillora")
            self.prefix = []

    def data_arg(self, path):
        return to_wine_path(path) if TARGET == "windows" else path

    def start(self, *args):
        """A long-running instance; its output goes to a file of the test.

        Under Wine it gets a display: its interrupt window needs one, and it
        is stopped through that window as Windows stops a program."""
        env = dict(self.env)
        if TARGET == "windows":
            env["DISPLAY"] = DISPLAY
        with open(os.path.join(self.workdir, "stderr.txt"), "ab") as err:
            return subprocess.Popen(self.prefix + [self.exe, *args], env=env, stdout=subprocess.DEVNULL,
                                    stderr=err, stdin=subprocess.DEVNULL)

    def run(self, *args, timeout=60):
        """A start that is expected to end by itself: (exit code, stdout, stderr)."""
        p = subprocess.run(self.prefix + [self.exe, *args], env=self.env, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def browser_calls(self):
        """(argument, content of the page file it names or "") per start of the browser."""
        try:
            with open(self.browser_log) as f:
                return [tuple(line.rstrip("\n").split("\t", 1)) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def browsed(self):
        """The addresses the browser was sent to: a page file stands for the
        address it redirects to."""
        return [redirect_target(page) if page else arg for arg, page in self.browser_calls()]

    def browser_arguments(self):
        return [arg for arg, _ in self.browser_calls()]


def redirect_target(page):
    m = re.search(r'<script>location\.replace\(("[^"]*")\)</script>', page)
    return json.loads(m.group(1)) if m else page


def to_wine_path(path):
    return "Z:" + path.replace("/", "\\")


def set_wine_browser(browser, env):
    # Wine hands URLs to the programs listed here; the stand-in records them.
    subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", browser, "/f"],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wine_env():
    return dict(os.environ, WINEDEBUG="-all", DISPLAY=DISPLAY)


def interrupt(proc, image="QuilloraPC.exe"):
    """Asks a running program to stop: SIGINT on Linux; on Windows the close
    message that taskkill sends to its windows."""
    if TARGET == "windows":
        # The window that takes the message exists once the start is done;
        # ask again until the program has it.
        env = wine_env()
        deadline = time.monotonic() + 30
        while proc.poll() is None and time.monotonic() < deadline:
            subprocess.run(["wine", "taskkill", "/im", image], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            try:
                return proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
    else:
        proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise


class Listening:
    """A plain socket that holds a port the program wants."""

    def __init__(self, address, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Allowed over a closed connection's TIME_WAIT, never over a listener.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


class ProgramTestCase(unittest.TestCase):
    """A data folder of its own per test, and every process it started
    ended afterwards."""

    WINDOWS_IMAGES = ("QuilloraPC.exe",)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quillora-proc-")
        self.prog = Program(self.tmp.name)
        self.data = os.path.join(self.tmp.name, "data")
        self.procs = []
        self.assertFalse(port_open(PAGE_PORT), "port 8791 is busy before the test")

    def assertKeyOnNoCommandLine(self, url):
        """On Linux every user can read every command line: the browser gets
        the page's key only inside a file of the data folder that is ours alone."""
        if TARGET != "linux":
            return
        key = url.split("#k=")[1]
        for arg in self.prog.browser_arguments():
            self.assertNotIn(key, arg)
            self.assertEqual(arg, "file://" + os.path.join(self.data, "page.html"))
        page = os.path.join(self.data, "page.html")
        self.assertEqual(os.lstat(page).st_mode & 0o170777, 0o100600)

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            for pipe in (p.stdout, p.stderr):
                if pipe:
                    pipe.close()
        if TARGET == "windows":
            # Killing the loader may leave the Windows process behind.
            for image in self.WINDOWS_IMAGES:
                subprocess.run(["wine", "taskkill", "/f", "/im", image], env=wine_env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: not port_open(PAGE_PORT), timeout=10)
        self.tmp.cleanup()


class ProcessTest(ProgramTestCase):

    def start(self, *args):
        p = self.prog.start("--no-tray", "--data", self.prog.data_arg(self.data), *args)
        self.procs.append(p)
        return p

    def start_serving(self, *args):
        p = self.start(*args)
        ok = wait_for(lambda: serving(p), timeout=60)
        self.assertTrue(ok and p.poll() is None, f"the program did not start serving: {p.poll()}")
        return p

    def file(self, name):
        return os.path.join(self.data, name)

    def read(self, name):
        with open(self.file(name), encoding="utf-8") as f:
            return f.read()

    def test_first_start_writes_its_files_and_opens_the_pairing_tab(self):
        p = self.start_serving()
        self.assertTrue(wait_for(lambda: os.path.exists(self.file("instance.json"))))
        cfg = json.loads(self.read("config.json"))
        self.assertEqual(len(cfg["pcKey"]), 43)
        self.assertTrue(cfg["settings"]["pcName"])
        self.assertIsNone(cfg["phones"])
        instance = self.read("instance.json")
        url = json.loads(instance)["URL"]
        self.assertRegex(url, r"^http://127\.0\.0\.1:8791/#k=[0-9a-f]{48}$")
        self.assertEqual(instance, json.dumps({"URL": url}, separators=(",", ":")))
        self.assertTrue(wait_for(self.prog.browsed))
        self.assertEqual(self.prog.browsed(), [url + "&tab=pair"])
        self.assertKeyOnNoCommandLine(url)
        self.assertRegex(self.read("quillora.log"),
                         r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Quillora for PC 1\.0\.0 \(web\) on :8790, page 127\.0\.0\.1:8791\n$")
        status, body = http_get(PAGE_PORT, "/")
        self.assertEqual(status, 200)
        self.assertIn(b"Quillora", body)
        self.assertEqual(http_get(LAN_PORT, "/api/nothing")[0], 404)
        if os.name == "posix" and TARGET == "linux":
            for name in ("config.json", "instance.json", "quillora.log", "page.html"):
                self.assertEqual(os.stat(self.file(name)).st_mode & 0o777, 0o600, name)
            self.assertEqual(os.stat(self.data).st_mode & 0o777, 0o700)
        self.assertEqual(interrupt(p), 0)

    def test_second_start_opens_the_running_instance_and_exits(self):
        p = self.start_serving()
        url = wait_for(lambda: os.path.exists(self.file("instance.json")) and json.loads(self.read("instance.json"))["URL"])
        wait_for(self.prog.browsed)
        code, _, _ = self.prog.run("--data", self.prog.data_arg(self.data), "--background")
        self.assertEqual(code, 0)
        self.assertTrue(wait_for(lambda: len(self.prog.browsed()) == 2))
        self.assertEqual(self.prog.browsed()[1], url)
        self.assertIsNone(p.poll(), "the first instance must keep running")
        # Without an address to open, a second start ends silently. The
        # browser is started detached, so a start that does open the address
        # again marks the point by which a wrong opening would have arrived.
        instance = self.read("instance.json")
        os.remove(self.file("instance.json"))
        self.assertEqual(self.prog.run("--data", self.prog.data_arg(self.data))[0], 0)
        with open(self.file("instance.json"), "w") as f:
            f.write(instance)
        self.assertEqual(self.prog.run("--data", self.prog.data_arg(self.data))[0], 0)
        self.assertTrue(wait_for(lambda: len(self.prog.browsed()) >= 3))
        self.assertEqual(interrupt(p), 0)
        self.assertEqual(self.prog.browsed()[1:], [url, url])
        self.assertKeyOnNoCommandLine(url)

    def test_interrupt_ends_cleanly_and_a_new_start_takes_over(self):
        p = self.start_serving()
        first = wait_for(lambda: os.path.exists(self.file("instance.json")) and self.read("instance.json"))
        pc_key = json.loads(self.read("config.json"))["pcKey"]
        self.assertEqual(len(pc_key), 43)
        self.assertEqual(interrupt(p), 0)
        q = self.start_serving("--background")
        second = wait_for(lambda: self.read("instance.json") != first and self.read("instance.json"))
        self.assertNotEqual(first, second, "the new instance writes its own key")
        self.assertEqual(json.loads(self.read("config.json"))["pcKey"], pc_key, "the pairing key survives a restart")
        self.assertEqual(interrupt(q), 0)
        self.assertEqual(len(self.prog.browsed()), 1, "--background opens no page")

    def test_busy_page_port_fails_the_start(self):
        with Listening("127.0.0.1", PAGE_PORT):
            code, _, err = self.prog.run("--no-tray", "--data", self.prog.data_arg(self.data))
        self.assertEqual(code, 1)
        self.assertFalse(os.path.exists(self.file("instance.json")))
        if TARGET == "linux":
            self.assertIn("Quillora can't open its settings page (port 8791 is in use): ", err)

    def test_busy_lan_port_is_logged_and_the_page_still_works(self):
        with Listening("0.0.0.0", LAN_PORT):
            p = self.start_serving("--background")
            self.assertTrue(wait_for(lambda: "LAN listener on 8790: " in self.read("quillora.log")))
            self.assertEqual(http_get(PAGE_PORT, "/")[0], 200)
            self.assertEqual(interrupt(p), 0)

    def test_damaged_pairing_key_stops_the_start_and_keeps_the_file(self):
        os.makedirs(self.data)
        damaged = json.dumps({"version": 1, "installId": "0123456789abcdef0123456789abcdef", "secret": "s",
                              "pcKey": "not+a/key=", "phones": [{"id": "a" * 32, "name": "Till", "key": "k"}]})
        with open(self.file("config.json"), "w") as f:
            f.write(damaged)
        code, _, err = self.prog.run("--no-tray", "--data", self.prog.data_arg(self.data))
        self.assertEqual(code, 1)
        if TARGET == "linux":
            self.assertTrue(err.startswith("Quillora couldn't start: pairing key: "), err)
        cfg = json.loads(self.read("config.json"))
        self.assertEqual(cfg["pcKey"], "not+a/key=")
        self.assertEqual(cfg["phones"][0]["name"], "Till")

    def test_data_folder_that_cannot_be_made(self):
        blocker = os.path.join(self.tmp.name, "file")
        with open(blocker, "w") as f:
            f.write("x")
        code, _, err = self.prog.run("--no-tray", "--data", self.prog.data_arg(os.path.join(blocker, "sub")))
        self.assertEqual(code, 1)
        if TARGET == "linux":
            self.assertTrue(err.startswith("Quillora couldn't start: "), err)

    def test_data_folder_someone_else_could_change_stops_the_start(self):
        if TARGET != "linux" or os.geteuid() != 0:
            self.skipTest("needs Linux and root to give a folder away")
        # Without HOME and XDG_CONFIG_HOME the folder is QuilloraPC in the
        # temporary folder, which another user may have made first.
        for name, mode, owner, refusal in [
                ("another user's", 0o700, 65534, "belongs to another user"),
                ("writable by all", 0o777, 0, "can be changed by other users (permissions 0777)"),
                ("writable by the group", 0o770, 0, "can be changed by other users (permissions 0770)")]:
            with self.subTest(name):
                tmp = tempfile.mkdtemp(dir=self.tmp.name)
                os.chmod(tmp, 0o1777)
                folder = os.path.join(tmp, "QuilloraPC")
                os.mkdir(folder)
                os.chmod(folder, mode)
                os.chown(folder, owner, -1)
                env = {k: v for k, v in self.prog.env.items()
                       if k not in ("HOME", "XDG_CONFIG_HOME", "QUILLORA_DATA", "APPDATA")}
                env["TMPDIR"] = tmp
                p = subprocess.run([self.prog.exe, "--no-tray", "--background"], env=env, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=60)
                err = p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, 1, err)
                self.assertTrue(err.startswith(f"Quillora couldn't start: the data folder {folder} {refusal}"), err)
                self.assertEqual(os.listdir(folder), [])

    def test_flags(self):
        code, _, err = self.prog.run("--help")
        self.assertEqual(code, 0)
        code, _, err = self.prog.run("--bogus")
        self.assertEqual(code, 2)
        if TARGET == "linux":
            self.assertIn("flag provided but not defined: -bogus", err)
            self.assertIn("-no-tray", err)


class TypingTest(ProgramTestCase):
    """The whole road: a phone simulator pairs with the running program by
    the pair link of its settings page and sends scans, which the program
    types into a real window that records what it receives."""

    # (arguments of the simulator's scan command, the text the window must get)
    SCANS = [
        (["Hello-123"], "Hello-123"),
        (["Gr\u00fc\u00dfe", "--text", "Gr\u00fc\u00dfe caf\u00e9 \u00c5se"], "Gr\u00fc\u00dfe caf\u00e9 \u00c5se"),
        (["astral", "--text", "x\U0001F600y\U0001D11E"], "x\U0001F600y\U0001D11E"),
        (["steps", "--text", "A1", "--tab", "--text", "B2", "--enter"], "A1\tB2\n"),
    ]
    SLOW = (["slow", "--text", "slow typing"], "slow typing")

    WINDOWS_IMAGES = ("QuilloraPC.exe", "wintarget.exe")

    def setUp(self):
        super().setUp()
        self.recorded = os.path.join(self.tmp.name, "typed.txt")

    def local(self, key, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{PAGE_PORT}{path}", data=data, method=method,
                                     headers={"X-QL-Local": key, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def phone(self, *args):
        sim = os.path.join(ROOT, "build", "linux", "tools", "phone", "quillora-phone")
        p = subprocess.run([sim, "--state", os.path.join(self.tmp.name, "phone.json"), *args],
                           capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return p.stdout.decode()

    def start_window(self):
        env = dict(self.prog.env, DISPLAY=DISPLAY)
        if TARGET == "windows":
            exe = os.path.join(ROOT, "build", "windows", "tests", "e2e", "wintarget.exe")
            p = subprocess.Popen(["wine", exe, to_wine_path(self.recorded)], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(p)
            self.assertTrue(wait_for(lambda: os.path.exists(self.recorded), timeout=60), "the window did not start")
            return p
        exe = os.path.join(ROOT, "build", "linux", "tests", "e2e", "xrecorder")
        p = subprocess.Popen([exe, self.recorded], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        self.assertIn(b"ready", p.stdout.readline())
        return p

    def recorded_text(self, window):
        if TARGET == "windows":
            interrupt(window, "wintarget.exe")
        else:
            window.kill()
            window.wait()
        with open(self.recorded, encoding="utf-8") as f:
            return f.read()

    def test_scans_are_typed_exactly_into_the_focused_window(self):
        window = self.start_window()
        env = dict(self.prog.env, DISPLAY=DISPLAY)
        p = subprocess.Popen(self.prog.prefix + [self.prog.exe, "--no-tray", "--background", "--data",
                                                 self.prog.data_arg(self.data)],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        self.assertTrue(wait_for(lambda: serving() and os.path.exists(os.path.join(self.data, "instance.json")),
                                 timeout=60))
        with open(os.path.join(self.data, "instance.json")) as f:
            key = json.load(f)["URL"].split("#k=")[1]
        state = self.local(key, "GET", "/local/state")
        self.phone("pair", state["pairLink"].replace(state["pairLink"].split("h=")[1].split("&")[0],
                                                     "127.0.0.1%3A8790"), "--name", "Test phone")
        expected = ""
        for args, text in self.SCANS:
            out = self.phone("scan", *args)
            self.assertIn('"ok":true', out)
            expected += text
        self.local(key, "POST", "/local/settings", {"keyDelayMs": 15})
        out = self.phone("scan", *self.SLOW[0])
        self.assertIn('"ok":true', out)
        expected += self.SLOW[1]
        self.assertEqual(self.recorded_text(window), expected)

        with open(os.path.join(self.data, "scanlog.json"), encoding="utf-8") as f:
            log = json.load(f)
        self.assertEqual(len(log), len(self.SCANS) + 1)
        title = "Typing target" if TARGET == "windows" else "xrecorder"
        self.assertEqual({e["window"] for e in log}, {title})
        self.assertEqual({e["status"] for e in log}, {"typed"})
        self.assertEqual(interrupt(p), 0)


class TrayTest(ProgramTestCase):
    """The tray and the pairing prompt of the real program, driven as a user
    would. Windows (Wine): Wine shows tray icons in its own "Wine System Tray"
    window when no desktop tray runs; traydriver.exe finds the icon there,
    reads its pixels from the screen, clicks it, sends the menu's commands to
    the tray's window and answers message boxes. Linux: a private session
    bus with snihost as the StatusNotifierWatcher and host."""

    WINDOWS_IMAGES = ("QuilloraPC.exe", "traydriver.exe")

    def driver(self, *args):
        exe = os.path.join(ROOT, "build", "windows", "tests", "tray", "traydriver.exe")
        p = subprocess.run(["wine", exe, *args], env=wine_env(), capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode("utf-8", errors="replace")

    def icon_pixels(self):
        """(drawn, red) pixels of the tray icon; None when none is shown."""
        code, out = self.driver("icon")
        if code != 0:
            return None
        _, drawn, _, red = out.split()
        return int(drawn), int(red)

    def config(self):
        with open(os.path.join(self.data, "config.json"), encoding="utf-8") as f:
            return json.load(f)

    def text(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def instance_url(self):
        with open(os.path.join(self.data, "instance.json"), encoding="utf-8") as f:
            return json.load(f)["URL"]

    def start_tray(self, *args):
        p = self.prog.start("--background", "--data", self.prog.data_arg(self.data), *args)
        self.procs.append(p)
        ok = wait_for(lambda: serving(p), timeout=60)
        self.assertTrue(ok and p.poll() is None, f"the program did not start serving: {p.poll()}")
        return p

    def phone_pair(self, name):
        sim = os.path.join(ROOT, "build", "linux", "tools", "phone", "quillora-phone")
        return subprocess.Popen([sim, "--state", os.path.join(self.tmp.name, "phone.json"), "pair",
                                 f"127.0.0.1:{LAN_PORT}", "--name", name],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def test_windows_tray_icon_menu_and_quit(self):
        if TARGET != "windows":
            self.skipTest("the Windows tray")
        p = self.start_tray()
        url = wait_for(lambda: os.path.exists(os.path.join(self.data, "instance.json"))
                       and self.instance_url())
        shown = wait_for(self.icon_pixels, timeout=60)
        self.assertTrue(shown and shown[0] > 50 and shown[1] > 0, f"the normal icon is not shown: {shown}")
        # Left click: the page, no tab.
        self.assertEqual(self.driver("left")[0], 0)
        self.assertTrue(wait_for(self.prog.browsed))
        self.assertEqual(self.prog.browsed(), [url])
        # Pause typing (command 4), then back; the icon follows within a refresh.
        for paused in (True, False):
            self.assertEqual(self.driver("command", "4")[0], 0)
            self.assertTrue(wait_for(lambda: self.config()["settings"]["paused"] is paused), f"paused {paused}")
            red = wait_for(lambda: (lambda px: px and (px[1] == 0) == paused)(self.icon_pixels()), timeout=20)
            self.assertTrue(red, f"the icon does not show paused={paused}")
        # Quit (command 8): the icon goes and the process ends with 0.
        self.assertEqual(self.driver("command", "8")[0], 0)
        self.assertEqual(p.wait(timeout=30), 0)
        self.assertIsNone(self.icon_pixels())

    def test_windows_pairing_prompt_yes_and_no(self):
        if TARGET != "windows":
            self.skipTest("the Windows message box")
        p = self.start_tray()
        for answer, name in (("no", "Denied phone"), ("yes", "Test phone")):
            phone = self.phone_pair(name)
            code, text = 1, ""
            deadline = time.monotonic() + 60
            while code != 0 and phone.poll() is None and time.monotonic() < deadline:
                code, text = self.driver("answer", "Quillora for PC", answer)
                time.sleep(0.2)
            if code != 0:
                if phone.poll() is None:
                    phone.kill()
                out, err = phone.communicate(timeout=60)
                self.fail(f"no prompt was shown; the phone ended with {phone.returncode}: {err.decode()}")
            out, err = phone.communicate(timeout=60)
            check = out.decode().split("check number: ")[1].split()[0]
            self.assertEqual(text.replace("\r", "").strip(),
                             f'Allow "{name}" to type barcodes on this PC?\n\n'
                             f"Check that your phone shows the number {check}.\n\n"
                             "Only click Yes if you just tapped Connect in the Quillora app.")
            if answer == "yes":
                self.assertEqual(phone.returncode, 0, err)
            else:
                self.assertNotEqual(phone.returncode, 0)
                self.assertIn(b"the PC denied the pairing", err)
        self.assertEqual([ph["name"] for ph in self.config()["phones"]], ["Test phone"])
        self.assertEqual(interrupt(p), 0)

    def test_linux_tray_on_a_private_session_bus(self):
        if TARGET != "linux":
            self.skipTest("the Linux tray")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        address = bus.stdout.readline().decode().strip()
        self.assertTrue(address, "dbus-daemon gave no address")
        self.prog.env["DBUS_SESSION_BUS_ADDRESS"] = address
        host_env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        snihost = os.path.join(ROOT, "build", "linux", "tests", "tray", "snihost")

        def host(*args):
            p = subprocess.run([snihost, *args], env=host_env, capture_output=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stderr.decode())
            return p.stdout.decode()

        # No watcher yet: said once in the log, and the program runs on.
        p = self.start_tray()
        log = os.path.join(self.data, "quillora.log")
        self.assertTrue(wait_for(lambda: "tray: no StatusNotifierWatcher on the session bus" in self.text(log)))
        # A watcher that appears later gets the item.
        watcher = subprocess.Popen([snihost, "watch"], env=host_env, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        self.procs.append(watcher)
        self.assertEqual(watcher.stdout.readline().strip(), b"watching")
        service = watcher.stdout.readline().decode().split()[1]
        self.assertEqual(service, f"org.kde.StatusNotifierItem-{p.pid}-1")

        def menu():
            return [line.split("\t") for line in host("layout", service).splitlines()]
        self.assertEqual(menu(), [
            ["1", "Open Quillora", "-1", "1"], ["2", "Pair a phone\u2026", "-1", "1"], ["3", "-", "-1", "1"],
            ["4", "Pause typing", "0", "1"], ["5", "Start at login", "1", "1"], ["6", "Install update", "-1", "0"],
            ["7", "-", "-1", "1"], ["8", "Quit Quillora", "-1", "1"]])
        self.assertEqual(host("tooltip", service).strip(), "Quillora: pair your phone")
        self.assertRegex(host("icon", service), r"^sizes 16,20,24,32,40,48,64,128,256 red [1-9]\d*\n$")
        url = wait_for(lambda: os.path.exists(os.path.join(self.data, "instance.json")) and self.instance_url())
        host("activate", service)
        self.assertTrue(wait_for(lambda: self.prog.browsed() == [url]), self.prog.browsed())
        self.assertKeyOnNoCommandLine(url)
        host("click", service, "4")
        self.assertTrue(wait_for(lambda: self.config()["settings"]["paused"] is True))
        self.assertTrue(wait_for(lambda: menu()[3][2] == "1" and "red 0" in host("icon", service)))
        self.assertEqual(host("tooltip", service).strip(), "Quillora: typing paused")
        self.assertEqual(self.text(log).count("tray: "), 1, "said once")
        host("click", service, "8")
        self.assertEqual(p.wait(timeout=20), 0)

    def test_linux_prompt_without_a_dialog_opens_the_pairing_tab(self):
        if TARGET != "linux":
            self.skipTest("zenity-less Linux")
        p = self.start_tray("--no-tray")
        url = wait_for(lambda: os.path.exists(os.path.join(self.data, "instance.json")) and self.instance_url())
        phone = self.phone_pair("Test phone")
        self.assertTrue(wait_for(lambda: self.prog.browsed() == [url + "&tab=pair"]), self.prog.browsed())
        self.assertKeyOnNoCommandLine(url)
        phone.kill()
        phone.communicate()
        self.assertEqual(interrupt(p), 0)


def start_display():
    """An Xvfb server on a free display number; returns (process, ":N")."""
    for n in range(90, 140):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-noreset", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or proc.poll() is not None, timeout=10) \
                and proc.poll() is None:
            return proc, f":{n}"
        proc.kill()
    raise RuntimeError("no display could be started")


def main():
    global TARGET, DISPLAY
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", choices=["linux", "windows"], default="linux")
    args, rest = parser.parse_known_args()
    TARGET = args.target
    xvfb, DISPLAY = start_display()
    if TARGET == "windows":
        restart_wine()
    try:
        unittest.main(argv=[sys.argv[0], "-v", *rest])
    finally:
        if xvfb:
            xvfb.kill()


def restart_wine():
    """A new Wine session on DISPLAY, without the program's start entry."""
    # Wine's desktop process starts with the first program and serves
    # windows only if it got a display: start it with one.
    # A start entry left by an earlier run would start the program with
    # the prefix; the tests start it themselves.
    subprocess.run(["wineserver", "-k"], env=wine_env(), stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "reg", "delete", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run",
                    "/v", "QuilloraPC", "/f"], env=wine_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], env=wine_env(), stderr=subprocess.DEVNULL)
    subprocess.run(["wineboot", "-i"], env=wine_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main_under_wine():
    """Runs the calling script's tests against the Windows build."""
    global TARGET, DISPLAY
    xvfb, DISPLAY = start_display()
    TARGET = "windows"
    restart_wine()
    try:
        unittest.main(module="__main__", argv=[sys.argv[0], "-v", *sys.argv[1:]])
    finally:
        xvfb.kill()


if __name__ == "__main__":
    main()
