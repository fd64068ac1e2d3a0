"""The service tunnel access log and packet sample log against the kernel: a device namespace
reaches a server namespace through the agent namespace, which masquerades towards the server.
The tunnel policy store installs its chains there with packet sampling at rate 1 (a FORWARD
jump stands in for the tunnel device's), and the logs' driver reads the agent namespace's
connection tracking and NFLOG group 100. `conntrack -E` in the same namespace is the yardstick."""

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

BUILD_DIR = Path(os.environ.get("TOLLGATE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"
                                / "default"))
POLICY_DRIVER = BUILD_DIR / "tests" / "drivers" / "tunnelpolicy_driver"
LOGS_DRIVER = BUILD_DIR / "tests" / "drivers" / "tunnellogs_driver"

DEV_A, UNKNOWN, TIER_IP = "100.64.0.5", "100.64.0.9", "100.64.0.1"
AGENT_OUT, SERVER_IP, SERVICE_IP = "198.51.100.1", "198.51.100.2", "10.1.0.5"
ALLOWED, REFUSED, UDP_PORT = 8022, 8023, 5353

POLICY = ('{"Metadata":{"id":"pol-1"},"Spec":{"access":[{"roles":["eng"],"rules":{'
          '"conditions":{"trust_level":"low"},"l4_access":{"allow":[{"cidrs":["10.1.0.0/16"],'
          '"protocols":["tcp","udp"],"ports":["%d","%d"]}]}}}]}}' % (ALLOWED, UDP_PORT))

# Accepts TCP connections on both ports and echoes UDP datagrams on UDP_PORT.
SERVER = r"""
import socket, sys, threading
def tcp(port):
    t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((sys.argv[1], port)); t.listen(64)
    while True:
        c, _ = t.accept(); c.close()
for p in (int(sys.argv[2]), int(sys.argv[3])):
    threading.Thread(target=tcp, args=(p,), daemon=True).start()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((sys.argv[1], int(sys.argv[4])))
print("listening", flush=True)
while True:
    data, peer = u.recvfrom(100); u.sendto(data, peer)
"""

CONNECT = r"""
import socket, sys
s = socket.socket(); s.bind((sys.argv[1], 0)); s.settimeout(3)
try:
    s.connect((sys.argv[2], int(sys.argv[3]))); print("ok")
except OSError as e:
    print("refused", e)
s.close()
"""

# A UDP exchange from one port: `count` datagrams `gap` seconds apart, each answered when there
# is an answer. The kernel takes a UDP flow for assured once it has lasted two seconds.
UDP_FLOW = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], int(sys.argv[2])))
s.settimeout(0.5)
gap = float(sys.argv[6]) if len(sys.argv) > 6 else 0
for i in range(int(sys.argv[5])):
    if i:
        time.sleep(gap)
    s.sendto(b"ping%d" % i, (sys.argv[3], int(sys.argv[4])))
    try:
        s.recv(100)
    except OSError:
        pass
"""


class Lines:
    """A process's output lines as they come."""

    def __init__(self, proc):
        self.proc = proc
        self.q = queue.Queue()
        self.all = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.all.append(line)
            self.q.put(line)

    def next_marked(self, limit=20):
        end = time.monotonic() + limit
        while True:
            try:
                line = self.q.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no answer; the process said:\n" + "".join(self.all))
            if line.startswith("@ "):
                return line[2:].strip()


class LogsDriver:
    def __init__(self, ns, tmp, *args):
        self.accesses, self.samples = tmp / "logs" / "service_tunnel_accesses.log", \
            tmp / "logs" / "service_tunnel_samples.log"
        self.err = open(tmp / "logs_driver.err", "w")
        self.proc = ns.popen(LOGS_DRIVER, "--accesses", self.accesses, "--samples", self.samples,
                             "--tier", "tier-a", "--device", f"dev-a={DEV_A}=tun-1", *args,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                             text=True, bufsize=1)
        self.out = Lines(self.proc)
        assert self.out.next_marked() == "ready"

    def do(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.out.next_marked()

    def events(self):
        answer = self.do("events")
        assert answer.startswith("events ")
        return json.loads(answer[len("events "):])

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        self.err.close()


def json_lines(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.fixture
def bed(tmp_path):
    with Netns("device") as device, Netns("agent") as agent, Netns("server") as server:
        veth(device, f"{DEV_A}/10", agent, f"{TIER_IP}/10")
        dev_link = device.output("ip", "-o", "link", "show", "type", "veth").split(":")[1]
        device.run("ip", "addr", "add", f"{UNKNOWN}/10", "dev", dev_link.strip().split("@")[0])
        veth(agent, f"{AGENT_OUT}/24", server, f"{SERVER_IP}/24")
        out_link = [l.split(":")[1].strip().split("@")[0] for l in
                    agent.output("ip", "-o", "link", "show", "type", "veth").splitlines()
                    if AGENT_OUT in agent.output("ip", "-o", "addr", "show", "dev",
                                                 l.split(":")[1].strip().split("@")[0])][0]
        server.run("ip", "addr", "add", f"{SERVICE_IP}/32", "dev", "lo")
        device.run("ip", "route", "add", "10.1.0.0/16", "via", TIER_IP)
        agent.run("ip", "route", "add", "10.1.0.0/16", "via", SERVER_IP)
        agent.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        agent.run("iptables", "-w", "-t", "nat", "-A", "POSTROUTING", "-o", out_link, "-j",
                  "MASQUERADE")
        srv = server.popen(sys.executable, "-c", SERVER, SERVICE_IP, ALLOWED, REFUSED, UDP_PORT,
                           stdout=subprocess.PIPE, text=True)
        assert srv.stdout.readline().strip() == "listening"

        policy_err = open(tmp_path / "policy_driver.err", "w")
        policy = agent.popen(POLICY_DRIVER, "--sampling-rate", "1", stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=policy_err, text=True, bufsize=1)
        policy_out = Lines(policy)

        def ok(line):
            policy.stdin.write(line + "\n")
            policy.stdin.flush()
            answer = policy_out.next_marked()
            assert answer.startswith("ok"), f"{line}: {answer}"

        ok("chains")
        ok(f"policy pol-1 1 {POLICY}")
        ok("install pol-1")
        ok("attach tun-1 pol-1")
        ok(f"device dev-a {DEV_A} tun-1 70 eng")
        # Stands in for the tunnel device's jump: end-user traffic goes to the policy chains.
        agent.run("iptables", "-w", "-A", "FORWARD", "-s", "100.64.0.0/10", "-j", "ORWICK_TUN_ATT")
        try:
            yield device, agent, tmp_path
        finally:
            policy.stdin.close()
            policy.wait(timeout=30)
            policy_err.close()
            srv.kill()
            srv.wait()


# One UDP datagram to a loopback port nothing listens on: a flow conntrack reports.
PROBE = ("import socket, sys\n"
         "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'p', ('127.0.0.1', "
         "int(sys.argv[1])))\n")
PROBE_START, PROBE_END = 9701, 9702


class ConntrackWatch:
    """`conntrack -E` of new and updated connections, parsed: (event, status words, orig tuple,
    reply tuple), each tuple (src, dst, sport, dport)."""

    def __init__(self, ns):
        self.ns = ns
        self.proc = ns.popen("conntrack", "-E", "-e", "NEW,UPDATE", stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        self.lines = Lines(self.proc)
        # The subscription is up once it reports a flow of our own; the traffic starts after.
        self._mark(PROBE_START)

    def _mark(self, port):
        """Sends probes to `port` on the loopback until conntrack -E reports one: every event
        before it has been reported too."""
        end = time.monotonic() + 20
        while not any(f"dport={port} " in line for line in list(self.lines.all)):
            assert time.monotonic() < end, "conntrack -E reported no probe"
            run_py(self.ns, PROBE, port)
            time.sleep(0.05)

    def stop(self):
        self._mark(PROBE_END)
        self.proc.terminate()
        self.proc.wait(timeout=10)
        events = []
        for line in self.lines.all:
            kinds = re.findall(r"\[(\w+)\]", line)
            tuples = re.findall(r"src=(\S+) dst=(\S+) sport=(\d+) dport=(\d+)", line)
            if len(tuples) == 2:
                events.append((kinds[0], kinds[1:], tuples[0], tuples[1]))
        return events


def run_py(ns, script, *args):
    return ns.output(sys.executable, "-c", script, *map(str, args)).strip()


def test_access_and_sample_lines_for_real_traffic(bed):
    device, agent, tmp = bed
    logs = tmp / "logs"
    logs.mkdir()
    (logs / "service_tunnel_accesses.log").write_text("from the last run\n")
    drv = LogsDriver(agent, tmp, "--tick-ms", "600000")
    try:
        # Each start begins a fresh file and keeps the previous one beside it.
        assert drv.accesses.read_text() == ""
        backups = [p for p in logs.iterdir() if p.name.startswith("service_tunnel_accesses-")]
        assert [p.read_text() for p in backups] == ["from the last run\n"]

        ct = ConntrackWatch(agent)
        assert run_py(device, CONNECT, DEV_A, SERVICE_IP, ALLOWED) == "ok"
        run_py(device, UDP_FLOW, DEV_A, 40001, SERVICE_IP, UDP_PORT, 3, 1.2)
        assert run_py(device, CONNECT, DEV_A, SERVICE_IP, REFUSED).startswith("refused")
        # The access tier's own address: logged until the log knows it, then not.
        run_py(device, UDP_FLOW, DEV_A, 40002, TIER_IP, 9999, 1)
        run_py(device, UDP_FLOW, UNKNOWN, 40003, SERVICE_IP, UDP_PORT, 1)
        time.sleep(0.5)
        assert drv.do(f"tier-ip {TIER_IP}") == "ok"
        run_py(device, UDP_FLOW, DEV_A, 40004, TIER_IP, 9999, 1)
        tracked = ct.stop()

        # Nothing is written before the tick or a full batch; quitting writes what is pending.
        assert drv.accesses.read_text() == ""
        assert drv.do("quit") == "ok"
        lines = json_lines(drv.accesses)
        assert lines, "no access lines"
        for line in lines:
            assert list(line) == ["protocol", "email", "device_serial_number",
                                  "service_tunnel_id", "source_ip", "source_port",
                                  "destination_ip", "destination_port", "timestamp",
                                  "accesstier_name", "status"]
            assert (line["email"], line["device_serial_number"], line["service_tunnel_id"],
                    line["accesstier_name"]) == ("dev-a@example.com", "SN-dev-a", "tun-1",
                                                 "tier-a")
        # NAT-ed connections are written once assured, as the server sees them.
        tcp = [l for l in lines if l["protocol"] == "tcp"]
        assert tcp and all(l["destination_ip"] == SERVICE_IP and
                           l["destination_port"] == ALLOWED and l["source_ip"] == AGENT_OUT
                           for l in tcp)
        assert {l["status"] for l in tcp} <= {"Confirmed with replies and assured",
                                             "Established NAT connection (assured/stable)"}
        udp = [l for l in lines if l["protocol"] == "udp" and l["destination_ip"] == SERVICE_IP]
        assert [l["status"] for l in udp] == ["Confirmed with replies and assured"]
        masq = [r for k, s, o, r in tracked if o == (DEV_A, SERVICE_IP, "40001", str(UDP_PORT))]
        assert masq, "conntrack -E saw no UDP flow"
        assert (udp[0]["source_ip"], str(udp[0]["source_port"])) == (masq[0][1], masq[0][3])
        # Traffic to the tier's own address goes through no NAT: its status has no name.
        own = [l for l in lines if l["destination_ip"] == TIER_IP]
        assert [(l["source_port"], l["status"]) for l in own] == [(40002, "Unknown(392)")]
        assert not any(l["source_ip"] == UNKNOWN for l in lines)

        # Every assured connection conntrack reported from the device has its line, with the
        # reply tuple the kernel gave.
        wanted = {(o[1], int(o[3]), r[1], int(r[3])) for kind, words, o, r in tracked
                  if o[0] == DEV_A and "ASSURED" in words}
        got = {(l["destination_ip"], l["destination_port"], l["source_ip"], l["source_port"])
               for l in lines}
        assert wanted and wanted <= got, (wanted, got)

        # Samples: every packet of the device through the chains, accepted or refused. The
        # kernel hands them over in runs, at the latest a second after the first of a run.
        end = time.monotonic() + 10
        while True:
            samples = json_lines(drv.samples)
            if (sum(s["protocol"] == "udp" for s in samples) == 3 and
                    any(s["policy_decision"] == "REJECT" for s in samples)) or \
                    time.monotonic() > end:
                break
            time.sleep(0.05)
        for s in samples:
            assert list(s) == ["timestamp", "policy_id", "policy_decision", "ip_version",
                               "wg_source_ip", "destination_ip", "destination_port", "length",
                               "protocol", "email", "device_serial_number",
                               "service_tunnel_id", "access_tier_name"]
            assert (s["policy_id"], s["ip_version"], s["wg_source_ip"], s["destination_ip"],
                    s["email"]) == ("pol-1", "IPv4", DEV_A, SERVICE_IP, "dev-a@example.com")
        by_port = {}
        for s in samples:
            by_port.setdefault((s["protocol"], s["destination_port"]), set()).add(
                s["policy_decision"])
        assert by_port == {("tcp", str(ALLOWED)): {"ACCEPT"}, ("tcp", str(REFUSED)): {"REJECT"},
                           ("udp", f"{UDP_PORT}(mdns)"): {"ACCEPT"}}
        udp_samples = [s for s in samples if s["protocol"] == "udp"]
        assert [s["length"] for s in udp_samples] == [5, 5, 5]  # "ping0" .. "ping2"

        # Each line has its event, in the same order.
        events = drv.events()
        assert [(e["action"], e["dest_ip"], e["dest_port"], e["protocol"], e["auth_message"])
                for e in events] == [
            ("authorized" if s["policy_decision"] == "ACCEPT" else "unauthorized",
             s["destination_ip"], s["destination_port"], s["protocol"],
             "" if s["policy_decision"] == "ACCEPT" else "Blocked by L4 policy")
            for s in samples]
    finally:
        drv.close()


def test_full_event_queue_gives_neither_event_nor_line(bed):
    device, agent, tmp = bed
    drv = LogsDriver(agent, tmp, "--events", "2")
    full = "nflog: service tunnel event channel is full, skipping block event."

    def said(text, times):
        # The kernel hands samples over in runs, at the latest a second after the first.
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if "".join(drv.out.all).count(text) >= times:
                return
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not said {times} times:\n" + "".join(drv.out.all))

    try:
        run_py(device, UDP_FLOW, DEV_A, 40001, SERVICE_IP, UDP_PORT, 5)
        said(full, 3)
        assert len(drv.events()) == 2
        assert len(json_lines(drv.samples)) == 2
        # With room again, samples come back.
        run_py(device, UDP_FLOW, DEV_A, 40005, SERVICE_IP, UDP_PORT, 1)
        said("packet access event: policy evaluation", 6)
        assert len(drv.events()) == 1
        assert len(json_lines(drv.samples)) == 3
        assert "".join(drv.out.all).count(full) == 3
    finally:
        drv.close()
