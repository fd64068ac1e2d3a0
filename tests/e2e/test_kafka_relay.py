"""The Kafka relay inside the real agent, end to end.

    client 10.212.1.1 ---- 10.212.1.2 agent 10.212.2.1 ---- 10.212.2.2 brokers

The Go Stavik stand-in sends a CA, Kafka services fronted on agent addresses (one under a
permissive attachment, the others under enforcing ones) and a policy whose layer-7 protocol is
"kafka" and whose rules grant the role "kafka-client" the topics "ok" and "ok2". Each service's
backend is a broker stand-in (tests/peers/kafka/broker.py) that records every frame it gets and
names the service's frontend as the broker's address; two of them answer ApiVersions with every
key of a current release, and of one that no longer serves the versions the relay checks.
Clients speak TLS with a certificate of the role: hand-made frames (python3-kafka's protocol
classes), kcat and python3-kafka's producer and consumer. One agent start serves every scene of
this file.
"""

import io
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import lz4.frame
import pytest

from proxy_bed import socket_in
from agent_bed import AgentBed, PEER, sec, attach, registered, transaction, wait_for, POLICY_TYPE, \
    AGENT_CLIENT_SIDE, BACKEND, CLIENT, CLUSTER, FRONT_PORT

from kafka.protocol import commit, fetch, produce
from kafka.record.legacy_records import LegacyRecordBatchBuilder

BROKER = Path(__file__).resolve().parents[1] / "peers" / "kafka" / "broker.py"

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

ROLE, POLICY = "kafka-client", "p-kafka"
FRAME_DEADLINE = 3  # seconds, the agent's kafka_frame timer here
MIB = 1 << 20
BUDGET = 100 * MIB  # what the compressed values of one frame may unpack to
# name: (frontend, broker port, enforcing, the broker's own arguments)
SERVICES = {
    "kenf": ("10.210.1.9", 9092, True, ()),
    "klax": ("10.210.1.11", 9093, False, ()),
    # Its Fetch answers for "ok2" count a topic more than they hold: they cannot be decoded.
    "kcur": ("10.210.1.13", 9094, True, ("--release", "current", "--malformed-fetch", "ok2")),
    "knew": ("10.210.1.15", 9095, True, ("--release", "4.0")),
}
ENF, LAX, CUR, NEW = (SERVICES[name][0] for name in ("kenf", "klax", "kcur", "knew"))
MARKER = b"PAYLOAD-MARKER-7f3a"
PRODUCE, FETCH, OFFSET_COMMIT, OFFSET_FETCH = 0, 1, 8, 9


def kafka_policy():
    spec = {"kind": "OrwickPolicy", "type": "USER",
            "Metadata": {"id": POLICY, "name": "kafka-policy"},
            "Spec": {"options": {"disable_tls_client_authentication": False,
                                 "l7_protocol": "kafka"},
                     "access": [{"roles": [ROLE], "rules": {"l7_access": [
                         {"resources": ["ok", "ok2"], "actions": ["*"]}]}}],
                     "exception": {"src_addr": []}}}
    return sec(POLICY_TYPE, {"PolicyID": POLICY, "PolicyName": "kafka-policy",
                             "PolicySpec": json.dumps(spec), "PolicyVersion": 1,
                             "Enabled": "TRUE"})


def registered_broker(name, frontend, port):
    return registered(f"{name}.{CLUSTER}.ozk", name, frontend, port)


def service_attach(name, enforcing):
    return attach(f"{name}.{CLUSTER}.ozk", enforcing, policy_id=POLICY)


class Broker:
    """A broker stand-in in the backend namespace; the frames it got, read from its folder."""

    def __init__(self, bed, name, port, frontend, extra=()):
        self.out = bed.tmp / f"frames-{name}"
        self.proc = bed.spawn(bed.backend, "/usr/bin/python3", BROKER, "--host", BACKEND,
                              "--port", str(port), "--advertise", f"{frontend}:{FRONT_PORT}",
                              "--api-versions", "--out", self.out, *extra,
                              stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().startswith("LISTENING"), "the broker stand-in"
        self.seen = 0

    def frames(self):
        if not self.out.exists():
            return []
        return [(int(m.group(1)), int(m.group(2)), p.read_bytes())
                for p in sorted(self.out.iterdir())
                if (m := re.match(r"\d+-key(-?\d+)-v(\d+)\.bin$", p.name))]

    def new_frames(self, settle=0.4):
        """The frames since the last call, once none came for `settle` seconds."""
        last, since = -1, time.monotonic()
        while time.monotonic() - since < settle:
            n = len(self.frames())
            if n != last:
                last, since = n, time.monotonic()
            time.sleep(0.05)
        got = self.frames()[self.seen:]
        self.seen += len(got)
        return got


class KafkaBed(AgentBed):
    # What the benchmark changes: the brokers' extra arguments, the agent's debugging settings
    # and timers. A frame must arrive within 3 seconds of its first byte; freed heap goes back to
    # the system every second, so that RSS shows what is in use.
    broker_args = ("--extra-topic", "t3")
    debugging = {"request_level_events": False}
    timers = f"kafka_frame={FRAME_DEADLINE}s,heap_release=1s"

    def __init__(self, tmp):
        super().__init__(tmp, frontends=[front for front, _, _, _ in SERVICES.values()],
                         roles=(ROLE,))
        self.crt, self.key = self.pairs[ROLE]
        self.brokers = {name: Broker(self, name, port, front, self.broker_args + own)
                        for name, (front, port, _, own) in SERVICES.items()}

    def start(self):
        setup = [kafka_policy()]
        for name, (front, bport, enforcing, _) in SERVICES.items():
            setup += [registered_broker(name, front, bport), service_attach(name, enforcing)]
        super().start(transaction("t1", setup),
                      serving=[(f"{name}.{CLUSTER}.ozk", front)
                               for name, (front, _, _, _) in SERVICES.items()],
                      settings={"debugging": self.debugging}, timers=self.timers)

    def kafka_log(self):
        path = self.install.log_dir / "kafka.log"
        return path.read_text() if path.exists() else ""

    def tls_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.ca / "ca.crt")
        ctx.load_cert_chain(self.crt, self.key)
        return ctx

    def connect(self, frontend):
        raw = socket_in(self.client)
        raw.settimeout(10)
        raw.connect((frontend, FRONT_PORT))
        return KafkaSession(self, self.tls_context().wrap_socket(raw))

    def pid(self):
        return self.agent.output("pgrep", "-x", "tollgate").split()[0]

    def rss_kib(self, field="VmRSS"):
        status = Path(f"/proc/{self.pid()}/status").read_text()
        return int(re.search(rf"{field}:\s+(\d+)", status).group(1))

    def peak_rss_from_now(self):
        """Resets the agent's peak RSS (VmHWM) to its current RSS."""
        Path(f"/proc/{self.pid()}/clear_refs").write_text("5")

    def sanitized(self):
        """Whether the agent runs with a sanitizer's runtime, whose RSS says nothing of the
        agent's own. Clang builds the runtime into the sanitized preset's binary; GCC maps it
        as a library of its own."""
        if os.environ.get("TOLLGATE_SANITIZE", "OFF") != "OFF":
            return True
        maps = Path(f"/proc/{self.pid()}/maps").read_text()
        return any(lib in maps for lib in ("libasan", "libtsan", "libubsan"))


class KafkaSession:
    def __init__(self, bed, sock):
        self.bed, self.sock = bed, sock
        self.corr = 100

    def cid(self):
        port = self.sock.getsockname()[1]
        found = self.bed.wait_log(lambda m: re.match(
            rf"PROXY \[cid-\d+\] accepted connection from {re.escape(CLIENT)}:{port}$", m), 10,
            "the accepted connection")
        return re.match(r"PROXY \[(cid-\d+)\]", found[-1]).group(1)

    def send(self, key, version, body, corr=None):
        self.corr = corr if corr is not None else self.corr + 1
        head = struct.pack(">hhih", key, version, self.corr, 3) + b"e2e"
        payload = head + body
        self.sock.sendall(struct.pack(">i", len(payload)) + payload)
        return self.corr

    def read_frame(self):
        head = self._exactly(4)
        if head is None:
            return None
        (size,) = struct.unpack(">i", head)
        body = self._exactly(size)
        return struct.unpack(">i", body[:4])[0], body[4:]

    def _exactly(self, n):
        buf = b""
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except (ConnectionResetError, ssl.SSLError):
                return None
            if not chunk:
                return None
            buf += chunk
        return buf

    def closed(self, timeout=5):
        self.sock.settimeout(timeout)
        return self._exactly(1) is None

    def close(self):
        self.sock.close()


def enc(struct_):
    # The instance's encode holds it only weakly: it must be alive in a name when called.
    return struct_.encode()


def message_set(value=MARKER, compression=0):
    b = LegacyRecordBatchBuilder(magic=1, compression_type=compression, batch_size=1 << 22)
    b.append(0, 1700000000000, b"k", value)
    return bytes(b.build())


def produce_body(topics, acks=1, version=2):
    return enc(produce.ProduceRequest[version](
        required_acks=acks, timeout=1000,
        topics=[(t, [(p, message_set()) for p in (0, 1)]) for t in topics]))


REQUESTS = {
    PRODUCE: (2, lambda ts: produce_body(ts), produce.ProduceResponse),
    FETCH: (2, lambda ts: enc(fetch.FetchRequest[2](
        replica_id=-1, max_wait_time=10, min_bytes=0,
        topics=[(t, [(0, 0, 1 << 16), (1, 0, 1 << 16)]) for t in ts])),
        fetch.FetchResponse),
    OFFSET_COMMIT: (2, lambda ts: enc(commit.OffsetCommitRequest[2](
        consumer_group="g", consumer_group_generation_id=-1, consumer_id="",
        retention_time=-1, topics=[(t, [(0, 5, ""), (1, 6, "")]) for t in ts])),
        commit.OffsetCommitResponse),
    OFFSET_FETCH: (1, lambda ts: enc(commit.OffsetFetchRequest[1](
        consumer_group="g", topics=[(t, [0, 1]) for t in ts])),
        commit.OffsetFetchResponse),
}


def topics_of(key, version, frame):
    """The topics a request frame (with its size prefix) carries, in wire order."""
    n = struct.unpack_from(">h", frame, 12)[0]
    body = io.BytesIO(frame[4 + 10 + n:])
    cls = {PRODUCE: produce.ProduceRequest, FETCH: fetch.FetchRequest,
           OFFSET_COMMIT: commit.OffsetCommitRequest, OFFSET_FETCH: commit.OffsetFetchRequest}[key]
    return [t for t, _ in cls[version].decode(body).topics]


def answer_errors(key, version, body):
    """topic -> {partition: error code} of an answer."""
    resp = REQUESTS[key][2][version].decode(io.BytesIO(body))
    out = {}
    for topic, parts in resp.topics:
        for p in parts:
            err = {PRODUCE: lambda x: x[1], FETCH: lambda x: x[1], OFFSET_COMMIT: lambda x: x[1],
                   OFFSET_FETCH: lambda x: x[3]}[key](p)
            out.setdefault(topic, {})[p[0]] = err
    return out


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = KafkaBed(tmp_path_factory.mktemp("kafka-relay"))
    try:
        b.start()
        yield b
    finally:
        b.stop()


@pytest.mark.parametrize("key", [PRODUCE, FETCH, OFFSET_COMMIT, OFFSET_FETCH])
def test_refused_topics_by_mode(bed, key):
    version, build, _ = REQUESTS[key]
    for name, frontend, enforcing in (("kenf", ENF, True), ("klax", LAX, False)):
        broker = bed.brokers[name]
        broker.new_frames()
        s = bed.connect(frontend)
        try:
            cid = s.cid()
            corr = s.send(key, version, build(["ok", "no"]))
            got_corr, body = s.read_frame()
            assert got_corr == corr
            errors = answer_errors(key, version, body)
            frames = [f for f in broker.new_frames() if f[0] == key]
            assert len(frames) == 1, frames
            sent = topics_of(key, version, frames[0][2])
            struct_corr = struct.unpack_from(">i", frames[0][2], 8)[0]
            assert struct_corr == corr
            if enforcing:
                # The broker never hears of the refused topic; the client sees it refused.
                assert sent == ["ok"], (name, sent)
                assert errors["no"] == {0: 29, 1: 29}, errors
                assert set(errors["ok"].values()) == {0}, errors
            else:
                assert sorted(sent) == ["no", "ok"], (name, sent)
                assert 29 not in errors.get("no", {}).values(), errors
            if key == OFFSET_FETCH:
                # The brokers add a topic nobody asked for: the relay drops it only from the
                # answers it completes.
                assert ("t3" in errors) == (not enforcing), errors
            wait_for(lambda: bed.access_events(cid, "unauthorized"), 20, "the unauthorized event")
            time.sleep(0.3)
            events = bed.access_events(cid, "unauthorized")
            assert len(events) == 1, events
            assert events[0]["RequestData"]["QueryResources"] == ["no"], events[0]
            assert events[0]["RequestData"]["Protocol"] == "kafka"
            # Request-level events are off: the allowed request of the next round is silent.
            s.send(key, version, build(["ok"]))
            assert s.read_frame() is not None
            time.sleep(0.3)
            assert len(bed.access_events(cid, "unauthorized")) == 1
            assert not [e for e in bed.access_events(cid, "authorized")
                        if e.get("RequestData", {}).get("Protocol") == "kafka"]
        finally:
            s.close()


def test_offset_commit_v3_with_refused_topic_is_not_forwarded(bed):
    broker = bed.brokers["kenf"]
    broker.new_frames()
    s = bed.connect(ENF)
    cid = s.cid()
    body = enc(commit.OffsetCommitRequest[3](
        consumer_group="g", consumer_group_generation_id=-1, consumer_id="",
        retention_time=-1, topics=[("ok", [(0, 5, "")]), ("no", [(0, 5, "")])]))
    s.send(OFFSET_COMMIT, 3, body)
    assert s.closed()
    assert not [f for f in broker.new_frames() if f[0] == OFFSET_COMMIT]
    bed.wait_log(lambda m: m.startswith("Closed client connection's read side: "), 10,
                 "the request side's close")
    assert bed.access_events(cid, "unauthorized")


def test_acks_zero_before_a_spliced_request_pairs_right(bed):
    s = bed.connect(ENF)
    try:
        # No answer comes for the Produce; the Fetch's answer is completed all the same, and
        # the request after it passes unchanged.
        s.send(PRODUCE, 2, produce_body(["ok"], acks=0))
        version, build, _ = REQUESTS[FETCH]
        corr = s.send(FETCH, version, build(["ok", "no"]))
        got, body = s.read_frame()
        assert got == corr
        assert answer_errors(FETCH, version, body)["no"] == {0: 29, 1: 29}
        corr = s.send(OFFSET_FETCH, 1, REQUESTS[OFFSET_FETCH][1](["ok"]))
        got, body = s.read_frame()
        assert got == corr
        assert "no" not in answer_errors(OFFSET_FETCH, 1, body)
    finally:
        s.close()


def test_a_corrupt_set_with_a_refused_topic_is_stopped(bed):
    broker = bed.brokers["kenf"]
    broker.new_frames()
    s = bed.connect(ENF)
    body = bytearray(produce_body(["ok", "no"]))
    body[-3] ^= 0xFF  # inside the last message: its CRC no longer matches
    s.send(PRODUCE, 2, bytes(body))
    assert s.closed()
    assert not [f for f in broker.new_frames() if f[0] == PRODUCE]


# Checked kinds of a version above the highest the relay checks: key, version, body, and whether
# the enforcing relay answers them with UNSUPPORTED_VERSION itself or closes.
LATER = {
    "produce v7": (PRODUCE, 7, lambda: enc(produce.ProduceRequest[7](
        transactional_id=None, required_acks=1, timeout=1000,
        topics=[("no", [(0, b"\x00" * 61)])])), produce.ProduceResponse[7]),
    "fetch v4": (FETCH, 4, lambda: enc(fetch.FetchRequest[4](
        replica_id=-1, max_wait_time=10, min_bytes=0, max_bytes=1 << 20, isolation_level=0,
        topics=[("no", [(0, 0, 1 << 16)])])), fetch.FetchResponse[4]),
    "offset fetch v2": (OFFSET_FETCH, 2, lambda: enc(commit.OffsetFetchRequest[2](
        consumer_group="g", topics=[("no", [0])])), None),
}


@pytest.mark.parametrize("case", list(LATER))
def test_later_versions_are_refused_in_enforcing_and_pass_in_permissive(bed, case):
    key, version, build, answer_type = LATER[case]
    for name, frontend, enforcing in (("kenf", ENF, True), ("klax", LAX, False)):
        broker = bed.brokers[name]
        broker.new_frames()
        s = bed.connect(frontend)
        try:
            cid = s.cid()
            corr = s.send(key, version, build())
            if not enforcing:
                wait_for(lambda: [f for f in broker.new_frames(0.1) if f[:2] == (key, version)],
                         10, "the unchanged request")
                continue
            if answer_type is None:
                assert s.closed()
                assert not [f for f in broker.new_frames() if f[0] == key]
            else:
                got, body = s.read_frame()
                assert got == corr
                answer = answer_type.decode(io.BytesIO(body))
                assert [(t, [p[:2] for p in ps]) for t, ps in answer.topics] == [("no", [(0, 35)])]
                # The connection goes on; the broker got an ApiVersions request in the refused
                # one's place.
                corr = s.send(OFFSET_FETCH, 1, REQUESTS[OFFSET_FETCH][1](["ok"]))
                assert s.read_frame()[0] == corr
                assert [k for k, _, _ in broker.new_frames()] == [18, OFFSET_FETCH]
            ev = wait_for(lambda: bed.access_events(cid, "unauthorized"), 20, "the event")
            assert f"version {version}" in ev[0]["AuthMessage"], ev[0]
        finally:
            s.close()
    wait_for(lambda: "pass unchecked on this permissive connection" in bed.kafka_log(), 10,
             "the permissive note in kafka.log")


def kcat(bed, frontend, *args, stdin=None):
    argv = ["kcat", "-b", f"{frontend}:{FRONT_PORT}", "-X", "security.protocol=ssl",
            "-X", f"ssl.ca.location={bed.ca / 'ca.crt'}",
            "-X", f"ssl.certificate.location={bed.crt}", "-X", f"ssl.key.location={bed.key}",
            "-X", "enable.ssl.certificate.verification=false", *args]
    return bed.client.run(*argv, input=stdin, check=False, capture_output=True, text=True,
                          timeout=60)


def test_kcat_with_version_negotiation(bed):
    broker = bed.brokers["kenf"]
    broker.new_frames()
    out = kcat(bed, ENF, "-P", "-t", "ok", "-p", "0", stdin="hello\n")
    assert out.returncode == 0, out.stderr
    frames = broker.new_frames()
    produced = [f for f in frames if f[0] == PRODUCE]
    assert produced and all(v <= 2 for _, v, _ in produced), [(k, v) for k, v, _ in frames]
    refused = kcat(bed, ENF, "-P", "-t", "no", "-p", "0", stdin="hello\n")
    assert "authoriz" in refused.stderr.lower(), refused.stderr
    assert not [f for f in broker.new_frames() if f[0] == PRODUCE and b'\x00\x02no' in f[2]]
    consumed = kcat(bed, ENF, "-C", "-t", "ok", "-p", "0", "-o", "beginning", "-c", "3", "-e")
    assert "first message" in consumed.stdout, consumed.stderr
    # The permissive service leaves the client's own choice of version alone.
    lax = bed.brokers["klax"]
    lax.new_frames()
    kcat(bed, LAX, "-P", "-t", "no", "-p", "0", "-X", "message.timeout.ms=3000", stdin="x\n")
    assert [v for k, v, _ in lax.new_frames() if k == PRODUCE and v > 2]


def test_old_clients_with_fixed_versions(bed):
    out = kcat(bed, ENF, "-X", "api.version.request=false", "-X", "broker.version.fallback=0.9.0",
               "-P", "-t", "ok", "-p", "0", stdin="old\n")
    assert out.returncode == 0, out.stderr
    refused = kcat(bed, ENF, "-X", "api.version.request=false", "-X",
                   "broker.version.fallback=0.9.0", "-P", "-t", "no", "-p", "0", stdin="old\n")
    assert "authoriz" in refused.stderr.lower(), refused.stderr


PY_PRODUCER = r"""
import ssl, sys
from kafka import KafkaProducer
from kafka.errors import TopicAuthorizationFailedError
kw = dict(bootstrap_servers=sys.argv[1], security_protocol="SSL", ssl_cafile=sys.argv[2],
          ssl_certfile=sys.argv[3], ssl_keyfile=sys.argv[4], ssl_check_hostname=False,
          retries=0, max_block_ms=10000, request_timeout_ms=10000)
if sys.argv[6] != "negotiate":
    kw["api_version"] = (0, 10)
p = KafkaProducer(**kw)
try:
    p.send(sys.argv[5], b"from python", partition=0).get(timeout=15)
    print("SENT")
except TopicAuthorizationFailedError:
    print("REFUSED")
except Exception as e:
    print("FAILED", type(e).__name__, e)
"""


@pytest.mark.parametrize("versions", ["fixed", "negotiate"])
def test_python_producer(bed, versions):
    def run(topic):
        out = bed.client.run("/usr/bin/python3", "-c", PY_PRODUCER, f"{ENF}:{FRONT_PORT}",
                             str(bed.ca / "ca.crt"), str(bed.crt), str(bed.key), topic, versions,
                             check=False, capture_output=True, text=True, timeout=60)
        return out.stdout.strip() or out.stderr[-2000:]
    assert run("ok") == "SENT"
    assert run("no") == "REFUSED"


# python3-kafka with the version of the broker inferred from its ApiVersions answer: a producer
# or a group consumer of one topic. Prints the inferred version after SENT or GOT, then leaves at
# once: the consumer's own threads can hold up the interpreter's exit for minutes after a refusal.
PY_CLIENT = r"""
import os, sys, time
from kafka import KafkaConsumer, KafkaProducer
from kafka.errors import TopicAuthorizationFailedError
server, ca, crt, key, role, topic = sys.argv[1:]
kw = dict(bootstrap_servers=server, security_protocol="SSL", ssl_cafile=ca, ssl_certfile=crt,
          ssl_keyfile=key, ssl_check_hostname=False)
try:
    if role == "produce":
        p = KafkaProducer(retries=0, max_block_ms=10000, request_timeout_ms=10000, **kw)
        p.send(topic, b"from python", partition=0).get(timeout=15)
        print("SENT", p.config["api_version"])
    else:
        c = KafkaConsumer(topic, group_id="e2e-" + topic, auto_offset_reset="earliest", **kw)
        got, deadline = [], time.monotonic() + 30
        while len(got) < 3 and time.monotonic() < deadline:
            for records in c.poll(timeout_ms=500).values():
                got += [r.value.decode() for r in records]
        c.commit()
        print("GOT", c.config["api_version"], got)
except TopicAuthorizationFailedError:
    print("REFUSED")
except Exception as e:
    print("FAILED", type(e).__name__, e)
sys.stdout.flush()
os._exit(0)
"""


def python_client(bed, frontend, role, topic):
    out = bed.client.run("/usr/bin/python3", "-c", PY_CLIENT, f"{frontend}:{FRONT_PORT}",
                         str(bed.ca / "ca.crt"), str(bed.crt), str(bed.key), role, topic,
                         check=False, capture_output=True, text=True, timeout=90)
    return out.stdout.strip() or out.stderr[-2000:]


CHECKED = {PRODUCE: 2, FETCH: 2, OFFSET_COMMIT: 2, OFFSET_FETCH: 1}


def test_current_clients_against_a_current_broker(bed):
    broker = bed.brokers["kcur"]
    broker.new_frames()
    # Lowered as a whole, the broker's answer makes python3-kafka take it for the release whose
    # versions the relay checks, and kcat choose within them.
    assert python_client(bed, CUR, "produce", "ok") == "SENT (0, 10, 0)"
    assert python_client(bed, CUR, "consume", "ok").startswith(
        "GOT (0, 10, 0) ['first message', 'second message, no key', 'third message']")
    assert python_client(bed, CUR, "produce", "no") == "REFUSED"
    assert python_client(bed, CUR, "consume", "no") == "REFUSED"
    out = kcat(bed, CUR, "-P", "-t", "ok", "-p", "0", stdin="hello\n")
    assert out.returncode == 0, out.stderr
    consumed = kcat(bed, CUR, "-C", "-t", "ok", "-p", "0", "-o", "beginning", "-c", "3", "-e")
    assert "first message" in consumed.stdout, consumed.stderr
    refused = kcat(bed, CUR, "-P", "-t", "no", "-p", "0", stdin="hello\n")
    assert "authoriz" in refused.stderr.lower(), refused.stderr
    frames = broker.new_frames()
    checked = [(k, v, f) for k, v, f in frames if k in CHECKED]
    assert {k for k, _, _ in checked} == set(CHECKED), [(k, v) for k, v, _ in frames]
    for k, v, f in checked:
        assert v <= CHECKED[k], (k, v)
        assert "no" not in topics_of(k, v, f), (k, v)
    # No client went round reconnecting: each asked the versions a few times, not dozens.
    asked = len([k for k, _, _ in frames if k == 18])
    print(f"ApiVersions requests of the six clients: {asked}", file=sys.stderr)
    assert asked < 30, [(k, v) for k, v, _ in frames]


def test_a_broker_past_the_checked_versions(bed):
    broker = bed.brokers["knew"]
    broker.new_frames()
    produced = kcat(bed, NEW, "-P", "-t", "ok", "-p", "0", "-X", "message.timeout.ms=10000",
                    stdin="hello\n")
    assert produced.returncode != 0
    assert "api version not supported" in produced.stderr.lower(), produced.stderr
    assert python_client(bed, NEW, "produce", "ok").startswith("FAILED UnsupportedVersionError")
    assert not [f for f in broker.new_frames() if f[0] in CHECKED]
    log = wait_for(lambda: re.findall(r"Broker \S+ of \S+ serves (\w+) only from version (\d+)",
                                      bed.kafka_log()), 10, "the broker's floor in kafka.log")
    assert {("ProduceRequest", "3"), ("FetchRequest", "4")} <= set(log), log


def test_a_fetch_answer_that_does_not_decode_closes_the_connection(bed):
    broker = bed.brokers["kcur"]
    version, build, _ = REQUESTS[FETCH]
    s = bed.connect(CUR)
    try:
        # Not completed, the broker's answer passes as it came, undecodable as it is.
        corr = s.send(FETCH, version, build(["ok2"]))
        assert s.read_frame()[0] == corr
        # Completed, it can be neither written from what was read nor passed on without the
        # refusal of "no": the client gets nothing, and the connection closes.
        s.send(FETCH, version, build(["ok2", "no"]))
        assert s.closed()
    finally:
        s.close()
    fetched = [topics_of(k, v, f) for k, v, f in broker.new_frames() if k == FETCH]
    assert fetched[-1] == ["ok2"], fetched
    wait_for(lambda: "Closing connection from kafka abruptly!" in bed.kafka_log(), 10,
             "the close in kafka.log")


def compressed_message(codec, packed):
    """One magic-1 message whose value is `packed`, marked as compressed by `codec`."""
    b = LegacyRecordBatchBuilder(magic=1, compression_type=0, batch_size=1 << 24)
    b.append(0, 0, None, packed)
    raw = bytearray(b.build())
    raw[17] = codec  # attributes, after offset, size, CRC and magic
    raw[12:16] = struct.pack(">I", zlib.crc32(bytes(raw[16:])) & 0xFFFFFFFF)
    return bytes(raw)


def gzip_of_zeros(mib, claimed=None):
    """One gzip member of `mib` MiB of zeros, packed a MiB at a time; its trailer may claim
    another size."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = b"".join(z.compress(bytes(MIB)) for _ in range(mib)) + z.flush()
    if claimed is not None:
        out = out[:-4] + struct.pack("<I", claimed)
    return out


BOMBS = {
    # 1 GiB of zeros in about 1 MB: 1024 members of 1 MiB each.
    "gzip": (1, lambda: gzip_of_zeros(1) * 1024),
    # 128 MiB of zeros whose trailer claims 4 KiB.
    "gzip-lying": (1, lambda: gzip_of_zeros(128, claimed=4096)),
    # A snappy block claiming 90 MiB, with 4 KiB of nothing behind the claim.
    "snappy-lying": (2, lambda: b"\x80\x80\x80\x2d" + bytes(4096)),
    # 15,000 LZ4 frames of 16 KiB of zeros: 234 MiB in about 1 MB.
    "lz4": (3, lambda: lz4.frame.compress(bytes(16 << 10)) * 15000),
}


def bomb_produce(codec):
    number, make = BOMBS[codec]
    bomb = compressed_message(number, make())
    return enc(produce.ProduceRequest[2](required_acks=1, timeout=1000,
                                         topics=[("no", [(0, bomb)]), ("ok", [(0, bomb)])])), bomb


def settled_rss_kib(bed, within=30):
    """RSS once ten readings a third of a second apart stay within 2 MB, within `within`
    seconds."""
    samples, end = [], time.monotonic() + within
    while time.monotonic() < end:
        samples.append(bed.rss_kib())
        if len(samples) >= 10 and max(samples[-10:]) - min(samples[-10:]) <= 2048:
            return min(samples[-10:])
        time.sleep(0.33)
    raise AssertionError(f"RSS never settled within {within} s: {samples[-12:]}")


def send_bombs(bed, codecs):
    """Each bomb on a connection of its own, all at once; every answer must come, completed:
    the relay does not unpack values the decision does not need, so the bomb reaches the broker
    as it came and the refused topic is answered with error 29."""
    broker = bed.brokers["kenf"]
    broker.new_frames()
    sessions = []
    for codec in codecs:
        body, bomb = bomb_produce(codec)
        s = bed.connect(ENF)
        sessions.append((s, s.send(PRODUCE, 2, body), bomb))
    for s, corr, bomb in sessions:
        got, answer = s.read_frame()
        assert got == corr
        assert answer_errors(PRODUCE, 2, answer) == {"no": {0: 29}, "ok": {0: 0}}
        s.close()
    forwarded = [f[2] for f in broker.new_frames() if f[0] == PRODUCE]
    assert len(forwarded) == len(codecs)
    for frame in forwarded:
        assert topics_of(PRODUCE, 2, frame) == ["ok"]
    for _, _, bomb in sessions:
        assert [f for f in forwarded if bomb in f], "the bomb reaches the broker as it came"


def warm_up(bed):
    """A Produce of 1 MiB, large enough to be decoded off the io threads: what the first such
    request costs once (the blocking pool's threads and their allocator caches) is not what a
    request holds."""
    s = bed.connect(ENF)
    b = LegacyRecordBatchBuilder(magic=1, compression_type=0, batch_size=1 << 22)
    for i in range(1024):
        b.append(i, 1700000000000, None, bytes(1000))
    mset = bytes(b.build())
    corr = s.send(PRODUCE, 2, enc(produce.ProduceRequest[2](
        required_acks=1, timeout=1000, topics=[("ok", [(0, mset)])])))
    assert s.read_frame()[0] == corr
    s.close()


def test_decompression_bombs_stay_bounded(bed):
    warm_up(bed)
    before = settled_rss_kib(bed)
    rounds = [[codec] for codec in BOMBS] + [list(BOMBS) + ["gzip", "lz4"]]
    figures = []
    for codecs in rounds:
        bed.peak_rss_from_now()
        send_bombs(bed, codecs)
        peak = bed.rss_kib("VmHWM") - before
        start = time.monotonic()
        after = settled_rss_kib(bed)
        figures.append((codecs, peak, after - before, round(time.monotonic() - start, 1)))
    print("bombs: (codecs, peak RSS growth KiB, settled growth KiB, seconds to settle):",
          figures, file=sys.stderr)
    # Other connections are still served.
    s = bed.connect(ENF)
    corr = s.send(OFFSET_FETCH, 1, REQUESTS[OFFSET_FETCH][1](["ok"]))
    assert s.read_frame()[0] == corr
    s.close()
    if bed.sanitized():
        pytest.skip("RSS of a sanitizer build is the sanitizer's; serving was checked")
    for codecs, peak, settled, _ in figures:
        assert peak <= len(codecs) * 1.2 * BUDGET / 1024, figures
        # Back where it was within the 30 s the settling allows, but for the free heap the agent
        # keeps (it gives free heap back to the system only past 16 MiB).
        assert settled <= 16 * 1024, figures


def test_frame_sizes_with_nothing_behind_them_are_cut_at_the_deadline(bed):
    before = settled_rss_kib(bed)
    bed.peak_rss_from_now()
    sessions = []
    for _ in range(10):
        s = bed.connect(ENF)
        s.cid()
        s.sock.sendall(struct.pack(">i", 100 * MIB))
        sessions.append(s)
    sent = time.monotonic()
    # Before the deadline passes: the most that ten announced 100 MiB frames took.
    time.sleep(FRAME_DEADLINE / 2)
    growth = bed.rss_kib("VmHWM") - before
    for s in sessions:
        assert s.closed(timeout=FRAME_DEADLINE + 20)
        s.close()
    took = time.monotonic() - sent
    # The log may show the last of the cuts only after the client saw its connection end.
    wait_for(lambda: len([m for m in bed.messages() if m.startswith(
        f"Error in reading msg data of size: {100 * MIB}, only read: 0;")]) >= 10, 10,
        "the ten frames cut in the log")
    print(f"ten 100 MiB frame sizes: RSS growth {growth} KiB; closed after {took:.1f} s",
          file=sys.stderr)
    assert took >= FRAME_DEADLINE - 0.5, took
    if bed.sanitized():
        pytest.skip("RSS of a sanitizer build is the sanitizer's; the deadline was checked")
    assert growth < 16 * 1024, growth


def produce_of_empty_partitions():
    """A Produce without acks of refused topics of 131,070 empty partitions each, 10 MiB."""
    partitions = struct.pack(">i", 131070) + struct.pack(
        f">{2 * 131070}i", *[v for p in range(131070) for v in (p, 0)])
    body = struct.pack(">hii", 0, 1000, 10)
    for t in range(10):
        name = f"refused-{t}".encode()
        body += struct.pack(">h", len(name)) + name + partitions
    return body


def metadata_of_empty_names():
    """A Metadata request naming 8,000,000 empty topics, 15 MiB."""
    return struct.pack(">i", 8_000_000) + bytes(2 * 8_000_000)


@pytest.mark.parametrize("key,build", [(PRODUCE, produce_of_empty_partitions),
                                       (3, metadata_of_empty_names)],
                         ids=["produce", "metadata"])
def test_dense_requests_hold_little_beyond_their_frame(bed, key, build):
    body = build()
    broker = bed.brokers["kenf"]
    warm_up(bed)
    broker.new_frames()
    before = settled_rss_kib(bed)
    bed.peak_rss_from_now()
    s = bed.connect(ENF)
    try:
        s.send(key, 2 if key == PRODUCE else 0, body)
        # The request reached the broker (the Produce with its refused topics spliced out), and
        # the connection still serves.
        wait_for(lambda: [f for f in broker.new_frames(0.2) if f[0] == key], 60,
                 "the request at the broker")
        corr = s.send(OFFSET_FETCH, 1, REQUESTS[OFFSET_FETCH][1](["ok"]))
        assert s.read_frame()[0] == corr
    finally:
        s.close()
    frame_kib = (len(body) + 17) / 1024
    peak = bed.rss_kib("VmHWM") - before
    print(f"{len(body) + 17} byte request: peak RSS growth {peak} KiB "
          f"({peak / frame_kib:.2f} of the frame)", file=sys.stderr)
    if bed.sanitized():
        pytest.skip("RSS of a sanitizer build is the sanitizer's; serving was checked")
    assert peak <= 2 * frame_kib, (peak, frame_kib)


def test_client_half_close_lets_the_answers_through(bed):
    s = bed.connect(ENF)
    cid = s.cid()
    version, build, _ = REQUESTS[FETCH]
    corr = s.send(FETCH, version, build(["ok", "no"]))
    # The client ends its requests at once; the broker's answer still reaches it, completed,
    # and the broker's end then ends the client's stream.
    # On the socket beneath, so that the TLS session stays readable.
    raw = socket.socket(fileno=s.sock.fileno())
    raw.shutdown(socket.SHUT_WR)
    raw.detach()
    got, body = s.read_frame()
    assert got == corr
    assert answer_errors(FETCH, version, body)["no"] == {0: 29, 1: 29}
    assert s.closed()
    s.close()
    wait_for(lambda: re.search(r"Closed client connection's write side: " + re.escape(CLIENT),
                               bed.kafka_log()), 10, "the client's write side closed")
    bed.wait_log(lambda m: m.startswith(f"PROXY closed kafka connection {CLIENT}:"), 10,
                 "the relay's end")
    assert f"PROXY [{cid}] " in "\n".join(bed.messages())


def test_policy_switch_applies_from_the_next_request(bed):
    broker = bed.brokers["klax"]
    s = bed.connect(LAX)
    try:
        cid = s.cid()
        version, build, _ = REQUESTS[PRODUCE]
        s.send(PRODUCE, version, build(["ok", "no"]))
        s.read_frame()
        broker.new_frames()
        bed.send(service_attach("klax", True))
        bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] PCTRL connection ") and
                     m.endswith("enforcing mode changed from false to true"), 30,
                     "the connection's switch to enforcing")
        corr = s.send(PRODUCE, version, build(["ok", "no"]))
        got, body = s.read_frame()
        assert got == corr
        assert answer_errors(PRODUCE, version, body)["no"] == {0: 29, 1: 29}
        assert [topics_of(k, v, f) for k, v, f in broker.new_frames() if k == PRODUCE] == [["ok"]]
    finally:
        s.close()
        bed.send(service_attach("klax", False))


def test_logs(bed):
    log = bed.install.log_dir / "kafka.log"
    wait_for(lambda: log.exists() and "Request channel is closed" in log.read_text(), 20,
             "the relay's lines in kafka.log")
    for path in bed.install.log_dir.iterdir():
        if path.is_file():
            assert MARKER not in path.read_bytes(), path
    assert MARKER not in (bed.tmp / "agent.out").read_bytes()
