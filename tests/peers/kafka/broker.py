#!/usr/bin/python3
"""A Kafka broker stand-in on loopback for recording what real clients send.

It names itself as the only broker, leader of partition 0 of every topic asked for and
coordinator of every group, and keeps every frame it receives (size prefix included). It
answers as much of the protocol as a producer and a group consumer of the old clients need:
Metadata v0 and v1, Produce (when acks ask for an answer), group coordinator look-up, JoinGroup
(making the one member its leader), SyncGroup, Heartbeat, LeaveGroup, ListOffsets, OffsetFetch,
OffsetCommit (kept per group) and Fetch, which serves a few fixed messages from partition 0.
The answers come from python3-kafka's protocol classes.

Run alone it prints "LISTENING <port>" and saves frames into a folder as
<sequence>-key<api key>-v<api version>.bin. It can name another address than its own as the
broker's (a proxy in front of it), answer ApiVersions as a current broker does (high maximum
versions for Produce, Fetch, OffsetCommit and OffsetFetch, the versions it serves for the rest),
or with every key and range a broker of a given release names (it still serves only the versions
above), add a topic nobody asked for to its OffsetFetch answers, and give Fetch answers that name
a given topic one topic more in their count than they hold.
"""

import argparse
import os
import socketserver
import struct
import sys
import threading
import time

from kafka.protocol import commit, fetch, group, offset, produce
from kafka.record.legacy_records import LegacyRecordBatchBuilder

PRODUCE, FETCH, LIST_OFFSETS, METADATA = 0, 1, 2, 3
OFFSET_COMMIT, OFFSET_FETCH, FIND_COORDINATOR = 8, 9, 10
JOIN_GROUP, HEARTBEAT, LEAVE_GROUP, SYNC_GROUP = 11, 12, 13, 14
API_VERSIONS = 18

# (key, min, max) as a current broker names them for the kinds whose topics a relay checks, and
# the versions this stand-in serves for the others.
CURRENT_VERSIONS = [
    (PRODUCE, 0, 9), (FETCH, 0, 13), (LIST_OFFSETS, 0, 1), (METADATA, 0, 1),
    (OFFSET_COMMIT, 0, 8), (OFFSET_FETCH, 0, 8), (FIND_COORDINATOR, 0, 0), (JOIN_GROUP, 0, 0),
    (HEARTBEAT, 0, 0), (LEAVE_GROUP, 0, 0), (SYNC_GROUP, 0, 0), (API_VERSIONS, 0, 3),
]


# Every key and (min, max) a broker of a release names in its ApiVersions answer: "current",
# and "4.0", which no longer serves the versions before 3 of Produce and before 4 of Fetch, among
# others.
RELEASES = {
    "current": [
        (0, 0, 11), (1, 0, 17), (2, 0, 9), (3, 0, 12), (8, 0, 9), (9, 0, 9), (10, 0, 6),
        (11, 0, 9), (12, 0, 4), (13, 0, 5), (14, 0, 5), (15, 0, 5), (16, 0, 5), (17, 0, 1),
        (18, 0, 4), (19, 0, 7), (20, 0, 6), (21, 0, 2), (22, 0, 5), (23, 0, 4), (24, 0, 5),
        (25, 0, 4), (26, 0, 4), (27, 0, 1), (28, 0, 4), (29, 0, 3), (30, 0, 3), (31, 0, 3),
        (32, 0, 4), (33, 0, 2), (34, 0, 2), (35, 0, 4), (36, 0, 2), (37, 0, 3), (38, 0, 3),
        (39, 0, 2), (40, 0, 2), (41, 0, 3), (42, 0, 2), (43, 0, 2), (44, 0, 1), (45, 0, 0),
        (46, 0, 0), (47, 0, 0), (48, 0, 1), (49, 0, 1), (50, 0, 0), (51, 0, 0), (55, 0, 2),
        (57, 0, 1), (60, 0, 1), (61, 0, 0), (64, 0, 0), (65, 0, 0), (66, 0, 1), (68, 0, 0),
        (69, 0, 0), (71, 0, 0), (72, 0, 0), (74, 0, 0), (75, 0, 0),
    ],
    "4.0": [
        (0, 3, 12), (1, 4, 17), (2, 1, 10), (3, 0, 13), (8, 2, 9), (9, 1, 9), (10, 0, 6),
        (11, 2, 9), (12, 0, 4), (13, 0, 5), (14, 0, 5), (15, 0, 6), (16, 0, 5), (17, 0, 1),
        (18, 0, 4), (19, 2, 7), (20, 1, 6), (21, 0, 2), (22, 0, 5), (23, 2, 4), (24, 0, 5),
        (25, 0, 4), (26, 0, 5), (28, 0, 5), (29, 1, 3), (30, 1, 3), (31, 1, 3), (32, 1, 4),
        (33, 0, 2), (34, 1, 2), (35, 1, 4), (36, 0, 2), (37, 0, 3), (42, 0, 2), (43, 0, 2),
        (44, 0, 1), (47, 0, 0), (60, 0, 1), (68, 0, 1), (69, 0, 1), (75, 0, 0),
    ],
}


def api_versions_response(version, entries):
    """ApiVersions in the layout of the request's version: flexible (compact array, tagged
    fields) from version 3 on."""
    if version >= 3:
        out = struct.pack(">h", 0) + bytes([len(entries) + 1])
        for key, lo, hi in entries:
            out += struct.pack(">hhh", key, lo, hi) + b"\x00"
        return out + struct.pack(">i", 0) + b"\x00"
    out = struct.pack(">hi", 0, len(entries))
    for key, lo, hi in entries:
        out += struct.pack(">hhh", key, lo, hi)
    return out + (struct.pack(">i", 0) if version >= 1 else b"")

# A Metadata request naming more topics than this (as tests of a relay's memory send) gets no
# answer: one would take the stand-in minutes to build.
MAX_METADATA_TOPICS = 100000

# What Fetch serves from partition 0 of every topic: (key, value, timestamp in ms).
MESSAGES = [
    (b"k0", b"first message", 1700000000000),
    (None, b"second message, no key", 1700000000001),
    (b"k2", b"third message", 1700000000002),
]

REQUESTS = {
    PRODUCE: produce.ProduceRequest, FETCH: fetch.FetchRequest,
    LIST_OFFSETS: offset.OffsetRequest, OFFSET_COMMIT: commit.OffsetCommitRequest,
    OFFSET_FETCH: commit.OffsetFetchRequest, FIND_COORDINATOR: commit.GroupCoordinatorRequest,
    JOIN_GROUP: group.JoinGroupRequest, HEARTBEAT: group.HeartbeatRequest,
    LEAVE_GROUP: group.LeaveGroupRequest, SYNC_GROUP: group.SyncGroupRequest,
}


def _string(s):
    b = s.encode()
    return struct.pack(">h", len(b)) + b


def _read_string(body, off):
    (n,) = struct.unpack_from(">h", body, off)
    off += 2
    if n < 0:
        return "", off
    return body[off:off + n].decode(), off + n


# A Produce v2 answer for partition 0 of "ok": no error, offset 0, no timestamp, no throttle.
CANNED_PRODUCE = (struct.pack(">i", 1) + _string("ok") + struct.pack(">iihqq", 1, 0, 0, 0, -1) +
                  struct.pack(">i", 0))


def metadata_response(version, topics, port, default_topics, host="127.0.0.1"):
    """Brokers: this one (node 0). Topics: those asked for, or the default ones for "all"."""
    names = topics or list(default_topics)
    out = struct.pack(">i", 1) + struct.pack(">i", 0) + _string(host) + struct.pack(">i", port)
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
    return out


def _encode(struct_):
    # The instance's encode holds it only weakly: it must be alive in a name when called.
    return struct_.encode()


def message_set(magic, first):
    builder = LegacyRecordBatchBuilder(magic=magic, compression_type=0, batch_size=1 << 20)
    for i, (key, value, ts) in enumerate(MESSAGES[first:], start=first):
        builder.append(i, ts if magic else None, key, value)
    return bytes(builder.build())


class Broker:
    def __init__(self, default_topics=("fixture",), port=0, host="127.0.0.1", advertise=None,
                 api_versions=False, extra_topic=None, canned_produce=False, keep=True,
                 release=None, malformed_fetch=None):
        self.default_topics = tuple(default_topics)
        self.release = release
        self.malformed_fetch = malformed_fetch
        self.canned_produce = canned_produce
        self.keep = keep
        self.api_versions = api_versions
        self.extra_topic = extra_topic
        self.frames = []  # (api key, api version, frame bytes with its size prefix)
        self.committed = {}  # (group, topic, partition) → offset
        self._lock = threading.Lock()
        broker = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                broker._serve(self.request)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server((host, port), Handler)
        self.port = self._server.server_address[1]
        self.advertised = advertise or (host, self.port)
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
            if self.keep:
                with self._lock:
                    self.frames.append((key, version, head + bytes(body)))
            if self.canned_produce and key == PRODUCE and version == 2:
                # What a benchmark needs: an answer at once, without reading the records.
                sock.sendall(struct.pack(">ii", 4 + len(CANNED_PRODUCE), correlation_id) +
                             CANNED_PRODUCE)
                continue
            body = bytes(body)
            _, off = _read_string(body, 8)  # client ID
            answer = self._answer(key, version, body[off:])
            if answer is not None:
                out = struct.pack(">i", correlation_id) + answer
                try:
                    sock.sendall(struct.pack(">i", len(out)) + out)
                except OSError:
                    return

    def _answer(self, key, version, body):
        """The body of the answer, or None for requests that get none."""
        if key == METADATA and version <= 1:
            (count,) = struct.unpack_from(">i", body, 0)
            if count > MAX_METADATA_TOPICS:
                return None
            off, topics = 4, []
            for _ in range(max(count, 0)):
                name, off = _read_string(body, off)
                topics.append(name)
            return metadata_response(version, topics, self.advertised[1], self.default_topics,
                                     self.advertised[0])
        if key == API_VERSIONS:
            if self.release:
                return api_versions_response(version, RELEASES[self.release])
            return api_versions_response(version, CURRENT_VERSIONS) if self.api_versions else None
        classes = REQUESTS.get(key)
        if classes is None or version >= len(classes):
            return None
        req = classes[version].decode(body)
        response = classes[version].RESPONSE_TYPE
        if key == PRODUCE:
            if req.required_acks == 0:
                return None
            topics = [(t, [(p, 0, 0) + ((-1,) if version >= 2 else ()) for p, _ in ps])
                      for t, ps in req.topics]
            return _encode(response(topics, 0)) if version >= 1 else _encode(response(topics))
        if key == FIND_COORDINATOR:
            return _encode(response(0, 0, self.advertised[0], self.advertised[1]))
        if key == JOIN_GROUP:
            member = req.member_id or "member-1"
            name, metadata = req.group_protocols[0]
            return _encode(response(0, 1, name, member, member, [(member, metadata)]))
        if key == SYNC_GROUP:
            assignment = dict(req.group_assignment).get(req.member_id, b"")
            return _encode(response(0, assignment))
        if key in (HEARTBEAT, LEAVE_GROUP):
            return _encode(response(0))
        if key == LIST_OFFSETS:
            def found(ts):
                return 0 if ts == -2 else len(MESSAGES)
            if version == 0:
                topics = [(t, [(p, 0, [found(ts)]) for p, ts, _ in ps]) for t, ps in req.topics]
            else:
                topics = [(t, [(p, 0, -1, found(ts)) for p, ts in ps]) for t, ps in req.topics]
            return _encode(response(topics))
        if key == OFFSET_FETCH:
            with self._lock:
                topics = [(t, [(p, self.committed.get((req.consumer_group, t, p), -1), "", 0)
                               for p in ps]) for t, ps in req.topics]
            if self.extra_topic:
                topics.append((self.extra_topic, [(0, 3, "", 0)]))
            return _encode(response(topics))
        if key == OFFSET_COMMIT:
            with self._lock:
                for t, ps in req.topics:
                    for p in ps:
                        self.committed[(req.consumer_group, t, p[0])] = p[1]
            return _encode(response([(t, [(p[0], 0) for p in ps]) for t, ps in req.topics]))
        if key == FETCH:
            magic = 1 if version >= 2 else 0
            served = False
            topics = []
            for t, ps in req.topics:
                parts = []
                for p, at, _ in ps:
                    records = b""
                    if p == 0 and at < len(MESSAGES):
                        records = message_set(magic, at)
                        served = True
                    parts.append((p, 0, len(MESSAGES) if p == 0 else 0, records))
                topics.append((t, parts))
            if not served:
                time.sleep(min(req.max_wait_time, 200) / 1000)
            out = _encode(response(0, topics)) if version >= 1 else _encode(response(topics))
            if self.malformed_fetch in [t for t, _ in req.topics]:
                at = 4 if version >= 1 else 0  # the topic count, after the throttle time
                (count,) = struct.unpack_from(">i", out, at)
                out = out[:at] + struct.pack(">i", count + 1) + out[at + 4:]
            return out
        return None


def _read_exactly(sock, n):
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        try:
            k = sock.recv_into(view[got:])
        except OSError:
            return None
        if not k:
            return None
        got += k
    return buf


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--topic", action="append", default=[])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--advertise", help="host:port named as the broker's address")
    parser.add_argument("--api-versions", action="store_true",
                        help="answer ApiVersions as a current broker does")
    parser.add_argument("--release", choices=sorted(RELEASES),
                        help="answer ApiVersions with every key a broker of this release names")
    parser.add_argument("--extra-topic", help="a topic added to every OffsetFetch answer")
    parser.add_argument("--malformed-fetch",
                        help="a topic whose Fetch answers count one topic more than they hold")
    parser.add_argument("--canned-produce", action="store_true",
                        help="answer Produce v2 at once, without reading it or keeping frames")
    parser.add_argument("--out", required=True, help="folder for the received frames")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    advertise = None
    if args.advertise:
        h, p = args.advertise.rsplit(":", 1)
        advertise = (h, int(p))
    broker = Broker(args.topic or ["fixture"], args.port, args.host, advertise, args.api_versions,
                    args.extra_topic, args.canned_produce, keep=not args.canned_produce,
                    release=args.release, malformed_fetch=args.malformed_fetch)
    saved = 0
    broker.start()
    print(f"LISTENING {broker.port}", flush=True)
    try:
        while True:
            threading.Event().wait(0.05)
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
