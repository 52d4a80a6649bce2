#!/usr/bin/env python3
"""A report-server peer for the tests.

Listens on 127.0.0.1 (a free port, printed on the first line), accepts one connection and reads
length-prefixed JSON frames until the connection closes. For every frame it prints one line with
its length and the members in the order they came, "N:key=value|key=value", values in compact
JSON. A frame whose
length does not hold exactly one JSON object, or a connection that ends inside a frame, prints a
line starting with "BAD". Every wait is bounded so a broken test cannot hang here.
"""
import json
import socket
import struct
import sys

TIMEOUT = 20


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return data
        data += chunk
    return data


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(TIMEOUT)
    print(server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    conn.settimeout(TIMEOUT)
    while True:
        header = read_exact(conn, 4)
        if not header:
            break
        if len(header) < 4:
            print("BAD truncated header", flush=True)
            break
        (length,) = struct.unpack(">I", header)
        body = read_exact(conn, length)
        if len(body) != length:
            print("BAD truncated frame of %d bytes, got %d" % (length, len(body)), flush=True)
            break
        try:
            pairs = json.loads(body.decode("utf-8"), object_pairs_hook=lambda p: p)
        except ValueError as e:
            print("BAD frame of %d bytes: %s" % (length, e), flush=True)
            break
        members = "|".join("%s=%s" % (k, json.dumps(v, separators=(",", ":"))) for k, v in pairs)
        print("%d:%s" % (length, members), flush=True)
    conn.close()
    server.close()


if __name__ == "__main__":
    main()
