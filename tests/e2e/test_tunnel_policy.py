"""The tunnel policy store against the real iptables-restore and ipset: a device namespace reaches
the agent namespace, where a stand-in for the tunnel device's jump sends its traffic into
ORWICK_TUN_ATT and socat servers listen on lo. Filter rules and address sets are compared as
normalised text."""

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from netns import Netns, veth

BUILD_DIR = Path(os.environ.get("TOLLGATE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"
                                / "default"))
DRIVER = BUILD_DIR / "tests" / "drivers" / "tunnelpolicy_driver"

DEVICE_IP, AGENT_IP, SERVICE_IP = "100.64.0.2", "100.64.0.1", "10.1.0.5"
ALLOWED, REFUSED, LATER, LIVE = 8022, 8023, 8024, 8025
# The first rule of ORWICK_TUN_ATT and its chain: flows a policy already accepted skip the
# attachments.
SHARED = ["-A ORWICK_TUN_ATT -j ORWICK_TUN_ACC_all", "-N ORWICK_TUN_ACC_all",
          "-A ORWICK_TUN_ACC_all -m set --match-set orwickacc_all src,dst,dst -j ACCEPT"]


def spec(ports, roles=("eng",), trust="medium", extra_block=False):
    allow = '{"cidrs":["10.1.0.0/16"],"protocols":["tcp"],"ports":[%s]}' % ",".join(
        f'"{p}"' for p in ports)
    blocks = ['{"roles":[%s],"rules":{"conditions":{"trust_level":"%s"},"l4_access":{"allow":[%s]}}}'
              % (",".join(f'"{r}"' for r in roles), trust, allow)]
    if extra_block:
        blocks.append('{"roles":["ops"],"rules":{}}')
    return '{"Spec":{"access":[%s]}}' % ",".join(blocks)


class Driver:
    """The store in a process of its own inside the agent namespace, one command at a time."""

    def __init__(self, ns, log_path):
        self.log = open(log_path, "w")
        self.proc = ns.popen(DRIVER, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=self.log, text=True, bufsize=1)

    def do(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            out = self.proc.stdout.readline()
            assert out, f"driver ended during {line!r}"
            if out.startswith("@ "):
                return out[2:].strip()

    def ok(self, line):
        answer = self.do(line)
        assert answer.startswith("ok"), f"{line!r}: {answer}"
        return answer

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.log.close()


# Prints how each connection attempt ended: ok, unreachable (an ICMP administratively-prohibited
# reject), refused or timeout. With a stop file, probes both ports until it appears.
PROBE = r"""
import errno, os, socket, sys, time
def attempt(port):
    try:
        socket.create_connection((sys.argv[1], port), timeout=1.5).close(); return "ok"
    except ConnectionRefusedError: return "refused"
    except (socket.timeout, TimeoutError): return "timeout"
    except OSError as e:
        return "unreachable" if e.errno in (errno.EHOSTUNREACH, errno.ENETUNREACH, errno.EACCES) else str(e)
if sys.argv[2] == "loop":
    while not os.path.exists(sys.argv[3]):
        for port in (int(sys.argv[4]), int(sys.argv[5])):
            print(port, attempt(port), flush=True)
else:
    print(attempt(int(sys.argv[2])))
"""


@pytest.fixture
def bed(tmp_path):
    with Netns("agent") as agent, Netns("device") as device:
        veth(device, f"{DEVICE_IP}/10", agent, f"{AGENT_IP}/10")
        agent.run("ip", "addr", "add", f"{SERVICE_IP}/32", "dev", "lo")
        device.run("ip", "route", "add", "10.1.0.0/16", "via", AGENT_IP)
        servers = [agent.popen("socat", f"TCP4-LISTEN:{port},bind={SERVICE_IP},reuseaddr,fork",
                               "SYSTEM:echo hello", stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                   for port in (ALLOWED, REFUSED, LATER)]
        driver = Driver(agent, tmp_path / "driver.log")
        try:
            driver.ok("chains")
            # Stands in for the tunnel device's own chain: end-user traffic goes to the store.
            agent.run("iptables", "-w", "-A", "INPUT", "-s", "100.64.0.0/10", "-j",
                      "ORWICK_TUN_ATT")
            wait_listening(agent, (ALLOWED, REFUSED, LATER))
            yield agent, device, driver, tmp_path
        finally:
            driver.close()
            for s in servers:
                s.kill()
                s.wait()


def wait_listening(ns, ports):
    end = time.monotonic() + 10
    while time.monotonic() < end:
        out = ns.output("ss", "-ltnH")
        if all(f"{SERVICE_IP}:{p}" in out for p in ports):
            return
        time.sleep(0.05)
    raise AssertionError("socat servers did not start")


def probe(device, port):
    return device.output(sys.executable, "-c", PROBE, SERVICE_IP, port).strip()


def rules(ns):
    """iptables-save of the filter table: user chains as -N lines, then the rules, no counters."""
    out = []
    for line in ns.output("iptables-save", "-t", "filter").splitlines():
        m = re.match(r"^:(\S+) (\S+)", line)
        if m and m.group(2) == "-":
            out.append(f"-N {m.group(1)}")
        elif line.startswith("-A "):
            out.append(line)
    return sorted(out)


def sets(ns):
    """ipset list as 'NAME TYPE: MEMBERS', members sorted and without their time-outs."""
    out, name, typ, members, in_members = [], None, None, [], False
    for line in ns.output("ipset", "list").splitlines() + [""]:
        if line.startswith("Name: "):
            name, members, in_members = line[6:], [], False
        elif line.startswith("Type: "):
            typ = line[6:]
        elif line.startswith("Members:"):
            in_members = True
        elif in_members and line.strip():
            members.append(line.split(" timeout")[0])
        elif in_members and not line.strip():
            out.append(f"{name} {typ}: {' '.join(sorted(members))}")
            in_members = False
    return sorted(out)


def chain(prefix, rows):
    return [f"-A {prefix} {r}" for r in rows]


TRUST_GATES = (
    chain("ORWICK_TUN_TRUST_HIGH_p0", [
        "-m set --match-set orwicktrust_high src -j ORWICK_TUN_ACC_p0",
        '-m comment --comment "tunnel IP does not have at least High trustlevel" -j RETURN'])
    + chain("ORWICK_TUN_TRUST_LOW_p0", [
        "-m set --match-set orwicktrust_low src -j ORWICK_TUN_ACC_p0",
        "-m set --match-set orwicktrust_medium src -j ORWICK_TUN_ACC_p0",
        "-m set --match-set orwicktrust_high src -j ORWICK_TUN_ACC_p0",
        '-m comment --comment "tunnel IP does not have at least Low trustlevel" -j RETURN'])
    + chain("ORWICK_TUN_TRUST_MEDIUM_p0", [
        "-m set --match-set orwicktrust_medium src -j ORWICK_TUN_ACC_p0",
        "-m set --match-set orwicktrust_high src -j ORWICK_TUN_ACC_p0",
        '-m comment --comment "tunnel IP does not have at least Medium trustlevel" -j RETURN']))


def installed(att, l4_blocks, rules_chains):
    """The filter table with policy p0 installed."""
    return sorted(
        ["-N ORWICK_TUN_ACC_p0", "-N ORWICK_TUN_ATT", "-N ORWICK_TUN_L4_p0",
         "-N ORWICK_TUN_TRUST_HIGH_p0", "-N ORWICK_TUN_TRUST_LOW_p0",
         "-N ORWICK_TUN_TRUST_MEDIUM_p0", "-A INPUT -s 100.64.0.0/10 -j ORWICK_TUN_ATT"] + SHARED
        + [f"-N {c}" for c in rules_chains]
        + chain("ORWICK_TUN_ACC_p0", [
            "-p tcp -j SET --add-set orwickacc_all src,dst,dst",
            "-p udp -j SET --add-set orwickacc_all src,dst,dst",
            "-p tcp -j SET --add-set orwickacc_p0_tcpudp src,dst,dst",
            "-p udp -j SET --add-set orwickacc_p0_tcpudp src,dst,dst", "-j ACCEPT"])
        + att
        + chain("ORWICK_TUN_L4_p0", [
            "-p tcp -m set --match-set orwickacc_p0_tcpudp src,dst,dst -j ACCEPT",
            "-p udp -m set --match-set orwickacc_p0_tcpudp src,dst,dst -j ACCEPT"] + l4_blocks
            + ["-j REJECT --reject-with icmp-admin-prohibited"])
        + TRUST_GATES)


def att_rule(tunnel, s):
    return (f"-A ORWICK_TUN_ATT -m set --match-set orwicktunnel_s{s} src -m comment --comment "
            f'"service tunnel ID {tunnel}" -j ORWICK_TUN_L4_p0')


def block_jump(i):
    return (f"-m set --match-set orwickroles_p0_{i} src -m comment --comment \"policy ID pol-1\" "
            f"-j ORWICK_TUN_RULES_p0_{i}")


def allow_rules(i, ports, target="ORWICK_TUN_TRUST_MEDIUM_p0"):
    return chain(f"ORWICK_TUN_RULES_p0_{i}", [
        f"-p tcp -m conntrack --ctorigdst 10.1.0.0/16 --ctorigdstport {p} -j {target}"
        for p in ports] + ["-j RETURN"])


def trust_sets(low="", medium="", high=""):
    return [f"orwicktrust_high hash:ip: {high}", f"orwicktrust_low hash:ip: {low}",
            f"orwicktrust_medium hash:ip: {medium}"]


def test_device_reaches_allowed_port_and_moves_between_trust_sets(bed):
    agent, device, driver, _ = bed
    driver.ok(f"policy pol-1 1 {spec([ALLOWED])}")
    driver.ok("install pol-1")
    driver.ok("attach tun-1 pol-1")
    driver.ok(f"device dev-1 {DEVICE_IP} tun-1 70 eng")

    assert probe(device, ALLOWED) == "ok"
    assert probe(device, REFUSED) == "unreachable"
    assert rules(agent) == sorted(
        installed([att_rule("tun-1", 0)], [block_jump(0)], ["ORWICK_TUN_RULES_p0_0"])
        + allow_rules(0, [ALLOWED]))
    flow = f"{DEVICE_IP},tcp:{ALLOWED},{SERVICE_IP}"
    assert sets(agent) == sorted(
        [f"orwickacc_all hash:ip,port,ip: {flow}", f"orwickacc_p0_tcpudp hash:ip,port,ip: {flow}",
         f"orwickroles_p0_0 hash:ip: {DEVICE_IP}", f"orwicktunnel_s0 hash:ip: {DEVICE_IP}"]
        + trust_sets(medium=DEVICE_IP))

    # The score moves the address from set to set; at 0 it is in none.
    for score, where in ((30, "low"), (95, "high"), (0, None)):
        driver.ok(f"device dev-1 {DEVICE_IP} tun-1 {score} eng")
        got = [s for s in sets(agent) if s.startswith("orwicktrust_")]
        assert got == trust_sets(**({where: DEVICE_IP} if where else {})), score

    # A device without the role reaches nothing, once the flows accepted before have timed out.
    driver.ok(f"device dev-1 {DEVICE_IP} tun-1 95 ops")
    agent.run("ipset", "flush", "orwickacc_p0_tcpudp")
    agent.run("ipset", "flush", "orwickacc_all")
    assert probe(device, ALLOWED) == "unreachable"


def test_version_change_attach_and_detach(bed):
    agent, device, driver, _ = bed
    driver.ok(f"policy pol-1 1 {spec([ALLOWED], extra_block=True)}")
    driver.ok("install pol-1")
    driver.ok("attach tun-1 pol-1")
    driver.ok("attach tun-1 pol-1")  # never twice
    driver.ok("attach tun-2 pol-1")
    driver.ok(f"device dev-1 {DEVICE_IP} tun-1 90 eng")
    att = [att_rule("tun-1", 0), att_rule("tun-2", 1)]
    assert rules(agent) == sorted(
        installed(att, [block_jump(0), block_jump(1)],
                  ["ORWICK_TUN_RULES_p0_0", "ORWICK_TUN_RULES_p0_1"])
        + allow_rules(0, [ALLOWED])
        + chain("ORWICK_TUN_RULES_p0_1", ["-j ORWICK_TUN_ACC_p0", "-j RETURN"]))
    assert probe(device, LATER) == "unreachable"

    # A forced reinstall at the same version rebuilds the chains and keeps every set's members,
    # the accepted flows included.
    assert probe(device, ALLOWED) == "ok"
    before = sets(agent)
    assert f"{DEVICE_IP},tcp:{ALLOWED},{SERVICE_IP}" in " ".join(before)
    driver.ok("force pol-1")
    assert sets(agent) == before
    assert driver.ok("version pol-1") == "ok 1"

    # A new version: one block, one more port. The attachment rules stay, the second block's
    # chain and set go, and the device stays in the role set without a re-evaluation.
    driver.ok(f"policy pol-1 2 {spec([ALLOWED, LATER])}")
    driver.ok("install pol-1")
    assert driver.ok("version pol-1") == "ok 2"
    assert rules(agent) == sorted(
        installed(att, [block_jump(0)], ["ORWICK_TUN_RULES_p0_0"])
        + allow_rules(0, [ALLOWED, LATER]))
    assert probe(device, LATER) == "ok"
    assert "orwickroles_p0_1" not in " ".join(sets(agent))
    assert f"orwickroles_p0_0 hash:ip: {DEVICE_IP}" in sets(agent)

    # Detaching one tunnel keeps the other's set; the last detachment removes the policy.
    driver.ok("detach tun-2 pol-1")
    assert not any(s.startswith("orwicktunnel_s1") for s in sets(agent))
    assert f"orwicktunnel_s0 hash:ip: {DEVICE_IP}" in sets(agent)
    assert driver.do("detach tun-2 pol-1").startswith("error")
    driver.ok("detach tun-1 pol-1")
    assert driver.do("version pol-1") == "error not installed"
    assert rules(agent) == sorted(
        ["-A INPUT -s 100.64.0.0/10 -j ORWICK_TUN_ATT", "-N ORWICK_TUN_ATT"] + SHARED)
    assert sets(agent) == sorted(["orwickacc_all hash:ip,port,ip: "] + trust_sets())


def test_allowed_flow_never_refused_during_reinstalls(bed):
    agent, device, driver, tmp = bed
    driver.ok(f"policy pol-1 1 {spec([ALLOWED])}")
    driver.ok("install pol-1")
    driver.ok("attach tun-1 pol-1")
    driver.ok(f"device dev-1 {DEVICE_IP} tun-1 90 eng")
    stop = tmp / "stop"
    prober = device.popen(sys.executable, "-c", PROBE, SERVICE_IP, "loop", stop, ALLOWED, REFUSED,
                          stdout=subprocess.PIPE, text=True)
    try:
        # Every version empties the accepted-flow set, so each new connection meets the rules.
        # Versions keep coming for a few seconds, so that probes land before, during and after.
        version, end = 1, time.monotonic() + 4
        while version < 31 or time.monotonic() < end:
            version += 1
            variant = spec([ALLOWED, LATER] if version % 2 else [ALLOWED],
                           extra_block=version % 3 == 0)
            driver.ok(f"policy pol-1 {version} {variant}")
            driver.ok("install pol-1")
    finally:
        stop.touch()
        out, _ = prober.communicate(timeout=30)
    results = [line.split() for line in out.splitlines()]
    allowed = [r for p, r in results if int(p) == ALLOWED]
    refused = [r for p, r in results if int(p) == REFUSED]
    assert len(allowed) >= 10 and len(refused) >= 10, out
    assert set(allowed) == {"ok"}, out
    assert set(refused) == {"unreachable"}, out


# One TCP connection kept open: each line on stdin sends a byte and prints whether its echo came
# back within a second.
LIVE_CLIENT = r"""
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2)
c.settimeout(1)
print("connected", flush=True)
for _ in sys.stdin:
    try:
        c.sendall(b"x")
        print("ok" if c.recv(1) == b"x" else "closed", flush=True)
    except OSError:
        print("lost", flush=True)
"""

ECHO_SERVER = r"""
import socket, sys, threading
s = socket.create_server((sys.argv[1], int(sys.argv[2])), reuse_port=True)
def echo(c):
    with c:
        while (b := c.recv(1)):
            c.sendall(b)
while True:
    threading.Thread(target=echo, args=(s.accept()[0],), daemon=True).start()
"""


class Live:
    def __init__(self, device):
        self.proc = device.popen(sys.executable, "-c", LIVE_CLIENT, SERVICE_IP, str(LIVE),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 bufsize=1)
        assert self.proc.stdout.readline().strip() == "connected"

    def exchange(self):
        self.proc.stdin.write("go\n")
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def test_live_flows_follow_changes_at_once(bed):
    """A flow the policy accepted skips the attachment rules from its next packet on, yet a new
    version that no longer allows it, or the device's removal, stops it at the next packet; changes
    that leave its decision standing do not."""
    agent, device, driver, _ = bed
    # As the tunnel device's own chain does, what the policy chains hand back is dropped.
    agent.run("iptables", "-w", "-A", "INPUT", "-s", "100.64.0.0/10", "-j", "DROP")
    server = agent.popen(sys.executable, "-c", ECHO_SERVER, SERVICE_IP, str(LIVE))
    try:
        wait_listening(agent, (LIVE,))
        driver.ok(f"policy pol-1 1 {spec([ALLOWED, LIVE])}")
        driver.ok("install pol-1")
        driver.ok("attach tun-1 pol-1")
        driver.ok(f"device dev-1 {DEVICE_IP} tun-1 90 eng")
        flow = f"{DEVICE_IP},tcp:{LIVE},{SERVICE_IP}"

        live = Live(device)
        assert live.exchange() == "ok"
        assert flow in " ".join(sets(agent))
        # Another device, another score for this one, a forced reinstall: the flow goes on.
        driver.ok("device dev-2 100.64.0.3 tun-1 90 eng")
        driver.ok(f"device dev-1 {DEVICE_IP} tun-1 95 eng")
        driver.ok("force pol-1")
        assert [live.exchange() for _ in range(3)] == ["ok"] * 3
        # A version without its port: the next exchange is refused.
        driver.ok(f"policy pol-1 2 {spec([ALLOWED])}")
        driver.ok("install pol-1")
        assert live.exchange() == "lost"
        live.close()

        # Allowed again, a new connection; the device's removal stops it.
        driver.ok(f"policy pol-1 3 {spec([ALLOWED, LIVE])}")
        driver.ok("install pol-1")
        live = Live(device)
        assert [live.exchange() for _ in range(3)] == ["ok"] * 3
        driver.ok("delete-device dev-1")
        assert live.exchange() == "lost"
        live.close()
    finally:
        server.kill()
        server.wait()
