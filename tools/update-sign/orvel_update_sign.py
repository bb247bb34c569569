#!/usr/bin/env python3
"""Signs the updater's manifest and makes the key pair for it (Ed25519, through the
openssl command line; no Python modules beyond the standard library).

  orvel_update_sign.py keygen KEY.pem        a new private key (0600, never overwritten);
                                             prints the line for ver.ini [Setting]
  orvel_update_sign.py pubkey KEY.pem        prints that line again
  orvel_update_sign.py sign KEY.pem Update.xml [--out Update.xml.sig]
                        [--serial N] [--expires-days N]
                                             checks the manifest (every File has a SHA256
                                             and a Size, no file twice), puts serial="N"
                                             and expires="YYYY-MM-DDTHH:MM:SSZ" on its root
                                             element (default serial: the signing time in
                                             seconds; default expiry: 30 days after
                                             signing), rewrites it and writes the
                                             signature beside it
  orvel_update_sign.py verify PUBKEY Update.xml [Update.xml.sig]
                                             checks a signature with the ver.ini value

An updater with the key refuses a manifest whose serial is lower than the highest it
has accepted (a rollback) or whose expiry has passed (a freeze): sign again, within the
expiry, whenever the update changes, and at least every N days when it does not.

The signature file holds the raw 64-byte Ed25519 signature over the exact bytes of the
manifest, in base64; the public key setting "UpdatePublicKey" holds the raw 32-byte key
in base64. Serve the signature at the manifest's address + ".sig". Keep KEY.pem off the
update server.
"""
import argparse
import base64
import os
import re
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

# DER prefix of an Ed25519 SubjectPublicKeyInfo; the raw key follows it.
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


class SignError(Exception):
    pass


def _openssl(*args, data=None):
    proc = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if proc.returncode != 0:
        raise SignError("openssl %s failed: %s" % (args[0], proc.stderr.decode(errors="replace").strip()))
    return proc.stdout


def generate_key(path):
    """Writes a new private key to `path` (owner-only); returns the public key text."""
    if os.path.exists(path):
        raise SignError("%s exists; a key is never overwritten" % path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".key-")
    os.close(fd)
    try:
        _openssl("genpkey", "-algorithm", "ed25519", "-out", tmp)
        os.chmod(tmp, 0o600)
        os.link(tmp, path)  # fails rather than replace a key that appeared meanwhile
    finally:
        os.unlink(tmp)
    return public_key_text(path)


def public_key_text(key_path):
    """The setting value "UpdatePublicKey": the raw 32-byte public key in base64."""
    der = _openssl("pkey", "-in", key_path, "-pubout", "-outform", "DER")
    if len(der) != len(SPKI_PREFIX) + 32 or not der.startswith(SPKI_PREFIX):
        raise SignError("%s is not an Ed25519 key" % key_path)
    return base64.b64encode(der[len(SPKI_PREFIX):]).decode("ascii")


def check_manifest(data):
    """Refuses a manifest the updater would refuse once signed."""
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        raise SignError("the manifest is not well-formed XML: %s" % e)
    seen = set()
    for i, f in enumerate(root.findall("File"), 1):
        fields = {c.tag: "".join(c.itertext()).strip() for c in f}
        name = fields.get("Name", "")
        if not re.fullmatch(r"[0-9A-Fa-f]{64}", fields.get("SHA256", "")):
            raise SignError("entry %d (%s) has no SHA256 of 64 hex digits" % (i, name))
        if not fields.get("Size", "").isdigit():
            raise SignError("entry %d (%s) has no Size" % (i, name))
        key = os.path.normpath((fields.get("Dest", "") + "/" + name).replace("\\", "/"))
        if key in seen:
            raise SignError("the manifest lists %s twice" % key)
        seen.add(key)


ROOT_TAG = re.compile(rb"<(?![?!/])[^>]*>")
FRESHNESS_ATTR = re.compile(rb"""\s+(serial|expires)\s*=\s*("[^"]*"|'[^']*')""")


def set_freshness(data, serial, expires):
    """The manifest's bytes with serial and expires on its root element (replacing any)."""
    m = ROOT_TAG.search(data)
    if not m:
        raise SignError("the manifest has no root element")
    tag = FRESHNESS_ATTR.sub(b"", m.group(0))
    end = len(tag) - (2 if tag.endswith(b"/>") else 1)
    tag = tag[:end] + (' serial="%d" expires="%s"' % (serial, expires)).encode("ascii") + tag[end:]
    return data[:m.start()] + tag + data[m.end():]


def freshness(data):
    """(serial, expires) from the root element; None for what is absent."""
    root = ET.fromstring(data)
    serial = root.get("serial")
    return (int(serial) if serial is not None else None), root.get("expires")


def sign_manifest(key_path, manifest_path, sig_path=None, serial=None, expires_days=30, now=None):
    """Stamps the manifest with its serial and expiry, rewrites it and writes
    manifest_path + ".sig" (or sig_path); returns the signature's path."""
    with open(manifest_path, "rb") as f:
        data = f.read()
    check_manifest(data)
    now = int(time.time()) if now is None else now
    serial = now if serial is None else serial
    if serial < 0 or expires_days <= 0:
        raise SignError("the serial must not be negative and the expiry must lie ahead")
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + expires_days * 86400))
    data = set_freshness(data, serial, expires)
    tmp = manifest_path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, manifest_path)
    raw = _openssl("pkeyutl", "-sign", "-inkey", key_path, "-rawin", "-in", manifest_path)
    if len(raw) != 64:
        raise SignError("%s did not give an Ed25519 signature" % key_path)
    sig_path = sig_path or manifest_path + ".sig"
    tmp = sig_path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(base64.b64encode(raw).decode("ascii") + "\n")
    os.replace(tmp, sig_path)
    return sig_path


def verify_manifest(public_key, manifest_path, sig_path=None):
    """True when the signature file matches the manifest under the setting's key."""
    raw_key = base64.b64decode(public_key, validate=True)
    with open(sig_path or manifest_path + ".sig", "rb") as f:
        sig = base64.b64decode(b"".join(f.read().split()), validate=True)
    with tempfile.TemporaryDirectory() as d:
        pub = os.path.join(d, "pub.der")
        sigfile = os.path.join(d, "sig.bin")
        with open(pub, "wb") as f:
            f.write(SPKI_PREFIX + raw_key)
        with open(sigfile, "wb") as f:
            f.write(sig)
        proc = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", pub,
                               "-rawin", "-in", manifest_path, "-sigfile", sigfile], capture_output=True)
        return proc.returncode == 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("keygen", help="make a new private key")
    p.add_argument("key")
    p = sub.add_parser("pubkey", help="print the ver.ini line of a key")
    p.add_argument("key")
    p = sub.add_parser("sign", help="sign a manifest")
    p.add_argument("key")
    p.add_argument("manifest")
    p.add_argument("--out")
    p.add_argument("--serial", type=int, help="the manifest's serial (default: the signing time in seconds)")
    p.add_argument("--expires-days", type=int, default=30, help="days until the manifest expires (default 30)")
    p = sub.add_parser("verify", help="check a manifest's signature")
    p.add_argument("public_key")
    p.add_argument("manifest")
    p.add_argument("signature", nargs="?")
    args = ap.parse_args(argv)
    try:
        if args.command == "keygen":
            print("UpdatePublicKey=" + generate_key(args.key))
        elif args.command == "pubkey":
            print("UpdatePublicKey=" + public_key_text(args.key))
        elif args.command == "sign":
            print(sign_manifest(args.key, args.manifest, args.out, args.serial, args.expires_days))
        else:
            ok = verify_manifest(args.public_key, args.manifest, args.signature)
            with open(args.manifest, "rb") as f:
                serial, expires = freshness(f.read())
            print(("good signature" if ok else "BAD signature") + ", serial %s, expires %s" % (serial, expires))
            return 0 if ok else 1
    except (SignError, OSError, ValueError) as e:
        print("orvel_update_sign: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
