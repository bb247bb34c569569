#!/usr/bin/env python3
"""TLS peer for the rtsps:// push tests, on 127.0.0.1 only.

Prints "PORT <n>" on stdout once it listens, then takes connections one after another
until it is terminated. Each event goes to the events file as one JSON line:
  {"event": "handshake"}                      a TLS handshake completed
  {"event": "handshake-failed", "reason": s}  the client gave up on the handshake
  {"event": "request", "line": s}             the first request line on a connection
  {"event": "teardown"}                       a TEARDOWN went through (--forward only)

Without --forward the peer answers the first request with an error and closes. With
--forward PORT it relays everything, both ways, to a plain RTSP server on
127.0.0.1:PORT, so a real receiver records the stream.
"""

import argparse
import json
import select
import socket
import ssl
import sys


def log_event(path, **event):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def relay(tls, port, first, events):
    plain = socket.create_connection(("127.0.0.1", port), timeout=10)
    plain.settimeout(None)
    plain.sendall(first)
    seen_teardown = b"TEARDOWN " in first
    tail = first[-16:]
    tls.setblocking(False)
    try:
        while True:
            # Bytes that TLS already decrypted do not show up in select.
            readable = [tls] if tls.pending() else select.select([tls, plain], [], [], 30)[0]
            if not readable:
                return
            for s in readable:
                try:
                    data = s.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                if not data:
                    return
                if s is tls:
                    window = tail + data
                    if not seen_teardown and b"TEARDOWN " in window:
                        seen_teardown = True
                        log_event(events, event="teardown")
                    tail = window[-16:]
                    plain.sendall(data)
                else:
                    tls.setblocking(True)
                    tls.sendall(data)
                    tls.setblocking(False)
    except (OSError, ssl.SSLError):
        return
    finally:
        plain.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--events", required=True)
    ap.add_argument("--forward", type=int, default=0)
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # Weak test keys must reach the client, which is what refuses them.
    ctx.set_ciphers("ALL:@SECLEVEL=0")
    ctx.load_cert_chain(args.cert, args.key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        conn.settimeout(20)
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError) as e:
            log_event(args.events, event="handshake-failed", reason=str(e))
            conn.close()
            continue
        log_event(args.events, event="handshake")
        try:
            head = read_head(tls)
            if head:
                log_event(args.events, event="request", line=head.split(b"\r\n", 1)[0].decode("latin-1"))
            if args.forward:
                relay(tls, args.forward, head, args.events)
            elif head:
                tls.sendall(b"RTSP/1.0 551 Option not supported\r\nCSeq: 1\r\n\r\n")
        except (OSError, ssl.SSLError) as e:
            log_event(args.events, event="error", reason=str(e))
        finally:
            tls.close()


if __name__ == "__main__":
    sys.exit(main())
