#!/usr/bin/python3
"""Private-service names through the real agent's tunnel DNS server against dnsmasq serving the
same names from a hosts file, in one run.

The real `tollgate` runs as users run it (its log files on at their levels), fed by the Go Stavik
stand-in with an access tier whose address is 203.0.113.7, its end-user tunnel record and NAMES
registered services of that tier; it serves DNS on its tunnel address 100.64.0.1. dnsmasq
(`--addn-hosts` with the same names, cache on as it ships, no upstream) listens on 10.97.0.1 in
the same namespace. dnsperf, in a client namespace, asks both for the same names in the same
order. The agent and dnsmasq are pinned to the same one core, dnsperf to two others; each round
measures dnsmasq and then the agent back to back. Prints queries per second of each side per
round, then RATIO dns_private_vs_dnsmasq: the median over the rounds of agent / dnsmasq (1 or
more: the agent answers as many private names per second as dnsmasq).

Run it in network, mount and process namespaces of its own (scripts/bench does): it mounts
over /etc/resolv.conf and /var/run/wireguard there.

    unshare --net --pid --fork --mount-proc -- tests/e2e/isolated.sh \
        python3 bench/tunnel_dns_agent_bench.py BUILD_DIR
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUILD = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else Path("build/default").resolve()
os.environ.setdefault("TOLLGATE_BUILD_DIR", str(BUILD))
os.environ.setdefault("STAVIK_PEER", str(BUILD / "tests/peers/stavik/bin/stavikpeer"))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "peers" / "helmdeck"))

import agent_helpers  # noqa: E402
from netns import Netns  # noqa: E402
from test_agent_reports import security  # noqa: E402
from test_tunnel_access import PacedAgent  # noqa: E402

NAMES = 200
SECONDS = int(os.environ.get("TUNNEL_DNS_AGENT_BENCH_SECONDS", "4"))
ROUNDS = int(os.environ.get("TUNNEL_DNS_AGENT_BENCH_ROUNDS", "3"))
TIER_IP, TIER_ADDRESS = "100.64.0.1", "203.0.113.7"
HERE_IP, CLIENT_IP, DNSMASQ_IP = "10.97.1.1", "10.97.1.2", "10.97.0.1"
CPUS = os.environ.get("TUNNEL_DNS_AGENT_BENCH_CPUS", "1,2-3")  # "SERVER,LOAD"


def name(i):
    return f"svc{i}.corp.example"


def records():
    out = [security(7, {"CACertPEM": "-----BEGIN CERTIFICATE-----\nx\n", "ClusterName": "c1"}),
           security(20, {"id": "at-1", "name": agent_helpers.TIER, "address": TIER_ADDRESS}),
           security(17, {"id": "tc-1", "access_tier_id": "at-1",
                         "tunnel_peer_type": "enduser_device", "udp_port_number": 51820,
                         "tunnel_ip_address": TIER_IP, "client_cidr_range": "100.64.0.0/11"})]
    for i in range(NAMES):
        spec = {"metadata": {"name": f"web{i}", "cluster": "c1"},
                "spec": {"attributes": {"tls_sni": [name(i)],
                                        "frontend_addresses": [{"cidr": f"10.255.{i // 250}."
                                                                f"{i % 250 + 1}", "port": "443"}],
                                        "host_tag_selector": [
                                            {"com.vorevivov.hosttag.site_name": "tier-*"}]},
                         "backend": {"target": {"name": "127.0.0.1", "port": "443"}}}}
        out.append(security(10, {"ServiceID": f"svc-{i}", "ServiceName": f"web{i}",
                                 "ServiceSpec": json.dumps(spec)}))
        out.append(security(28, {"access_tier_id": "at-1", "service_id": f"svc-{i}"}))
    return out


def cpu_list(text):
    """The cores of a taskset list such as "1" or "2-3,5"."""
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def sh(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True, **kw)


def dnsperf(client, server, names):
    out = client.run("taskset", "-c", CPUS.split(",")[1], "dnsperf", "-s", server, "-d", names,
                     "-l", SECONDS, "-c", 4, "-q", 200, "-t", 2, timeout=SECONDS + 60).stdout
    qps = float(out.split("Queries per second:")[1].split()[0])
    lost = int(out.split("Queries lost:")[1].split()[0])
    return qps, lost


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.1)
    raise SystemExit(f"tunnel_dns_agent_bench: timed out waiting for {what}")


def main():
    tmp = Path(tempfile.mkdtemp(prefix="tollgate-dns-agent-bench-"))
    sh("ip", "link", "set", "lo", "up")
    # The agent's host name servers and its WireGuard control sockets, private to this run.
    resolv = tmp / "resolv.conf"
    resolv.write_text("nameserver 10.97.0.53\n")
    sh("mount", "--bind", resolv, "/etc/resolv.conf")
    Path("/var/run/wireguard").mkdir(parents=True, exist_ok=True)
    sh("mount", "-t", "tmpfs", "tmpfs", "/var/run/wireguard")
    client = Netns("dnsload")
    procs = []
    agent = None
    try:
        sh("ip", "link", "add", "tgbench0", "type", "veth", "peer", "name", "tgbench1")
        sh("ip", "link", "set", "tgbench1", "netns", client.name)
        sh("ip", "addr", "add", f"{HERE_IP}/24", "dev", "tgbench0")
        sh("ip", "addr", "add", f"{DNSMASQ_IP}/32", "dev", "lo")
        sh("ip", "link", "set", "tgbench0", "up")
        # A default route, as on any host: the end-user side masquerades through it.
        sh("ip", "route", "add", "default", "via", CLIENT_IP)
        client.run("ip", "addr", "add", f"{CLIENT_IP}/24", "dev", "tgbench1")
        client.run("ip", "link", "set", "tgbench1", "up")
        client.run("ip", "route", "add", "default", "via", HERE_IP)

        names = tmp / "names.txt"
        names.write_text("".join(f"{name(i)} A\n" for i in range(NAMES)))
        hosts = tmp / "hosts"
        hosts.write_text("".join(f"{TIER_ADDRESS} {name(i)}\n" for i in range(NAMES)))
        server_cpu = CPUS.split(",")[0]
        procs.append(subprocess.Popen(
            ["taskset", "-c", server_cpu, "dnsmasq", "--keep-in-foreground", "--no-resolv",
             "--no-hosts", f"--addn-hosts={hosts}", "--conf-file=/dev/null",
             f"--listen-address={DNSMASQ_IP}", "--bind-interfaces", "--user=root",
             f"--pid-file={tmp}/dnsmasq.pid"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))

        # The agent starts on its one core, as a host confining it (taskset, a cpuset) starts it:
        # it sizes its io threads by the cores it may use, and an agent moved there only later
        # would keep a thread for each core it saw and have them take turns on the one.
        agent = PacedAgent(tmp)
        mine = os.sched_getaffinity(0)
        os.sched_setaffinity(0, cpu_list(server_cpu))
        try:
            agent.start_paced(records(), [])
        finally:
            os.sched_setaffinity(0, mine)
        wait_for(lambda: [m for m in agent.messages() if "udp listen has succeeded" in m] or
                 any("listen has succeeded" in line for line in _dns_log(agent)), 90,
                 "the tunnel DNS server")
        wait_for(lambda: _answers(client, TIER_IP, name(NAMES - 1)), 60,
                 "the last registered service")
        wait_for(lambda: _answers(client, DNSMASQ_IP, name(NAMES - 1)), 30, "dnsmasq")

        ratios = []
        for r in range(ROUNDS):
            theirs, theirs_lost = dnsperf(client, DNSMASQ_IP, names)
            ours, ours_lost = dnsperf(client, TIER_IP, names)
            ratios.append(ours / theirs)
            print(f"round {r + 1}: agent {ours:.0f} q/s (lost {ours_lost}), dnsmasq "
                  f"{theirs:.0f} q/s (lost {theirs_lost})", flush=True)
        print(f"RATIO dns_private_vs_dnsmasq {statistics.median(ratios):.2f}", flush=True)
    finally:
        if agent:
            agent.stop()
        for p in procs:
            p.terminate()
            p.wait(10)
        client.close()
        shutil.rmtree(tmp, ignore_errors=True)


def _dns_log(agent):
    log = agent.install.log_dir / "dns_proxy.log"
    return log.read_text(errors="replace").splitlines() if log.exists() else []


def _answers(client, server, qname):
    out = client.run("dig", f"@{server}", qname, "A", "+tries=1", "+time=1", check=False).stdout
    return TIER_ADDRESS in out


if __name__ == "__main__":
    main()
