#!/usr/bin/env python3
"""The installer under Wine: QuilloraPC-Setup-<version>.exe of the windows
build installs silently for the user, the installed program runs from the
install folder, a second install closes the running copy and starts the
new one (/RELAUNCH), and the uninstaller removes the program, its
start-with-Windows entry and its shortcut while the data folder stays.

Runs the real program on the fixed ports 8790/8791: start it in a network
namespace of its own (unshare -n). Uses the Wine prefix in $WINEPREFIX.
"""
import getpass
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import process_test as pt  # noqa: E402

ROOT = pt.ROOT
BUILD = os.path.join(ROOT, "build", "windows")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuilloraPC"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def build_version(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return re.search(r"^QUILLORA_VERSION:STRING=(.*)$", f.read(), re.M).group(1)


def wine(*args, timeout=120):
    return subprocess.run(["wine", *args], env=pt.wine_env(), capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def reg_value(key, name):
    """The data of a registry value as `reg query` prints it; None when absent."""
    p = wine("reg", "query", key, "/v", name)
    if p.returncode != 0:
        return None
    for line in p.stdout.decode(errors="replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[0] == name and parts[1].startswith("REG_"):
            return parts[2] if len(parts) == 3 else ""
    return None


class UserFolders:
    """The Wine user's folders, as Linux paths."""

    def __init__(self):
        user = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", getpass.getuser())
        self.install = os.path.join(user, "AppData", "Local", "Programs", "QuilloraPC")
        self.exe = os.path.join(self.install, "QuilloraPC.exe")
        self.uninstaller = os.path.join(self.install, "Uninstall.exe")
        self.shortcut = os.path.join(user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                                     "Quillora for PC.lnk")
        self.data = os.path.join(user, "AppData", "Roaming", "QuilloraPC")


class CustomFolder:
    """An install folder that the user picked (/D=), as a Windows and as a
    Linux path. No blank: Wine quotes an argument that holds one, and the
    installer reads /D= only unquoted, as Windows passes it."""

    WIN = r"C:\Tools\Quillora"

    def __init__(self):
        self.install = os.path.join(os.environ["WINEPREFIX"], "drive_c", "Tools", "Quillora")
        self.exe = os.path.join(self.install, "QuilloraPC.exe")
        self.uninstaller = os.path.join(self.install, "Uninstall.exe")
        self.exe_win = self.WIN + r"\QuilloraPC.exe"

    def uninstall(self):
        """Runs its uninstaller, if any, and waits until the folder is gone."""
        if os.path.exists(self.uninstaller):
            subprocess.run(["wine", self.uninstaller, "/S"], env=pt.wine_env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=180)
            pt.wait_for(lambda: not os.path.exists(self.install), timeout=60)
        return not os.path.exists(self.install)


def api_version():
    status, body = pt.http_get(pt.LAN_PORT, "/api/hello")
    return json.loads(body)["v"] if status == 200 else None


def local_post(key, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{pt.PAGE_PORT}{path}", data=json.dumps(body).encode(),
                                 method="POST", headers={"X-QL-Local": key, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


class InstallerTest(pt.ProgramTestCase):

    def setUp(self):
        super().setUp()
        self.dirs = UserFolders()
        self.version = build_version(BUILD)
        self.setup_exe = os.path.join(BUILD, f"QuilloraPC-Setup-{self.version}.exe")
        self.assertTrue(os.path.exists(self.setup_exe), "build the windows preset's installer first")
        self.assertFalse(os.path.exists(self.dirs.install), "a copy is installed before the test")
        shutil.rmtree(self.dirs.data, ignore_errors=True)

    def tearDown(self):
        if os.path.exists(self.dirs.uninstaller):
            subprocess.run(["wine", self.dirs.uninstaller, "/S"], env=pt.wine_env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=180)
            pt.wait_for(lambda: not os.path.exists(self.dirs.install), timeout=60)
        super().tearDown()

    def run_setup(self, *args):
        # No pipes: a program the installer starts would hold them open.
        code = subprocess.run(["wine", self.setup_exe, *args], env=pt.wine_env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=180).returncode
        self.assertEqual(code, 0)

    def test_install_run_update_in_place_and_uninstall(self):
        d = self.dirs
        self.run_setup("/S")
        for path in (d.exe, d.uninstaller, d.shortcut):
            self.assertTrue(os.path.exists(path), path)
        with open(d.exe, "rb") as a, open(os.path.join(BUILD, "QuilloraPC.exe"), "rb") as b:
            self.assertEqual(a.read(), b.read(), "the installed program is the one built")
        install_win = r"C:\users\%s\AppData\Local\Programs\QuilloraPC" % getpass.getuser()
        self.assertEqual(reg_value(UNINSTALL_KEY, "DisplayName"), "Quillora for PC")
        self.assertEqual(reg_value(UNINSTALL_KEY, "DisplayVersion"), self.version)
        self.assertEqual(reg_value(UNINSTALL_KEY, "Publisher"), "Oakhollow LLC")
        self.assertEqual(reg_value(UNINSTALL_KEY, "UninstallString"), '"%s\\Uninstall.exe"' % install_win)
        self.assertEqual(reg_value(UNINSTALL_KEY, "QuietUninstallString"), '"%s\\Uninstall.exe" /S' % install_win)
        self.assertFalse(pt.port_open(pt.PAGE_PORT), "/S alone starts nothing")

        # The installed program runs from the install folder with the
        # user's data folder, and turns on start with Windows.
        env = dict(self.prog.env, DISPLAY=pt.DISPLAY)
        first = subprocess.Popen(["wine", d.exe, "--no-tray", "--background"], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.procs.append(first)
        instance = os.path.join(d.data, "instance.json")
        self.assertTrue(pt.wait_for(lambda: pt.port_open(pt.LAN_PORT) and os.path.exists(instance), timeout=90))
        self.assertEqual(api_version(), self.version)
        with open(instance) as f:
            key = json.load(f)["URL"].split("#k=")[1]
        self.assertEqual(local_post(key, "/local/settings", {"startWithWindows": True}), {"ok": True})
        self.assertEqual(reg_value(RUN_KEY, "QuilloraPC"), '"%s\\QuilloraPC.exe" --background' % install_win)

        # Installing again over the running copy closes it first; /RELAUNCH
        # starts the installed program again, in the background.
        self.run_setup("/S", "/RELAUNCH")
        self.assertEqual(first.wait(timeout=30), 0, "the running copy ends cleanly")
        self.assertTrue(pt.wait_for(lambda: pt.port_open(pt.PAGE_PORT) and pt.port_open(pt.LAN_PORT), timeout=90),
                        "relaunched")
        self.assertEqual(api_version(), self.version)

        # Uninstalling closes the running program and removes the program,
        # its Run entry, its shortcut and its entry in the programs list;
        # the paired phones' data folder stays.
        code = subprocess.run(["wine", d.uninstaller, "/S"], env=pt.wine_env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=180).returncode
        self.assertEqual(code, 0)
        # The uninstaller runs on from a copy in the temporary folder, and
        # removes its programs-list entry last.
        self.assertTrue(pt.wait_for(lambda: not os.path.exists(d.install), timeout=90), os.listdir(d.install)
                        if os.path.exists(d.install) else "")
        self.assertTrue(pt.wait_for(lambda: reg_value(UNINSTALL_KEY, "DisplayName") is None, timeout=30, step=0.5),
                        "the uninstaller finished")
        self.assertTrue(pt.wait_for(lambda: not pt.port_open(pt.PAGE_PORT), timeout=30))
        self.assertFalse(os.path.exists(d.shortcut))
        self.assertIsNone(reg_value(RUN_KEY, "QuilloraPC"))
        self.assertTrue(os.path.exists(os.path.join(d.data, "config.json")))
        with open(os.path.join(d.data, "config.json")) as f:
            self.assertTrue(json.load(f)["settings"]["startWithWindows"])

    def test_an_update_replaces_the_copy_in_the_folder_the_user_picked(self):
        d, custom = self.dirs, CustomFolder()
        self.addCleanup(custom.uninstall)
        self.run_setup("/S", "/D=" + custom.WIN)
        self.assertTrue(os.path.exists(custom.exe))
        self.assertFalse(os.path.exists(d.install), "a copy in the default folder")
        self.assertEqual(reg_value(UNINSTALL_KEY, "InstallLocation"), custom.WIN)

        # The copy runs from there and starts with Windows from there.
        with open(custom.exe, "ab") as f:
            f.write(b"an older build")  # so that a replaced file shows
        env = dict(self.prog.env, DISPLAY=pt.DISPLAY)
        first = subprocess.Popen(["wine", custom.exe, "--no-tray", "--background"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.procs.append(first)
        self.assertTrue(pt.wait_for(lambda: pt.port_open(pt.LAN_PORT), timeout=90))
        run_value = '"%s" --background' % custom.exe_win
        self.assertTrue(pt.wait_for(lambda: reg_value(RUN_KEY, "QuilloraPC") == run_value, timeout=30),
                        reg_value(RUN_KEY, "QuilloraPC"))

        # A silent update, as the program starts it, goes to the same folder
        # over the running copy, and the relaunched copy is that one.
        self.run_setup("/S", "/RELAUNCH")
        self.assertEqual(first.wait(timeout=30), 0, "the running copy ends cleanly")
        self.assertFalse(os.path.exists(d.install), "the update went to the default folder")
        with open(custom.exe, "rb") as a, open(os.path.join(BUILD, "QuilloraPC.exe"), "rb") as b:
            self.assertEqual(a.read(), b.read(), "the copy in the picked folder was replaced")
        self.assertEqual(reg_value(UNINSTALL_KEY, "InstallLocation"), custom.WIN)
        self.assertTrue(pt.wait_for(lambda: pt.port_open(pt.PAGE_PORT) and pt.port_open(pt.LAN_PORT), timeout=90),
                        "relaunched")
        self.assertEqual(reg_value(RUN_KEY, "QuilloraPC"), run_value)
        self.assertTrue(custom.uninstall(), "the uninstaller left the program in place")


if __name__ == "__main__":
    pt.main_under_wine()
