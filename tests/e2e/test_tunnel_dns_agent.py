"""The tunnel DNS server of the whole agent: the Stavik stand-in sends the access tier, its
end-user and connector-side tunnel records, a service tunnel with two connectors, an admitted
device, the connectors and a registered service; the agent makes wg0 and wg1 on wireguard-go and
serves DNS on its wg0 address. A device namespace asks over its own wireguard-go peer of wg0;
the host's name servers (this namespace's /etc/resolv.conf, mounted over for the test) are
dnsmasq and a recorder of EDNS0 sizes in a namespace of their own; one connector's name server
is dnsmasq behind that connector's wireguard-go peer of wg1, the other connector has no peer at
all, so that what is asked of it is never answered (a silent upstream). Control sockets live on a tmpfs private to
this test's mount namespace."""

import itertools
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

import agent_helpers
from netns import Netns
from test_agent_reports import security
from test_stavik_link import PEER
from test_tunnel_access import USER, SERIAL, PacedAgent, uplink  # noqa: F401 (a fixture)
from wg_bed import keypair, private_sockets, wait_for, wireguard_go  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

HERE = Path(__file__).resolve().parent
TIER_IP, DEVICE_IP = "100.64.0.1", "100.64.0.2"
SIDE_IP, CONN_IP, DEAD_IP = "100.127.0.1", "100.127.0.2", "100.127.0.3"
TIER_ADDRESS = "203.0.113.7"
DEV_AGENT, DEV_NS = "10.81.0.1", "10.81.0.2"
HOSTDNS_AGENT, HOSTDNS, RECORDER = "10.82.0.1", "10.82.0.2", "10.82.0.3"
CONN_AGENT, CONN_NS = "10.84.0.1", "10.84.0.2"
STRANGER_AGENT, STRANGER = "10.85.0.1", "10.85.0.2"


def dnsmasq(ns, address, *records, tmp):
    return ns.popen("dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                    "--conf-file=/dev/null", f"--listen-address={address}", "--bind-interfaces",
                    "--user=root", f"--pid-file={tmp}/dnsmasq-{address}.pid", *records,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def records(device_pub, conn_pub, dead_pub, side_priv):
    spec = {"kind": "OrwickPolicy", "spec": {"access": [
        {"roles": ["eng"], "rules": {"conditions": {"trust_level": "Medium"}}}]}}
    service = {"metadata": {"name": "web", "cluster": "c1"},
               "spec": {"attributes": {
                   "tls_sni": ["svc.corp.example"],
                   "frontend_addresses": [{"cidr": "10.255.0.1", "port": "443"}],
                   "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
                   "backend": {"target": {"name": "127.0.0.1", "port": "443"}}}}

    def connector(id_, name, ip, pub, index, cidr, domain):
        return security(19, {"id": id_, "name": name, "tunnel_ip_address": ip,
                             "wireguard_public_key": pub, "nat_index": index, "cidrs": [cidr],
                             "domains": [domain], "access_tiers": [{"access_tier_id": "at-1"}],
                             "spec": "{}"})

    return [
        # The cluster's name comes with its CA certificate; registered services wait for it.
        security(7, {"CACertPEM": "-----BEGIN CERTIFICATE-----\nx\n", "ClusterName": "c1"}),
        security(20, {"id": "at-1", "name": agent_helpers.TIER, "address": TIER_ADDRESS}),
        security(17, {"id": "tc-1", "access_tier_id": "at-1", "tunnel_peer_type": "enduser_device",
                      "udp_port_number": 51820, "tunnel_ip_address": TIER_IP,
                      "client_cidr_range": "100.64.0.9/11"}),
        security(17, {"id": "tc-2", "access_tier_id": "at-1", "tunnel_peer_type": "satellite",
                      "udp_port_number": 51821, "tunnel_ip_address": SIDE_IP,
                      "client_cidr_range": "100.127.0.0/16", "wireguard_private_key": side_priv}),
        security(1, {"PolicyID": "p-1", "PolicyName": "eng only", "PolicyVersion": 1,
                     "PolicySpec": json.dumps(spec), "Enabled": "TRUE"}),
        security(25, {"id": "st-1", "name": "st", "updated_at": 1, "spec": {"spec": {
            "peer_access_tiers": [{"cluster": "c1", "access_tiers": [agent_helpers.TIER],
                                   "connectors": ["conn-1", "conn-dead"]}]}}}),
        security(26, {"id": "sta-1", "policy_id": "p-1", "service_tunnel_id": "st-1",
                      "Attached_at": 1, "enabled": True}),
        security(12, {"TrustType": "EndUser", "TrustID": USER, "Score": 90}),
        security(18, {"id": "dev-1", "email": USER, "serial_number": SERIAL, "roles": ["eng"],
                      "tunnel_ip_address": DEVICE_IP, "wireguard_public_key": device_pub,
                      "expiration_time": (int(time.time()) + 3600) * 10**9,
                      "service_tunnel_id": "st-1"}),
        connector("c-1", "conn-1", CONN_IP, conn_pub, 2, "10.60.0.0/24", "corp.internal"),
        connector("c-2", "conn-dead", DEAD_IP, dead_pub, 3, "10.61.0.0/24", "dead.internal"),
        security(10, {"ServiceID": "svc-1", "ServiceName": "web",
                      "ServiceSpec": json.dumps(service)}),
        security(28, {"access_tier_id": "at-1", "service_id": "svc-1"}),
    ]


def public_key(device):
    """The device's public key once it has one."""
    out = subprocess.run(["wg", "show", device, "public-key"], capture_output=True, text=True)
    key = out.stdout.strip()
    return key if out.returncode == 0 and key != "(none)" else None


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("dnsagent")
    procs = []
    # The host's name servers, for this test's mount namespace only.
    resolv = tmp / "resolv.conf"
    resolv.write_text(f"nameserver {HOSTDNS}\nnameserver {RECORDER}\n")
    subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
    dev, host, conn, stranger = Netns("dev"), Netns("hostdns"), Netns("conn"), Netns("stranger")
    agent = None
    try:
        for ns, mine, theirs in ((dev, DEV_AGENT, DEV_NS), (host, HOSTDNS_AGENT, HOSTDNS),
                                 (conn, CONN_AGENT, CONN_NS), (stranger, STRANGER_AGENT,
                                                               STRANGER)):
            _veth_to_here(ns, theirs, mine)
        host.run("ip", "addr", "add", f"{RECORDER}/24", "dev", _only_link(host))
        stranger.run("ip", "route", "add", "100.64.0.0/10", "via", STRANGER_AGENT)
        notes = tmp / "edns"
        procs.append(dnsmasq(host, HOSTDNS, "--address=/host.example/198.51.100.1",
                             "--address=/corp.internal/198.51.100.99",
                             # No address: dnsmasq answers NXDOMAIN. A success from one host
                             # server would end the query to the other, so the recorder could
                             # miss it; a failure keeps the agent waiting for every server.
                             "--address=/edns.example/",
                             "--host-record=target.example,192.0.2.1",
                             "--cname=chain.example,target.example", tmp=tmp))
        recorder = host.popen("/usr/bin/python3", HERE / "dns_recorder.py", RECORDER, notes,
                              stdout=subprocess.PIPE, text=True)
        procs.append(recorder)
        assert recorder.stdout.readline().strip() == "ready"

        device_priv, device_pub = keypair()
        conn_priv, conn_pub = keypair()
        _, dead_pub = keypair()
        side_priv, side_pub = keypair()
        agent = PacedAgent(tmp)
        agent.start_paced(records(device_pub, conn_pub, dead_pub, side_priv), [])
        wait_for(lambda: public_key("wg0"), 90, "wg0 with its key")
        agent.wait_log("service tunnel: successfully set satellite tunnel config", 60)

        procs.append(wireguard_go(
            dev, "wgdev", device_priv, tmp, "peer", public_key("wg0"), "endpoint",
            f"{DEV_AGENT}:51820", "allowed-ips", f"{TIER_IP}/32", "persistent-keepalive", "1",
            address=f"{DEVICE_IP}/32"))
        dev.run("ip", "route", "add", f"{TIER_IP}/32", "dev", "wgdev")
        procs.append(wireguard_go(
            conn, "wgconn0", conn_priv, tmp, "peer", side_pub, "endpoint",
            f"{CONN_AGENT}:51821", "allowed-ips", f"{SIDE_IP}/32", "persistent-keepalive", "1",
            address=f"{CONN_IP}/32"))
        conn.run("ip", "route", "add", f"{SIDE_IP}/32", "dev", "wgconn0")
        procs.append(dnsmasq(conn, CONN_IP, "--address=/corp.internal/10.9.9.9", tmp=tmp))
        yield {"agent": agent, "dev": dev, "stranger": stranger, "notes": notes}
    finally:
        if agent:
            agent.stop()
        for p in procs:
            p.terminate()
            p.wait(timeout=10)
        for ns in (dev, host, conn, stranger):
            ns.close()
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)


_links = itertools.count()


def _veth_to_here(ns, theirs, mine):
    """A veth pair between `ns` (address `theirs`) and this namespace (address `mine`)."""
    name = f"tgdns{os.getpid() % 10000}x{next(_links)}"[:13]
    subprocess.run(["ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"],
                   check=True)
    subprocess.run(["ip", "link", "set", name + "p", "netns", ns.name], check=True)
    subprocess.run(["ip", "addr", "add", f"{mine}/24", "dev", name], check=True)
    subprocess.run(["ip", "link", "set", name, "up"], check=True)
    ns.run("ip", "addr", "add", f"{theirs}/24", "dev", name + "p")
    ns.run("ip", "link", "set", name + "p", "up")


def _only_link(ns):
    links = json.loads(ns.output("ip", "-j", "link", "show"))
    return next(link["ifname"] for link in links if link["ifname"] != "lo")


def dig(ns, name, *opts, qtype="A"):
    """The status and the answer records (split into fields) of one query to the tunnel
    address."""
    out = ns.run("dig", f"@{TIER_IP}", name, qtype, "+tries=1", "+time=8", "+nocookie", *opts,
                 timeout=30, check=False).stdout
    status = out.split("status: ")[1].split(",")[0] if "status: " in out else "NO ANSWER"
    answers, section = [], False
    for line in out.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            section = True
        elif not line.strip():
            section = False
        elif section and not line.startswith(";"):
            answers.append(line.split())
    return status, answers


@pytest.mark.parametrize("transport", ["+notcp", "+tcp"])
def test_device_names_over_wg0(bed, transport):
    dev = bed["dev"]
    # The first query may wait for the device's handshake.
    wait_for(lambda: dig(dev, "host.example", transport)[0] == "NOERROR", 30, "an answer")
    # A registered service: this access tier's address, TTL 900, as asked.
    status, answers = dig(dev, "Svc.Corp.Example", transport)
    assert (status, [(a[0], a[1], a[3], a[4]) for a in answers]) == \
        ("NOERROR", [("Svc.Corp.Example.", "900", "A", TIER_ADDRESS)])
    # A connector's domain: asked of that connector only (the host would say 198.51.100.99).
    # The first may wait for the connector's own handshake with wg1 and for its name server.
    wait_for(lambda: [a[4] for a in dig(dev, "db.corp.internal", transport)[1]] == ["10.9.9.9"],
             30, "the connector's answer")
    # Any other name: the host's name server, the CNAME chain collapsed onto the queried name.
    _, answers = dig(dev, "host.example", transport)
    assert [a[4] for a in answers] == ["198.51.100.1"]
    _, answers = dig(dev, "chain.example", transport)
    assert [(a[0], a[3], a[4]) for a in answers] == [("chain.example.", "A", "192.0.2.1")]


def test_edns_size_held_at_1232_over_udp_only(bed):
    bed["notes"].unlink(missing_ok=True)
    dig(bed["dev"], "edns.example", "+notcp", "+bufsize=4096")
    dig(bed["dev"], "edns.example", "+tcp", "+bufsize=4096")
    # The agent's own look-ups reach the recorder too: only the test's name counts.
    def noted():
        if not bed["notes"].exists():
            return []
        return [line.rsplit(" ", 1)[0] for line in bed["notes"].read_text().splitlines()
                if line.endswith(" edns.example")]
    wait_for(lambda: len(noted()) >= 2, 30, "the recorder's notes")
    assert sorted(noted()[:2]) == ["tcp 4096", "udp 1232"]


def test_a_client_that_is_no_device_gets_nxdomain(bed):
    for transport in ("+notcp", "+tcp"):
        assert dig(bed["stranger"], "host.example", transport)[0] == "NXDOMAIN"
        # A registered service is answered whoever asks.
        assert dig(bed["stranger"], "svc.corp.example", transport)[1][0][4] == TIER_ADDRESS


def _fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def _rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def _query_ms(ns, name):
    """dig's own round-trip figure for one UDP query to the tunnel address, with the answer."""
    # A second try after a second: under the flood a datagram may be lost on its way (dig then
    # reports the time of the try that was answered).
    out = ns.run("dig", f"@{TIER_IP}", name, "A", "+tries=2", "+time=1", "+notcp", "+nocookie",
                 timeout=30, check=False).stdout
    if "Query time: " not in out:
        return None, []
    ms = int(out.split("Query time: ")[1].split()[0])
    answers = [line.split()[4] for line in out.split(";; ANSWER SECTION:")[1].splitlines()[1:]
               if line.strip() and not line.startswith(";")] if "ANSWER SECTION" in out else []
    return ms, answers


def test_a_flood_against_a_silent_upstream_stays_bounded_and_private_names_answer(bed):
    agent, dev = bed["agent"], bed["dev"]
    pid = agent.pid
    wait_for(lambda: dig(dev, "svc.corp.example")[0] == "NOERROR", 30, "an answer")
    fds_before, rss_before = _fds(pid), _rss_kib(pid)
    # Every name under the silent connector's domain: each one waits on an upstream that never
    # answers, until the server's bound on such queries turns the rest away.
    names = bed["notes"].parent / "flood.txt"
    names.write_text("".join(f"q{i}.dead.internal A\n" for i in range(5000)))
    seconds = 15
    # Its report goes to a file: a line per lost query would fill a pipe read only at the end.
    report_file = bed["notes"].parent / "flood.out"
    flood = dev.popen("dnsperf", "-s", TIER_IP, "-d", names, "-l", str(seconds), "-Q", "20000",
                      "-q", "20000", "-t", "2", "-c", "4", stdout=open(report_file, "w"),
                      stderr=subprocess.STDOUT)
    try:
        # The bound is reached once queries are turned away (the server's own log says so when
        # the first waiting query gives up); from then on nothing may grow.
        dns_log = agent.install.log_dir / "dns_proxy.log"
        wait_for(lambda: "were waiting upstream" in dns_log.read_text(errors="replace"), 30,
                 "queries turned away")
        samples, private = [], []
        while flood.poll() is None:
            samples.append((_fds(pid), _rss_kib(pid)))
            ms, answers = _query_ms(dev, "svc.corp.example")
            private.append((ms, answers))
            time.sleep(0.3)
    finally:
        if flood.poll() is None:
            flood.kill()
        flood.wait()
    report = report_file.read_text()
    sent = int(report.split("Queries sent:")[1].split()[0])
    print(report[-600:], samples, private)
    assert sent >= seconds * 20000 // 4, report[-1500:]
    assert len(samples) >= 3
    # 1024 queries upstream, each on a socket at most, 256 TCP connections, and slack.
    assert max(f for f, _ in samples) <= fds_before + 1024 + 256 + 64, samples
    # A sanitized agent holds freed memory in quarantine, so its resident size says nothing of
    # what the server keeps; the release build's run checks it.
    if os.environ.get("TOLLGATE_SANITIZE", "OFF") == "OFF":
        assert max(r for _, r in samples) <= rss_before + 96 * 1024, (rss_before, samples)
    # The private resolver still answers, and never wrongly. A flood beyond what the server
    # answers per second loses datagrams in the kernel before the server reads them, private
    # questions as often as any other (how often follows the machine's load), so some go
    # unanswered; how fast the answered ones come is a benchmark's figure, not this scene's.
    assert all(answers in ([], [TIER_ADDRESS]) for _, answers in private), private
    assert any(answers == [TIER_ADDRESS] for _, answers in private), private
    # Once the flood is over, the server lets go of what it held.
    wait_for(lambda: _fds(pid) <= fds_before + 16, 30, "the descriptors to come back")
