"""The tunnel tasks that read wg0, against a real one: user-space WireGuard in an agent namespace
with peers in two device namespaces, and the tasks' driver there. The byte-counter reporter sends
to a statsd listener on 127.0.0.1:8125 inside the agent namespace, with `wg show wg0 transfer` as
the yardstick; the access-event handler finds each device's endpoint on wg0. Control sockets live
on a tmpfs private to this test's mount namespace."""

import json
import os
import queue
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from netns import Netns, veth
from wg_bed import keypair, private_sockets, wait_for, wireguard_go  # noqa: F401 (a fixture)

BUILD_DIR = Path(os.environ.get("TOLLGATE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"
                                / "default"))
DRIVER = BUILD_DIR / "tests" / "drivers" / "tunnelwg_driver"

TIER_IP, DEV_A, DEV_B, DEV_MULTI, DEV_QUIET = (
    "100.64.0.1", "100.64.0.5", "100.64.0.6", "100.64.0.7", "100.64.0.8")

LISTENER = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 8125))
print("listening", flush=True)
while True:
    data = s.recv(65536)
    for line in data.decode().splitlines():
        print(line, flush=True)
"""

# Echoes UDP datagrams on the tier's tunnel address.
ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], 7))
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(65536); s.sendto(data, peer)
"""

# `count` datagrams of `size` bytes to the echo, each waiting for its answer (the first one
# also waits for the handshake).
EXCHANGE = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
for i in range(int(sys.argv[2])):
    s.sendto(b"x" * int(sys.argv[3]), (sys.argv[1], 7)); s.recv(65536)
"""

METRIC = re.compile(r"^([\w.]+):(-?[\d.]+)\|(\w+)(?:\|@[\d.]+)?(?:\|#(.*))?$")


class Lines:
    def __init__(self, proc):
        self.q = queue.Queue()
        self.all = []
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc):
        for line in proc.stdout:
            self.all.append(line)
            self.q.put(line.rstrip("\n"))

    def get(self, limit=20):
        try:
            return self.q.get(timeout=limit)
        except queue.Empty:
            raise AssertionError("nothing came:\n" + "".join(self.all))


class Bed:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []
        self.agent, self.dev_a, self.dev_b = Netns("agent"), Netns("deva"), Netns("devb")
        veth(self.dev_a, "192.0.2.2/24", self.agent, "192.0.2.1/24")
        veth(self.dev_b, "192.0.3.2/24", self.agent, "192.0.3.1/24")
        agent_priv, agent_pub = keypair()
        self.agent_pub = agent_pub
        self.keys = {name: keypair() for name in ("a", "b", "multi", "quiet")}
        self.procs.append(wireguard_go(
            self.agent, "wg0", agent_priv, tmp, "listen-port", "51820",
            "peer", self.keys["a"][1], "allowed-ips", f"{DEV_A}/32",
            "peer", self.keys["b"][1], "allowed-ips", f"{DEV_B}/32",
            "peer", self.keys["multi"][1], "allowed-ips", f"{DEV_MULTI}/32,10.9.0.0/24",
            "peer", self.keys["quiet"][1], "allowed-ips", f"{DEV_QUIET}/32",
            address=f"{TIER_IP}/10"))
        for ns, name, endpoint, addr in ((self.dev_a, "a", "192.0.2.1", DEV_A),
                                         (self.dev_b, "b", "192.0.3.1", DEV_B)):
            # The control sockets share one directory: each device needs a name of its own.
            self.procs.append(wireguard_go(
                ns, f"wg{name}", self.keys[name][0], tmp, "peer", agent_pub, "endpoint",
                f"{endpoint}:51820", "allowed-ips", f"{TIER_IP}/32", address=f"{addr}/32"))
            ns.run("ip", "route", "add", f"{TIER_IP}/32", "dev", f"wg{name}")

        echo = self.agent.popen(sys.executable, "-c", ECHO, TIER_IP, stdout=subprocess.PIPE,
                                text=True)
        self.procs.append(echo)
        assert echo.stdout.readline().strip() == "listening"
        listener = self.agent.popen(sys.executable, "-c", LISTENER, stdout=subprocess.PIPE,
                                    text=True)
        self.procs.append(listener)
        self.statsd = Lines(listener)
        assert self.statsd.get() == "listening"
        self.driver = self.agent.popen(
            DRIVER, "--statsd", "127.0.0.1:8125", "--tunnel", "t-1=alpha", "--tunnel", "t-2=beta",
            "--device", f"{DEV_A}=t-1", "--device", f"{DEV_B}=t-1",
            "--device", f"{DEV_MULTI}=t-2", "--device", f"{DEV_QUIET}=t-2",
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            bufsize=1)
        self.out = Lines(self.driver)

    def do(self, line):
        self.driver.stdin.write(line + "\n")
        self.driver.stdin.flush()
        while True:
            got = self.out.get()
            if got.startswith("@ "):
                assert got == "@ ok", got
                return

    def cycle(self):
        """One cycle's metrics as {(name, kind, tags): value}, with wg0's transfer read just
        before and just after it."""
        before = self.transfer()
        self.do("cycle")
        after = self.transfer()
        metrics = {}
        while True:
            line = self.statsd.get()
            m = METRIC.match(line)
            assert m, line
            name, value, kind, tags = m.groups()
            if name == "marker":
                return metrics, before, after
            metrics[(name, kind, tags or "")] = float(value)

    def transfer(self):
        """wg0's peers as {public key: (received, sent)}."""
        out = {}
        for line in self.agent.output("wg", "show", "wg0", "transfer").splitlines():
            key, rx, tx = line.split("\t")
            out[key] = (int(rx), int(tx))
        return out

    def sent(self, count, limit=20):
        """The first `count` security events the handler sent, as (action, source address)."""
        end = time.monotonic() + limit
        while True:
            got = [json.loads(line[2:]) for line in list(self.out.all) if line.startswith("% ")]
            if len(got) >= count or time.monotonic() > end:
                break
            time.sleep(0.05)
        assert len(got) >= count, "".join(self.out.all)
        return [(e["EventAction"], json.loads(e["EventJSON"])["SourceData"]["IPAddr"])
                for e in got]

    def ping(self, ns, count=1, size=56):
        ns.run(sys.executable, "-c", EXCHANGE, TIER_IP, count, size)

    def close(self):
        if self.driver.poll() is None:
            self.driver.stdin.close()
            self.driver.wait(timeout=10)
        for p in self.procs:
            p.terminate()
            p.wait(timeout=10)
        for ns in (self.agent, self.dev_a, self.dev_b):
            ns.close()


@pytest.fixture
def bed(tmp_path):
    b = Bed(tmp_path)
    yield b
    b.close()


def between(got, before, after, what):
    assert before <= got <= after, f"{what}: {got} not within [{before}, {after}]"


def test_counts_deltas_resets_gauges_and_services(bed):
    a, b = bed.keys["a"][1], bed.keys["b"][1]
    bed.ping(bed.dev_a)
    bed.ping(bed.dev_b)

    def sums(t, keys):
        return sum(t[k][0] for k in keys), sum(t[k][1] for k in keys)

    # First cycle: whole counters, per tunnel; both alpha devices are active, beta's are not
    # (its quiet peer never shook hands, its other one has two allowed networks and is skipped).
    m, before, after = bed.cycle()
    rx0, tx0 = sums(before, (a, b))
    rx1, tx1 = sums(after, (a, b))
    between(m[("orwick.receive_rate", "c", "tunnel:alpha")], rx0, rx1, "alpha received")
    between(m[("orwick.transmit_rate", "c", "tunnel:alpha")], tx0, tx1, "alpha sent")
    assert m[("orwick.clients", "g", "tunnel:alpha")] == 2
    assert m[("orwick.clients", "g", "tunnel:beta")] == 0
    assert not [k for k in m if k[2] == "tunnel:beta" and k[1] == "c"]
    assert any("unexpected multiple allowed IPs" in line for line in bed.out.all)

    # Deltas: only what went through since, summed over the tunnel's peers.
    bed.ping(bed.dev_a, count=3, size=500)
    bed.ping(bed.dev_b, count=2, size=300)
    last = after
    m, before, after = bed.cycle()
    for i, name in ((0, "receive_rate"), (1, "transmit_rate")):
        low = sum(before[k][i] - last[k][i] for k in (a, b))
        high = sum(after[k][i] - last[k][i] for k in (a, b))
        between(m[(f"orwick.{name}", "c", "tunnel:alpha")], low, high, name)
        assert low > 1000  # the pings themselves, not just keepalives

    # A peer added afresh starts its counters at zero: its new value counts in full.
    bed.agent.run("wg", "set", "wg0", "peer", a, "remove")
    bed.agent.run("wg", "set", "wg0", "peer", a, "allowed-ips", f"{DEV_A}/32")
    # The device starts afresh too, rather than waiting out its stale session.
    bed.dev_a.run("wg", "set", "wga", "peer", bed.agent_pub, "remove")
    bed.dev_a.run("wg", "set", "wga", "peer", bed.agent_pub, "endpoint", "192.0.2.1:51820",
                  "allowed-ips", f"{TIER_IP}/32")
    bed.ping(bed.dev_a, count=2)
    last = after
    m, before, after = bed.cycle()
    assert before[a][0] < last[a][0]
    for i, name in ((0, "receive_rate"), (1, "transmit_rate")):
        low = before[a][i] + before[b][i] - last[b][i]
        high = after[a][i] + after[b][i] - last[b][i]
        between(m[(f"orwick.{name}", "c", "tunnel:alpha")], low, high, name)

    # Services: the proxy's bytes of the interval, nothing for an interval without any.
    bed.do("service svc-1 300 200")
    m, _, _ = bed.cycle()
    assert m[("orwick.receive_rate", "c", "service_id:svc-1")] == 300
    assert m[("orwick.transmit_rate", "c", "service_id:svc-1")] == 200
    m, _, _ = bed.cycle()
    assert not [k for k in m if k[2].startswith("service_id:")]


def test_access_events_carry_the_endpoint_wg0_knows(bed):
    bed.ping(bed.dev_a)
    endpoints = dict(line.split("\t") for line in
                     bed.agent.output("wg", "show", "wg0", "endpoints").splitlines())
    endpoint_a = endpoints[bed.keys["a"][1]]
    assert endpoint_a.startswith("192.0.2.2:")

    bed.do(f"event authorized {DEV_A}")
    assert bed.sent(1) == [("authorized", f"{DEV_A},{endpoint_a}")]

    # The quiet device has no endpoint yet: its event waits one flush, by which time wg0 has
    # been given one without any traffic.
    bed.do(f"event authorized {DEV_QUIET}")
    bed.agent.run("wg", "set", "wg0", "peer", bed.keys["quiet"][1], "endpoint", "192.0.2.9:5555")
    # A refusal needs no peer: one for a device no longer on wg0 goes at once, after the retry.
    bed.do("event unauthorized 100.64.0.77")
    assert bed.sent(3)[1:] == [("authorized", f"{DEV_QUIET},192.0.2.9:5555"),
                               ("unauthorized", "100.64.0.77")]

    # Still without an endpoint at the next flush: dropped. A refusal never carries one.
    bed.do(f"event authorized {DEV_MULTI}")
    bed.do(f"event unauthorized {DEV_A}")
    assert bed.sent(4)[3:] == [("unauthorized", DEV_A)]
    # The log line may trail the events on a loaded machine.
    wait_for(lambda: any("discarding access event" in line and DEV_MULTI in line
                         for line in bed.out.all), 30, "the discarded event's log line")
