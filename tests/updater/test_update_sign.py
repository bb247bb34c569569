"""The update signing tool: what it refuses to sign, and that its signatures check out
(the updater's own check of them runs in the demo-service tests)."""
import hashlib
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "update-sign"))
import orvel_update_sign as tool  # noqa: E402

SHA = hashlib.sha256(b"a").hexdigest()


def entry(name="a", size="1", sha=SHA, dest="orvel"):
    fields = "<Name>%s</Name><Dest>%s</Dest>" % (name, dest)
    if size is not None:
        fields += "<Size>%s</Size>" % size
    if sha is not None:
        fields += "<SHA256>%s</SHA256>" % sha
    return "<File>%s</File>" % fields


class UpdateSign(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.key = os.path.join(self.dir.name, "key.pem")
        self.public = tool.generate_key(self.key)

    def tearDown(self):
        self.dir.cleanup()

    def manifest(self, *entries):
        path = os.path.join(self.dir.name, "Update.xml")
        with open(path, "w") as f:
            f.write("<Update>%s</Update>\n" % "".join(entries))
        return path

    def test_refuses_what_the_updater_would_refuse(self):
        cases = [
            ("entry without SHA256", [entry(sha=None)], "SHA256"),
            ("SHA256 too short", [entry(sha="abc")], "SHA256"),
            ("entry without Size", [entry(size=None)], "Size"),
            ("a file listed twice", [entry(), entry(dest="orvel\\")], "twice"),
            ("not XML", ["<File>"], "XML"),
        ]
        for name, entries, says in cases:
            with self.subTest(name):
                path = self.manifest(*entries)
                with self.assertRaises(tool.SignError) as raised:
                    tool.sign_manifest(self.key, path)
                self.assertIn(says, str(raised.exception))
                self.assertFalse(os.path.exists(path + ".sig"))

    def test_signature_matches_only_the_signed_bytes_and_key(self):
        path = self.manifest(entry(), entry(name="b"))
        sig = tool.sign_manifest(self.key, path)
        self.assertEqual(sig, path + ".sig")
        self.assertTrue(tool.verify_manifest(self.public, path))
        other = tool.generate_key(os.path.join(self.dir.name, "other.pem"))
        self.assertFalse(tool.verify_manifest(other, path))
        with open(path, "a") as f:
            f.write(" ")
        self.assertFalse(tool.verify_manifest(self.public, path))

    def test_serial_and_expiry_are_signed(self):
        path = self.manifest(entry())
        tool.sign_manifest(self.key, path, serial=1234, expires_days=7, now=1700000000)
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(tool.freshness(data), (1234, "2023-11-21T22:13:20Z"))
        self.assertTrue(tool.verify_manifest(self.public, path))
        # Signing again replaces both; the default serial is the signing time.
        tool.sign_manifest(self.key, path, now=1700000100)
        with open(path, "rb") as f:
            self.assertEqual(tool.freshness(f.read()), (1700000100, "2023-12-14T22:15:00Z"))
        self.assertTrue(tool.verify_manifest(self.public, path))
        # A serial edited after signing (a replayed manifest made to look new) fails.
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data.replace(b'serial="1700000100"', b'serial="1800000000"'))
        self.assertFalse(tool.verify_manifest(self.public, path))

    def test_a_key_is_private_and_never_overwritten(self):
        self.assertEqual(os.stat(self.key).st_mode & 0o777, 0o600)
        with self.assertRaises(tool.SignError):
            tool.generate_key(self.key)
        self.assertEqual(tool.public_key_text(self.key), self.public)


if __name__ == "__main__":
    unittest.main()
