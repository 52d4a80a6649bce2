#!/usr/bin/env python3
"""Benchmarks of nmb-dots-viewer, run against the real binary on 127.0.0.1.

1. Live latency: with 100 viewers connected, the time from renaming a graph into the watched
   folder to the moment the last of them has received its NewDot message.
   Goal: 99th percentile at most 20 ms.
2. Listing: the time a new viewer needs to receive a listing of 1,000 files of 100 KB, compared
   with the peer run of reading the same files and sending their bytes over a loopback TCP
   connection. Goal: at most 3 times the peer.

Usage: bench/viewer_latency.py [--binary PATH] [--viewers N] [--renames N] [--files N]
Build the binary without sanitizers for figures worth comparing, e.g.
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/release
The client side is written in Python's standard library only; its own overhead is included in
the figures, which therefore overstate the server's share.
"""

import argparse
import base64
import os
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WsClient:
    """The smallest WebSocket client that reads the server's unmasked text frames."""

    def __init__(self, port, path="/ws/"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        self.sock.sendall(request.encode())
        self.buf = bytearray()
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("connection closed during handshake")
            self.buf += chunk
        head, _, rest = bytes(self.buf).partition(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(f"handshake refused: {head!r}")
        self.buf = bytearray(rest)
        self.partial = bytearray()
        self.chunk = bytearray(1 << 20)
        self.sock.setblocking(False)

    def fileno(self):
        return self.sock.fileno()

    def pump(self, count_only=False):
        """Reads what is available; returns the complete text messages (or just how many)."""
        while True:
            try:
                n = self.sock.recv_into(self.chunk)
            except BlockingIOError:
                break
            if not n:
                raise RuntimeError("server closed the connection")
            self.buf += memoryview(self.chunk)[:n]
            if n < len(self.chunk):
                break
        # Frames are parsed in place and the consumed bytes dropped once, so that the client's
        # own copying stays small next to the server's work.
        messages = []
        buf = self.buf
        pos = 0
        while True:
            if len(buf) - pos < 2:
                break
            b1 = buf[pos + 1] & 0x7F
            offset = pos + 2
            if b1 == 126:
                if len(buf) - pos < 4:
                    break
                length = int.from_bytes(buf[pos + 2:pos + 4], "big")
                offset = pos + 4
            elif b1 == 127:
                if len(buf) - pos < 10:
                    break
                length = int.from_bytes(buf[pos + 2:pos + 10], "big")
                offset = pos + 10
            else:
                length = b1
            if len(buf) < offset + length:
                break
            fin = buf[pos] & 0x80
            opcode = buf[pos] & 0x0F
            if count_only:
                if opcode in (0, 1) and fin:
                    messages.append(None)
            elif opcode in (0, 1):
                if fin and not self.partial:
                    messages.append(bytes(memoryview(buf)[offset:offset + length]))
                else:
                    self.partial += memoryview(buf)[offset:offset + length]
                    if fin:
                        messages.append(bytes(self.partial))
                        self.partial = bytearray()
            pos = offset + length
        if pos:
            del buf[:pos]
        return messages

    def count(self):
        """Reads what is available and counts complete text messages without keeping them: the
        listing benchmark's client does no more work than the peer's reader."""
        if not hasattr(self, "skip"):
            self.skip = 0          # payload bytes of the current frame still to come
            self.head = bytearray()
            self.last_fin = False
            leftover, self.buf = bytes(self.buf), bytearray()
            done = self._feed(leftover, len(leftover))
        else:
            done = 0
        while True:
            try:
                n = self.sock.recv_into(self.chunk)
            except BlockingIOError:
                break
            if not n:
                raise RuntimeError("server closed the connection")
            done += self._feed(self.chunk, n)
            if n < len(self.chunk):
                break
        return done

    def _feed(self, data, n):
        done = 0
        pos = 0
        while pos < n:
            if self.skip:
                take = min(self.skip, n - pos)
                self.skip -= take
                pos += take
                if not self.skip and self.last_fin:
                    done += 1
                continue
            # Headers are at most ten bytes: gather them byte by byte.
            self.head.append(data[pos])
            pos += 1
            if len(self.head) < 2:
                continue
            b1 = self.head[1] & 0x7F
            need = 4 if b1 == 126 else 10 if b1 == 127 else 2
            if len(self.head) < need:
                continue
            length = (int.from_bytes(self.head[2:4], "big") if b1 == 126 else
                      int.from_bytes(self.head[2:10], "big") if b1 == 127 else b1)
            self.last_fin = bool(self.head[0] & 0x80) and (self.head[0] & 0x0F) in (0, 1)
            self.head = bytearray()
            self.skip = length
            if not length and self.last_fin:
                done += 1
        return done

    def close(self):
        self.sock.close()


class Viewer:
    def __init__(self, binary, folder, scratch):
        self.port = free_port()
        env = dict(os.environ, XDG_CACHE_HOME=scratch, HOME=scratch, NMB_DOTS_VIEWER_LOG="warn",
                   ASAN_OPTIONS="detect_leaks=0")
        self.log = open(os.path.join(scratch, "viewer.log"), "wb")
        self.proc = subprocess.Popen([binary, "-a", "127.0.0.1", "-p", str(self.port), "-d", folder],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("viewer did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


def percentile(values, p):
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def bench_live(binary, viewers, renames):
    scratch = tempfile.mkdtemp(prefix="nmb-dots-bench-")
    folder = os.path.join(scratch, "dots")
    os.makedirs(folder)
    viewer = Viewer(binary, folder, scratch)
    clients = []
    try:
        for _ in range(viewers):
            clients.append(WsClient(viewer.port))
        sel = selectors.DefaultSelector()
        for i, c in enumerate(clients):
            sel.register(c, selectors.EVENT_READ, i)
        content = ("digraph pipeline {\n" + "  a -> b [label=\"x\"];\n" * 200 + "}\n")

        def drop_and_wait(name, timeout):
            """Renames a graph in; returns (seconds until the last viewer had it, viewers that did)."""
            tmp = os.path.join(folder, "." + name + ".tmp")
            with open(tmp, "w") as f:
                f.write(content)
            marker = f'"name":"{name}"'.encode()
            pending = set(range(len(clients)))
            start = time.perf_counter()
            os.rename(tmp, os.path.join(folder, name))
            deadline = start + timeout
            while pending and time.perf_counter() < deadline:
                for key, _ in sel.select(timeout=0.1):
                    for message in key.fileobj.pump():
                        if marker in message:
                            pending.discard(key.data)
            return time.perf_counter() - start, len(clients) - len(pending)

        # The server registers a viewer just after its handshake: drop warm-up graphs until every
        # viewer is known to receive them.
        for w in range(100):
            _, reached = drop_and_wait(f"warmup{w}.dot", 1.0)
            if reached == len(clients):
                break
        else:
            raise RuntimeError("not every viewer got registered")
        latencies = []
        for i in range(renames):
            elapsed, reached = drop_and_wait(f"g{i}.dot", 10.0)
            if reached != len(clients):
                raise RuntimeError(f"{len(clients) - reached} viewers missed g{i}.dot")
            latencies.append(elapsed * 1000.0)
        return latencies
    finally:
        for c in clients:
            c.close()
        viewer.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def peer_read_and_send(paths):
    """Reads every file and sends its bytes over loopback TCP to a reader that drains them."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    total = sum(os.path.getsize(p) for p in paths)
    received = [0]

    def drain():
        conn, _ = server.accept()
        with conn:
            buf = bytearray(1 << 20)
            while received[0] < total:
                n = conn.recv_into(buf)
                if n == 0:
                    break
                received[0] += n

    t = threading.Thread(target=drain)
    t.start()
    start = time.perf_counter()
    with socket.create_connection(server.getsockname()) as out:
        for p in paths:
            with open(p, "rb") as f:
                out.sendall(f.read())
        t.join()
    elapsed = time.perf_counter() - start
    server.close()
    assert received[0] == total
    return elapsed


def bench_listing(binary, files, size, rounds):
    scratch = tempfile.mkdtemp(prefix="nmb-dots-bench-")
    folder = os.path.join(scratch, "dots")
    os.makedirs(folder)
    line = "  node_with_a_long_name -> other_node [label=\"edge\"];\n"
    body = "digraph g {\n" + line * ((size - 20) // len(line))
    body = body + " " * (size - len(body) - 2) + "}\n"
    paths = []
    for i in range(files):
        p = os.path.join(folder, f"f{i:04}.dot")
        with open(p, "w") as f:
            f.write(body)
        paths.append(p)
    viewer = Viewer(binary, folder, scratch)
    try:
        peer, ours = [], []
        for _ in range(rounds):
            peer.append(peer_read_and_send(paths))
            start = time.perf_counter()
            client = WsClient(viewer.port)
            count = 0
            sel = selectors.DefaultSelector()
            sel.register(client, selectors.EVENT_READ)
            deadline = start + 120
            while count < files and time.perf_counter() < deadline:
                sel.select(timeout=1)
                count += client.count()
            ours.append(time.perf_counter() - start)
            client.close()
            if count != files:
                raise RuntimeError(f"listing had {count} of {files} files")
        return statistics.median(peer), statistics.median(ours)
    finally:
        viewer.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_binary = os.path.join(here, "..", "build", "viewer-server", "dots-viewer", "nmb-dots-viewer")
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=default_binary)
    ap.add_argument("--viewers", type=int, default=100)
    ap.add_argument("--renames", type=int, default=300)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--size", type=int, default=100 * 1024)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    latencies = bench_live(args.binary, args.viewers, args.renames)
    p50, p99 = percentile(latencies, 50), percentile(latencies, 99)
    print(f"live: {args.viewers} viewers, {len(latencies)} renames: rename to last viewer "
          f"p50 {p50:.2f} ms, p99 {p99:.2f} ms, max {max(latencies):.2f} ms "
          f"(goal p99 <= 20 ms: {'met' if p99 <= 20 else 'NOT met'})")

    peer, ours = bench_listing(args.binary, args.files, args.size, args.rounds)
    ratio = ours / peer
    print(f"listing: {args.files} files of {args.size} bytes: viewer {ours * 1000:.1f} ms, "
          f"peer read+loopback send {peer * 1000:.1f} ms, ratio {ratio:.2f} "
          f"(goal <= 3: {'met' if ratio <= 3 else 'NOT met'})")
    return 0 if p99 <= 20 and ratio <= 3 else 1


if __name__ == "__main__":
    sys.exit(main())
