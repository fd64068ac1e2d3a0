"""Packet-filter set-up, tear-down, circuit breaker and jail against the real iptables, ipset and
ip, each test inside network namespaces of its own."""

import os
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from netns import Netns, veth

BUILD_DIR = Path(os.environ.get("TOLLGATE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"
                                / "default"))
DRIVER = Path(os.environ.get("TOLLGATE_NETFILTER_DRIVER",
                             BUILD_DIR / "tests" / "drivers" / "netfilter_driver"))

HELMDECK = Path(__file__).resolve().parents[1] / "peers" / "helmdeck" / "helmdeck.py"

AGENT_IP, CLIENT_IP, PORT = "10.203.0.2", "10.203.0.1", 8443

STOP_NET_LOG = [
    "about to reset network configuration",
    "removing ebtables rules",
    "removing iptables rules",
    "remove service tunnel mangle chains",
    "remove service tunnel nat chains",
    "remove L4 policy chains and ipsets",
    "removing routing table",
    "removing ipsets",
    "delete any wireguard userspace sockets",
    "network configuration reset done",
]

# A TCP server that accepts and closes every connection.
SERVER = """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(64); print("listening", flush=True)
while True:
    c, _ = s.accept(); c.close()
"""

# Prints how a connection attempt ended: ok, refused (a reset) or timeout (dropped).
CONNECT = """
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1.5).close(); print("ok")
except ConnectionRefusedError: print("refused")
except (socket.timeout, TimeoutError): print("timeout")
"""


def driver(ns, *args, **kwargs):
    return ns.run(DRIVER, *args, **kwargs)


def messages(output):
    """Log messages of the driver's output, without time, level and source."""
    return [m.group(1) for m in re.finditer(r"^\S+ \S+ \S+ (.*)$", output, re.M)]


def saved_rules(ns):
    """iptables-save without its comment and counter lines."""
    return [line for line in ns.output("iptables-save").splitlines()
            if not line.startswith("#")]


def agent_state(ns):
    """Everything of the agent's that iptables-save, ipset and ip rule can show."""
    rules = [line for line in saved_rules(ns) if "ORWICK" in line]
    sets = [name for name in ns.output("ipset", "list", "-name").split() if "orwick" in name.lower()]
    policy = [line for line in ns.output("ip", "rule").splitlines()
              if not re.search(r"lookup (local|main|default)\s*$", line)]
    return rules, sets, policy


@pytest.fixture
def agent():
    with Netns("agent") as ns:
        yield ns


@pytest.fixture
def pair():
    with Netns("agent") as agent_ns, Netns("client") as client_ns:
        veth(client_ns, f"{CLIENT_IP}/24", agent_ns, f"{AGENT_IP}/24")
        server = agent_ns.popen("/usr/bin/python3", "-c", SERVER, AGENT_IP, PORT,
                                stdout=subprocess.PIPE, text=True)
        try:
            assert server.stdout.readline().strip() == "listening"
            yield agent_ns, client_ns
        finally:
            server.kill()
            server.wait()


def connect(client_ns):
    return client_ns.output("/usr/bin/python3", "-c", CONNECT, AGENT_IP, PORT).strip()


def start_net(ns, tmp_path):
    result = driver(ns, "start-net", tmp_path / "logs" / ".orwick")
    assert (tmp_path / "logs" / ".orwick").is_dir()
    return result


def test_set_up_builds_the_base_state_once_however_often_it_runs(agent, tmp_path):
    start_net(agent, tmp_path)
    start_net(agent, tmp_path)

    rules = saved_rules(agent)
    for table, chains, hooks in (
        ("filter", ["ORWICK_FORWARD", "ORWICK_INPUT", "ORWICK_OUTPUT"],
         ["-A INPUT -j ORWICK_INPUT", "-A FORWARD -j ORWICK_FORWARD",
          "-A OUTPUT -j ORWICK_OUTPUT"]),
        ("nat", ["ORWICK_PRE"], ["-A PREROUTING -j ORWICK_PRE"]),
        ("mangle", ["ORWICK_PRE"], ["-A PREROUTING -j ORWICK_PRE"]),
    ):
        table_rules = rules[rules.index(f"*{table}"):]
        table_rules = table_rules[:table_rules.index("COMMIT")]
        for chain in chains:
            assert table_rules.count(f":{chain} - [0:0]") == 1, table
        for hook in hooks:
            assert table_rules.count(hook) == 1, (table, hook)
            # Hooked first in its hook chain.
            hook_chain = hook.split()[1]
            first = next(r for r in table_rules if r.startswith(f"-A {hook_chain} "))
            assert first == hook
        # The base chains are empty.
        assert not [r for r in table_rules if r.startswith("-A ORWICK")], table

    listing = agent.output("ipset", "list", "orwick")
    assert "Name: orwick\n" in listing
    assert "Type: hash:ip,port\n" in listing
    assert "Number of entries: 0\n" in listing
    assert agent.output("sysctl", "-n", "net.ipv4.conf.all.route_localnet").strip() == "1"
    policy = agent.output("ip", "rule").splitlines()
    assert [line for line in policy if "fwmark" in line] == [
        "32765:\tfrom all fwmark 0x40000000/0x40000000 lookup 100"]
    assert agent.output("ip", "route", "show", "table", "100").split() == [
        "local", "default", "dev", "lo", "scope", "host"]


def seed_leftovers(ns):
    """State an earlier run can leave behind: doubled hooks, an interrupted swap, the breaker,
    the jail, tunnel chains and sets, connector routes."""
    commands = [
        # A second copy of two hooks.
        "iptables -w -t nat -I PREROUTING -j ORWICK_PRE",
        "iptables -w -t filter -I INPUT -j ORWICK_INPUT",
        # Interception with a swap cut short: ORWICK, ORWICKtmp and ORWICKnext all hooked.
        *[cmd for chain in ("ORWICK", "ORWICKtmp", "ORWICKnext") for cmd in (
            f"iptables -w -t nat -N {chain}",
            f"iptables -w -t nat -A {chain} -p tcp -d 10.9.0.0/16 -j DNAT "
            "--to-destination 127.0.0.1:9999",
            f"iptables -w -t nat -A OUTPUT -p tcp -m connmark ! --mark 0x40000000/0x40000000 "
            f"-j {chain}")],
        # The filter side of that swap: the next and the temporary name hooked as well.
        *[cmd for chain in ("ORWICK", "ORWICKnext", "ORWICKtmp") for cmd in (
            f"iptables -w -t filter -N {chain}",
            f"iptables -w -t filter -A ORWICK_INPUT -p tcp -m connmark ! --mark "
            f"0x40000000/0x40000000 -j {chain}")],
        "iptables -w -t nat -N ORWICK_POST",
        "iptables -w -t nat -A POSTROUTING -j ORWICK_POST",
        # Breaker and jail.
        "iptables -w -t filter -N ORWICK_BREAKER",
        "iptables -w -t filter -A ORWICK_INPUT -p tcp -m connmark ! --mark "
        "0x40000000/0x40000000 -j ORWICK_BREAKER",
        "iptables -w -t filter -A ORWICK_BREAKER -p tcp -m conntrack --ctorigdst 10.1.2.3 "
        "--ctorigdstport 443 -j REJECT --reject-with tcp-reset",
        "ipset create ORWICKJAIL hash:ip",
        "ipset add ORWICKJAIL 192.0.2.7",
        "iptables -w -t filter -I ORWICK_INPUT -p tcp -m set --match-set ORWICKJAIL src -j DROP",
        # Interception sets, and tunnel chains and sets.
        "ipset create orwickservice hash:ip,port",
        "ipset create orwickcidrnext hash:net",
        "ipset create orwickroles_r1 hash:ip",
        "ipset create orwicktrust_high hash:ip",
        "iptables -w -t mangle -N ORWICK_TUN_CIDRS",
        "iptables -w -t mangle -N ORWICK_TUN_x1",
        "iptables -w -t filter -N ORWICK_TUN_L4_p1",
        "iptables -w -t filter -A ORWICK_TUN_L4_p1 -m set --match-set orwickroles_r1 src -j DROP",
        # Connector routes 1 to 3.
        *[cmd for i in (1, 2, 3) for cmd in (
            f"ip rule add fwmark 0x1000000{i}/0x10ffffff lookup 100{i}",
            f"ip route add local 10.88.0.{i} dev lo table 100{i}")],
    ]
    for cmd in commands:
        ns.run(*cmd.split())


def stop_net_with_binary(ns, tmp_path, path_first=None):
    """`tollgate -d DIR stop-net` inside the namespace, with a Helmdeck stand-in there too (stop-net
    reads its settings like every start does). Programs in `path_first` shadow the system's."""
    helmdeck = ns.popen("/usr/bin/python3", HELMDECK, "--api-key", "k",
                        stdout=subprocess.PIPE, text=True)
    try:
        url = helmdeck.stdout.readline().strip()
        install = tmp_path / "install"
        install.mkdir(exist_ok=True)
        (install / "config.yaml").write_text(
            f"api_key_secret: k\nhelmdeck_url: {url}\naccess_tier_name: tier-e2e\n")
        env = dict(os.environ, ORWICK_DIR=str(tmp_path / "logs"), HOME=str(tmp_path))
        if path_first:
            env["PATH"] = f"{path_first}:{env.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}"
        for key in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"):
            env.pop(key, None)
        return ns.run(os.environ["TOLLGATE_BIN"], "-d", install, "stop-net", check=False,
                      env=env, timeout=120)
    finally:
        helmdeck.kill()
        helmdeck.wait()


def test_stop_net_removes_everything_the_agent_leaves(agent, tmp_path):
    start_net(agent, tmp_path)
    seed_leftovers(agent)
    rules, sets, policy = agent_state(agent)
    assert len(rules) > 20 and len(sets) == 6 and len(policy) == 4

    result = stop_net_with_binary(agent, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    log_text = (tmp_path / "logs" / "tollgate.log").read_text()
    logged = [m.group(1) for m in re.finditer(r"^\[[^]]*\] \[\w+\] \(\S+\) (.*)$", log_text, re.M)]
    assert [m for m in logged if m in STOP_NET_LOG] == STOP_NET_LOG

    assert agent_state(agent) == ([], [], [])
    for table in ("100", "1001", "1002", "1003"):
        assert agent.output("ip", "route", "show", "table", table) == ""

    # Nothing left to remove is not an error either.
    again = driver(agent, "stop-net", check=False)
    assert again.returncode == 0
    assert agent_state(agent) == ([], [], [])


def test_stop_net_that_cannot_remove_the_rules_says_so(agent, tmp_path):
    start_net(agent, tmp_path)
    rules_before = agent_state(agent)[0]
    real = shutil.which("iptables")
    stub = tmp_path / "bin"
    stub.mkdir()
    # Refuses every change; listings still work, or fail too.
    for name, listing in (("lists", f'exec {real} "$@"'), ("fails", "")):
        (stub / name).mkdir()
        (stub / name / "iptables").write_text(
            "#!/bin/sh\n"
            f'case "$*" in *" -S"*) {listing};; esac\n'
            "echo 'iptables: resource busy' >&2\nexit 4\n")
        (stub / name / "iptables").chmod(0o755)

    for name, logged in (
            ("lists", ["chain ORWICK_INPUT of table filter is still there",
                       "chain ORWICK_PRE of table nat is still there",
                       "chain ORWICK_PRE of table mangle is still there",
                       "network configuration reset incomplete: 5 chains and ipsets remain"]),
            ("fails", ["cannot list the chains of table filter: exit status 4: "
                       "iptables: resource busy",
                       "network configuration reset unconfirmed: 4 listings failed"])):
        log = tmp_path / "logs" / "tollgate.log"
        log.unlink(missing_ok=True)
        result = stop_net_with_binary(agent, tmp_path, path_first=stub / name)
        assert result.returncode == 1, result.stdout + result.stderr
        log_text = log.read_text()
        assert "network configuration reset done" not in log_text
        for line in logged:
            assert line in log_text, log_text
        assert agent_state(agent)[0] == rules_before


BREAKER_RULE = (f"-A ORWICK_BREAKER -p tcp -m conntrack --ctorigdst {AGENT_IP} "
                f"--ctorigdstport {PORT} -j REJECT --reject-with tcp-reset")
BREAKER_HOOK = ("-A ORWICK_INPUT -p tcp -m connmark ! --mark 0x40000000/0x40000000 "
                "-j ORWICK_BREAKER")


def read_until(proc, marker, limit=20):
    """Lines of a driver's output up to and including the marker line."""
    lines, deadline = [], time.monotonic() + limit
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if line.strip() == f"@ {marker}":
            return lines
    raise AssertionError(f"no '@ {marker}' in:\n" + "\n".join(lines))


def read_rest(proc, limit=30):
    """The rest of a driver's output once it ends, killed after `limit` seconds. Read through the
    same buffered stream as read_until: communicate() reads the pipe itself and would lose the
    lines that stream already holds."""
    timer = threading.Timer(limit, proc.kill)
    timer.start()
    try:
        out = proc.stdout.read()
    finally:
        timer.cancel()
    proc.wait()
    return out


def test_breaker_resets_connections_to_a_failing_backend_while_open(pair, tmp_path):
    agent_ns, client_ns = pair
    start_net(agent_ns, tmp_path)
    assert connect(client_ns) == "ok"

    # The circuit stays open ten seconds: the refused connect below starts a Python in the
    # client's namespace, which on two busy cores has taken more than three.
    proc = agent_ns.popen(DRIVER, "breaker", f"{AGENT_IP}:{PORT}", 10, 10000,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        lines = read_until(proc, "circuit open")
        assert [line for line in lines if line.startswith("@ failure")] == [
            f"@ failure {i} open={'true' if i == 10 else 'false'}" for i in range(1, 11)]
        rules = saved_rules(agent_ns)
        assert rules.count(BREAKER_RULE) == 1
        assert rules.count(BREAKER_HOOK) == 1
        assert connect(client_ns) == "refused"

        out = read_rest(proc)
    finally:
        proc.kill()
    assert proc.returncode == 0, out
    assert "@ circuit closed" in out
    assert BREAKER_RULE not in saved_rules(agent_ns)
    assert connect(client_ns) == "ok"


def test_jail_drops_a_bad_actor_for_its_sentence(pair, tmp_path):
    agent_ns, client_ns = pair
    start_net(agent_ns, tmp_path)

    # A ten-second sentence, so that the dropped connect below (a Python started in the client's
    # namespace, then its own time-out) falls inside it on a busy machine too.
    proc = agent_ns.popen(DRIVER, "jail", CLIENT_IP, 11, 10, 10000,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        lines = read_until(proc, "jailed")
        infractions = [line for line in lines if line.startswith("@ infraction")]
        assert infractions[:10] == [f"@ infraction {i} counted" for i in range(1, 11)]
        assert infractions[10] == f"@ infraction 11 actor [{CLIENT_IP}] is jailed"
        assert "Members:\n" + CLIENT_IP in agent_ns.output("ipset", "list", "ORWICKJAIL")
        assert connect(client_ns) == "timeout"

        out = read_rest(proc)
    finally:
        proc.kill()
    assert proc.returncode == 0, out
    assert "@ released" in out
    logged = messages("\n".join(lines) + "\n" + out)
    expected = [
        f"The badactor Infraction for {CLIENT_IP}", "badactor apply",
        "badactor exceeded infractioncount", "badactor: Imprison", "badactor:action",
        f"{CLIENT_IP} is a badactor and is about to be jailed",
        f"Added ipset ORWICKJAIL {CLIENT_IP}",
        f"{CLIENT_IP} is a badactor and is about to be released",
        f"Removed ipset ORWICKJAIL {CLIENT_IP}",
    ]
    assert logged.count(expected[0]) == 11
    assert logged.count(expected[1]) == 10
    assert [m for m in logged if m in expected[2:]] == expected[2:]
    assert agent_ns.output("ipset", "list", "ORWICKJAIL").rstrip().endswith("Members:")
    assert connect(client_ns) == "ok"
