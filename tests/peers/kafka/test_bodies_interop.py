"""Our Kafka request and response bodies against python3-kafka's protocol classes.

Responses: python3-kafka writes a broker's answer, our codec decodes it, adds an error-29 entry
for every partition of a removed topic as the relay does and encodes it again, and python3-kafka
reads the result. Requests: python3-kafka writes a request, our codec decodes and encodes it
again, and python3-kafka reads back the same request. Tables may come back in another order, so
both sides are compared as mappings. KAFKA_CODEC_DRIVER names our driver binary.
"""

import io
import os
import struct
import subprocess

import pytest
from kafka.protocol import admin, commit, fetch, group, metadata, offset, produce
from kafka.protocol.api import RequestHeader
from kafka.record.legacy_records import LegacyRecordBatchBuilder
from kafka.record.memory_records import MemoryRecords

DRIVER = os.environ["KAFKA_CODEC_DRIVER"]
DENIED = 29


def driver(*args, data=b""):
    run = subprocess.run([DRIVER, *map(str, args)], input=data, capture_output=True, timeout=60)
    return run.returncode, run.stdout, run.stderr.decode()


def records(magic, codec=0, first=0, count=3):
    builder = LegacyRecordBatchBuilder(magic=magic, compression_type=codec, batch_size=1 << 20)
    for i in range(first, first + count):
        builder.append(i, 1700000000000 + i if magic else None,
                       None if i == 1 else b"k%d" % i, b"value %d" % i)
    return bytes(builder.build())


def read_records(data):
    out = []
    batches = MemoryRecords(data)
    while batches.has_next():
        out += [(r.offset, r.key, r.value, r.timestamp) for r in batches.next_batch()]
    return out


def by_topic(topics, partition_fields):
    """{topic: {partition: fields}} of a topics array; fields is a function of the entry."""
    return {t: {p[0]: partition_fields(p) for p in ps} for t, ps in topics}


# ---- responses ----

def produce_answer(version):
    cls = produce.ProduceResponse[version]
    entry = {0: lambda p, o: (p, 0, o), 1: lambda p, o: (p, 0, o),
             2: lambda p, o: (p, 0, o, 1700000000000 + o)}[version]
    topics = [("kept", [entry(0, 10), entry(1, 20)]),
              # the broker's own answer for a removed topic is replaced
              ("denied", [entry(0, 30)])]
    return cls(topics, 250) if version >= 1 else cls(topics)


def produce_expected(version):
    kept = {0: (0, 10), 1: (0, 20)}
    denied = {0: (DENIED, 0), 2: (DENIED, 0)}
    if version >= 2:
        kept = {p: v + (1700000000000 + v[1],) for p, v in kept.items()}
        denied = {p: v + (-1,) for p, v in denied.items()}
    return {"kept": kept, "denied": denied}


def fetch_answer(version):
    cls = fetch.FetchResponse[version]
    magic = 1 if version >= 2 else 0
    topics = [("kept", [(0, 0, 3, records(magic)), (1, 0, 9, records(magic, codec=1, first=6))])]
    return cls(250, topics) if version >= 1 else cls(topics)


def fetch_expected(version):
    magic = 1 if version >= 2 else 0
    return {"kept": {0: (0, 3, read_records(records(magic))),
                     1: (0, 9, read_records(records(magic, codec=1, first=6)))},
            "denied": {0: (DENIED, 0, []), 2: (DENIED, 0, [])}}


RESPONSES = {
    "produce": (0, produce_answer, produce_expected,
                lambda p: tuple(p[1:])),
    "fetch": (1, fetch_answer, fetch_expected,
              lambda p: (p[1], p[2], read_records(p[3]))),
    "offset-commit": (8,
                      lambda v: commit.OffsetCommitResponse[v]([("kept", [(0, 0), (1, 27)])]),
                      lambda v: {"kept": {0: (0,), 1: (27,)},
                                 "denied": {0: (DENIED,), 2: (DENIED,)}},
                      lambda p: (p[1],)),
    "offset-fetch": (9,
                     lambda v: commit.OffsetFetchResponse[v](
                         [("kept", [(0, 5, "meta", 0), (1, -1, "", 0)])]),
                     lambda v: {"kept": {0: (5, "meta", 0), 1: (-1, "", 0)},
                                "denied": {0: (-1, "", DENIED), 2: (-1, "", DENIED)}},
                     lambda p: tuple(p[1:])),
}
RESPONSE_VERSIONS = {"produce": [0, 1, 2], "fetch": [0, 1, 2], "offset-commit": [0, 1, 2],
                     "offset-fetch": [0, 1]}


@pytest.mark.parametrize("name,version",
                         [(n, v) for n, vs in RESPONSE_VERSIONS.items() for v in vs],
                         ids=lambda x: str(x))
def test_they_read_our_completed_answers(name, version):
    key, answer, expected, fields = RESPONSES[name]
    sent = answer(version)
    body = sent.encode()
    code, out, err = driver("complete-response", key, version, "denied", 0, 2, data=body)
    assert code == 0, err
    cls = type(sent)
    got = cls.decode(out)
    assert by_topic(got.topics, fields) == expected(version)
    if "throttle_time_ms" in cls.SCHEMA.names:
        assert got.throttle_time_ms == 250


def test_an_answer_of_a_later_version_is_refused():
    # Version 2 of OffsetFetch ends in an error code the version-1 layout has no place for.
    sent = commit.OffsetFetchResponse[2]([("kept", [(0, 5, "", 0)])], 0)
    code, _, err = driver("complete-response", 9, 2, "denied", 0, data=sent.encode())
    assert code != 0
    assert err.strip() == "kafka: error decoding packet: invalid length"


# ---- requests ----

def produce_request(version, codec):
    magic = 1 if version >= 2 else 0
    return produce.ProduceRequest[version](
        required_acks=1, timeout=1500,
        topics=[("b", [(1, records(magic, codec)), (0, records(magic, codec, first=3))]),
                ("a", [(0, records(magic, codec, first=9, count=1))])])


def produce_form(req):
    return (req.required_acks, req.timeout,
            by_topic(req.topics, lambda p: read_records(p[1])))


REQUESTS = [
    ("produce v0", produce_request(0, 0), produce_form),
    ("produce v1 gzip", produce_request(1, 1), produce_form),
    ("produce v2", produce_request(2, 0), produce_form),
    ("produce v2 gzip", produce_request(2, 1), produce_form),
    ("produce v2 snappy", produce_request(2, 2), produce_form),
    ("produce v2 lz4", produce_request(2, 3), produce_form),
]
FETCH_TOPICS = [("b", [(2, 100, 4096), (0, 5, 1 << 20)]), ("a", [(0, 0, 1 << 20)])]
for v in (0, 1, 2):
    REQUESTS.append((f"fetch v{v}", fetch.FetchRequest[v](-1, 500, 1, FETCH_TOPICS),
                     lambda r: (r.replica_id, r.max_wait_time, r.min_bytes,
                                by_topic(r.topics, tuple))))
REQUESTS += [
    ("list-offsets v0",
     offset.OffsetRequest[0](-1, [("t", [(1, -1, 1), (0, -2, 1)])]),
     lambda r: by_topic(r.topics, tuple)),
    ("list-offsets v1",
     offset.OffsetRequest[1](-1, [("t", [(1, -1), (0, -2)]), ("a", [(3, 1700000000000)])]),
     lambda r: by_topic(r.topics, tuple)),
    ("metadata v0", metadata.MetadataRequest[0](["b", "a"]), lambda r: r.topics),
    ("offset-commit v0",
     commit.OffsetCommitRequest[0]("g", [("t", [(1, 10, "m"), (0, 5, "")])]),
     lambda r: (r.consumer_group, by_topic(r.topics, tuple))),
    ("offset-commit v1",
     commit.OffsetCommitRequest[1]("g", 4, "member", [("t", [(0, 5, 1700000000000, "m")])]),
     lambda r: (r.consumer_group, r.consumer_group_generation_id, r.consumer_id,
                by_topic(r.topics, tuple))),
    ("offset-commit v2",
     commit.OffsetCommitRequest[2]("g", 4, "member", 86400000, [("t", [(0, 5, "m")])]),
     lambda r: (r.consumer_group, r.consumer_group_generation_id, r.consumer_id,
                r.retention_time, by_topic(r.topics, tuple))),
    ("offset-fetch v0", commit.OffsetFetchRequest[0]("g", [("t", [2, 0, 1]), ("a", [])]),
     lambda r: (r.consumer_group, dict((t, list(ps)) for t, ps in r.topics))),
    ("offset-fetch v1", commit.OffsetFetchRequest[1]("g", [("t", [0])]),
     lambda r: (r.consumer_group, dict((t, list(ps)) for t, ps in r.topics))),
    ("find-coordinator v0", commit.GroupCoordinatorRequest[0]("g"), lambda r: r.consumer_group),
    ("heartbeat v0", group.HeartbeatRequest[0]("g", 3, "m"), lambda r: tuple(r.to_object().values())),
    ("leave-group v0", group.LeaveGroupRequest[0]("g", "m"), lambda r: tuple(r.to_object().values())),
    ("sync-group v0",
     group.SyncGroupRequest[0]("g", 3, "m1", [("m2", b"two"), ("m1", b"one")]),
     lambda r: (r.group, r.generation_id, r.member_id, dict(r.group_assignment))),
    ("describe-groups v0", admin.DescribeGroupsRequest[0](["g2", "g1"]), lambda r: r.groups),
    ("list-groups v0", admin.ListGroupsRequest[0](), lambda r: ()),
    ("sasl-handshake v0", admin.SaslHandShakeRequest[0]("PLAIN"), lambda r: r.mechanism),
    ("api-versions v0", admin.ApiVersionRequest[0](), lambda r: ()),
]


def frame_of(req):
    header = RequestHeader(req, correlation_id=77, client_id="interop")
    return header.encode() + req.encode()


@pytest.mark.parametrize("name,req,form", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_they_read_our_requests_back(name, req, form):
    code, out, err = driver("reencode-request", data=frame_of(req))
    assert code == 0, err
    (size,) = struct.unpack_from(">i", out)
    assert size == len(out) - 4
    key, version, correlation = struct.unpack_from(">hhi", out, 4)
    assert (key, version, correlation) == (req.API_KEY, req.API_VERSION, 77)
    (n,) = struct.unpack_from(">h", out, 12)
    assert out[14:14 + n] == b"interop"
    got = type(req).decode(out[14 + n:])
    assert form(got) == form(req)
    if req.API_KEY == 1:
        assert got.replica_id == -1


def test_a_join_group_request_is_not_written_again():
    req = group.JoinGroupRequest[0]("g", 30000, "", "consumer", [("range", b"meta")])
    code, _, err = driver("reencode-request", data=frame_of(req))
    assert code != 0
    assert err.strip() == ("kafka: error decoding packet: cannot specify both GroupProtocols "
                           "and OrderedGroupProtocols on JoinGroupRequest")


# ---- the relay's own answers to versions it does not check ----

UNSUPPORTED_VERSION = 35
# A partition of a Fetch request, by version: (partition, [leader epoch,] offset,
# [log start offset,] max bytes).
FETCH_PARTITION = {3: lambda p: (p, 0, 1 << 16), 5: lambda p: (p, 0, -1, 1 << 16),
                   9: lambda p: (p, -1, 0, -1, 1 << 16)}


def later_request(key, version):
    topics = {"a": [0, 3], "bb": [1]}
    if key == 0:
        return produce.ProduceRequest[version](
            transactional_id=None, required_acks=-1, timeout=1000,
            topics=[(t, [(p, records(1)) for p in ps]) for t, ps in topics.items()])
    part = FETCH_PARTITION[max(v for v in FETCH_PARTITION if v <= version)]
    fields = dict(replica_id=-1, max_wait_time=100, min_bytes=1, max_bytes=1 << 20,
                  isolation_level=0, session_id=0, session_epoch=-1, forgotten_topics_data=[],
                  rack_id="", topics=[(t, [part(p) for p in ps]) for t, ps in topics.items()])
    cls = fetch.FetchRequest[version]
    return cls(**{n: fields[n] for n in cls.SCHEMA.names})


# python3-kafka reads Produce answers to version 7 (its version 8 lacks the record errors) and
# Fetch answers to version 11; the later, flexible layouts are the unit tests'.
@pytest.mark.parametrize("key,version", [(0, v) for v in range(3, 8)] +
                         [(1, v) for v in range(3, 12)], ids=lambda x: str(x))
def test_they_read_our_unsupported_version_answers(key, version):
    req = later_request(key, version)
    code, out, err = driver("answer-unsupported-version",
                            data=struct.pack(">i", len(frame_of(req))) + frame_of(req))
    assert code == 0, err
    (size, correlation) = struct.unpack_from(">ii", out)
    assert (size, correlation) == (len(out) - 4, 77)
    stream = io.BytesIO(out[8:])
    got = type(req).RESPONSE_TYPE.decode(stream)
    assert stream.read() == b""
    assert by_topic(got.topics, lambda p: p[1]) == {
        "a": {0: UNSUPPORTED_VERSION, 3: UNSUPPORTED_VERSION}, "bb": {1: UNSUPPORTED_VERSION}}
    if key == 1 and version >= 7:
        assert (got.error_code, got.session_id) == (0, 0)
