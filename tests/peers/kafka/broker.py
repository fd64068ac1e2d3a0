#!/usr/bin/python3
"""A Kafka broker stand-in on loopback for recording what real clients send.

It answers Metadata v0 and v1 (python3-kafka at (0, 10) asks v1) naming itself as the only
broker and leader of partition 0 of every topic asked for, and keeps every frame it receives (size prefix included). Clients run with
acks=0, so nothing else needs an answer.

Run alone it prints "LISTENING <port>" and saves frames into a folder as
<sequence>-key<api key>-v<api version>.bin.
"""

import argparse
import os
import socket
import socketserver
import struct
import sys
import threading

METADATA = 3


def _string(s):
    b = s.encode()
    return struct.pack(">h", len(b)) + b


def _read_string(body, off):
    (n,) = struct.unpack_from(">h", body, off)
    off += 2
    if n < 0:
        return "", off
    return body[off:off + n].decode(), off + n


def metadata_response(version, correlation_id, topics, port, default_topics):
    """Brokers: this one (node 0). Topics: those asked for, or the default ones for "all"."""
    names = topics or list(default_topics)
    out = struct.pack(">i", correlation_id)
    out += struct.pack(">i", 1) + struct.pack(">i", 0) + _string("127.0.0.1") + struct.pack(">i", port)
    if version >= 1:
        out += struct.pack(">h", -1)  # no rack
        out += struct.pack(">i", 0)  # controller: this broker
    out += struct.pack(">i", len(names))
    for name in names:
        out += struct.pack(">h", 0) + _string(name)
        if version >= 1:
            out += struct.pack(">b", 0)  # not internal
        # one partition: no error, id 0, leader 0, replicas [0], in-sync [0]
        out += struct.pack(">i", 1) + struct.pack(">hii", 0, 0, 0)
        out += struct.pack(">ii", 1, 0) + struct.pack(">ii", 1, 0)
    return struct.pack(">i", len(out)) + out


class Broker:
    def __init__(self, default_topics=("fixture",), port=0):
        self.default_topics = tuple(default_topics)
        self.frames = []  # (api key, api version, frame bytes with its size prefix)
        self._lock = threading.Lock()
        broker = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                broker._serve(self.request)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server(("127.0.0.1", port), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def take(self):
        with self._lock:
            frames, self.frames = self.frames, []
        return frames

    def _serve(self, sock):
        while True:
            head = _read_exactly(sock, 4)
            if head is None:
                return
            (size,) = struct.unpack(">i", head)
            if size < 8 or size > 100 << 20:
                return
            body = _read_exactly(sock, size)
            if body is None:
                return
            key, version, correlation_id = struct.unpack_from(">hhi", body)
            with self._lock:
                self.frames.append((key, version, head + body))
            if key == METADATA and version <= 1:
                _, off = _read_string(body, 8)  # client ID
                (count,) = struct.unpack_from(">i", body, off)
                off += 4
                topics = []
                for _ in range(max(count, 0)):
                    name, off = _read_string(body, off)
                    topics.append(name)
                sock.sendall(metadata_response(version, correlation_id, topics, self.port,
                                               self.default_topics))


def _read_exactly(sock, n):
    buf = b""
    while len(buf) < n:
        try:
            chunk = sock.recv(n - len(buf))
        except OSError:
            return None
        if not chunk:
            return None
        buf += chunk
    return buf


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--topic", action="append", default=[])
    parser.add_argument("--out", required=True, help="folder for the received frames")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    broker = Broker(args.topic or ["fixture"], args.port)
    saved = 0
    broker.start()
    print(f"LISTENING {broker.port}", flush=True)
    try:
        while True:
            threading.Event().wait(0.2)
            for key, version, frame in broker.take():
                saved += 1
                name = f"{saved:04d}-key{key}-v{version}.bin"
                with open(os.path.join(args.out, name), "wb") as f:
                    f.write(frame)
    except KeyboardInterrupt:
        pass
    finally:
        broker.stop()


if __name__ == "__main__":
    sys.exit(main())
