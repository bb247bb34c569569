#!/usr/bin/env python3
"""A local update server for the updater tests: serves the files of a folder over
HTTPS (or plain HTTP) on 127.0.0.1 with a free port, which it prints as "PORT <n>".

Fault switches, each naming a request path as it arrives (for example /upd/orvel/c.bin):
  --fail PATH        answer 500
  --stall PATH       send the headers and half of the body, then nothing more
  --pause PATH:MS    send half of the body, wait MS milliseconds, send the rest
  --silent PATH      send the headers, then nothing more
  --no-length PATH   send no Content-Length: the body ends when the connection closes
  --cut PATH         send no Content-Length and close the connection half-way
  --drip PATH:MS     send the headers, then the body one byte every MS milliseconds
  --gzip             compress every body whose request accepts gzip, on the fly
  --cut-at PATH:F    the first request of PATH: send the length, then close the
                     connection once the bytes up to the fraction F of the file are sent
Files carry an ETag and a Last-Modified (--validator etag, last-modified or none picks
only one or neither); a "Range: bytes=N-" request gets 206 with the rest, unless
If-Range names another validator or --ignore-range is given (then 200 with the whole
file); a range past the end gets 416.
  --range-reply MODE how a ranged request that would get its rest is answered instead:
                     "refuse" gets 416, "elsewhere" a 206 of the file's last byte only
Every request is appended to the --record file, one per line: the path, a tab and the
request's Accept-Encoding header. With --log, every reply is appended to that file once
it ends, one per line: path, status, the request's Range header ("-" when none) and the
body bytes actually sent, separated by tabs.
"""
import email.utils
import gzip
import argparse
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--record", required=True)
    ap.add_argument("--fail", action="append", default=[])
    ap.add_argument("--stall", action="append", default=[])
    ap.add_argument("--pause", action="append", default=[])
    ap.add_argument("--silent", action="append", default=[])
    ap.add_argument("--no-length", action="append", default=[])
    ap.add_argument("--cut", action="append", default=[])
    ap.add_argument("--drip", action="append", default=[])
    ap.add_argument("--gzip", action="store_true")
    ap.add_argument("--cut-at", action="append", default=[])
    ap.add_argument("--validator", choices=["both", "etag", "last-modified", "none"], default="both")
    ap.add_argument("--ignore-range", action="store_true")
    ap.add_argument("--range-reply", choices=["refuse", "elsewhere"])
    ap.add_argument("--log")
    args = ap.parse_args()

    root = os.path.realpath(args.root)
    pauses = {}
    for p in args.pause:
        path, ms = p.rsplit(":", 1)
        pauses[path] = int(ms) / 1000.0
    drips = {}
    for p in args.drip:
        path, ms = p.rsplit(":", 1)
        drips[path] = int(ms) / 1000.0
    cuts = {}
    for p in args.cut_at:
        path, frac = p.rsplit(":", 1)
        cuts[path] = float(frac)
    cut_done = set()
    record_lock = threading.Lock()
    stop = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def range_start(self, etag, modified, size):
            """The first byte a ranged request asks for; None for the whole file."""
            wanted = self.headers.get("Range", "")
            if args.ignore_range or not wanted.startswith("bytes=") or not wanted.endswith("-"):
                return None
            if_range = self.headers.get("If-Range")
            current = {"both": (etag, modified), "etag": (etag,), "last-modified": (modified,), "none": ()}
            if if_range is not None and if_range not in current[args.validator]:
                return None
            try:
                return int(wanted[len("bytes="):-1])
            except ValueError:
                return None

        def log_reply(self, path, status, sent):
            if not args.log:
                return
            with record_lock:
                with open(args.log, "a", encoding="utf-8") as f:
                    f.write("%s\t%d\t%s\t%d\n" % (path, status, self.headers.get("Range", "-"), sent))

        def do_GET(self):
            raw = self.path.split("?", 1)[0]
            with record_lock:
                with open(args.record, "a", encoding="utf-8") as f:
                    f.write(raw + "\t" + self.headers.get("Accept-Encoding", "") + "\n")
            if raw in args.fail:
                body = b"server error"
                self.send_response(500, "Internal Server Error")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            parts = [urllib.parse.unquote(p) for p in raw.split("/") if p]
            if any(p in (".", "..") for p in parts):
                self.send_error(403)
                return
            full = os.path.join(root, *parts) if parts else root
            if not os.path.isfile(full):
                self.send_error(404)
                return
            with open(full, "rb") as f:
                body = f.read()
            st = os.stat(full)
            etag = '"%x-%x"' % (st.st_mtime_ns, st.st_size)
            modified = email.utils.formatdate(st.st_mtime, usegmt=True)
            start = self.range_start(etag, modified, len(body))
            if start is not None and args.range_reply == "elsewhere" and len(body) > 0:
                start = len(body) - 1
            if start is not None and (start >= len(body) or args.range_reply == "refuse"):
                self.send_response(416, "Range Not Satisfiable")
                self.send_header("Content-Range", "bytes */%d" % len(body))
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.log_reply(raw, 416, 0)
                return
            whole = len(body)
            offset = start or 0
            body = body[offset:]
            if start is not None:
                self.send_response(206, "Partial Content")
                self.send_header("Content-Range", "bytes %d-%d/%d" % (offset, whole - 1, whole))
            else:
                self.send_response(200)
            if args.validator in ("both", "etag"):
                self.send_header("ETag", etag)
            if args.validator in ("both", "last-modified"):
                self.send_header("Last-Modified", modified)
            self.send_header("Accept-Ranges", "none" if args.ignore_range else "bytes")
            self.send_header("Content-Type", "application/octet-stream")
            status = 206 if start is not None else 200
            with record_lock:
                cut_now = raw in cuts and raw not in cut_done and offset < int(whole * cuts[raw])
                cut_done.add(raw)
            if cut_now:
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                upto = int(whole * cuts[raw]) - offset
                sent = 0
                try:
                    for i in range(0, upto, 65536):
                        self.wfile.write(body[i:min(i + 65536, upto)])
                        sent = min(i + 65536, upto)
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass
                self.close_connection = True
                self.log_reply(raw, status, sent)
                return
            if args.gzip and "gzip" in self.headers.get("Accept-Encoding", ""):
                body = gzip.compress(body)
                self.send_header("Content-Encoding", "gzip")
            close_delimited = raw in args.no_length or raw in args.cut
            if close_delimited:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            half = len(body) // 2
            try:
                if raw in args.silent:
                    self.wfile.flush()
                    stop.wait(120)
                    self.close_connection = True
                    return
                if raw in drips:
                    for i in range(len(body)):
                        self.wfile.write(body[i:i + 1])
                        self.wfile.flush()
                        if stop.wait(drips[raw]):
                            break
                    return
                if raw in args.cut:
                    self.wfile.write(body[:half])
                    self.wfile.flush()
                    return
                if raw in args.stall:
                    self.wfile.write(body[:half])
                    self.wfile.flush()
                    stop.wait(120)
                    self.close_connection = True
                    return
                if raw in pauses:
                    self.wfile.write(body[:half])
                    self.wfile.flush()
                    time.sleep(pauses[raw])
                    self.wfile.write(body[half:])
                else:
                    self.wfile.write(body)
                self.log_reply(raw, status, len(body))
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass

    server = Server(("127.0.0.1", 0), Handler)
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        # The handshake runs in the connection's own thread (at its first read): done in the
        # accepting thread, one slow or silent client would hold up every other connection.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
