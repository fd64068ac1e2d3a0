"""The tunnel DNS server seen from an end-user namespace over a link to the agent namespace (the
tunnel's stand-in): dig as the client; dnsmasq as the host's name server (named in
/etc/netns/AGENT/resolv.conf) and as a connector's name server in a connector namespace; a
recorder beside the host's server that notes the EDNS0 size of what reaches it."""

import os
import random
import socket
import subprocess
import time
from pathlib import Path

import pytest

from netns import Netns, veth
from wg_bed import wait_for

BUILD_DIR = Path(os.environ.get("TOLLGATE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"
                                / "default"))
DRIVER = BUILD_DIR / "tests" / "drivers" / "tunnel_dns" / "tunnel_dns_driver"
HERE = Path(__file__).resolve().parent

TUNNEL_IP, DEVICE_IP, STRANGER_IP = "100.64.0.1", "100.64.0.2", "100.64.0.3"
HOST_NS_IP, RECORDER_IP, CONNECTOR_NS_IP = "10.53.0.2", "10.53.0.3", "10.54.0.2"


def dnsmasq(ns, address, *records, tmp):
    return ns.popen("dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                    "--conf-file=/dev/null", f"--listen-address={address}", "--bind-interfaces",
                    "--user=root", f"--pid-file={tmp}/dnsmasq-{address}.pid", *records,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Driver:
    def __init__(self, ns, *args):
        self.proc = ns.popen(DRIVER, *args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            out = self.proc.stdout.readline()
            assert out, "the driver ended"
            if out.startswith("@ "):
                return out[2:].strip()

    def close(self):
        try:
            self.command("quit")
        finally:
            self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("dns")
    with Netns("agent") as agent, Netns("user") as user, Netns("hostdns") as host, \
            Netns("conn") as conn:
        veth(user, f"{DEVICE_IP}/24", agent, f"{TUNNEL_IP}/24")
        user.run("ip", "addr", "add", f"{STRANGER_IP}/32", "dev", "lo")
        a, _ = veth(agent, "10.53.0.1/24", host, f"{HOST_NS_IP}/24")
        host.run("ip", "addr", "add", f"{RECORDER_IP}/24", "dev", _)
        veth(agent, "10.54.0.1/24", conn, f"{CONNECTOR_NS_IP}/24")
        etc = Path("/etc/netns") / agent.name
        etc.mkdir(parents=True, exist_ok=True)
        (etc / "resolv.conf").write_text(
            f"nameserver {HOST_NS_IP}\nnameserver {RECORDER_IP}\nnameserver 127.0.0.53\n")
        notes = tmp / "edns"
        procs = [
            dnsmasq(host, HOST_NS_IP, "--address=/host.example/198.51.100.1",
                    "--address=/corp/198.51.100.99", "--address=/edns.example/198.51.100.2",
                    "--host-record=target.example,192.0.2.1",
                    "--cname=chain.example,target.example", tmp=tmp),
            dnsmasq(conn, CONNECTOR_NS_IP, "--address=/db.corp/10.9.9.9", tmp=tmp),
            host.popen("/usr/bin/python3", HERE / "dns_recorder.py", RECORDER_IP, notes,
                       stdout=subprocess.PIPE, text=True),
        ]
        assert procs[2].stdout.readline().strip() == "ready"
        driver = Driver(agent, "--tunnel-ip", TUNNEL_IP, "--device", DEVICE_IP,
                        "--private", "svc.example=203.0.113.7",
                        "--connector", f"db.corp={CONNECTOR_NS_IP}",
                        "--connector", "dead.corp=10.54.0.9")
        try:
            assert driver.command("build") == "built"
            yield {"user": user, "driver": driver, "notes": notes}
        finally:
            driver.close()
            for p in procs:
                p.kill()
                p.wait()
            (etc / "resolv.conf").unlink()
            etc.rmdir()


def dig(bed, name, *opts, qtype="A", source=DEVICE_IP):
    out = bed["user"].output("dig", f"@{TUNNEL_IP}", "-b", source, name, qtype, "+tries=1",
                             "+time=8", "+nocookie", *opts, timeout=30)
    status = out.split("status: ")[1].split(",")[0]
    answers, authority, section = [], [], None
    for line in out.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            section = answers
        elif line.startswith(";; AUTHORITY SECTION"):
            section = authority
        elif not line.strip() or line.startswith(";"):
            section = None if not line.strip() else section
        elif section is not None:
            section.append(line.split())
    return status, answers, authority


@pytest.mark.parametrize("transport", ["+notcp", "+tcp"])
def test_pipeline_answers_over_udp_and_tcp(bed, transport):
    # Registered service: the access tier's address, TTL 900.
    status, answers, _ = dig(bed, "svc.example", transport)
    assert (status, [(a[0], a[1], a[3], a[4]) for a in answers]) == \
        ("NOERROR", [("svc.example.", "900", "A", "203.0.113.7")])
    # A connector's name: its name server, not the host's.
    _, answers, _ = dig(bed, "db.corp", transport)
    assert [a[4] for a in answers] == ["10.9.9.9"]
    # A name no connector serves: the host's servers.
    _, answers, _ = dig(bed, "host.example", transport)
    assert [a[4] for a in answers] == ["198.51.100.1"]
    # A connector that does not answer: NXDOMAIN, and the host is not asked instead.
    status, answers, _ = dig(bed, "x.dead.corp", transport)
    assert (status, answers) == ("NXDOMAIN", [])
    # A client that is no known device: NXDOMAIN, unless the name is a registered service.
    assert dig(bed, "host.example", transport, source=STRANGER_IP)[0] == "NXDOMAIN"
    assert dig(bed, "svc.example", transport, source=STRANGER_IP)[1][0][4] == "203.0.113.7"


@pytest.mark.parametrize("transport", ["+notcp", "+tcp"])
def test_aaaa_gets_soa_and_cname_chains_are_flattened(bed, transport):
    status, answers, authority = dig(bed, "host.example", transport, qtype="AAAA")
    assert (status, answers) == ("NOERROR", [])
    assert [(r[0], r[1], r[3], r[5], r[8]) for r in authority] == \
        [("host.example.", "10", "SOA", "hostmaster.host.example.", "600")]
    _, answers, _ = dig(bed, "chain.example", transport)
    assert [(a[0], a[3], a[4]) for a in answers] == [("chain.example.", "A", "192.0.2.1")]


def test_edns_size_is_held_at_1232_over_udp_only(bed):
    bed["notes"].unlink(missing_ok=True)
    dig(bed, "edns.example", "+notcp", "+bufsize=4096")
    dig(bed, "edns.example", "+tcp", "+bufsize=4096")
    wait_for(lambda: bed["notes"].exists() and len(bed["notes"].read_text().split("\n")) > 2, 10,
             "the recorder's notes")
    lines = bed["notes"].read_text().split("\n")[:2]
    assert sorted(line.rsplit(" ", 1)[0] for line in lines) == ["tcp 4096", "udp 1232"]


def test_garbage_and_cut_frames_leave_it_answering(bed):
    user = bed["user"]
    script = f"""
import random, socket, struct
random.seed(7)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for n in range(200):
    u.sendto(bytes(random.getrandbits(8) for _ in range(random.randint(0, 80))), ("{TUNNEL_IP}", 53))
for frame in (b"\\x00\\x40\\x12\\x34", b"\\x00\\x0c" + bytes(12), b"\\xff"):
    t = socket.create_connection(("{TUNNEL_IP}", 53))
    t.sendall(frame)
    t.close()
"""
    user.run("/usr/bin/python3", "-c", script)
    for transport in ("+notcp", "+tcp"):
        assert dig(bed, "host.example", transport)[1][0][4] == "198.51.100.1"


def test_new_configuration_rebuilds_the_server(bed):
    start = time.monotonic()
    assert bed["driver"].command("build") == "built"
    # The old server lets go of the port while the new one keeps trying to bind it.
    assert time.monotonic() - start < 8
    for transport in ("+notcp", "+tcp"):
        assert dig(bed, "host.example", transport)[1][0][4] == "198.51.100.1"
