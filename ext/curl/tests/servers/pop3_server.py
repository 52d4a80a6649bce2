#!/usr/bin/python3
"""A small POP3 responder on 127.0.0.1 for the POP-before-SMTP log-in: it knows one user, answers
CAPA, USER, PASS, STAT, LIST and QUIT, and appends the name of every successful log-in to
LOGIN_LOG.

    pop3_server.py PORT USER PASSWORD LOGIN_LOG"""
import socketserver
import sys

USER = PASSWORD = LOGIN_LOG = None


class Handler(socketserver.StreamRequestHandler):
    def say(self, text):
        self.wfile.write(text.encode() + b"\r\n")
        self.wfile.flush()

    def handle(self):
        self.say("+OK POP3 responder ready")
        user = None
        authenticated = False
        for raw in self.rfile:
            line = raw.decode("latin-1").rstrip("\r\n")
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if cmd == "CAPA":
                self.say("+OK\r\nUSER\r\n.")
            elif cmd == "USER":
                user = arg
                self.say("+OK")
            elif cmd == "PASS":
                if user == USER and arg == PASSWORD:
                    authenticated = True
                    with open(LOGIN_LOG, "a") as f:
                        f.write(user + "\n")
                    self.say("+OK logged in")
                else:
                    self.say("-ERR authentication failed")
            elif cmd in ("STAT", "LIST", "NOOP") and authenticated:
                self.say("+OK 0 0" if cmd == "STAT" else ("+OK\r\n." if cmd == "LIST" else "+OK"))
            elif cmd == "QUIT":
                self.say("+OK bye")
                return
            else:
                self.say("-ERR")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global USER, PASSWORD, LOGIN_LOG
    port = int(sys.argv[1])
    USER, PASSWORD, LOGIN_LOG = sys.argv[2:5]
    with Server(("127.0.0.1", port), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
