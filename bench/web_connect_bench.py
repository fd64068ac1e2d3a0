#!/usr/bin/python3
"""Bytes through an HTTP CONNECT tunnel of the real agent against the proxy's own TLS relay of the
same bytes, and datagrams through the web tunnel against direct UDP.

    client 10.210.1.1 ---- agent (tollgate, UDP echo) ---- 10.210.2.2 backend (sink)

The bed is the CONNECT scenes' (tests/e2e/test_web_connect.py): the real `tollgate` fed by the Go
Stavik stand-in, as users run it (file log at info, access events on), on one core of its own.
Beside the scenes' services it serves "relay", a plain TCP service under the same policy whose
backend is the sink; the proxy terminates TLS and relays it itself. The same client sends the same
bytes over one TLS session either way: through "open" after a CONNECT to the sink, or to "relay".
The sink answers once it has them all; several sessions run side by side, so that the agent's
one core is the limit. The figure is the median of the rounds' ratios of MB/s.

The web tunnel: a websocket client sends datagram-sized messages to the UDP echo in the agent's
namespace through the tunnel service, and the same datagrams straight to a second UDP echo there;
reported are round trips per second with a window of messages in flight, and the added latency
of one message at a time.

    bench/web_connect_bench.py BUILD_DIR [--mbytes M] [--rounds R] [--conns C] [--datagrams N]

Prints `RATIO connect_tunnel_vs_tls_relay <x>` last; above 1.0 the tunnel does better.
"""

import argparse
import asyncio
import os
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "peers" / "helmdeck"))

import agent_bed as pa  # noqa: E402
import test_web_connect as wc  # noqa: E402
from proxy_bed import socket_in  # noqa: E402

# "AGENT,LOAD,BACKEND" cores from the environment, for a machine whose default cores are taken.
AGENT_CPU, LOAD_CPUS, BACKEND_CPUS = os.environ.get("WEB_CONNECT_BENCH_CPUS",
                                                    "1,4-5,6-7").split(",")
RELAY = "10.210.1.60"
SINK_PORT = 7400
DIRECT_UDP_PORT = 51821
CHUNK = 1 << 20


class Sink:
    """Reads a length-prefixed run of bytes on each connection and answers "ok" at its end."""

    def __init__(self, ns):
        self.sock = pa.listen_in(ns, pa.BACKEND, SINK_PORT, self._drain)

    @staticmethod
    def _drain(conn, _peer):
        with conn:
            want = int.from_bytes(conn.recv(8, socket.MSG_WAITALL), "big")
            buf = bytearray(CHUNK)
            while want > 0:
                n = conn.recv_into(buf)
                if not n:
                    return
                want -= n
            conn.sendall(b"ok")


class UdpEcho:
    def __init__(self, ns, host, port):
        self.sock = socket_in(ns, socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
                self.sock.sendto(data, peer)
            except OSError:
                return


class BenchAgent(wc.ConnectAgent):
    def spawn(self, ns, *argv, **kwargs):
        if argv and argv[0] == "unshare":
            argv = ("taskset", "-c", AGENT_CPU, *argv)
        return super().spawn(ns, *argv, **kwargs)


def send_run(sock, total):
    payload = memoryview(bytes(CHUNK))
    start = time.monotonic()
    sock.sendall(total.to_bytes(8, "big"))
    left = total
    while left > 0:
        n = min(left, CHUNK)
        sock.sendall(payload[:n])
        left -= n
    assert sock.recv(2) == b"ok"
    return total / (time.monotonic() - start) / 1e6


def open_connect(bed):
    s = bed.connect(wc.OPEN)
    s.sendall(wc.connect_request(f"{pa.BACKEND}:{SINK_PORT}"))
    head, rest = wc.read_head(s)
    assert head.startswith("HTTP/1.1 200") and not rest, head
    return s


def open_relay(bed):
    return bed.connect(RELAY)


def rate(bed, opener, total, conns):
    """MB/s of `conns` sessions side by side, each sending its share, so that the agent's core
    rather than the client's is the limit."""
    socks = [opener(bed) for _ in range(conns)]
    rates = [0.0] * conns

    def run(i):
        rates[i] = send_run(socks[i], total // conns)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in socks:
        s.close()
    return sum(rates)


async def tunnel_rates(bed, count, window, size):
    raw = bed.raw(wc.TUNNEL)
    raw.setblocking(False)
    msg = bytes(size)
    async with wc.websockets.connect(f"wss://{wc.TUNNEL}/", sock=raw, ssl=wc.tls_context(bed),
                                     server_hostname="", compression=None,
                                     ping_interval=None, max_size=None) as ws:
        start = time.monotonic()
        sent = got = 0
        while got < count:
            while sent < count and sent - got < window:
                await ws.send(msg)
                sent += 1
            await ws.recv()
            got += 1
        rate = count / (time.monotonic() - start)
        rtts = []
        for _ in range(200):
            t = time.monotonic()
            await ws.send(msg)
            await ws.recv()
            rtts.append(time.monotonic() - t)
    return rate, statistics.median(rtts)


def direct_rates(bed, count, window, size):
    s = socket_in(bed.client, socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((pa.AGENT_CLIENT_SIDE, DIRECT_UDP_PORT))
    s.settimeout(2)
    msg = bytes(size)
    start = time.monotonic()
    sent = got = 0
    while got < count:
        while sent < count and sent - got < window:
            s.send(msg)
            sent += 1
        try:
            s.recv(65536)
        except socket.timeout:
            sent = got  # lost in a full queue: send again
            continue
        got += 1
    rate = count / (time.monotonic() - start)
    rtts = []
    for _ in range(200):
        t = time.monotonic()
        s.send(msg)
        s.recv(65536)
        rtts.append(time.monotonic() - t)
    s.close()
    return rate, statistics.median(rtts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mbytes", type=int, default=512)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--datagrams", type=int, default=20000)
    ap.add_argument("--conns", type=int, default=4)
    args = ap.parse_args()
    os.environ.setdefault("TOLLGATE_BUILD_DIR", args.build)
    pa.PEER = Path(args.build) / "tests/peers/stavik/bin/stavikpeer"
    wc.SERVICES.append((wc.service("relay", RELAY, {"target": {"name": pa.BACKEND,
                                                               "port": str(SINK_PORT)}}),
                        "p-conn", RELAY))
    total = args.mbytes * 1_000_000

    with tempfile.TemporaryDirectory() as tmp:
        bed = BenchAgent(Path(tmp))
        try:
            Sink(bed.backend)
            UdpEcho(bed.agent, pa.AGENT_CLIENT_SIDE, DIRECT_UDP_PORT)
            bed.start()
            ratios = []
            for i in range(args.rounds):
                # Turns alternate, so that neither way always runs on a warmer machine.
                if i % 2:
                    relay = rate(bed, open_relay, total, args.conns)
                    tunnel = rate(bed, open_connect, total, args.conns)
                else:
                    tunnel = rate(bed, open_connect, total, args.conns)
                    relay = rate(bed, open_relay, total, args.conns)
                ratios.append(tunnel / relay)
                print(f"round {i + 1}: CONNECT tunnel {tunnel:.0f} MB/s, TLS relay {relay:.0f} "
                      f"MB/s, ratio {ratios[-1]:.3f}", flush=True)
            for size in (100, 1400):
                t_rate, t_rtt = asyncio.run(tunnel_rates(bed, args.datagrams, 32, size))
                d_rate, d_rtt = direct_rates(bed, args.datagrams, 32, size)
                print(f"web tunnel {size}-byte datagrams: {t_rate:.0f}/s round trips (direct UDP "
                      f"{d_rate:.0f}/s), latency {t_rtt * 1e6:.0f} us (direct {d_rtt * 1e6:.0f} "
                      f"us, added {(t_rtt - d_rtt) * 1e6:.0f} us)", flush=True)
        finally:
            bed.stop()
    print(f"RATIO connect_tunnel_vs_tls_relay {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main()
