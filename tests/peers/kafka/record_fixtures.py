#!/usr/bin/python3
"""Records the frames of real clients into tests/fixtures/kafka.

produce: the Produce frames, once per codec. kcat, told the broker is 0.9.0 and not to ask for
API versions, sends Produce v1 with magic-0 message sets; python3-kafka with api_version
(0, 10) sends Produce v2 with magic-1 sets; both with acks=0.

sessions: every other request of a producer and of a group consumer that reads the broker's
three messages, commits and leaves, as <client>-<api>-v<version>.bin (the first frame of each
API and version). python3-kafka also asks for the metadata of all topics, which version 1
writes as a null topic list (<client>-metadata-v1-all-topics.bin).

Both clients talk only to broker.py on loopback. The frames are committed; run this again only
to replace them.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from broker import Broker  # noqa: E402

TOPIC = "fixture"
CODECS = ["none", "gzip", "snappy", "lz4"]
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures", "kafka")
PRODUCE = 0
METADATA = 3
API_NAMES = {
    0: "produce", 1: "fetch", 2: "list-offsets", 3: "metadata", 8: "offset-commit",
    9: "offset-fetch", 10: "find-coordinator", 11: "join-group", 12: "heartbeat",
    13: "leave-group", 14: "sync-group",
}

# Lines for kcat: key, a colon, the value; a line without the colon has no key.
LONG = "the quick brown fox jumps over the lazy dog " * 8
KCAT_INPUT = "\n".join([
    "k1:hello",
    "k2:" + LONG,
    "no key on this line",
    "k4:" + LONG.upper(),
]) + "\n"

# (key, value, timestamp in ms) for python3-kafka; a null value is a deletion marker.
PY_MESSAGES = [
    (b"k1", b"hello", 1700000000000),
    (b"k2", LONG.encode(), 1700000000001),
    (None, b"no key", 1700000000002),
    (b"k4", None, 1700000000003),
    (b"k5", LONG.upper().encode(), 1700000000004),
]


def produce_frames(broker, wait=5.0):
    deadline = time.time() + wait
    frames = []
    while time.time() < deadline:
        frames += [f for f in broker.take() if f[0] == PRODUCE]
        if frames:
            time.sleep(0.3)  # a second batch, if the client split one
            frames += [f for f in broker.take() if f[0] == PRODUCE]
            return frames
        time.sleep(0.05)
    return frames


def kcat(broker, codec):
    cmd = ["kcat", "-P", "-b", f"127.0.0.1:{broker.port}", "-t", TOPIC, "-K", ":", "-z", codec,
           "-X", "api.version.request=false", "-X", "broker.version.fallback=0.9.0",
           "-X", "acks=0", "-X", "linger.ms=200"]
    subprocess.run(cmd, input=KCAT_INPUT.encode(), check=True, timeout=30)
    return produce_frames(broker)


def python_kafka(broker, codec):
    from kafka import KafkaProducer
    producer = KafkaProducer(bootstrap_servers=f"127.0.0.1:{broker.port}", api_version=(0, 10),
                             compression_type=None if codec == "none" else codec, acks=0,
                             linger_ms=200, client_id="python-kafka-fixture")
    for key, value, ts in PY_MESSAGES:
        producer.send(TOPIC, key=key, value=value, timestamp_ms=ts)
    producer.flush(10)
    producer.close(10)
    return produce_frames(broker)


KCAT_COMMON = ["-X", "api.version.request=false", "-X", "broker.version.fallback=0.9.0"]


def kcat_session(broker):
    address = ["-b", f"127.0.0.1:{broker.port}"]
    subprocess.run(["kcat", "-P", *address, "-t", TOPIC, *KCAT_COMMON, "-X", "acks=0"],
                   input=b"one line\n", check=True, timeout=30)
    subprocess.run(["kcat", "-C", "-G", "kcat-fixture-group", *address, *KCAT_COMMON,
                    "-X", "auto.offset.reset=earliest", "-c", "3", TOPIC],
                   check=True, timeout=60, stdout=subprocess.DEVNULL)
    time.sleep(0.3)
    return broker.take()


def python_kafka_session(broker):
    from kafka import KafkaConsumer
    consumer = KafkaConsumer(TOPIC, group_id="python-kafka-fixture-group", bootstrap_servers=f"127.0.0.1:{broker.port}",
                             api_version=(0, 10), auto_offset_reset="earliest",
                             enable_auto_commit=False, consumer_timeout_ms=10000,
                             client_id="python-kafka-fixture")
    consumer.topics()  # all topics: a null topic list in Metadata v1
    read = 0
    for _ in consumer:
        read += 1
        if read == 3:
            break
    if read != 3:
        sys.exit(f"python-kafka consumer read {read} messages, want 3")
    consumer.commit()
    consumer.close()
    time.sleep(0.3)
    return broker.take()


def save(name, frame):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(frame)
    print(f"{name}: {len(frame)} bytes")


def record_produce(broker):
    for client, run in (("kcat", kcat), ("python-kafka", python_kafka)):
        for codec in CODECS:
            frames = run(broker, codec)
            if len(frames) != 1:
                sys.exit(f"{client} {codec}: {len(frames)} Produce frames, want 1")
            _, version, frame = frames[0]
            save(f"{client}-produce-v{version}-{codec}.bin", frame)


def record_sessions(broker):
    for client, run in (("kcat", kcat_session), ("python-kafka", python_kafka_session)):
        seen = set()
        for key, version, frame in run(broker):
            if key == PRODUCE:
                continue  # recorded per codec
            name = f"{client}-{API_NAMES[key]}-v{version}"
            if key == METADATA and version >= 1 and frame[-4:] == b"\xff\xff\xff\xff":
                name += "-all-topics"
            if name not in seen:
                seen.add(name)
                save(name + ".bin", frame)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", nargs="?", choices=["produce", "sessions", "all"], default="all")
    args = parser.parse_args()
    os.makedirs(OUT, exist_ok=True)
    broker = Broker([TOPIC]).start()
    try:
        if args.what in ("produce", "all"):
            record_produce(broker)
        if args.what in ("sessions", "all"):
            record_sessions(broker)
    finally:
        broker.stop()


if __name__ == "__main__":
    main()
