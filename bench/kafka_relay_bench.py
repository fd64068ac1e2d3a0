#!/usr/bin/python3
"""Kafka relay benchmark: Produce throughput, records per second and latency per request through
the real agent's Kafka relay (permissive, and enforcing with one refused topic in every
request), beside the same load sent to the broker stand-in directly and through socat
terminating the same TLS, in one run and one bed (the namespaces of tests/e2e/test_kafka_relay.py,
the agent started as users start it, its logs and request-level events on).

Each load is one client connection keeping a few Produce v2 requests in flight, every request a
message set of small records (uncompressed, or packed by gzip, snappy or LZ4 in one compressed
message). The broker stand-in answers Produce at once without reading the records. The agent (and
socat in its place) runs on one core, so one io thread serves every connection; the clients and
the broker stand-in run on cores of their own.

Last, the latency of a client sending small Produce requests one at a time, alone and while
another client sends gzip bombs (a GiB of zeros in 1 MB, two in flight, in a loop) on a
connection that the same io thread serves.

Prints one line per figure, then the enforcing figures beside the permissive ones, and last
`RATIO kafka_produce_vs_socat` (uncompressed, permissive relay / socat, MB/s),
`RATIO kafka_produce_{gzip,snappy,lz4}_vs_socat` (enforcing relay / socat carrying the same
requests, refused topic included, MB/s) and `RATIO kafka_p99_under_bombs` (p99 alone / p99
under bombs; the goal is half, so the ratio printed is twice that). Needs root.

    bench/kafka_relay_bench.py BUILD_DIR [--requests N]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
E2E = HERE.parent / "tests" / "e2e"

CLIENT_CODE = r"""
import json, socket, ssl, struct, sys, threading, time
from kafka.record.legacy_records import LegacyRecordBatchBuilder
host, port, tls, ca, crt, key, codec, topics, n, RECORDS, WINDOW = sys.argv[1:12]
port, tls, codec, n = int(port), tls == "1", int(codec), int(n)
RECORDS, WINDOW, SIZE = int(RECORDS), int(WINDOW), 200
topics = topics.split(",")
b = LegacyRecordBatchBuilder(magic=1, compression_type=codec, batch_size=1 << 24)
for i in range(RECORDS):
    b.append(i, 1700000000000 + i, None, (b"record %08d " % i) * (SIZE // 16))
mset = bytes(b.build())
def enc(s):
    return s.encode()
body = struct.pack(">hi", 1, 1000) + struct.pack(">i", len(topics))
for t in topics:
    body += struct.pack(">h", len(t)) + t.encode() + struct.pack(">iii", 1, 0, len(mset)) + mset
raw = socket.create_connection((host, port))
raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(ca)
    ctx.load_cert_chain(crt, key)
    sock = ctx.wrap_socket(raw)
else:
    sock = raw
def frame(corr):
    head = struct.pack(">hhih", 0, 2, corr, 5) + b"bench"
    return struct.pack(">i", len(head) + len(body)) + head + body
sent_at = {}
slots = threading.Semaphore(WINDOW)
def sender():
    for corr in range(n):
        slots.acquire()
        sent_at[corr] = time.monotonic()
        sock.sendall(frame(corr))
def read_exactly(k):
    buf = bytearray(k)
    view, got = memoryview(buf), 0
    while got < k:
        r = sock.recv_into(view[got:])
        if not r:
            raise SystemExit("the connection ended after %d answers" % len(lat))
        got += r
    return buf
lat = []
start = time.monotonic()
threading.Thread(target=sender, daemon=True).start()
for _ in range(n):
    size, = struct.unpack(">i", read_exactly(4))
    corr, = struct.unpack_from(">i", read_exactly(size))
    lat.append(time.monotonic() - sent_at[corr])
    slots.release()
took = time.monotonic() - start
lat.sort()
print(json.dumps({"mb_s": n * len(frame(0)) / took / 1e6, "records_s": n * RECORDS / took,
                  "ms_p50": lat[len(lat) // 2] * 1000, "ms_p99": lat[int(len(lat) * .99)] * 1000,
                  "bytes": len(frame(0))}))
"""

# Keeps two Produce requests in flight until killed, each carrying, for two topics, one message
# whose gzip value is a GiB of zeros in about 1 MB. It sends to the permissive service, which
# forwards every request as it came whatever it could read of it: a relay that unpacked the
# values to find the topics would pay for that on every request, for as long as the bomber likes.
BOMBER_CODE = r"""
import socket, ssl, struct, sys, threading, zlib
host, port, ca, crt, key = sys.argv[1:6]
z = zlib.compressobj(9, zlib.DEFLATED, 31)
member = z.compress(bytes(1 << 20)) + z.flush()
packed = member * 1024
msg = struct.pack(">bbqi", 1, 1, 0, -1) + struct.pack(">i", len(packed)) + packed
entry = struct.pack(">qiI", 0, len(msg) + 4, zlib.crc32(msg)) + msg
body = struct.pack(">hii", 1, 1000, 2)
for t in (b"ok", b"no"):
    body += struct.pack(">h", len(t)) + t + struct.pack(">iii", 1, 0, len(entry)) + entry
head = struct.pack(">hhih", 0, 2, 0, 6) + b"bomber"
frame = struct.pack(">i", len(head) + len(body)) + head + body
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.load_verify_locations(ca)
ctx.load_cert_chain(crt, key)
sock = ctx.wrap_socket(socket.create_connection((host, int(port))))
slots = threading.Semaphore(2)
def sender():
    while True:
        slots.acquire()
        sock.sendall(frame)
def read_exactly(k):
    buf = bytearray()
    while len(buf) < k:
        chunk = sock.recv(k - len(buf))
        if not chunk:
            raise SystemExit("the connection ended")
        buf += chunk
    return buf
threading.Thread(target=sender, daemon=True).start()
print("BOMBING", flush=True)
answered = 0
while True:
    size, = struct.unpack(">i", read_exactly(4))
    read_exactly(size)
    slots.release()
    answered += 1
    print(answered, flush=True)
"""

CODECS = {"none": 0, "gzip": 1, "snappy": 2, "lz4": 3}
# The agent (or socat in its place) on one core, the load and the broker stand-in on others.
RELAY_CPU, LOAD_CPUS, BACKEND_CPUS = os.environ.get("KAFKA_BENCH_CPUS", "2,4-5,6-7").split(",")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", type=Path)
    ap.add_argument("--requests", type=int, default=1500)
    args = ap.parse_args()
    if os.environ.get("KAFKA_BENCH_ISOLATED") != "1":
        # The agent's packet filter and routes stay in a network namespace of the run's own.
        env = dict(os.environ, KAFKA_BENCH_ISOLATED="1")
        os.execvpe("unshare", ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--",
                               str(E2E / "isolated.sh"), "/usr/bin/python3", __file__,
                               str(args.build.resolve()), "--requests", str(args.requests)], env)
    os.environ.setdefault("TOLLGATE_BUILD_DIR", str(args.build))
    os.environ.setdefault("TOLLGATE_BIN", str(args.build / "tollgate"))
    sys.path.insert(0, str(E2E))
    sys.path.insert(0, str(E2E.parent / "peers" / "helmdeck"))
    os.chdir(E2E)
    import test_kafka_relay as k  # noqa: E402

    class BenchBed(k.KafkaBed):
        broker_args = ("--canned-produce",)
        debugging = {}
        timers = ""

        def spawn(self, ns, *argv, **kwargs):
            if argv and argv[0] == "unshare":  # the agent
                argv = ("taskset", "-c", RELAY_CPU, *argv)
            elif str(k.BROKER) in map(str, argv):
                argv = ("taskset", "-c", BACKEND_CPUS, *argv)
            return super().spawn(ns, *argv, **kwargs)

    tmp = Path(tempfile.mkdtemp(prefix="kafka-bench-"))
    bed = BenchBed(tmp)
    try:
        bed.start()
        server_crt, server_key = tmp / "s.crt", tmp / "s.key"
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", server_key, "-subj",
                        "/CN=socat", "-out", tmp / "s.csr"], check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", tmp / "s.csr", "-CA", bed.ca / "ca.crt",
                        "-CAkey", bed.ca / "ca.key", "-CAcreateserial", "-days", "2",
                        "-out", server_crt], check=True, capture_output=True)
        socat_port = 8444
        bed.spawn(bed.agent, "taskset", "-c", RELAY_CPU, "socat",
                  f"OPENSSL-LISTEN:{socat_port},bind={k.AGENT_CLIENT_SIDE},reuseaddr,fork,"
                  f"cert={server_crt},key={server_key},cafile={bed.ca / 'ca.crt'},verify=1",
                  f"TCP:{k.BACKEND}:9093")
        time.sleep(0.5)

        def run(ns, host, port, tls, codec, topics, requests=args.requests, records=2000,
                window=4):
            out = ns.output("taskset", "-c", LOAD_CPUS, "/usr/bin/python3", "-c", CLIENT_CODE,
                            host, str(port), "1" if tls else "0", str(bed.ca / "ca.crt"),
                            str(bed.crt), str(bed.key), str(CODECS[codec]), ",".join(topics),
                            str(requests), str(records), str(window), timeout=600)
            return json.loads(out.strip().splitlines()[-1])

        routes = {
            "direct": (bed.agent, k.BACKEND, 9093, False, ["ok"]),
            "socat": (bed.client, k.AGENT_CLIENT_SIDE, socat_port, True, ["ok"]),
            "socat_2_topics": (bed.client, k.AGENT_CLIENT_SIDE, socat_port, True, ["ok", "no"]),
            "relay_permissive": (bed.client, k.LAX, k.FRONT_PORT, True, ["ok"]),
            "relay_enforcing": (bed.client, k.ENF, k.FRONT_PORT, True, ["ok", "no"]),
        }
        def run_route(route, codec):
            ns, host, port, tls, topics = routes[route]
            # socat, on one core under this load, now and then ends a TLS session with a bad
            # record MAC or an internal error; up to three tries, so that such an end does not
            # void the run. The agent gets one.
            tries = 3 if route.startswith("socat") else 1
            for attempt in range(1, tries + 1):
                try:
                    return run(ns, host, port, tls, codec, topics)
                except AssertionError as e:
                    if attempt == tries:
                        raise
                    print(f"kafka_produce {route} {codec}: try {attempt} failed: "
                          f"{str(e).strip().splitlines()[-1][-120:]}", flush=True)

        results = {}
        for codec in CODECS:
            for route in routes:
                r = run_route(route, codec)
                results[(route, codec)] = r
                print(f"kafka_produce {route:17} {codec:6} {r['mb_s']:8.1f} MB/s "
                      f"{r['records_s']:10.0f} records/s  p50 {r['ms_p50']:6.2f} ms  "
                      f"p99 {r['ms_p99']:6.2f} ms  ({r['bytes']} bytes per request)", flush=True)
        rss = bed.rss_kib()
        print(f"kafka_produce agent RSS after the run: {rss} KiB")
        for codec in CODECS:
            s = results[("socat", codec)]["mb_s"]
            s2 = results[("socat_2_topics", codec)]["mb_s"]
            print(f"kafka_produce {codec}: permissive/socat "
                  f"{results[('relay_permissive', codec)]['mb_s'] / s:.2f}, enforcing/socat "
                  f"(the same two topics) {results[('relay_enforcing', codec)]['mb_s'] / s2:.2f}")

        # One small record a request, one request at a time: its round trip is the relay's
        # delay, alone and beside the bomber.
        def quiet():
            return run(bed.client, k.ENF, k.FRONT_PORT, True, "none", ["ok"], requests=3000,
                       records=1, window=1)

        alone = quiet()
        bomber = bed.client.popen("taskset", "-c", LOAD_CPUS, "/usr/bin/python3", "-c",
                                  BOMBER_CODE, k.LAX, str(k.FRONT_PORT), str(bed.ca / "ca.crt"),
                                  str(bed.crt), str(bed.key), stdout=subprocess.PIPE, text=True)
        try:
            assert bomber.stdout.readline().startswith("BOMBING")
            time.sleep(1)
            bombed = quiet()
            assert bomber.poll() is None, "the bomber ended before the quiet client"
        finally:
            bomber.kill()
            lines = bomber.stdout.read().split()
            bomber.wait()
        for name, r in (("alone", alone), ("beside gzip bombs", bombed)):
            print(f"kafka_p99 small produce {name:18} p50 {r['ms_p50']:6.2f} ms  "
                  f"p99 {r['ms_p99']:6.2f} ms", flush=True)
        print(f"kafka_p99 bombs answered meanwhile: {lines[-1] if lines else 0}")

        x = alone["ms_p99"] / bombed["ms_p99"]
        print(f"kafka_p99 alone / beside bombs {x:.2f} (goal 0.5)")

        ratio = results[("relay_permissive", "none")]["mb_s"] / results[("socat", "none")]["mb_s"]
        print(f"RATIO kafka_produce_vs_socat {ratio:.2f}")
        for codec in ("gzip", "snappy", "lz4"):
            ratio = (results[("relay_enforcing", codec)]["mb_s"] /
                     results[("socat_2_topics", codec)]["mb_s"])
            print(f"RATIO kafka_produce_{codec}_vs_socat {ratio:.2f}")
        print(f"RATIO kafka_p99_under_bombs {x / 0.5:.2f}")
    finally:
        bed.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
