"""Shared pieces of the end-to-end tests: a private X display, the demo service, a
temporary installation folder of the programs, screenshots and pixel checks.

Every test builds what it needs in its own temporary folder and stops what it started.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import ssl

BIN = os.environ.get("ORVEL_BIN", "")
SOURCE = os.environ.get("ORVEL_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
DEMO = os.path.join(SOURCE, "tools", "demo-service", "demo_service.py")
SHOTS = os.environ.get("ORVEL_SCREENSHOTS", "")
# Where a failing test leaves its logs and a last screenshot (one folder per test).
FAILURES = os.environ.get("ORVEL_E2E_FAILURES", "")


def wait_for(pred, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class Xvfb:
    """A virtual X server of the test's own. Its display number comes from this process's
    id (a block of eight per process, as the C++ tests' servers do), so servers of tests
    running at the same time never try the same number; a number in use makes Xvfb end
    at once and the next one is tried."""
    started = 0

    def __init__(self, width=1920, height=1080):
        block = 1000 + (os.getpid() % 7000) * 8
        for _ in range(16):
            number = str(block + Xvfb.started % 8)
            Xvfb.started += 1
            r, w = os.pipe()
            self.proc = subprocess.Popen(
                ["Xvfb", ":" + number, "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp",
                 "-noreset", "-displayfd", str(w)],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            with os.fdopen(r) as f:
                got = f.readline().strip()
            if got == number:
                self.display = ":" + number
                return
            self.stop()
        raise RuntimeError("Xvfb did not start")

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        return path

    def stop(self):
        stop_process(self.proc)


def processes_of(executable):
    """Pids of the running processes whose executable is exactly `executable` (read from
    /proc: a program started detached by another is not our child)."""
    target = os.path.realpath(executable)
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            continue
        if exe == target:
            found.append(int(pid))
    return found


def stop_pids(pids, grace=5):
    """Asks processes that are not our children to end, then makes them."""
    import signal
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    alive = list(pids)
    while alive and time.monotonic() < deadline:
        alive = [p for p in alive if os.path.exists("/proc/%d" % p)]
        time.sleep(0.1)
    for pid in alive:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def stop_process(proc):
    """Asks a child to end, then makes it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def pixel(path, x, y):
    """(r, g, b) of one pixel of a PNG, through ImageMagick."""
    out = subprocess.run(["convert", path, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         check=True, capture_output=True, text=True).stdout
    # "# ImageMagick pixel enumeration: ..." then "0,0: (31,58,138)  #1F3A8A  srgb(31,58,138)"
    hexpart = out.strip().splitlines()[-1].split("#")[1][:6]
    return tuple(int(hexpart[i:i + 2], 16) for i in (0, 2, 4))


class DemoService:
    def __init__(self, state_dir, ini_path, server_version=None, client_version=None, break_signature=False,
                 auto_push=None, page_pattern=False):
        os.makedirs(state_dir, exist_ok=True)
        self.ready_file = os.path.join(state_dir, "ready.json")
        # This interpreter itself, not a wrapper that might not pass a stop on. A free
        # port for the RTSP receiver: tests run side by side.
        args = [sys.executable, DEMO, "--state-dir", state_dir, "--ready-file", self.ready_file,
                "--write-ini", ini_path, "--rtsp-port", "0"]
        if auto_push:
            args += ["--auto-push", auto_push]
        if page_pattern:
            args.append("--page-pattern")
        if server_version:
            args += ["--server-version", server_version]
        if client_version:
            args += ["--client-version", client_version]
        if break_signature:
            args.append("--break-signature")
        self.log = open(os.path.join(state_dir, "service.log"), "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(self.ready_file), 30):
            self.stop()
            raise RuntimeError("demo service did not start")
        with open(self.ready_file) as f:
            self.ready = json.load(f)
        self.base = self.ready["base"]
        self.ctx = ssl.create_default_context(cafile=self.ready["ca"])

    def events(self):
        with urllib.request.urlopen(self.base + "/demo/log", context=self.ctx, timeout=10) as r:
            return [json.loads(line) for line in r.read().decode("utf-8").splitlines() if line.strip()]

    def version_checks(self):
        return [e for e in self.events() if e.get("path") == "/sys/checkVersion"]

    def get(self, path):
        """(status, headers, body) of a GET on the service."""
        with urllib.request.urlopen(self.base + path, context=self.ctx, timeout=15) as r:
            return r.status, dict(r.headers), r.read()

    def page_events(self, name):
        return [e for e in self.events() if e.get("path") == "/demo/event" and e["event"].get("name") == [name]]

    def stop(self):
        stop_process(self.proc)
        self.log.close()


def set_ini(path, section, key, value):
    """Rewrites one key of a small ini file written by the demo service."""
    lines = open(path, encoding="utf-8").read().splitlines()
    out, in_section, done = [], False, False
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("["):
            in_section = stripped[1:-1].lower() == section.lower()
        elif in_section and not done and stripped.split("=", 1)[0].strip().lower() == key.lower():
            line, done = key + "=" + value, True
        out.append(line)
    if not done:
        raise KeyError(key)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


class E2ETestCase(unittest.TestCase):
    """A temporary installation folder (`self.app`), a private display and per-user folders."""

    def setUp(self):
        if not BIN or not os.path.exists(os.path.join(BIN, "OrvelTeacher")):
            self.skipTest("ORVEL_BIN does not hold the built programs")
        self.dir = tempfile.mkdtemp(prefix="orvel_e2e_")
        self.app = os.path.join(self.dir, "app")
        os.makedirs(self.app)
        self.install("OrvelTeacher")
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.x = Xvfb()
        self.procs = []
        self.services = []

    def tearDown(self):
        if self.failed():
            self.keep_failure()
        for p in self.procs:
            stop_process(p)
        # Programs the client and the updater started detached (the updater, the
        # restarted client): found by their exact executable in our private folder.
        for name in ("OrvelTeacher", "orveldw"):
            stop_pids(processes_of(os.path.join(self.app, name)))
        for s in self.services:
            s.stop()
        self.x.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def failed(self):
        """Whether the test method failed or raised (tearDown runs either way)."""
        outcome = getattr(self, "_outcome", None)
        if outcome is None:
            return False
        if not getattr(outcome, "success", True):
            return True
        result = getattr(outcome, "result", None)
        return any(t is self for t, _ in getattr(result, "errors", []) + getattr(result, "failures", []))

    def keep_failure(self):
        """A screenshot and every log of the run (client, updater, services) in a folder of
        its own, named on stderr; the logs' ends are printed as well."""
        folder = os.path.join(FAILURES or os.path.join(self.dir, ".."), "e2e-failure-" + self.id().split(".", 1)[-1])
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder, exist_ok=True)
        try:
            self.x.screenshot(os.path.join(folder, "screen.png"))
        except Exception as e:  # a dead display must not hide the logs
            sys.stderr.write("no screenshot: %s\n" % e)
        logs = []
        for root, _, files in os.walk(self.dir):
            for name in files:
                if name.endswith(".log"):
                    src = os.path.join(root, name)
                    dst = os.path.join(folder, os.path.relpath(src, self.dir).replace(os.sep, "_"))
                    shutil.copy2(src, dst)
                    logs.append(dst)
        sys.stderr.write("\n== the failed run's screenshot and logs: %s\n" % folder)
        for path in sorted(logs):
            with open(path, errors="replace") as f:
                tail = f.read()[-4000:]
            sys.stderr.write("== %s (end)\n%s\n" % (os.path.basename(path), tail))

    def install(self, name):
        """Copies a built program into the installation folder (its folder is its AppPath)."""
        shutil.copy2(os.path.join(BIN, name), os.path.join(self.app, name))
        libav = os.path.join(BIN, "LibAV")
        if os.path.isdir(libav) and not os.path.exists(os.path.join(self.app, "LibAV")):
            shutil.copytree(libav, os.path.join(self.app, "LibAV"), symlinks=False)

    def env(self):
        e = dict(os.environ)
        e.update(DISPLAY=self.x.display, XDG_DATA_HOME=os.path.join(self.home, "data"),
                 XDG_RUNTIME_DIR=self.runtime, HOME=self.home,
                 # No session bus runs here; with no address at all libdbus would
                 # autolaunch one (see tests/support/TestSupport.cpp).
                 DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.runtime, "bus"))
        return e

    def service(self, **kw):
        s = DemoService(os.path.join(self.dir, "state%d" % len(self.services)),
                        os.path.join(self.app, "ver.ini"), **kw)
        self.services.append(s)
        return s

    def start(self, name, *args):
        with open(os.path.join(self.dir, name + ".log"), "ab") as log:
            p = subprocess.Popen([os.path.join(self.app, name), *args], env=self.env(), stdout=log,
                                 stderr=subprocess.STDOUT, cwd=self.dir)
        self.procs.append(p)
        return p

    def screenshot(self, name):
        path = os.path.join(self.dir, name + ".png")
        self.x.screenshot(path)
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            shutil.copy2(path, os.path.join(SHOTS, name + ".png"))
        return path

    def keep(self, name, data):
        """Keeps a file of the run with the screenshots, for a look after a failure."""
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            with open(os.path.join(SHOTS, name), "wb") as f:
                f.write(data)
