#!/usr/bin/python3
"""An HTTP server that takes a whole POST or PUT body (chunked or with a length) and only then
waits before it answers: a server that is slow to answer.

    slow_http_server.py PORT DELAY_SECONDS"""
import socket
import socketserver
import sys
import time

DELAY = 0.0


class Handler(socketserver.StreamRequestHandler):
    def read_body(self, headers):
        if headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                remaining = size
                while remaining:
                    remaining -= len(self.rfile.read(min(remaining, 1 << 20)))
                self.rfile.readline()
        else:
            remaining = int(headers.get("content-length", "0"))
            while remaining:
                got = self.rfile.read(min(remaining, 1 << 20))
                if not got:
                    return
                remaining -= len(got)

    def handle(self):
        while True:
            request = self.rfile.readline()
            if not request:
                return
            headers = {}
            while True:
                line = self.rfile.readline().decode("latin-1").strip()
                if not line:
                    break
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            if headers.get("expect", "").lower() == "100-continue":
                self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.wfile.flush()
            self.read_body(headers)
            time.sleep(DELAY)
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
            self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global DELAY
    port = int(sys.argv[1])
    DELAY = float(sys.argv[2])
    with Server(("127.0.0.1", port), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
