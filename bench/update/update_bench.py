#!/usr/bin/env python3
"""The updater against a real web server, beside curl fetching the same files.

Starts nginx (package nginx-light) on 127.0.0.1 with a throw-away CA and certificate in
a private temporary folder, gzip switched on for every type (the case where asking for
compression made downloads slow), and an update of one large random file plus small
ones, with a signed manifest. Each repetition, in alternating order:

  curl     one curl process fetching the same files over one kept connection, TLS 1.2
           like the updater, no compression asked (the anchor)
  orveldw  the real updater from a fresh copy of the installation: manifest, signature,
           downloads with their SHA-256, install, version, restart of a stand-in client

and reports wall time and peak memory (maximum resident set of the process) of each,
the median and the minimum over the repetitions and the ratio orveldw / curl. With --sizes the whole
run repeats for other sizes of the large file, to show the peak memory does not follow
the file size. Nothing here is a test: it prints figures.

With --resume F, each orveldw run starts with the first fraction F of the large file
already received (a partial download left by a cut, with its record naming nginx's ETag),
and the figures add the large file's body bytes nginx sent (its access log) against the
bytes that were missing: a resumed download must send no more than the rest.

  python3 bench/update/update_bench.py --bin build/bin [--sizes 20,200] [--small 40] [--runs 3] [--resume 0.5]
"""
import argparse
import base64
import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "update-sign"))
import orvel_update_sign  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def run(*args, **kw):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_pki(d):
    ca_key, ca, key, csr, crt, ext = (os.path.join(d, n) for n in
                                      ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "server.ext"))
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "1",
        "-subj", "/CN=Orvel Bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
        "-days", "1", "-extfile", ext)
    return ca, crt, key


def make_update(www, big_mb, small, key):
    """Writes update/Update.xml (+ .sig) and its files; returns [(relative path, sha256)]."""
    upd = os.path.join(www, "update")
    shutil.rmtree(upd, ignore_errors=True)
    files = [("big.bin", big_mb * 1024 * 1024)] + [("lib/small%02d.so" % i, 1024 + (i * 7919) % 60000)
                                                     for i in range(small)]
    entries, listed = [], []
    for rel, size in files:
        path = os.path.join(upd, "orvel", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        h = hashlib.sha256()
        with open(path, "wb") as f:
            left = size
            while left:
                chunk = os.urandom(min(left, 1 << 20))
                f.write(chunk)
                h.update(chunk)
                left -= len(chunk)
        dest, name = os.path.split("orvel/" + rel)
        entries.append("<File><Name>%s</Name><Size>%d</Size><Version>2.0.0.0</Version><Dest>%s</Dest>"
                       "<SHA256>%s</SHA256></File>" % (name, size, dest.replace("/", "\\"), h.hexdigest()))
        listed.append(("orvel/" + rel, h.hexdigest()))
    with open(os.path.join(upd, "Update.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<Update>\n' + "\n".join(entries) + "\n</Update>\n")
    orvel_update_sign.sign_manifest(key, os.path.join(upd, "Update.xml"))
    return listed


class Nginx:
    def __init__(self, d, www, crt, key):
        self.port = free_port()
        conf = os.path.join(d, "nginx.conf")
        temp = os.path.join(d, "nginx-temp")
        os.makedirs(temp, exist_ok=True)
        with open(conf, "w") as f:
            f.write("""daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format sent '$uri $status $body_bytes_sent';
    access_log {d}/access.log sent;
    client_body_temp_path {t}/body; proxy_temp_path {t}/proxy; fastcgi_temp_path {t}/fastcgi;
    uwsgi_temp_path {t}/uwsgi; scgi_temp_path {t}/scgi;
    default_type application/octet-stream;
    types {{ application/xml xml; }}
    sendfile on;
    # Compress everything a client asks to have compressed, random binaries included.
    gzip on;
    gzip_types *;
    gzip_min_length 256;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {crt};
        ssl_certificate_key {key};
        root {www};
    }}
}}
""".format(d=d, t=temp, port=self.port, crt=crt, key=key, www=www))
        self.log = open(os.path.join(d, "nginx.out"), "w")
        self.proc = subprocess.Popen([NGINX, "-p", d, "-c", conf, "-e", os.path.join(d, "nginx-error.log")],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx ended: " + open(os.path.join(d, "nginx-error.log")).read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError("nginx did not listen")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Display:
    """A private Xvfb for the updater's window."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def timed(argv, env=None, cwd=None):
    """(wall seconds, peak resident MB, exit status) of one process."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_maxrss / 1024.0, p.returncode


def run_curl(d, base, ca, listed):
    out = os.path.join(d, "curl-out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    argv = ["curl", "-sS", "--fail", "--cacert", ca, "--tlsv1.2", "--tls-max", "1.2"]
    for urlpath in ["Update.xml", "Update.xml.sig"] + [rel for rel, _ in listed]:
        target = os.path.join(out, urlpath)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        argv += ["-o", target, base + "/update/" + urlpath]
    wall, rss, rc = timed(argv)
    if rc != 0:
        raise RuntimeError("curl failed (%d)" % rc)
    shutil.rmtree(out)
    return wall, rss


def leave_partial(app, www, base, fraction):
    """What a cut at `fraction` of the large file leaves in the updater's state folder;
    returns the number of bytes still missing."""
    rel = "orvel/big.bin"
    source = os.path.join(www, "update", rel)
    size = os.path.getsize(source)
    st = os.stat(source)
    # nginx's ETag: hex modification time and hex size.
    etag = '"%x-%x"' % (int(st.st_mtime), size)
    h = hashlib.sha256()
    with open(source, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    partial = os.path.join(app, "Update", ".orveldw", "partial")
    os.makedirs(partial, mode=0o700)
    name = hashlib.sha256(rel.encode()).hexdigest()[:32] + ".part"
    kept = int(size * fraction)
    # In pieces: a child forked from a large bench process would report its size as peak.
    with open(source, "rb") as f, open(os.path.join(partial, name), "wb") as out:
        left = kept
        while left:
            chunk = f.read(min(left, 1 << 20))
            out.write(chunk)
            left -= len(chunk)
    with open(os.path.join(partial, name + ".meta"), "w") as f:
        f.write("%s/update/%s\n%d\n%s\n%s\n" % (base, rel, size, h.hexdigest(), etag))
    return size - kept


def big_bytes_sent(d):
    """Body bytes nginx sent for the large file since the log was last read (and emptied)."""
    log = os.path.join(d, "access.log")
    total = 0
    if os.path.exists(log):
        with open(log) as f:
            for line in f:
                uri, _, sent = line.split()
                if uri.endswith("/big.bin"):
                    total += int(sent)
        open(log, "w").close()
    return total


def run_orveldw(d, bin_dir, base, ca, pubkey, listed, display, resume=None, www=None):
    app = os.path.join(d, "app")
    shutil.rmtree(app, ignore_errors=True)
    os.makedirs(app)
    missing = leave_partial(app, www, base, resume) if resume else None
    big_bytes_sent(d)
    shutil.copy2(os.path.join(bin_dir, "orveldw"), os.path.join(app, "orveldw"))
    with open(os.path.join(app, "OrvelTeacher"), "w") as f:
        f.write('#!/bin/sh\necho "started:$*" >> "$(dirname "$0")/started.txt"\n')
    os.chmod(os.path.join(app, "OrvelTeacher"), 0o755)
    with open(os.path.join(app, "ver.ini"), "w") as f:
        f.write("[Version]\nver=1.0.0.0\n[Setting]\nCAFile=%s\nUpdatePublicKey=%s\n" % (ca, pubkey))
    env = dict(os.environ)
    if display:
        env["DISPLAY"] = display
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    wall, rss, rc = timed([os.path.join(app, "orveldw"), base + "/update/Update.xml", "OrvelTeacher"], env=env)
    # The run must have installed everything, recorded the version and restarted the client.
    for rel, sha in listed:
        h = hashlib.sha256()
        with open(os.path.join(app, rel[len("orvel/"):]), "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        if h.hexdigest() != sha:
            raise RuntimeError("orveldw installed a wrong %s" % rel)
    with open(os.path.join(app, "ver.ini")) as f:
        if "ver=2.0.0.0" not in f.read():
            raise RuntimeError("orveldw did not record the version")
    for _ in range(50):
        if os.path.exists(os.path.join(app, "started.txt")):
            break
        time.sleep(0.1)
    with open(os.path.join(app, "started.txt")) as f:
        if f.read() != "started:\n":
            raise RuntimeError("the client was not restarted once without arguments")
    shutil.rmtree(app)
    if resume:
        sent = big_bytes_sent(d)
        print("         resumed: %d bytes missing, %d sent (%.4f of the missing)" % (missing, sent, sent / missing),
              flush=True)
    return wall, rss


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(SOURCE, "build", "bin"), help="folder with orveldw")
    ap.add_argument("--sizes", default="200", help="sizes of the large file in MB, comma-separated")
    ap.add_argument("--small", type=int, default=40, help="number of small files")
    ap.add_argument("--runs", type=int, default=3, help="repetitions of each side")
    ap.add_argument("--resume", type=float, help="orveldw starts with this fraction of the large file received")
    args = ap.parse_args()
    if not os.path.exists(os.path.join(args.bin, "orveldw")):
        sys.exit("no orveldw in %s (build it first)" % args.bin)
    if not os.path.exists(NGINX):
        sys.exit("nginx is missing (scripts/install-deps installs nginx-light)")

    d = tempfile.mkdtemp(prefix="orvel-update-bench-")  # 0700: the keys stay private
    nginx = display = None
    try:
        ca, crt, key = make_pki(d)
        sign_key = os.path.join(d, "update-key.pem")
        pubkey = orvel_update_sign.generate_key(sign_key)
        www = os.path.join(d, "www")
        os.makedirs(www)
        nginx = Nginx(d, www, crt, key)
        base = "https://127.0.0.1:%d" % nginx.port
        display = Display() if shutil.which("Xvfb") else None
        print("nginx %s on %s, %s" % (subprocess.run([NGINX, "-v"], capture_output=True, text=True).stderr.strip(),
                                       base, "Xvfb " + display.name if display else "offscreen"))
        print("%-8s %-9s %-8s %10s %10s %8s" % ("large", "side", "run", "wall s", "peak MB", "ratio"))
        for big in [int(x) for x in args.sizes.split(",")]:
            listed = make_update(www, big, args.small, sign_key)
            run_curl(d, base, ca, listed)  # warm the page cache and the server
            results = {"curl": [], "orveldw": []}
            for r in range(args.runs):
                order = ["curl", "orveldw"] if r % 2 == 0 else ["orveldw", "curl"]
                for side in order:
                    if side == "curl":
                        wall, rss = run_curl(d, base, ca, listed)
                    else:
                        wall, rss = run_orveldw(d, args.bin, base, ca, pubkey, listed,
                                                display.name if display else None, args.resume, www)
                    results[side].append((wall, rss))
                    print("%-8s %-9s %-8d %10.2f %10.1f" % ("%d MB" % big, side, r + 1, wall, rss), flush=True)
            # On a shared machine the median shows the typical run and the minimum the run
            # least disturbed by others; the ratio is given for both.
            for label, pick in (("median", statistics.median), ("min", min)):
                cw = pick(w for w, _ in results["curl"])
                ow = pick(w for w, _ in results["orveldw"])
                print("%-8s %-9s %-8s %10.2f %10.1f" % ("%d MB" % big, "curl", label, cw,
                                                       max(m for _, m in results["curl"])))
                print("%-8s %-9s %-8s %10.2f %10.1f %8.2f" % ("%d MB" % big, "orveldw", label, ow,
                                                             max(m for _, m in results["orveldw"]), ow / cw))
    finally:
        if nginx:
            nginx.stop()
        if display:
            display.stop()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
