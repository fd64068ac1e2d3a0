#!/usr/bin/python3
"""Throughput through the agent's wg0 against a bare pair of user-space WireGuard devices, with the
same MTU (1380). Both paths are peer -> WireGuard -> router namespace -> server namespace, measured
with iperf3 (one stream, TCP). The agent's router runs the tunnel driver with the full end-user rule
set and its masquerade, and the tunnel policy store (its driver) with 1,000 policy chains reached
from ORWICK_TUN_ATT ahead of the real attachment that admits the peer. Both paths stay up and are
measured back to back in each round, so that the load of a shared machine weighs on both alike;
the ratio is the median of the rounds' ratios. Prints each round's figures and
"RATIO wg_throughput_vs_bare <median of agent / (0.9 * bare)>". Needs root; run inside its own
mount, net and pid namespaces (tunnel_throughput_bench does that).

    bench/tunnel_throughput_bench.py BUILD_DIR [--seconds S] [--rounds N] [--chains C]
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from netns import Netns, veth  # noqa: E402
from wg_bed import SOCKETS, keypair, wait_for  # noqa: E402
from wg_bed import wireguard_go as wg_device  # noqa: E402

MTU = "1380"


def wireguard_go(*args, **kwargs):
    return wg_device(*args, mtu=MTU, **kwargs)


CONNECT = ("import socket\n"
           "try:\n"
           "  socket.create_connection(('10.50.0.1', 5201), timeout=1).close()\n"
           "except OSError:\n"
           "  raise SystemExit(1)\n")


def reachable(peer):
    return peer.run("/usr/bin/python3", "-c", CONNECT, check=False).returncode == 0


def iperf(client, server_ip, seconds):
    out = client.output("iperf3", "-c", server_ip, "-t", str(seconds), "-J", timeout=seconds + 60)
    return json.loads(out)["end"]["sum_received"]["bits_per_second"]


def network(label, tmp, procs):
    """peer ns -> router ns -> server ns; returns (peer, router, server)."""
    peer, router, server = Netns(label + "p"), Netns(label + "r"), Netns(label + "s")
    veth(peer, "10.77.0.2/24", router, "10.77.0.1/24")
    veth(router, "10.78.0.2/24", server, "10.78.0.1/24")
    router.run("ip", "route", "add", "default", "via", "10.78.0.1")
    server.run("ip", "address", "add", "10.50.0.1/32", "dev", "lo")
    procs.append(server.popen("iperf3", "-s", "-B", "10.50.0.1", stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL))
    return peer, router, server


def peer_device(peer, name, router_pub, tmp):
    priv, pub = keypair(peer)
    proc = wireguard_go(peer, name, priv, tmp, "peer", router_pub, "endpoint", "10.77.0.1:51820",
                        "allowed-ips", "0.0.0.0/0", "persistent-keepalive", "1",
                        address="100.64.0.2/32")
    peer.run("ip", "route", "add", "10.50.0.0/24", "dev", name)
    return proc, pub


def bare(tmp, procs, spaces):
    peer, router, server = network("b", tmp, procs)
    spaces += [peer, router, server]
    router.run("sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
    router.run("iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "100.64.0.0/11", "-j",
               "MASQUERADE")
    rpriv, rpub = keypair(router)
    procs.append(wireguard_go(router, "wgbare0", rpriv, tmp, address="100.64.0.1/32",
                              port="51820"))
    proc, ppub = peer_device(peer, "wgpeer1", rpub, tmp)
    procs.append(proc)
    router.run("wg", "set", "wgbare0", "peer", ppub, "allowed-ips", "100.64.0.2/32")
    router.run("ip", "route", "add", "100.64.0.0/11", "dev", "wgbare0")
    wait_for(lambda: reachable(peer), 30, "the bare path")
    return peer


class Driver:
    """A test driver answering each command line with a line that starts with "@ "."""

    def __init__(self, ns, argv, procs):
        self.proc = ns.popen(*argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, bufsize=1)
        procs.append(self.proc)

    def ask(self, line):
        if line:
            self.proc.stdin.write(line + "\n")
        for out in self.proc.stdout:
            if out.startswith("@ "):
                return out[2:].strip()
        raise SystemExit(f"a driver ended during {line!r}")

    def ok(self, line):
        answer = self.ask(line)
        if not answer.startswith("ok"):
            raise SystemExit(f"{line!r}: {answer}")


def agent(build, tmp, procs, spaces, chains):
    peer, router, server = network("a", tmp, procs)
    spaces += [peer, router, server]
    drivers = build / "tests" / "drivers"
    d = Driver(router, [drivers / "tunnel" / "tunnel_driver", "--user-space", "--log-dir",
                        tmp / "devlogs"], procs)
    assert d.ask(None) == "provider ok"
    # The store makes ORWICK_TUN_ATT itself; the tunnel driver's stand-in goes.
    router.run("iptables", "-w", "-X", "ORWICK_TUN_ATT")
    store = Driver(router, [drivers / "tunnelpolicy_driver"], procs)
    store.ok("chains")
    # The policy chains of other service tunnels, each reached from ORWICK_TUN_ATT by a source
    # that is not the peer's; the peer's own attachment comes after all of them.
    lines = ["*filter"]
    for i in range(chains):
        lines.append(f":ORWICK_TUN_PB{i} - [0:0]")
    for i in range(chains):
        lines.append(f"-A ORWICK_TUN_PB{i} -d 10.50.0.0/24 -j ACCEPT")
        lines.append(f"-A ORWICK_TUN_ATT -s 100.65.{i // 250}.{i % 250 + 1}/32 "
                     f"-j ORWICK_TUN_PB{i}")
    lines.append("COMMIT")
    router.run("iptables-restore", "-w", "--noflush", input="\n".join(lines) + "\n")
    spec = {"Spec": {"access": [{"roles": ["eng"], "rules": {"l4_access": {"allow": [
        {"cidrs": ["10.50.0.0/24"], "protocols": ["tcp"], "ports": ["5201"]}]}}}]}}
    store.ok("policy pol-1 1 " + json.dumps(spec))
    store.ok("install pol-1")
    store.ok("attach tun-1 pol-1")
    store.ok("device dev-1 100.64.0.2 tun-1 90 eng")

    assert d.ask("tier " + json.dumps({"id": "at-1"})) == "tier"
    record = {"id": "at-tunnel-1", "access_tier_id": "at-1", "tunnel_peer_type": "enduser_device",
              "udp_port_number": 51820, "tunnel_ip_address": "100.64.0.1",
              "client_cidr_range": "100.64.0.0/11", "cidrs": ["10.50.0.0/24"]}
    word, _, rpub = d.ask("record " + json.dumps(record)).split()
    assert word == "record"
    proc, ppub = peer_device(peer, "wgpeer0", rpub, tmp)
    procs.append(proc)
    device = {"id": "d1", "email": "ann@example.com", "serial_number": "s1",
              "wireguard_public_key": ppub, "tunnel_ip_address": "100.64.0.2",
              "expiration_time": 4_000_000_000 * 10**9}
    assert d.ask("devices " + json.dumps([device])) == "devices"
    wait_for(lambda: reachable(peer), 30, "the agent's path")
    assert router.output("ip", "link", "show", "wg0").split("mtu ")[1].split()[0] == MTU
    att = router.output("iptables", "-w", "-S", "ORWICK_TUN_ATT").splitlines()
    assert len(att) == chains + 3, att  # -N, the accepted flows, the chains, the attachment
    return peer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=Path)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--chains", type=int, default=1000)
    args = ap.parse_args()
    SOCKETS.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(SOCKETS)], check=True)
    tmp = Path(subprocess.run(["mktemp", "-d"], capture_output=True, text=True,
                              check=True).stdout.strip())
    procs, spaces, ratios = [], [], []
    try:
        bare_peer = bare(tmp, procs, spaces)
        agent_peer = agent(args.build.resolve(), tmp, procs, spaces, args.chains)
        for r in range(args.rounds):
            # Which path goes first alternates, so that neither always meets a warmer machine.
            if r % 2 == 0:
                b = iperf(bare_peer, "10.50.0.1", args.seconds)
                a = iperf(agent_peer, "10.50.0.1", args.seconds)
            else:
                a = iperf(agent_peer, "10.50.0.1", args.seconds)
                b = iperf(bare_peer, "10.50.0.1", args.seconds)
            ratios.append(a / (0.9 * b))
            print(f"round {r + 1}: bare wireguard-go pair {b / 1e6:.1f} Mbit/s, agent wg0 with "
                  f"{args.chains} policy chains {a / 1e6:.1f} Mbit/s, ratio {ratios[-1]:.2f}",
                  flush=True)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        for ns in spaces:
            ns.close()
    print(f"RATIO wg_throughput_vs_bare {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
