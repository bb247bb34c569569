"""The Debian package: what it holds, and the installed client running from its own
folder against the demo service (unpacked with dpkg -x into a temporary root)."""
import glob
import os
import shutil
import subprocess
import unittest

from orvel_e2e import E2ETestCase, pixel, wait_for

PACKAGE_DIR = os.environ.get("ORVEL_PACKAGE_DIR", "")
FOLDER = "opt/orvel-teacher"
HEADER_BLUE = (0x1F, 0x3A, 0x8A)


def the_package():
    debs = sorted(glob.glob(os.path.join(PACKAGE_DIR, "orvel-teacher_*.deb"))) if PACKAGE_DIR else []
    return debs[-1] if debs else None


class InstalledPackage(E2ETestCase):
    def setUp(self):
        self.deb = the_package()
        if not self.deb:
            self.skipTest("no orvel-teacher .deb in ORVEL_PACKAGE_DIR (made by the test e2e.package.deb)")
        super().setUp()
        self.root = os.path.join(self.dir, "root")
        subprocess.run(["dpkg", "-x", self.deb, self.root], check=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True, capture_output=True,
                              text=True).stdout.strip()

    def test_package_holds_one_program_folder_a_launcher_and_a_desktop_entry(self):
        folder = os.path.join(self.root, FOLDER)
        for name in ("OrvelTeacher", "orveldw"):
            self.assertTrue(os.access(os.path.join(folder, name), os.X_OK), name)
        for name in ("ver.ini", "favicon.ico"):
            self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
        # The scaler is the system's own library (its package is in Depends), no copy.
        scalers = glob.glob(os.path.join(folder, "LibAV", "libswscale.so.*"))
        self.assertEqual(len(scalers), 1, scalers)
        self.assertTrue(os.path.islink(scalers[0]))
        target = os.readlink(scalers[0])
        self.assertTrue(target.startswith("/usr/lib/") and os.path.isfile(target), target)
        # The launcher: an absolute link to the client, as Debian wants a link between
        # top-level folders.
        launcher = os.path.join(self.root, "usr/bin/orvel-teacher")
        self.assertTrue(os.path.islink(launcher))
        self.assertEqual(os.readlink(launcher), "/" + FOLDER + "/OrvelTeacher")
        for doc in ("usr/share/doc/orvel-teacher/copyright", "usr/share/doc/orvel-teacher/changelog.gz",
                    "usr/share/man/man1/orvel-teacher.1.gz", "usr/share/lintian/overrides/orvel-teacher"):
            self.assertTrue(os.path.isfile(os.path.join(self.root, doc)), doc)
        with open(os.path.join(self.root, "usr/share/applications/orvel-teacher.desktop"), encoding="utf-8") as f:
            entry = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        self.assertEqual(entry["Exec"], "orvel-teacher")
        self.assertEqual(entry["Icon"], "orvel-teacher")
        for size in (48, 256):
            icon = os.path.join(self.root, "usr/share/icons/hicolor/%dx%d/apps/orvel-teacher.png" % (size, size))
            out = subprocess.run(["identify", "-format", "%w %h", icon], check=True, capture_output=True,
                                 text=True).stdout
            self.assertEqual(out.split(), [str(size), str(size)])
        # The run path that finds LibAV survived the install and the stripping.
        dyn = subprocess.run(["readelf", "-d", os.path.join(folder, "OrvelTeacher")], check=True,
                             capture_output=True, text=True).stdout
        self.assertIn("[$ORIGIN/LibAV]", dyn)

        # Depends names real packages of this system: the linked libraries' and the
        # browser engine's helper, which no program links.
        depends = [alt.strip().split(" ")[0] for dep in self.field("Depends").split(",") for alt in dep.split("|")]
        for needed in ("libqt6webenginecore6", "libqt6webenginecore6-bin", "libqt6gui6", "libavformat59",
                       "libavutil57", "libswscale6", "libcurl4", "libssl3", "libxcb1"):
            self.assertIn(needed, depends)
        for name in depends:
            if name.startswith("fonts-"):
                continue  # alternatives; one of them will do
            known = subprocess.run(["dpkg-query", "-W", "-f=${Package}", name], capture_output=True, text=True)
            self.assertEqual(known.returncode, 0, "%s is no package of this system" % name)

    def test_installed_client_shows_the_demo_page_with_its_own_folder(self):
        self.app = os.path.join(self.root, FOLDER)  # the service writes its ver.ini here
        service = self.service()
        client = subprocess.Popen([os.path.join(self.root, FOLDER, "OrvelTeacher")], env=self.env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir)
        self.procs.append(client)
        loaded = wait_for(lambda: service.page_events("loaded"), 60)
        self.assertTrue(loaded, "the installed client never showed the page")
        self.assertEqual(loaded[0]["event"]["value"], ["bridge"])
        self.assertTrue(service.version_checks()[0]["ok"], "signed with the settings of the installed ver.ini")
        # FFmpeg waits for the first push or camera (in a build that loads it on first use:
        # not the sanitizer builds, which link it).
        exe = os.path.join(self.root, FOLDER, "OrvelTeacher")
        needed = subprocess.run(["readelf", "-d", exe], check=True, capture_output=True, text=True).stdout
        if "libavcodec" not in needed:
            self.assertEqual(self.mapped(client, "libav"), [])
        shot = wait_for(lambda: (lambda p: p if pixel(p, 200, 20) == HEADER_BLUE else None)(
            self.screenshot("e2e-installed-package")), 20, step=0.5)
        self.assertTrue(shot, "the page is not visible")
        self.assertIsNone(client.poll())

    def test_installed_client_loads_ffmpeg_at_the_first_push_and_the_scaler_from_its_folder(self):
        self.app = os.path.join(self.root, FOLDER)
        service = self.service(auto_push="camera")
        env = dict(self.env(), ORVEL_SIM_DEVICES="default")
        client = subprocess.Popen([os.path.join(self.root, FOLDER, "OrvelTeacher")], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir)
        self.procs.append(client)
        frames = wait_for(lambda: service.page_events("frame"), 90)
        self.assertTrue(frames, "the camera push never reached the page")
        self.assertTrue(self.mapped(client, "libavcodec"))
        # The scaler is the system's, which the package's LibAV folder links to.
        scalers = self.mapped(client, "libswscale")
        link = glob.glob(os.path.join(self.root, FOLDER, "LibAV", "libswscale.so.*"))[0]
        self.assertEqual(scalers, [os.path.realpath(os.readlink(link))])
        self.assertIsNone(client.poll())

    def test_lintian_finds_no_error_or_warning(self):
        """The package as a distribution would take it: only the tag the package overrides
        with its reason (the folder in /opt)."""
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/install-deps installs it)")
        run = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb], capture_output=True, text=True)
        found = [line for line in run.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(found, [], run.stdout + run.stderr)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    @staticmethod
    def mapped(proc, name):
        """Files of the process's memory map whose name holds `name`."""
        with open("/proc/%d/maps" % proc.pid) as f:
            return sorted({line.split()[-1] for line in f if name in line.split()[-1]})


if __name__ == "__main__":
    unittest.main()
