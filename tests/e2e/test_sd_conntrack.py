"""The service-discovery connection log against the kernel's connection tracking: a device
namespace and an access-tier namespace on a veth pair, private and public destinations on the
tier's side, and the log's driver in the tier namespace printing what it sends to Stavik."""

import json
import os
import queue
import subprocess
import threading
import time
from pathlib import Path

import pytest

from netns import Netns, veth

BUILD_DIR = Path(os.environ.get("TOLLGATE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"
                                / "default"))
DRIVER = BUILD_DIR / "tests" / "drivers" / "sd_conntrack_driver"

TIER_IP, DEV_A, DEV_B, UNKNOWN, OUTSIDE = (
    "100.64.0.1", "100.64.0.5", "100.64.0.6", "100.64.0.9", "100.100.0.5")
PRIVATE, MARKER, PUBLIC = "10.1.2.3", "10.1.2.4", "198.51.100.7"

# Accepts and closes TCP connections on 8080; answers UDP on 5353 of the private destination
# (bound to it, so that the answer leaves from it) only when asked to.
SERVER = """
import socket, sys, threading
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("0.0.0.0", 8080)); t.listen(64)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((sys.argv[1], 5353))
def udp():
    while True:
        data, peer = u.recvfrom(100)
        if data == b"answer": u.sendto(b"ok", peer)
threading.Thread(target=udp, daemon=True).start()
print("listening", flush=True)
while True:
    c, _ = t.accept(); c.close()
"""

CONNECT = """
import socket, sys
s = socket.socket(); s.bind((sys.argv[1], 0)); s.settimeout(3)
s.connect((sys.argv[2], 8080)); s.close()
"""

# One UDP flow: a datagram the server ignores, then (on "go") one it answers, from one port.
UDP_FLOW = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], 40001))
s.settimeout(5)
s.sendto(b"silent", (sys.argv[2], 5353)); print("sent", flush=True)
sys.stdin.readline()
s.sendto(b"answer", (sys.argv[2], 5353)); print(s.recv(10).decode(), flush=True)
"""


class Driver:
    """The driver's output as it comes: "@ ready", the sent messages, and its log."""

    def __init__(self, ns, *args):
        self.proc = ns.popen(DRIVER, *args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.log = []
        self.records = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.append(line)
            if line.startswith("@ "):
                self.lines.put(line[2:].strip())

    def wait_for(self, done, limit=20):
        """Takes sent messages until done(records) holds."""
        end = time.monotonic() + limit
        while not done(self.records):
            try:
                item = self.lines.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                raise AssertionError("not sent; the driver said:\n" + "".join(self.log))
            if item == "ready":
                continue
            msg = json.loads(item)
            assert msg["MsgType"] == "ConntrackLog"
            self.records.extend(msg["ConntrackLogs"])

    def stop(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=20)


def key(r):
    return (r["src_ip"], r["dst_ip"], r["dst_port"], r["protocol"])


@pytest.fixture
def bed():
    with Netns("dev") as dev, Netns("tier") as tier:
        veth(dev, f"{DEV_A}/11", tier, f"{TIER_IP}/11")
        link = dev.output("ip", "-o", "link", "show", "type", "veth").split(":")[1].strip()
        link = link.split("@")[0]
        for addr in (f"{DEV_B}/11", f"{UNKNOWN}/11", f"{OUTSIDE}/16"):
            dev.run("ip", "addr", "add", addr, "dev", link)
        tier_link = tier.output("ip", "-o", "link", "show", "type", "veth").split(":")[1]
        tier.run("ip", "addr", "add", "100.100.0.1/16", "dev", tier_link.strip().split("@")[0])
        for addr in (PRIVATE, MARKER, PUBLIC):
            tier.run("ip", "addr", "add", f"{addr}/32", "dev", "lo")
            dev.run("ip", "route", "add", f"{addr}/32", "via", TIER_IP)
        # Connection tracking runs in a namespace once a rule there uses it.
        tier.run("iptables", "-A", "INPUT", "-m", "conntrack", "--ctstate", "NEW,ESTABLISHED",
                 "-j", "ACCEPT")
        server = tier.popen("/usr/bin/python3", "-c", SERVER, PRIVATE, stdout=subprocess.PIPE, text=True)
        assert server.stdout.readline().strip() == "listening"
        try:
            yield dev, tier
        finally:
            server.kill()
            server.wait()


def test_reports_replied_private_connections_of_tunnel_devices(bed):
    dev, tier = bed
    drv = Driver(tier, "--tier-id", "at-1", "--tier-ip", TIER_IP, "--timeout-ms", "300",
                 "--device", f"{DEV_A}=st1", "--device", f"{DEV_B}=st1",
                 "--tunnel", "st1=c1", "--connector", "c1=conn-1=10.1.0.0/16")
    try:
        assert drv.lines.get(timeout=20) == "ready"

        def connect(src, dst):
            dev.run("/usr/bin/python3", "-c", CONNECT, src, dst)

        for _ in range(3):
            connect(DEV_A, PRIVATE)
        connect(DEV_B, PRIVATE)
        connect(DEV_A, PUBLIC)
        connect(OUTSIDE, PRIVATE)
        connect(UNKNOWN, PRIVATE)
        # The tier's own address as a source.
        tier.run("/usr/bin/python3", "-c", CONNECT, TIER_IP, PRIVATE)
        udp = dev.popen("/usr/bin/python3", "-c", UDP_FLOW, DEV_A, PRIVATE,
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert udp.stdout.readline().strip() == "sent"
        unreplied = tier.output("conntrack", "-L", "-p", "udp", "--dport", "5353")
        assert "UNREPLIED" in unreplied, unreplied
        # Events are handled in order: once the last connection is reported, so are the others.
        connect(DEV_A, MARKER)
        drv.wait_for(lambda rs: any(r["dst_ip"] == MARKER for r in rs))
        assert sorted(map(key, drv.records)) == sorted([
            (DEV_A, PRIVATE, 8080, "tcp"),
            (DEV_B, PRIVATE, 8080, "tcp"),
            (DEV_A, MARKER, 8080, "tcp"),
        ])
        for r in drv.records:
            assert r == {**r, "org_id": "", "access_tier_id": "at-1", "service_tunnel_id": "st1",
                         "connector_id": "conn-1", "network_type": ""}

        # The destination answers: the flow is reported once.
        udp.stdin.write("go\n")
        udp.stdin.flush()
        assert udp.stdout.readline().strip() == "ok"
        udp.wait(timeout=10)
        drv.wait_for(lambda rs: any(r["protocol"] == "udp" for r in rs))
        assert [key(r) for r in drv.records if r["protocol"] == "udp"] == [
            (DEV_A, PRIVATE, 5353, "udp")]
    finally:
        status = drv.stop()
    assert status == 0
    log = "".join(drv.log)
    assert f"unable to find enduser tunnel config for remote address {UNKNOWN}" in log
    for quiet in (OUTSIDE, TIER_IP):
        assert f"remote address {quiet}" not in log
