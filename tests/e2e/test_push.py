"""The page's push against the demo service: the client pushes, the service's RTSP
receiver gets the stream and decodes it, and the page plays it back."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import urllib.error

from orvel_e2e import DemoService, E2ETestCase, stop_process, wait_for


def jpeg_size(data):
    """(width, height) from a baseline or progressive JPEG's frame header."""
    if data[:2] != b"\xff\xd8":
        raise ValueError("not a JPEG")
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            raise ValueError("bad marker at %d" % i)
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise ValueError("no frame header")


class DemoPush(E2ETestCase):
    """Both kinds of push with the default simulated devices, as the run command uses them."""

    def env(self):
        e = super().env()
        e["ORVEL_SIM_DEVICES"] = "default"
        return e

    def push_and_receive(self, kind, event):
        service = self.service(auto_push=kind)
        info = service.get("/demo/live/info")[2]
        self.assertIn(b"rtsp://127.0.0.1:", info)
        self.start("OrvelTeacher")
        self.assertTrue(wait_for(lambda: service.page_events("loaded"), 60), "the page never loaded")
        # Only a hang fails: under AddressSanitizer beside other tests the screen push runs at
        # a few pictures a second, and the page may need many to read its clock back.
        got = wait_for(lambda: service.page_events(event), 110, step=0.5)
        self.screenshot("e2e-push-" + kind)
        events = service.events()
        received = [e for e in events if e.get("path") == "/demo/live"]
        status, headers, body = service.get("/demo/live/frame.jpg")
        # The last received picture beside the screenshot, for a look when the page read none.
        self.keep("e2e-push-%s-received.jpg" % kind, body)
        if not got:
            with open(os.path.join(self.dir, "OrvelTeacher.log"), errors="replace") as f:
                client_log = f.read()[-3000:]
            self.fail("the page showed no received picture; receiver: %s, %s; page: %s; client log:\n%s" % (
                received, service.get("/demo/live/info")[2].decode(),
                [e["event"] for e in events if e.get("path") == "/demo/event"], client_log))
        self.assertEqual(received[0].get("event"), "push received", received)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "image/jpeg")
        return got, jpeg_size(body)

    def test_screen_push_reaches_the_receiver_and_the_page_measures_its_delay(self):
        got, (w, h) = self.push_and_receive("screen", "delay")
        # The whole 1920x1080 screen of the test display, at half size.
        self.assertEqual((w, h), (960, 540))
        # A delay read back from the page clock in the received picture, in whole ms (how
        # long it is depends on the machine; the benchmark of a push is no test's business).
        self.assertRegex(got[0]["event"]["value"][0], r"^[0-9]+$")

    def test_camera_push_reaches_the_receiver(self):
        got, size = self.push_and_receive("camera", "frame")
        # The virtual camera's picture, at half size, as the page reported it.
        self.assertEqual(got[0]["event"]["value"][0], "%dx%d" % size)
        self.assertGreater(size[0], 0)


class Receiver(unittest.TestCase):
    """The demo service's receiver on its own, fed by the ffmpeg command: it listens again
    after each push and refuses what is no frame request."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvel_receiver_")
        self.service = DemoService(os.path.join(self.dir, "state"), os.path.join(self.dir, "ver.ini"))

    def tearDown(self):
        self.service.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def push(self, seconds):
        p = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
             "testsrc2=size=320x240:rate=20", "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast",
             "-bf", "0", "-g", "10", "-f", "rtsp", "-rtsp_transport", "tcp", self.service.ready["pushserver"]],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, err = p.communicate(timeout=60)
        finally:
            stop_process(p)
        self.assertEqual(p.returncode, 0, err)

    def info(self):
        return json.loads(self.service.get("/demo/live/info")[2])

    def test_two_pushes_in_a_row_both_arrive(self):
        for n in (1, 2):
            self.assertTrue(wait_for(lambda: self.info()["listening"], 15), self.info())
            self.push(2)
            # The receiver counts a push with its first picture.
            self.assertTrue(wait_for(lambda: self.info()["pushes"] == n, 15), self.info())
        status, headers, body = self.service.get("/demo/live/frame?after=0")
        self.assertEqual(status, 200)
        self.assertEqual(jpeg_size(body), (160, 120))
        self.assertEqual(int(headers["X-Frame-Seq"]), self.info()["frames"])

    def test_frame_requests_it_cannot_answer(self):
        # No picture yet: an empty answer after the wait, not an old or broken one.
        self.assertEqual(self.service.get("/demo/live/frame?after=0")[0], 204)
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.service.get("/demo/live/frame?after=x")
        self.assertEqual(e.exception.code, 400)


if __name__ == "__main__":
    unittest.main()
