"""The page's push against the demo service: the client pushes, the service's RTSP
receiver gets the stream and decodes it, and the page plays it back."""
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.error

from orvel_e2e import DemoService, E2ETestCase, Xvfb, stop_process, wait_for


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


def packet_times(path):
    """The presentation times of a file's video packets, in seconds, sorted."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    return sorted(float(t) for t in out.split() if t and t != "N/A")


class RecordedPush(E2ETestCase):
    """The push window's recording switch on: the page's camera push is also kept on this
    computer, and a kill of the client mid-lesson leaves a file that plays nearly to the kill."""

    def env(self):
        e = super().env()
        e["ORVEL_SIM_DEVICES"] = "default"
        return e

    def test_a_killed_client_leaves_a_recording_that_plays_nearly_to_the_kill(self):
        folder = os.path.join(self.home, "data", "OrvelTeacher")
        os.makedirs(folder)
        with open(os.path.join(folder, "Win.ini"), "w", encoding="utf-8") as f:
            f.write("[Setting]\nRecordPush=1\n")
        service = self.service(auto_push="camera")
        client = self.start("OrvelTeacher")
        videos = os.path.join(self.home, "Videos", "Orvel")
        recordings = lambda: [n for n in os.listdir(videos) if n.endswith(".mkv")] if os.path.isdir(videos) else []
        self.assertTrue(wait_for(lambda: recordings(), 90), "no recording was started")
        started = time.monotonic()
        path = os.path.join(videos, recordings()[0])
        # Named by the push's start, in the user's videos folder.
        self.assertRegex(os.path.basename(path), r"^\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.mkv$")
        self.assertTrue(wait_for(lambda: len(packet_times(path)) > 0, 30), "nothing readable in the recording")
        time.sleep(8)
        self.screenshot("e2e-recorded-push")
        client.kill()
        killed_after = time.monotonic() - started
        client.wait(10)
        times = packet_times(path)
        self.assertTrue(times, "nothing readable was left")
        self.assertGreater(times[-1], killed_after - 2.0, "the file ends long before the kill")
        errors = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                                capture_output=True, text=True).stderr
        self.assertEqual(errors, "", "the recording does not decode to its end")
        self.assertTrue(service.events(), "the service saw nothing")


BARS = ((0xd0, 0x20, 0x20), (0x20, 0xb0, 0x40), (0x20, 0x40, 0xd0), (0xe0, 0xc0, 0x20))
BAR_TITLE = "视频直播 · Live"
PUSH_TITLE = "视频直播"


def rgb_pixels(jpeg_path):
    """(width, height, bytes) of a picture as 8-bit RGB rows."""
    out = subprocess.run(["convert", jpeg_path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    with open(jpeg_path, "rb") as f:
        w, h = jpeg_size(f.read())
    return w, h, out


def pattern_share(jpeg_path):
    """The share of a received picture that shows the page's four colour bars where they are."""
    w, h, px = rgb_pixels(jpeg_path)
    good = 0
    for y in range(h):
        row = px[y * w * 3:(y + 1) * w * 3]
        for x in range(w):
            want = BARS[min(3, x * 4 // w)]
            got = row[x * 3:x * 3 + 3]
            if all(abs(got[k] - want[k]) <= 48 for k in range(3)):
                good += 1
    return good / float(w * h)


def window_geometry(display, title):
    """(x, y, width, height) of the shown top-level window with that exact title, or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(title)],
                           capture_output=True, text=True, env=dict(os.environ, DISPLAY=display)).stdout.split()
    for wid in found:
        info = subprocess.run(["xwininfo", "-display", display, "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" not in info:
            continue
        v = {}
        for part in info.splitlines():
            k, _, val = part.strip().partition(":")
            v[k.strip()] = val.strip()
        return (int(v["Absolute upper-left X"]), int(v["Absolute upper-left Y"]), int(v["Width"]), int(v["Height"]))
    return None


class ScreenPushOnTheScreen(E2ETestCase):
    """The page's screen push on a small and a common screen: the students see the page, the
    push window steps aside for its compact bar, and nothing lies outside the screen."""

    def env(self):
        e = super().env()
        e["ORVEL_SIM_DEVICES"] = "default"
        return e

    def on_screen(self, width, height):
        self.x.stop()
        self.x = Xvfb(width, height)

    def push_received(self, kind):
        service = self.service(auto_push=kind, page_pattern=True)
        self.start("OrvelTeacher")
        self.assertTrue(wait_for(lambda: service.page_events("loaded"), 60), "the page never loaded")
        self.assertTrue(wait_for(lambda: service.page_events("frame"), 110, step=0.5), "no picture was received")
        # Some pictures more, so that what is received shows the screen as it now stands.
        time.sleep(3)
        status, _, body = service.get("/demo/live/frame.jpg")
        self.assertEqual(status, 200)
        path = os.path.join(self.dir, "received-%s.jpg" % kind)
        with open(path, "wb") as f:
            f.write(body)
        self.keep("e2e-%s-%dx%d-received.jpg" % (kind, self.size[0], self.size[1]), body)
        self.screenshot("e2e-%s-%dx%d" % (kind, self.size[0], self.size[1]))
        return path

    def check_screen_push(self, width, height):
        self.size = (width, height)
        self.on_screen(width, height)
        received = self.push_received("screen")
        bar = window_geometry(self.x.display, BAR_TITLE)
        self.assertIsNotNone(bar, "no push bar on the screen")
        x, y, w, h = bar
        self.assertTrue(0 <= x and 0 <= y and x + w <= width and y + h <= height, bar)
        self.assertLessEqual(w * h, 0.03 * 1920 * 1080, bar)
        # The full window stepped aside: it is not on the screen.
        self.assertIsNone(window_geometry(self.x.display, PUSH_TITLE))
        share = pattern_share(received)
        self.assertGreaterEqual(share, 0.90, "the page's bars cover only %.1f %% of the received picture" % (
            share * 100))

    def test_screen_push_at_1280x720(self):
        self.check_screen_push(1280, 720)

    def test_screen_push_at_1920x1080(self):
        self.check_screen_push(1920, 1080)

    def test_camera_push_window_fits_a_1280x720_screen(self):
        self.size = (1280, 720)
        self.on_screen(1280, 720)
        self.push_received("camera")
        x, y, w, h = window_geometry(self.x.display, PUSH_TITLE)
        # Scaled with its layout (1280 / 1920 of 1380 x 920), centred, wholly on the screen.
        self.assertEqual((w, h), (920, 613))
        self.assertTrue(0 <= x and 0 <= y and x + w <= 1280 and y + h <= 720, (x, y, w, h))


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
