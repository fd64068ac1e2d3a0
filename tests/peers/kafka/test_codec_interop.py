"""Our Kafka codec against python3-kafka's: compressed values and whole message sets, each
written by one side and read by the other. KAFKA_CODEC_DRIVER names our driver binary."""

import json
import os
import random
import subprocess

import pytest
from kafka import codec as their
from kafka.record.legacy_records import LegacyRecordBatchBuilder
from kafka.record.memory_records import MemoryRecords

DRIVER = os.environ["KAFKA_CODEC_DRIVER"]

_rng = random.Random(7)
TEXT = b"the quick brown fox jumps over the lazy dog " * 3000
PAYLOADS = {
    "one byte": b"x",
    "text": TEXT,
    "random": bytes(_rng.getrandbits(8) for _ in range(20000)),
    # past one 4 MiB LZ4 block and many 32 KiB xerial chunks
    "large": TEXT * 40,
}

ENCODE = {
    "gzip": their.gzip_encode,
    "snappy xerial": their.snappy_encode,
    "snappy plain": lambda b: their.snappy_encode(b, xerial_compatible=False),
    "lz4": their.lz4_encode,
}
DECODE = {"gzip": their.gzip_decode, "snappy": their.snappy_decode, "lz4": their.lz4_decode}


def driver(*args, data=b""):
    run = subprocess.run([DRIVER, *args], input=data, capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr.decode()
    return run.stdout


@pytest.mark.parametrize("payload", PAYLOADS, ids=str)
@pytest.mark.parametrize("name", DECODE)
def test_they_read_our_values(name, payload):
    packed = driver("compress", name, data=PAYLOADS[payload])
    assert DECODE[name](packed) == PAYLOADS[payload]


@pytest.mark.parametrize("payload", PAYLOADS, ids=str)
@pytest.mark.parametrize("name", ENCODE)
def test_we_read_their_values(name, payload):
    packed = ENCODE[name](PAYLOADS[payload])
    if len(packed) < 8:
        pytest.skip("a snappy value under 8 bytes is refused as malformed framing")
    assert driver("decompress", name.split()[0], data=packed) == PAYLOADS[payload]


RECORDS = [
    {"offset": 0, "timestamp": 1700000000000, "key": b"k0", "value": b"hello"},
    {"offset": 1, "timestamp": 1700000000001, "key": None, "value": TEXT[:500]},
    {"offset": 2, "timestamp": -1, "key": b"", "value": None},
    {"offset": 3, "timestamp": 1700000000003, "key": b"k3", "value": b""},
]
CODECS = {"none": 0, "gzip": 1, "snappy": 2, "lz4": 3}


def hx(b):
    return None if b is None else b.hex()


def as_json(records):
    return "".join(json.dumps({"offset": r["offset"], "timestamp": r["timestamp"],
                               "key": hx(r["key"]), "value": hx(r["value"])}) + "\n"
                   for r in records).encode()


def skip_legacy_lz4(magic, name):
    if magic == 0 and name == "lz4":
        pytest.skip("python3-kafka reads magic-0 LZ4 only with python3-xxhash")


@pytest.mark.parametrize("magic", [0, 1])
@pytest.mark.parametrize("name", CODECS)
def test_they_read_our_sets(name, magic):
    skip_legacy_lz4(magic, name)
    data = driver("encode-set", name, str(magic), data=as_json(RECORDS))
    got = []
    records = MemoryRecords(data)
    while records.has_next():
        got += list(records.next_batch())
    assert [(r.offset, r.key, r.value) for r in got] == \
        [(r["offset"], r["key"], r["value"]) for r in RECORDS]
    if magic == 1:
        assert [r.timestamp for r in got] == [r["timestamp"] for r in RECORDS]


@pytest.mark.parametrize("magic", [0, 1])
@pytest.mark.parametrize("name", CODECS)
def test_we_read_their_sets(name, magic):
    skip_legacy_lz4(magic, name)
    builder = LegacyRecordBatchBuilder(magic=magic, compression_type=CODECS[name],
                                       batch_size=1 << 20)
    for r in RECORDS:
        builder.append(r["offset"], r["timestamp"] if magic else None, r["key"], r["value"])
    lines = driver("decode-set", data=bytes(builder.build())).decode().splitlines()
    got = [json.loads(line) for line in lines]
    assert [(g["offset"], g["key"], g["value"], g["magic"], g["codec"]) for g in got] == \
        [(r["offset"], hx(r["key"]), hx(r["value"]), magic, CODECS[name]) for r in RECORDS]
    if magic == 1:
        assert [g["timestamp"] for g in got] == [r["timestamp"] for r in RECORDS]
