#!/usr/bin/python3
"""A minimal SMTP server on 127.0.0.1 that accepts every mail and drops it, reading the data in
large blocks: fast enough to measure a client uploading a gigabyte, which a line-by-line server
is not. No TLS, no log-in.

    smtp_discard_server.py PORT"""
import asyncio
import sys

END = b"\r\n.\r\n"


async def session(reader, writer):
    def say(text):
        writer.write(text.encode() + b"\r\n")

    say("220 discard ready")
    await writer.drain()
    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = line[:4].upper()
        if cmd in (b"EHLO", b"HELO"):
            say("250 discard")
        elif cmd in (b"MAIL", b"RCPT", b"RSET", b"NOOP"):
            say("250 OK")
        elif cmd == b"DATA":
            say("354 End data with <CR><LF>.<CR><LF>")
            await writer.drain()
            tail = b"\r\n"
            while True:
                block = await reader.read(1 << 20)
                if not block:
                    return
                if (tail + block).find(END) >= 0:
                    break
                tail = block[-4:]
            say("250 Message accepted for delivery")
        elif cmd == b"QUIT":
            say("221 Bye")
            await writer.drain()
            break
        else:
            say("502 Command not implemented")
        await writer.drain()
    writer.close()


async def main():
    server = await asyncio.start_server(session, "127.0.0.1", int(sys.argv[1]), limit=1 << 20)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
