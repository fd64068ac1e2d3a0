"""The service tunnel through the whole agent, in user mode: the Stavik stand-in sends the tunnel
records (and, at the test's word, more of them from an outbox), the agent makes wg0 and wg1 with
wireguard-go, and an end-user device (wireguard-go in a namespace of its own) keeps a session
through wg0 to a server on the tunnel address and opens flows through the agent to a server in an
uplink namespace behind the agent's default route. Control sockets live on a tmpfs private to this
test's mount namespace."""

import itertools
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import agent_helpers
from agent_bed import Stavik
from helmdeck import HelmdeckStandIn
from netns import Netns, _token
from test_agent_reports import HOST_UUID, security, timers
from test_stavik_link import HANDSHAKE, PEER, free_port, wait_listening
from test_tunnel import gone
from wg_bed import SOCKETS, keypair, private_sockets, wait_for, wireguard_go  # noqa: F401

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

AGENT_IP, DEVICE_LINK_IP = "10.77.0.1", "10.77.0.2"
UPLINK_AGENT_IP, UPLINK_IP, SERVER_IP = "192.0.2.1", "192.0.2.254", "198.51.100.1"
TIER_IP, DEVICE_IP = "100.64.0.1", "100.64.0.2"
SESSION_PORT, SERVER_PORT = 7070, 8080
USER, SERIAL = "user@example.com", "SN-1"
TIER_ID, ENDUSER_ID, CONNECTOR_SIDE_ID = "at-1", "tc-1", "tc-sat"

# Keeps one TCP connection to the tunnel address and exchanges a line on it every 20 ms, until
# its standard input closes; prints the exchanges and the failures. A failure ends it.
SESSION = r"""
import select, socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
print("open", flush=True)
n = 0
while not select.select([sys.stdin], [], [], 0.02)[0]:
    s.sendall(b"ping\n")
    got = b""
    while not got.endswith(b"\n"):
        part = s.recv(64)
        if not part:
            print("closed after", n, flush=True); sys.exit(1)
        got += part
    n += 1
print("exchanged", n, flush=True)
"""

# Starts a new TCP connection every 10 ms until its standard input closes, each reading the
# server's line; prints how many were started and which failed.
FLOWS = r"""
import select, socket, sys, threading
ok, failed = [], []
def one(i):
    try:
        s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
        s.settimeout(5)
        data = b""
        while not data.endswith(b"\n"):
            part = s.recv(64)
            if not part: break
            data += part
        (ok if data.strip() == b"hi" else failed).append(i)
        s.close()
    except OSError as e:
        failed.append((i, str(e)))
threads = []
while not select.select([sys.stdin], [], [], 0.01)[0]:
    t = threading.Thread(target=one, args=(len(threads),)); t.start(); threads.append(t)
for t in threads: t.join()
print(len(threads), len(ok), failed[:5], flush=True)
"""


# Answers "hi" on every connection and closes it.
HI_SERVER = r"""
import asyncio, sys
async def hi(reader, writer):
    writer.write(b"hi\n")
    await writer.drain()
    writer.close()
async def main():
    server = await asyncio.start_server(hi, sys.argv[1], int(sys.argv[2]), backlog=1024)
    async with server:
        await server.serve_forever()
asyncio.run(main())
"""


_links = itertools.count()


def link_here(ns, ns_addr, here_addr):
    """A veth pair between this test's own namespace (where the agent runs) and `ns`. Names are
    never reused: a pair whose far end sat in a deleted namespace lingers until the kernel's
    namespace clean-up reaches it, which can take seconds on a busy machine."""
    n = next(_links)
    here, there = f"th{_token[:6]}x{n}"[:15], f"tt{_token[:6]}x{n}"[:15]
    subprocess.run(["ip", "link", "add", here, "type", "veth", "peer", "name", there], check=True)
    subprocess.run(["ip", "link", "set", there, "netns", ns.name], check=True)
    subprocess.run(["ip", "addr", "add", here_addr, "dev", here], check=True)
    subprocess.run(["ip", "link", "set", here, "up"], check=True)
    ns.run("ip", "addr", "add", ns_addr, "dev", there)
    ns.run("ip", "link", "set", there, "up")
    return here


def tier(**extra):
    return security(20, {"id": TIER_ID, "name": agent_helpers.TIER, **extra})


def enduser_record(priv, **extra):
    return security(17, {"id": ENDUSER_ID, "access_tier_id": TIER_ID,
                         "tunnel_peer_type": "enduser_device", "udp_port_number": 51820,
                         "tunnel_ip_address": TIER_IP, "client_cidr_range": "100.64.0.0/11",
                         "cidrs": ["10.50.0.0/24"], "wireguard_private_key": priv, **extra})


def connector_side_record(priv, **extra):
    return security(17, {"id": CONNECTOR_SIDE_ID, "access_tier_id": TIER_ID,
                         "tunnel_peer_type": "satellite", "udp_port_number": 51821,
                         "tunnel_ip_address": "100.127.0.1", "wireguard_private_key": priv,
                         **extra})


def connector(pub, **extra):
    spec = {"spec": {"peer_access_tiers": []}}
    return security(19, {"id": "conn-1", "name": "conn-1", "tunnel_ip_address": "100.127.0.2",
                         "wireguard_public_key": pub, "nat_index": 2,
                         "cidrs": ["10.60.0.0/24"], "domains": ["corp.example"],
                         "access_tiers": [{"access_tier_id": TIER_ID}],
                         "spec": json.dumps(spec), **extra})


def access_records(device_pub):
    spec = {"kind": "OrwickPolicy", "spec": {"access": [
        {"roles": ["eng"], "rules": {"conditions": {"trust_level": "Medium"}}}]}}
    return [
        security(1, {"PolicyID": "p-1", "PolicyName": "eng", "PolicyVersion": 1,
                     "PolicySpec": json.dumps(spec), "Enabled": "TRUE"}),
        security(25, {"id": "st-1", "name": "st", "updated_at": 1, "spec": {"spec": {
            "peer_access_tiers": [{"cluster": "", "access_tiers": [agent_helpers.TIER],
                                   "connectors": []}]}}}),
        security(26, {"id": "sta-1", "policy_id": "p-1", "service_tunnel_id": "st-1",
                      "Attached_at": 1, "enabled": True}),
        security(12, {"TrustType": "EndUser", "TrustID": USER, "Score": 90}),
        security(18, {"id": "dev-1", "email": USER, "serial_number": SERIAL, "roles": ["eng"],
                      "tunnel_ip_address": DEVICE_IP, "wireguard_public_key": device_pub,
                      "expiration_time": (int(time.time()) + 3600) * 10**9,
                      "service_tunnel_id": "st-1"}),
    ]


class Bed:
    """The stand-ins and the agent in this test's namespace; the device and the uplink in
    namespaces of their own."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []
        self.nets = []
        self.install = agent_helpers.Install(tmp)
        self.state = tmp / "ca"
        self.stavik = Stavik(tmp, self.state)
        self.port = free_port()
        cfg = json.loads(json.dumps(agent_helpers.DEFAULT_CONFIG))
        cfg["base"]["stavik_address"] = f"127.0.0.1:{self.port}"
        cfg["miscellaneous"] = {"user_mode_tunnel": True}
        self.helmdeck = HelmdeckStandIn(cfg, api_key=agent_helpers.API_KEY).start()
        self.install.write_config(self.helmdeck.url)
        subprocess.run([PEER, "-state", self.state, "-agent-dir", self.install.dir, "-gen-only"],
                       check=True)
        (self.install.dir / ".tollgate_host").write_text(HOST_UUID + "\n")

        self.device = Netns("device")
        self.uplink = Netns("uplink")
        self.nets += [self.device, self.uplink]
        self.links = [link_here(self.device, f"{DEVICE_LINK_IP}/24", f"{AGENT_IP}/24")]
        self.uplink_dev = link_here(self.uplink, f"{UPLINK_IP}/24", f"{UPLINK_AGENT_IP}/24")
        self.links.append(self.uplink_dev)
        subprocess.run(["ip", "route", "replace", "default", "via", UPLINK_IP], check=True)
        # The uplink knows no route back to the tunnel network: only translated flows return.
        self.uplink.run("ip", "address", "add", f"{SERVER_IP}/32", "dev", "lo")
        # One process answers every flow: a process forked per flow would make a busy machine,
        # not the agent, the one that drops flows.
        self.procs.append(self.uplink.popen(
            sys.executable, "-c", HI_SERVER, SERVER_IP, str(SERVER_PORT),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        self.tier_priv, self.tier_pub = keypair()
        self.sat_priv, self.sat_pub = keypair()
        self.device_priv, self.device_pub = keypair()

    def start(self, first):
        steps = HANDSHAKE + [{"op": "send", "msgs": [{"type": "ResyncAllow"}]},
                             {"op": "sleep", "ms": 300},
                             {"op": "send", "msgs": first},
                             self.stavik.serve_outbox()]
        script = self.tmp / "script.json"
        script.write_text(json.dumps({"connections": [steps]}))
        self.procs.append(subprocess.Popen(
            [PEER, "-state", self.state, "-listen", f"127.0.0.1:{self.port}", "-script", script,
             "-events", self.stavik.events_file], stdout=subprocess.DEVNULL,
            stderr=open(self.tmp / "peer.err", "w")))
        wait_listening(self.procs[-1], lambda: self.events("listen"), self.tmp / "peer.err")
        self.agent = subprocess.Popen(
            [agent_helpers.tollgate_bin(), "-d", str(self.install.dir)],
            env=self.install.env({"TOLLGATE_TEST_TIMERS": timers()}),
            stdout=open(self.tmp / "agent.out", "w"), stderr=subprocess.STDOUT)
        # About 30 s on a quiet machine (two public-address lookups that time out, the GRE
        # device's retries where the kernel has none); twice that on a loaded CI machine.
        self.wait_log("service tunnel: wireguard devices:", 150)
        wait_for(lambda: self.device_pub in self.peers("wg0"), 60, "the device on wg0")

    def connect_device(self):
        """The device's own WireGuard end, and its route to the tunnel and the uplink server."""
        self.procs.append(wireguard_go(
            self.device, "wgd", self.device_priv, self.tmp, "peer", self.tier_pub, "endpoint",
            f"{AGENT_IP}:51820", "allowed-ips", "0.0.0.0/0", "persistent-keepalive", "1",
            address=f"{DEVICE_IP}/32"))
        for net in (f"{TIER_IP}/32", f"{SERVER_IP}/32"):
            self.device.run("ip", "route", "add", net, "dev", "wgd")
        # What the session talks to: an echo on the tunnel address, in the agent's namespace.
        self.procs.append(subprocess.Popen(
            ["socat", f"TCP-LISTEN:{SESSION_PORT},bind={TIER_IP},fork,reuseaddr", "EXEC:cat"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def send(self, *msgs):
        self.stavik.send(*msgs)

    def events(self, kind=None):
        return self.stavik.events(kind)

    def messages(self):
        return [m for _, m in self.install.file_messages()]

    def wait_log(self, text, timeout=30, count=1):
        try:
            wait_for(lambda: sum(text in m for m in self.messages()) >= count, timeout,
                     f"log line {text!r}")
        except AssertionError as e:
            raise AssertionError(f"{e}\n" + "\n".join(self.messages()[-60:])) from None

    def peers(self, dev):
        out = subprocess.run(["wg", "show", dev, "peers"], capture_output=True, text=True)
        return out.stdout.split() if out.returncode == 0 else []

    def healthy(self):
        out = subprocess.run(["curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w",
                              "%{http_code}", f"http://127.0.0.1:{agent_helpers.HEALTH_PORT}/"],
                             capture_output=True, text=True)
        return out.stdout == "200"

    def session(self):
        """A session of the device through wg0, open; None when it could not open."""
        proc = self.device.popen(sys.executable, "-c", SESSION, TIER_IP, SESSION_PORT,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        self.procs.append(proc)
        if proc.stdout.readline().strip() != "open":
            proc.wait(10)
            return None
        return proc

    def open_session(self, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            proc = self.session()
            if proc:
                return proc
            time.sleep(0.2)
        raise AssertionError("the device's session did not open")

    def close(self):
        if getattr(self, "agent", None) and self.agent.poll() is None:
            self.agent.terminate()
            try:
                self.agent.wait(30)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.helmdeck.stop()
        for link in getattr(self, "links", []):
            subprocess.run(["ip", "link", "del", link], check=False)
        for ns in self.nets:
            ns.close()
        subprocess.run(["ip", "route", "del", "default"], check=False)


@pytest.fixture
def bed(tmp_path):
    b = Bed(tmp_path)
    yield b
    b.close()


def end_session(proc):
    proc.stdin.close()
    line = proc.stdout.read().strip()
    assert proc.wait(10) == 0, line
    return int(line.split()[-1])


def test_bad_records_are_refused_alone_while_a_session_passes_traffic(bed):
    first = [tier(), enduser_record(bed.tier_priv), connector_side_record(bed.sat_priv),
             *access_records(bed.device_pub)]
    bed.start(first)
    bed.connect_device()
    session = bed.open_session()
    conn_pub = keypair()[1]
    bed.send(connector(conn_pub))
    bed.wait_log("service tunnel: successfully set satellite tunnel config", 30)

    refused = [
        (enduser_record(bed.tier_priv, cidrs=["10.50.0.0/24", "fd00::/64"]),
         f'refusing server config {ENDUSER_ID}: cidrs entry "fd00::/64" is not an IPv4 range'),
        (enduser_record(bed.tier_priv, tunnel_ip_address="100.64.0.1/10"),
         f'refusing server config {ENDUSER_ID}: tunnel_ip_address "100.64.0.1/10" is not an '
         'IPv4 address'),
        (enduser_record(bed.tier_priv, udp_port_number=65536 + 51820),
         f"refusing server config {ENDUSER_ID}: udp_port_number 117356 is not a port"),
        (connector_side_record(bed.sat_priv, gre_ip_address="fd00::1"),
         f'refusing server config {CONNECTOR_SIDE_ID}: gre_ip_address "fd00::1" is not an IPv4 '
         'address'),
        (connector(conn_pub, cidrs=["10.60.0.0/24", "fd00::/64"]),
         'refusing satellite tunnel config conn-1: not an IPv4 network "fd00::/64"'),
        (connector(conn_pub, gre_ip_address="fd00::2"),
         'refusing satellite tunnel config conn-1: gre_ip_address "fd00::2" is not an IPv4 '
         'address'),
    ]
    for msgs, reason in refused:
        bed.send(msgs)
        bed.wait_log(reason, 30)
        assert bed.agent.poll() is None
    # A source NAT range the IPv4 filter cannot take refuses the connector side's next record.
    bed.send(tier(disable_snat=True, src_nat_cidr_range="fd00::/96"),
             connector_side_record(bed.sat_priv, created_at=2))
    bed.wait_log(f'refusing server config {CONNECTOR_SIDE_ID}: access tier {TIER_ID} '
                 'src_nat_cidr_range "fd00::/96" is not an IPv4 range', 30)

    # The last good state holds: wg0's address and chains, wg1's translation, and the session.
    assert bed.agent.poll() is None
    assert bed.healthy()
    addresses = subprocess.run(["ip", "-br", "address", "show", "wg0"], capture_output=True,
                               text=True).stdout
    assert f"{TIER_IP}/32" in addresses and "/10/32" not in addresses
    filt = subprocess.run(["iptables", "-S", "ORWICK_TUN"], capture_output=True,
                          text=True).stdout
    assert "--ctorigdst 10.50.0.0/24 -j ORWICK_TUN_ATT" in filt
    post = subprocess.run(["iptables", "-t", "nat", "-S", "ORWICK_POST"], capture_output=True,
                          text=True).stdout
    assert post.count("-A ORWICK_POST -o wg1 -j MASQUERADE") == 1, post
    mangle = subprocess.run(["iptables", "-t", "mangle", "-S"], capture_output=True,
                            text=True).stdout
    assert "fd00" not in mangle + filt + post
    assert conn_pub in bed.peers("wg1")
    assert end_session(session) > 0
    assert not [m for m in bed.messages() if "panic" in m]


def test_a_domains_only_connector_change_reaches_the_tunnel_task(bed):
    first = [tier(), enduser_record(bed.tier_priv), connector_side_record(bed.sat_priv),
             *access_records(bed.device_pub)]
    bed.start(first)
    conn_pub = keypair()[1]
    bed.send(connector(conn_pub))
    bed.wait_log("service tunnel: wrote satellite config to tunnel channel", 30)
    bed.send(connector(conn_pub, domains=["other.example"]))
    bed.wait_log("service tunnel: wrote satellite config to tunnel channel", 30, count=2)
    # The provider took the new domains: its record, which the connector name look-ups and the
    # tunnel name resolver read, now names them.
    bed.wait_log("successfully set satellite tunnel config", 30, count=2)
    last = [m for m in bed.messages() if "successfully set satellite tunnel config" in m][-1]
    assert "other.example" in last and "corp.example" not in last
    assert not [m for m in bed.messages() if "no change to satellite tunnel config conn-1" in m]


def test_flows_keep_their_translation_while_records_are_re_sent(bed):
    first = [tier(), enduser_record(bed.tier_priv), connector_side_record(bed.sat_priv),
             *access_records(bed.device_pub)]
    bed.start(first)
    bed.connect_device()
    wait_for(lambda: "hi" in bed.device.run(
        "socat", "-T2", "-", f"TCP:{SERVER_IP}:{SERVER_PORT}", check=False, input="").stdout,
        30, "the uplink server through the tunnel")
    subprocess.run(["conntrack", "-F"], check=False, capture_output=True)

    flows = bed.device.popen(sys.executable, "-c", FLOWS, SERVER_IP, SERVER_PORT,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    bed.procs.append(flows)
    applied = sum("service tunnel: successfully set server config" in m for m in bed.messages())
    for i in range(20):
        # Each differs from the one before, so each is applied again in full.
        bed.send(enduser_record(bed.tier_priv, created_at=i + 10),
                 connector_side_record(bed.sat_priv, created_at=i + 10))
    bed.wait_log("service tunnel: successfully set server config", 120, count=applied + 40)
    flows.stdin.close()
    started, ok, failed = flows.stdout.read().split(" ", 2)
    flows.wait(30)
    assert int(started) > 100 and int(ok) == int(started), (started, ok, failed)

    table = subprocess.run(["conntrack", "-L", "-p", "tcp", "--orig-src", DEVICE_IP,
                            "--orig-dst", SERVER_IP], capture_output=True, text=True).stdout
    # Every answered flow was translated: the uplink has no route back to the tunnel network.
    # The table shows it for the flows it still lists (a source port used again keeps only the
    # last flow's entry), and lists no flow without it.
    entries = [line for line in table.splitlines() if f"dport={SERVER_PORT}" in line]
    assert len(entries) >= int(started) // 2, table[-2000:]
    untranslated = [e for e in entries if f"dst={UPLINK_AGENT_IP}" not in e]
    assert not untranslated, untranslated[:5]


def test_a_killed_wireguard_go_comes_back_with_its_peers_and_the_exit_leaves_nothing(bed):
    first = [tier(), enduser_record(bed.tier_priv), *access_records(bed.device_pub)]
    bed.start(first)
    bed.connect_device()
    bed.open_session()  # a session up before the kill
    child = subprocess.run(["pgrep", "-f", "-P", str(bed.agent.pid), "wireguard-go -f wg0"],
                           capture_output=True, text=True).stdout.split()
    assert len(child) == 1, child
    os.kill(int(child[0]), signal.SIGKILL)
    killed = time.monotonic()
    wait_for(lambda: gone(int(child[0])), 5, "the child to end")
    wait_for(lambda: bed.device_pub in bed.peers("wg0"), 5, "wg0 back with its peer")
    assert time.monotonic() - killed < 5
    bed.wait_log("service tunnel: userspace wireguard device wg0 is back with its peers", 5)
    # The device's session is gone with the old wg0; a new one gets through.
    bed.open_session()

    # The agent's exit takes its child and its control socket with it.
    now = subprocess.run(["pgrep", "-f", "-P", str(bed.agent.pid), "wireguard-go"],
                         capture_output=True, text=True).stdout.split()
    assert now
    bed.agent.terminate()
    bed.agent.wait(30)
    for pid in now:
        wait_for(lambda: gone(int(pid)), 10, f"wireguard-go {pid} to end")
    assert not (SOCKETS / "wg0.sock").exists()
