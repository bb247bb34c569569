#!/usr/bin/env python3
"""HTTPS (or plain HTTP) peer for the network tests, on 127.0.0.1 only.

Prints "PORT <n>" on stdout once it listens, then serves until it is terminated.
Every request is appended to the record file as one JSON line
{"path": ..., "headers": [[name, value], ...]} with the headers in wire order.

Routes:
  /body?size=N[&chunked=1]   N bytes of the test pattern (Content-Length, or chunked)
  /gzip?size=N, /deflate?size=N
                             the pattern, compressed with that Content-Encoding
  /status/<code>             that status with a short body
  /slow                      announces 10 MB, then trickles 1 KB every 50 ms
  /truncated                 announces 1000 bytes, sends 500 and closes
  /silent                    announces 100 bytes, then sends nothing (for a minute)
  /trickle?every=MS&count=N  announces N bytes and sends one every MS milliseconds
  /redirect?to=URL           302 to URL
  /cookie/set, /cookie/echo  sets a cookie; shows the Cookie header it got
  /rest/<mode>/...           the REST worker's peer, counting requests per path:
                             ok, once401 (first 401, then ok), always401, err500,
                             err500say401 (500 whose reason text reads "401"),
                             tiny (the body "{}")
"""

import argparse
import gzip
import json
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PATTERN = b"0123456789abcdefghijklmnopqrstuvwxyz"


def pattern(size):
    reps = size // len(PATTERN) + 1
    return (PATTERN * reps)[:size]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OrvelTestPeer/1.0"
    # Headers and body go out in separate writes; without this, Nagle and delayed ACKs
    # add 40 ms to every kept-alive request.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def record(self, path):
        entry = {"path": path, "headers": [[k, v] for k, v in self.headers.items()]}
        with self.server.record_lock:
            with open(self.server.record_file, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def send_body(self, code, body, extra=(), reason=None):
        self.send_response(code, reason)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        path = url.path
        self.record(self.path)
        size = int(query.get("size", ["0"])[0])

        if path == "/body":
            body = pattern(size)
            if query.get("chunked"):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(body), 4096):
                    part = body[i:i + 4096]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_body(200, body)
        elif path == "/gzip":
            self.send_body(200, gzip.compress(pattern(size)), [("Content-Encoding", "gzip")])
        elif path == "/deflate":
            self.send_body(200, zlib.compress(pattern(size)), [("Content-Encoding", "deflate")])
        elif path.startswith("/status/"):
            self.send_body(int(path.split("/")[2]), b"error body from the test peer\n")
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", str(10 * 1024 * 1024))
            self.end_headers()
            try:
                for _ in range(10 * 1024):
                    self.wfile.write(b"x" * 1024)
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/silent":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
        elif path == "/trickle":
            every = int(query["every"][0]) / 1000.0
            count = int(query["count"][0])
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            try:
                for _ in range(count):
                    self.wfile.flush()
                    time.sleep(every)
                    self.wfile.write(b"t")
                self.wfile.flush()
            except OSError:
                self.close_connection = True
        elif path == "/truncated":
            # Announces more than it sends, then closes.
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(pattern(500))
            self.wfile.flush()
            self.close_connection = True
        elif path == "/redirect":
            self.send_body(302, b"moved\n", [("Location", query["to"][0])])
        elif path == "/cookie/set":
            self.send_body(200, b"cookie set by the peer", [("Set-Cookie", "session=abc123; Path=/")])
        elif path == "/cookie/echo":
            self.send_body(200, ("cookie=[%s]" % self.headers.get("Cookie", "")).encode())
        elif path.startswith("/rest/"):
            mode = path.split("/")[2]
            with self.server.record_lock:
                n = self.server.counters.get(path, 0) + 1
                self.server.counters[path] = n
            if mode == "always401" or (mode == "once401" and n == 1):
                self.send_body(401, b'{"error":"unauthorized"}')
            elif mode == "err500":
                self.send_body(500, b'{"error":"server"}')
            elif mode == "err500say401":
                self.send_body(500, b'{"error":"server"}', reason="Upstream Said 401")
            elif mode == "tiny":
                self.send_body(200, b"{}")
            else:
                self.send_body(200, json.dumps({"success": True, "request": n}).encode())
        else:
            self.send_body(404, b"not found\n")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Failed handshakes are what several tests are about; keep stderr quiet.
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--tls13-only", action="store_true")
    ap.add_argument("--record", required=True)
    args = ap.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.record_file = args.record
    server.record_lock = threading.Lock()
    server.counters = {}
    open(args.record, "w").close()
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.tls13_only:
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        # The handshake runs in the request's thread, so a stuck client blocks no one.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
