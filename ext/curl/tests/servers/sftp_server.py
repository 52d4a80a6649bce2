#!/usr/bin/python3
"""An SFTP server (paramiko) on 127.0.0.1 with one user who logs in with a password and sees ROOT
as "/" (no path leads out of it).

    sftp_server.py ROOT PORT USER PASSWORD HOST_KEY

HOST_KEY is a private key file in PEM form (ECDSA). Each log-in attempt is printed as
"auth USER ok" or "auth USER failed", never with the password."""
import argparse
import os
import socket
import sys
import threading

import paramiko


class Server(paramiko.ServerInterface):
    def __init__(self, user, password):
        self.user, self.password = user, password

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        ok = username == self.user and password == self.password
        print("auth %s %s" % (username, "ok" if ok else "failed"), flush=True)
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


class Handle(paramiko.SFTPHandle):
    def stat(self):
        try:
            return paramiko.SFTPAttributes.from_stat(os.fstat(self.writefile.fileno()))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)


def make_interface(root):
    class Interface(paramiko.SFTPServerInterface):
        def _local(self, path):
            # Resolved against "/" first, so ".." stops at the top of ROOT.
            return os.path.join(root, os.path.normpath("/" + path).lstrip("/"))

        def canonicalize(self, path):
            return os.path.normpath("/" + path)

        def stat(self, path):
            try:
                return paramiko.SFTPAttributes.from_stat(os.stat(self._local(path)))
            except OSError as e:
                return paramiko.SFTPServer.convert_errno(e.errno)

        lstat = stat

        def list_folder(self, path):
            try:
                local = self._local(path)
                return [paramiko.SFTPAttributes.from_stat(os.stat(os.path.join(local, n)), n)
                        for n in os.listdir(local)]
            except OSError as e:
                return paramiko.SFTPServer.convert_errno(e.errno)

        def mkdir(self, path, attr):
            try:
                os.mkdir(self._local(path))
            except OSError as e:
                return paramiko.SFTPServer.convert_errno(e.errno)
            return paramiko.SFTP_OK

        def open(self, path, flags, attr):
            if flags & (os.O_WRONLY | os.O_RDWR) == 0:
                return paramiko.SFTP_OP_UNSUPPORTED
            try:
                fd = os.open(self._local(path), flags | getattr(os, "O_BINARY", 0), 0o644)
                f = os.fdopen(fd, "wb")
            except OSError as e:
                return paramiko.SFTPServer.convert_errno(e.errno)
            handle = Handle(flags)
            handle.filename = self._local(path)
            handle.writefile = f
            return handle

    return Interface


def serve(conn, key, args):
    transport = paramiko.Transport(conn)
    transport.add_server_key(key)
    transport.set_subsystem_handler("sftp", paramiko.SFTPServer, make_interface(args.root))
    try:
        transport.start_server(server=Server(args.user, args.password))
        # The client's session ends the transport; nothing else is served on it.
        while transport.is_active():
            transport.join(1)
    except (paramiko.SSHException, EOFError, OSError) as e:
        print("connection ended: %s" % e, flush=True)
    finally:
        transport.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("port", type=int)
    p.add_argument("user")
    p.add_argument("password")
    p.add_argument("host_key")
    args = p.parse_args()

    key = paramiko.ECDSAKey.from_private_key_file(args.host_key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    print("listening on %d" % args.port, flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, key, args), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
