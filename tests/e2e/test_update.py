"""The whole update: an out-of-date client hands over to the real updater, which installs
the update, records the version and starts the client again, which then shows the page."""
import os
import stat
import unittest

from orvel_e2e import BIN, E2ETestCase, wait_for


def running_commands(prefix):
    """Argument lists of the running processes whose program path starts with `prefix`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if argv and argv[0].startswith(prefix):
            found.append(argv)
    return found


class CompleteUpdate(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(os.path.join(BIN, "orveldw")):
            self.skipTest("orveldw is not built")
        self.install("orveldw")

    def read_version(self):
        with open(os.path.join(self.app, "ver.ini"), encoding="utf-8") as f:
            for line in f:
                if line.strip().lower().startswith("ver="):
                    return line.split("=", 1)[1].strip()
        return None

    def test_out_of_date_client_is_updated_and_restarted(self):
        service = self.service(server_version="1.0.1.0", client_version="1.0.0.0")
        first = self.start("OrvelTeacher")
        self.assertEqual(first.wait(60), 0, "the out-of-date client must end after the hand-over")
        loaded = wait_for(lambda: service.page_events("loaded"), 90)
        self.assertTrue(loaded, "the restarted client never showed the page")
        self.assertEqual(self.read_version(), "1.0.1.0")
        # ver.ini holds the signing secrets: recording the version kept it owner-only.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.app, "ver.ini")).st_mode), 0o600)
        notes = os.path.join(self.app, "docs", "release-notes.txt")
        self.assertTrue(os.path.isfile(notes), "the update's file was not installed")
        # Two version checks: the old client's, and the restarted client's (now current).
        checks = service.version_checks()
        self.assertEqual(len(checks), 2)
        self.assertTrue(all(c["ok"] for c in checks))
        self.screenshot("e2e-after-update")

    def test_manifest_changed_after_signing_installs_nothing(self):
        service = self.service(server_version="1.0.1.0", client_version="1.0.0.0", break_signature=True)
        first = self.start("OrvelTeacher")
        self.assertEqual(first.wait(60), 0, "the out-of-date client must end after the hand-over")
        client = os.path.join(self.app, "OrvelTeacher")
        restarted = wait_for(lambda: [a for a in running_commands(client) if a[0] == client], 90)
        self.assertEqual(restarted, [[client, "error"]], "the updater must restart the client once, with error")
        self.assertEqual(self.read_version(), "1.0.0.0")
        self.assertFalse(os.path.exists(os.path.join(self.app, "docs", "release-notes.txt")))
        # The restarted client makes no version check of its own.
        self.assertEqual(len(service.version_checks()), 1)


if __name__ == "__main__":
    unittest.main()
