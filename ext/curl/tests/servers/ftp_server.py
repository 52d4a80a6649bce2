#!/usr/bin/python3
"""An FTP server (pyftpdlib) on 127.0.0.1 with one user whose home is ROOT.

    ftp_server.py ROOT PORT USER PASSWORD COMMAND_LOG [--tls CERT KEY] [--implicit-tls] [--discard]

Every command the server receives is appended to COMMAND_LOG, one per line (the argument of
PASS replaced by "****"). --tls offers explicit TLS (AUTH TLS) and requires it on the control and
data connections; --implicit-tls starts TLS on connect, as for "ftps://". --discard drops what
clients store instead of writing it to a file, so a benchmark measures the client and the
connection, not the disk."""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


class HandshakingDTPHandler(TLS_DTPHandler):
    """Clients finish the data connection's TLS handshake before they send STOR; the stock
    handler takes that early input for a dropped connection and closes it."""

    def readable(self):
        if self._ssl_accepting or self._ssl_want_read:
            return True
        return super().readable()


class DiscardedFile:
    """What a stored file is written to under --discard."""

    def __init__(self, name):
        self.name = name
        self.closed = False

    def write(self, data):
        return len(data)

    def close(self):
        self.closed = True


class DiscardingFS(AbstractedFS):
    def open(self, filename, mode):
        if any(m in mode for m in "wa+"):
            return DiscardedFile(filename)
        return super().open(filename, mode)


def make_handler(base, command_log, implicit):
    class Handler(base):
        def pre_process_command(self, line, cmd, arg):
            with open(command_log, "a") as f:
                f.write(("PASS ****" if cmd == "PASS" else line) + "\n")
            return super().pre_process_command(line, cmd, arg)

        def handle(self):
            if implicit:
                self.secure_connection(self.ssl_context)
            super().handle()

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("port", type=int)
    p.add_argument("user")
    p.add_argument("password")
    p.add_argument("command_log")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--implicit-tls", action="store_true")
    p.add_argument("--discard", action="store_true")
    a = p.parse_args()

    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(a.user, a.password, a.root, perm="elradfmwMT")
    handler = make_handler(TLS_FTPHandler if a.tls else FTPHandler, a.command_log, a.implicit_tls)
    handler.authorizer = authorizer
    if a.discard:
        handler.abstracted_fs = DiscardingFS
    handler.permit_foreign_addresses = False
    if a.tls:
        handler.certfile, handler.keyfile = a.tls
        handler.dtp_handler = HandshakingDTPHandler
        handler.tls_control_required = True
        handler.tls_data_required = True
        # Clients resume the control connection's session on the data connection.
        handler.get_ssl_context().set_session_id(b"nmb-ftp-test")
    server = FTPServer(("127.0.0.1", a.port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
