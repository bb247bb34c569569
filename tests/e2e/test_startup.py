"""The client's start against the demo service: the signed version check and what follows."""
import os
import stat
import time
import unittest

from orvel_e2e import E2ETestCase, pixel, set_ini, wait_for

HEADER_BLUE = (0x1F, 0x3A, 0x8A)  # the demo page's header bar
WHITE = (255, 255, 255)           # the loading panel


class ClientStartup(E2ETestCase):
    def test_current_client_shows_the_web_application(self):
        service = self.service()
        client = self.start("OrvelTeacher")
        loaded = wait_for(lambda: service.page_events("loaded"), 60)
        self.assertTrue(loaded, "the page never loaded in the client")
        self.assertEqual(loaded[0]["event"]["value"], ["bridge"], "the page found no window.chrome.webview")
        checks = service.version_checks()
        self.assertEqual(len(checks), 1)
        self.assertTrue(checks[0]["ok"], checks[0])
        self.assertEqual(checks[0]["query"], "schoolid=0&flag=15")
        # The loading panel is gone and the page is visible.
        shot = wait_for(lambda: (lambda p: p if pixel(p, 200, 20) == HEADER_BLUE else None)(
            self.screenshot("e2e-client-page")), 20, step=0.5)
        self.assertTrue(shot, "the page is not visible: %s" % (pixel(self.screenshot("e2e-client-page"), 200, 20),))
        self.assertIsNone(client.poll())

    def test_out_of_date_client_hands_over_to_the_updater_and_ends(self):
        service = self.service(server_version="1.0.1.0", client_version="1.0.0.0")
        record = os.path.join(self.dir, "updater-args.txt")
        stand_in = os.path.join(self.app, "orveldw")
        with open(stand_in, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > "%s"\n' % record)
        os.chmod(stand_in, stat.S_IRWXU)
        client = self.start("OrvelTeacher")
        self.assertEqual(client.wait(60), 0)
        self.assertTrue(wait_for(lambda: os.path.exists(record) and open(record).read(), 10))
        with open(record) as f:
            args = f.read().splitlines()
        self.assertEqual(args, [service.base + "/update/Update.xml", "OrvelTeacher"])
        self.assertEqual(service.page_events("loaded"), [])

    def test_wrong_secret_is_refused_twice_and_the_client_keeps_its_loading_panel(self):
        service = self.service()
        set_ini(os.path.join(self.app, "ver.ini"), "Setting", "SignSecret", "0" * 32)
        client = self.start("OrvelTeacher")
        checks = wait_for(lambda: (lambda c: c if len(c) >= 2 else None)(service.version_checks()), 60)
        self.assertTrue(checks, "the client did not try twice")
        time.sleep(3)  # a third try would come now, and a page load
        checks = service.version_checks()
        self.assertEqual([c["problem"] for c in checks], ["signature", "signature"])
        self.assertNotEqual(checks[0]["nonce"], checks[1]["nonce"])
        self.assertEqual(service.page_events("loaded"), [])
        self.assertIsNone(client.poll())
        self.assertEqual(pixel(self.screenshot("e2e-client-refused"), 200, 20), WHITE)

    def test_start_with_an_argument_makes_no_version_check(self):
        service = self.service()
        client = self.start("OrvelTeacher", "error")
        time.sleep(8)
        self.assertEqual(service.version_checks(), [])
        self.assertIsNone(client.poll())


if __name__ == "__main__":
    unittest.main()
