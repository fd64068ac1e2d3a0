"""The service tunnel provider against the real iptables, ip and wireguard-go: the tunnel driver
(the provider and its task as the agent runs them) in an agent namespace, an end-user namespace
whose peer is a wireguard-go device of its own, and the agent itself. Control sockets live on a
tmpfs private to this test's mount namespace, shared by all its network namespaces."""

import contextlib
import json
import os
import signal
import subprocess
import urllib.request
from pathlib import Path

import pytest

import agent_helpers
from netns import Netns, veth
from wg_bed import SOCKETS, private_sockets, wait_for  # noqa: F401 (a fixture)

BUILD_DIR = Path(os.environ.get("TOLLGATE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"
                                / "default"))
DRIVER = BUILD_DIR / "tests" / "drivers" / "tunnel" / "tunnel_driver"

AGENT_IP, USER_IP = "10.77.0.1", "10.77.0.2"
UPLINK_AGENT_IP, UPLINK_IP = "10.78.0.2", "10.78.0.1"
RECORD = {"id": "at-tunnel-1", "access_tier_id": "at-1", "tunnel_peer_type": "enduser_device",
          "udp_port_number": 51820, "tunnel_ip_address": "100.64.0.1",
          "client_cidr_range": "100.64.0.9/11"}


def gone(pid):
    """Whether the process has ended. Orphans come to this test's process, the first of its
    process namespace, which reaps them here."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1].startswith("Z")
    except (FileNotFoundError, ProcessLookupError):
        return True


def pids(pattern):
    out = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


class Driver:
    """The tunnel driver in a namespace, asked one command at a time."""

    def __init__(self, ns, *args):
        self.proc = ns.popen(DRIVER, *map(str, args), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, bufsize=1)
        self.log = []

    def answer(self):
        for line in self.proc.stdout:
            if line.startswith("@ "):
                return line[2:].rstrip("\n")
            self.log.append(line.rstrip("\n"))
        raise AssertionError("the driver ended: " + "\n".join(self.log[-20:]))

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        return self.answer()

    def json(self, command):
        word, _, text = self.ask(command).partition(" ")
        assert word == command.split()[0], text
        return json.loads(text)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


@contextlib.contextmanager
def uplink(agent):
    """An "uplink" namespace that the agent's default route leads to: the end-user side
    masquerades what leaves through default-route interfaces and wants at least one."""
    with Netns("uplink") as up:
        veth(agent, f"{UPLINK_AGENT_IP}/24", up, f"{UPLINK_IP}/24")
        agent.run("ip", "route", "add", "default", "via", UPLINK_IP)
        yield up


def link(ns, name):
    return json.loads(ns.output("ip", "-j", "link", "show", name))[0]


def start_peer(user, agent_pub, tmp):
    """wireguard-go wgpeer0 in the end-user namespace, aimed at the agent's wg0."""
    peer = user.popen("wireguard-go", "-f", "wgpeer0", stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
    wait_for(lambda: (SOCKETS / "wgpeer0.sock").exists(), 10, "wgpeer0's socket")
    key = tmp / "peer.key"
    key.write_text(user.output("wg", "genkey"))
    user.run("wg", "set", "wgpeer0", "private-key", key, "peer", agent_pub, "endpoint",
             f"{AGENT_IP}:51820", "allowed-ips", "100.64.0.1/32")
    user.run("ip", "address", "add", "100.64.0.2/32", "dev", "wgpeer0")
    user.run("ip", "link", "set", "wgpeer0", "up")
    user.run("ip", "route", "add", "100.64.0.1/32", "dev", "wgpeer0")
    return peer, user.output("wg", "show", "wgpeer0", "public-key").strip()


def test_record_makes_wg0_reports_it_and_the_end_sets_it_down(tmp_path):
    logs = tmp_path / "devlogs"
    with Netns("agent") as agent, Netns("user") as user, uplink(agent):
        veth(user, f"{USER_IP}/24", agent, f"{AGENT_IP}/24")
        d = Driver(agent, "--user-space", "--log-dir", logs)
        peer = None
        try:
            assert d.answer() == "provider ok"
            wait_for(lambda: d.ask("mode") == "mode user_mode", 10, "the tunnel mode")
            # Before any record: no interface, and the health says so.
            health = d.json("health")
            assert health["status"] == "up"
            assert health["info"] == {"service_tunnel_interface": "not found",
                                      "connector_interface": "not found"}

            # The base chains and marks.
            nat = agent.output("iptables", "-t", "nat", "-S").splitlines()
            for rule in ("-N ORWICK_POST", "-N ORWICK_TUN_POST", "-N ORWICK_TUN",
                         "-A POSTROUTING -j ORWICK_POST", "-A ORWICK_PRE -i wg0 -j ORWICK_TUN"):
                assert rule in nat
            assert "-A ORWICK_FORWARD -i wg0 -j ORWICK_TUN" in agent.output(
                "iptables", "-t", "filter", "-S").splitlines()
            mangle = agent.output("iptables", "-t", "mangle", "-S").splitlines()
            for rule in ("-A ORWICK_PRE -i wg0 -j ORWICK_TUN", "-A ORWICK_TUN -j ORWICK_TUN_CIDRS",
                         "-A ORWICK_MARK_ALLOW -j MARK --set-xmark 0x10000000/0xff000000",
                         "-A ORWICK_MARK_ALLOW -j ACCEPT",
                         "-A ORWICK_MARK_REJECT -j MARK --set-xmark 0x1000000/0xff000000",
                         "-A ORWICK_MARK_REJECT -j ACCEPT"):
                assert rule in mangle

            # The record came without keys: they are made, and belong together.
            word, priv, pub = d.ask("record " + json.dumps(RECORD)).split()
            assert word == "record"
            derived = subprocess.run(["wg", "pubkey"], input=priv + "\n", capture_output=True,
                                     text=True, check=True).stdout.strip()
            assert derived == pub
            wg0 = link(agent, "wg0")
            assert wg0["mtu"] == 1380
            assert "UP" in wg0["flags"]
            assert (SOCKETS / "wg0.sock").is_socket()
            assert oct((logs).stat().st_mode & 0o777) == "0o700"
            assert oct((logs / "wg0.log").stat().st_mode & 0o777) == "0o600"
            wait_for(lambda: (logs / "wg0.log").stat().st_size > 0, 10, "the device log")
            assert agent.output("wg", "show", "wg0", "public-key").strip() == pub
            assert agent.output("wg", "show", "wg0", "listen-port").strip() == "51820"
            addrs = json.loads(agent.output("ip", "-j", "-4", "address", "show", "wg0"))[0]["addr_info"]
            assert [(a["local"], a["prefixlen"]) for a in addrs] == [("100.64.0.1", 32)]
            assert "100.64.0.0/11 dev wg0" in agent.output("ip", "route")
            status = d.json("wgdev wg0")
            assert status == {"public_key": pub, "peers": None}

            # A second record with the keys: the device stays the one made, raised once.
            pids_before = pids("wireguard-go -f wg0")
            word, priv2, pub2 = d.ask("record " + json.dumps(dict(RECORD, wireguard_private_key=priv,
                                                                wireguard_public_key=pub))).split()
            assert (priv2, pub2) == (priv, pub)
            assert link(agent, "wg0")["ifindex"] == wg0["ifindex"]
            assert pids("wireguard-go -f wg0") == pids_before and len(pids_before) == 1

            # A live peer: the status reads what the device learned from the handshake.
            peer, peer_pub = start_peer(user, pub, tmp_path)
            # Adding peers is not the provider's yet; the test puts the end user's on by hand.
            agent.run("wg", "set", "wg0", "peer", peer_pub, "allowed-ips", "100.64.0.2/32")
            send = ("import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                    ".sendto(b'x', ('100.64.0.1', 9))")

            def handshaken():
                user.run("/usr/bin/python3", "-c", send)
                return agent.output("wg", "show", "wg0", "latest-handshakes").split()[-1] != "0"
            wait_for(handshaken, 20, "a handshake through the tunnel")
            user.run("/usr/bin/python3", "-c", send)
            status = d.json("wgdev wg0")
            assert status["public_key"] == pub
            [p] = status["peers"]
            assert p["public_key"] == peer_pub
            assert p["endpoint"].startswith(USER_IP + ":")
            assert p["allowed_ips"] == "100.64.0.2/32"
            assert p["receive_bytes"] > 0 and p["transmit_bytes"] > 0
            assert p["keepalive"] == 0
            assert not p["last_handshake_time"].startswith("0001-")
            dump = agent.output("wg", "show", "wg0", "dump").splitlines()[1].split("\t")
            assert (dump[0], dump[2], dump[3]) == (p["public_key"], p["endpoint"],
                                                   p["allowed_ips"])
            # Every device with a control socket here is listed, the end user's too.
            assert sorted(s["public_key"] for s in d.json("wg")) == sorted([pub, peer_pub])
            info = d.json("health")["info"]
            assert list(info) == ["service_tunnel_interface", "service_tunnel_status",
                                  "connector_interface"]
            assert info["service_tunnel_interface"] == "up"
            assert info["service_tunnel_status"]["peers"][0]["public_key"] == peer_pub

            assert d.ask("config") == "config at-tunnel-1"
            assert d.ask("quit") == "task ended ok"
            assert "UP" not in link(agent, "wg0")["flags"]
            # POSTROUTING still jumps to ORWICK_POST, so Close empties the chain but cannot
            # delete it: iptables refuses a busy chain with status 4, the only failure here.
            assert d.ask("close") == "closed exit status 4"
            assert agent.output("iptables", "-t", "nat", "-S", "ORWICK_POST").split() == [
                "-N", "ORWICK_POST"]
            d.proc.stdin.close()
            assert d.proc.wait(timeout=20) == 0
            wait_for(lambda: not pids("wireguard-go -f wg0"), 10, "wireguard-go to end")
            assert not (SOCKETS / "wg0.sock").exists()
            assert (SOCKETS / "wgpeer0.sock").exists()
            assert sum("interface wg0 does not exists, creating it" in m for m in d.log) == 1
        finally:
            d.close()
            if peer:
                peer.terminate()
                peer.wait(timeout=10)


@pytest.mark.parametrize("how", ["exit", "SIGKILL"])
def test_the_end_of_the_process_leaves_no_device_child_or_socket(tmp_path, how):
    with Netns("agent") as agent, uplink(agent):
        d = Driver(agent, "--user-space", "--log-dir", tmp_path)
        try:
            assert d.answer() == "provider ok"
            assert d.ask("record " + json.dumps(RECORD)).startswith("record ")
            [child] = pids("wireguard-go -f wg0")
            if how == "exit":
                assert d.ask("exit") == "exiting"
            else:
                d.proc.send_signal(signal.SIGKILL)
            d.proc.wait(timeout=10)
            wait_for(lambda: not pids("wireguard-go -f wg0"), 10, "wireguard-go to end")
            wait_for(lambda: gone(child), 10, "the device child to end")
            assert not (SOCKETS / "wg0.sock").exists()
        finally:
            d.close()


def test_initialisation_fails_where_nat_orwick_tun_exists(tmp_path):
    with Netns("agent") as agent:
        agent.run("iptables", "-t", "nat", "-N", "ORWICK_TUN")
        out = agent.run(DRIVER, "--no-start-net", "--log-dir", tmp_path, check=False, input="")
        assert out.returncode == 3
        [answer] = [line for line in out.stdout.splitlines() if line.startswith("@ ")]
        assert answer.startswith(
            "@ provider failed failed to create chain: table=nat, chain=ORWICK_TUN, err=")
        nat = agent.output("iptables", "-t", "nat", "-S").splitlines()
        assert "-N ORWICK_POST" in nat and "-N ORWICK_TUN_POST" in nat


def health(component):
    url = f"http://127.0.0.1:{agent_helpers.HEALTH_PORT}/?component={component}"
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read())


@pytest.mark.parametrize("refuse_step_4", [False, True])
def test_agent_start_up_with_and_without_a_provider(configured, tmp_path, refuse_step_4):
    env = configured.env()
    if refuse_step_4:
        # An iptables that refuses to make nat ORWICK_TUN, as when the chain already exists.
        wrap = tmp_path / "bin"
        wrap.mkdir()
        (wrap / "iptables").write_text(
            '#!/bin/sh\n[ "$*" = "-w -t nat -N ORWICK_TUN" ] && '
            '{ echo "iptables: Chain already exists."; exit 1; }\nexec /usr/sbin/iptables "$@"\n')
        (wrap / "iptables").chmod(0o755)
        env["PATH"] = f"{wrap}:{env['PATH']}"
    argv = agent_helpers.PID_NAMESPACE + [agent_helpers.tollgate_bin(), "-d", str(configured.dir)]
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: agent_helpers.listening(agent_helpers.HEALTH_PORT), 60, "health port")
        tunnels = health("service_tunnels")
        messages = [m for _, m in configured.file_messages()]
        nat = subprocess.run(["iptables", "-t", "nat", "-S"], capture_output=True,
                             text=True).stdout.splitlines()
        if refuse_step_4:
            assert tunnels["status"] == "down"
            assert tunnels["info"]["error"] == "tunnel provider was not created successfully"
            assert any(m.startswith("error from tunnel service new provider failed to create "
                                    "chain: table=nat, chain=ORWICK_TUN") for m in messages)
            assert "-A ORWICK_PRE -i wg0 -j ORWICK_TUN" not in nat
        else:
            assert tunnels["status"] == "up"
            assert tunnels["info"] == {"service_tunnel_interface": "not found",
                                       "connector_interface": "not found"}
            assert "-A ORWICK_PRE -i wg0 -j ORWICK_TUN" in nat
            # No setting asks for user mode: the probe finds no WireGuard in this kernel.
            wait_for(lambda: any(m == "tollgate tunnel service will run in user mode, as kernel "
                                 "wireguard support is missing"
                                 for _, m in configured.file_messages()), 20, "the tunnel mode")
        # Either way the agent runs on.
        assert proc.poll() is None
    finally:
        agent_helpers.stop(proc)
