#!/usr/bin/python3
"""An SMTP server (aiosmtpd) on 127.0.0.1 that keeps every mail it accepts.

    smtp_server.py DIR PORT [--tls CERT KEY] [--auth USER PASSWORD]

With --tls it offers STARTTLS and requires it; with --auth it requires a log-in (after STARTTLS).
Mail number N is kept as DIR/N.eml (the bytes received), and Python's own mail parser writes what
it finds in it to DIR/N.json: sender, recipients, the log-in used, the decoded subject, the
longest line, the text part, whether text follows the closing boundary, and each attachment's
file name with its decoded bytes in DIR/N-<index>.bin."""
import argparse
import asyncio
import email
import email.header
import email.policy
import json
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Keeper:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        raw = envelope.original_content or envelope.content
        base = os.path.join(self.directory, str(n))
        with open(base + ".eml", "wb") as f:
            f.write(raw)
        msg = email.message_from_bytes(raw, policy=email.policy.compat32)
        subject = "".join(
            part.decode(charset or "ascii") if isinstance(part, bytes) else part
            for part, charset in email.header.decode_header(msg.get("Subject", "")))
        summary = {
            "from": envelope.mail_from,
            "rcpts": envelope.rcpt_tos,
            "login": session.auth_data if isinstance(session.auth_data, str) else None,
            "subject": subject,
            "to_header": msg.get("To"),
            "longest_line": max((len(line) for line in raw.split(b"\r\n")), default=0),
            "epilogue": (msg.epilogue or "").strip(),
            "defects": [str(d) for d in msg.defects],
            "text": None,
            "attachments": [],
        }
        for part in msg.walk():
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True) or b""
            if part.get_filename() is None and part.get_content_type() == "text/plain":
                summary["text"] = payload.decode("utf-8", "replace")
                continue
            path = "%s-%d.bin" % (base, len(summary["attachments"]))
            with open(path, "wb") as f:
                f.write(payload)
            summary["attachments"].append({"filename": part.get_filename(), "path": path,
                                           "defects": [str(d) for d in part.defects]})
        with open(base + ".json.tmp", "w") as f:
            json.dump(summary, f)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 Message accepted for delivery"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("port", type=int)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--auth", nargs=2, metavar=("USER", "PASSWORD"))
    a = p.parse_args()
    a.dir = os.path.abspath(a.dir)
    os.makedirs(a.dir, exist_ok=True)

    kwargs = {"data_size_limit": 0, "auth_require_tls": bool(a.tls)}
    if a.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*a.tls)
        kwargs.update(tls_context=context, require_starttls=True)
    if a.auth:
        user, password = (s.encode() for s in a.auth)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login == user and auth_data.password == password
            # handled=False: aiosmtpd sends the 535 answer itself.
            return AuthResult(success=ok, handled=False, auth_data=auth_data.login.decode() if ok else None)

        kwargs.update(authenticator=authenticator, auth_required=True)
    controller = Controller(Keeper(a.dir), hostname="127.0.0.1", port=a.port, **kwargs)
    controller.start()
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
