#!/usr/bin/python3
"""A minimal SMTP server on 127.0.0.1 that accepts every mail and drops it, reading the data with
plain blocking reads into one large buffer that it searches in place: fast enough to measure a
client uploading a gigabyte, which a line-by-line (or per-block copying) server is not. One
thread per session. No TLS, no log-in.

    smtp_discard_server.py PORT"""
import socketserver
import sys

END = b"\r\n.\r\n"
BLOCK = 1 << 20


class Session(socketserver.BaseRequestHandler):
    def setup(self):
        self.buf = bytearray(BLOCK + len(END))
        self.view = memoryview(self.buf)
        self.start = 0  # bytes kept at the front of buf from the last read
        self.end = 0

    def say(self, text):
        self.request.sendall(text.encode() + b"\r\n")

    def fill(self):
        """Reads more after what is kept; False at the end of the connection."""
        if self.start > 0:
            self.buf[: self.end - self.start] = self.buf[self.start : self.end]
            self.end -= self.start
            self.start = 0
        if self.end == len(self.buf):
            return False  # a command line longer than the buffer
        n = self.request.recv_into(self.view[self.end :])
        self.end += n
        return n > 0

    def readline(self):
        while True:
            i = self.buf.find(b"\n", self.start, self.end)
            if i >= 0:
                line = bytes(self.buf[self.start : i + 1])
                self.start = i + 1
                return line
            if not self.fill():
                return b""

    def discard_data(self):
        """Drops the mail up to its closing dot; False when the connection ended first."""
        # The closing sequence may begin with the line break that ended the DATA line.
        at = max(self.start - 2, 0)
        while True:
            i = self.buf.find(END, at, self.end)
            if i >= 0:
                self.start = i + len(END)
                return True
            # The last bytes stay, in case the sequence is split between two reads.
            kept = max(self.end - (len(END) - 1), at)
            self.buf[: self.end - kept] = self.buf[kept : self.end]
            self.start = at = 0
            self.end -= kept
            n = self.request.recv_into(self.view[self.end : self.end + BLOCK])
            if n == 0:
                return False
            self.end += n

    def handle(self):
        self.say("220 discard ready")
        while True:
            line = self.readline()
            if not line:
                return
            cmd = line[:4].upper()
            if cmd in (b"EHLO", b"HELO"):
                self.say("250 discard")
            elif cmd in (b"MAIL", b"RCPT", b"RSET", b"NOOP"):
                self.say("250 OK")
            elif cmd == b"DATA":
                self.say("354 End data with <CR><LF>.<CR><LF>")
                if not self.discard_data():
                    return
                self.say("250 Message accepted for delivery")
            elif cmd == b"QUIT":
                self.say("221 Bye")
                return
            else:
                self.say("502 Command not implemented")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    with Server(("127.0.0.1", int(sys.argv[1])), Session) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
