#!/usr/bin/env python3
"""A one-shot fake application for end-to-end runs: listens on SOCKET, serves COUNT
connections one after another (each: read the request line, write the REPLY bytes, wait
for the client to hang up), prints each request line to standard output, and exits.
Gives up after --timeout seconds in all.

Usage: tests/load/fake_app.py SOCKET REPLY [--count N] [--timeout S]
REPLY is written as given after Python escapes are decoded, e.g. '{"output":1}\\n'.
A file SOCKET.ready appears once the socket listens.
"""

import argparse
import os
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("socket")
    parser.add_argument("reply")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    reply = args.reply.encode().decode("unicode_escape").encode("latin-1")
    end = time.monotonic() + args.timeout

    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(16)
    open(args.socket + ".ready", "w").close()
    try:
        for _ in range(args.count):
            server.settimeout(max(0.1, end - time.monotonic()))
            conn, _ = server.accept()
            with conn:
                conn.settimeout(max(0.1, end - time.monotonic()))
                line = b""
                while not line.endswith(b"\n"):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    line += chunk
                sys.stdout.buffer.write(line)
                sys.stdout.flush()
                conn.sendall(reply)
                while conn.recv(65536):
                    pass
    except (OSError, socket.timeout) as e:
        print("fake application: %s" % e, file=sys.stderr)
        return 1
    finally:
        server.close()
        os.unlink(args.socket)
        os.unlink(args.socket + ".ready")
    return 0


if __name__ == "__main__":
    sys.exit(main())
