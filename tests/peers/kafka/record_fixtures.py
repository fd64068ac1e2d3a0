#!/usr/bin/python3
"""Records the Produce frames of real clients into tests/fixtures/kafka, once per codec.

kcat, told the broker is 0.9.0 and not to ask for API versions, sends Produce v1 with magic-0
message sets; python3-kafka with api_version (0, 10) sends Produce v2 with magic-1 sets. Both
talk only to broker.py on loopback, with acks=0. The frames are committed; run this again only
to replace them.
"""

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


def main():
    os.makedirs(OUT, exist_ok=True)
    broker = Broker([TOPIC]).start()
    try:
        for client, run in (("kcat", kcat), ("python-kafka", python_kafka)):
            for codec in CODECS:
                frames = run(broker, codec)
                if len(frames) != 1:
                    sys.exit(f"{client} {codec}: {len(frames)} Produce frames, want 1")
                _, version, frame = frames[0]
                name = f"{client}-produce-v{version}-{codec}.bin"
                with open(os.path.join(OUT, name), "wb") as f:
                    f.write(frame)
                print(f"{name}: {len(frame)} bytes")
    finally:
        broker.stop()


if __name__ == "__main__":
    main()
