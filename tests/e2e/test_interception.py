"""Interception of registered services in network namespaces: registered-service messages go
through the service handling into the interception map, which installs its rules with the real
iptables and ipset; the generation swap runs while a client keeps using a kept service.

    client 10.211.1.1 ---- 10.211.1.2 agent (HTTP server on the proxy port)

The client routes the service addresses 10.211.9.0/24 through the agent; the agent's
interception sends them to its proxy port, where a plain HTTP server answers.
"""

import json
import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

from netns import Netns, veth

BUILD_DIR = Path(os.environ.get("TOLLGATE_BUILD_DIR", "build/default"))
DRIVER = BUILD_DIR / "tests" / "drivers" / "interception_driver"
NETFILTER_DRIVER = BUILD_DIR / "tests" / "drivers" / "netfilter_driver"
CLIENT = "10.211.1.1"
AGENT = "10.211.1.2"
KEPT = "10.211.9.1"
GONE = "10.211.9.2"
ADDED = "10.211.9.3"
PROXY_PORT = 15001


def spec(name, frontends, cluster="c1", clients=None, selector=True):
    attrs = {"frontend_addresses": [{"cidr": c, "port": p} for c, p in frontends]}
    if selector:
        attrs["host_tag_selector"] = [{"com.vorevivov.hosttag.site_name": "SITE-A"}]
    doc = {"metadata": {"name": name, "cluster": cluster},
           "spec": {"attributes": attrs, "backend": {"target": {"name": "10.211.2.2",
                                                                 "port": "80"}}}}
    if clients:
        doc["spec"]["client_cidrs"] = [{"addresses": [{"cidr": c, "ports": p}
                                                      for c, p in clients], "clusters": ["c1"]}]
    return doc


def message(service_id, doc):
    return json.dumps({"ServiceID": service_id, "ServiceName": doc["metadata"]["name"],
                       "ServiceSpec": json.dumps(doc)})


class Driver:
    """The interception driver inside the agent's namespace, one command at a time."""

    def __init__(self, ns, *args, env=None):
        self.proc = subprocess.Popen(ns.argv(DRIVER, *args, PROXY_PORT), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=env)
        self.lines = []

    def ask(self, line, expect):
        """Sends a command; returns the answer line that starts with "@ " + expect."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            out = self.proc.stdout.readline()
            assert out, f"driver ended before answering {line!r}:\n" + "".join(self.lines)
            self.lines.append(out)
            if out.startswith("@ " + expect):
                return out[2 + len(expect):].strip()

    def msg(self, service_id, doc):
        return self.ask("msg " + message(service_id, doc), "msg ")

    def report(self, service_id):
        return json.loads(self.ask("report " + service_id, "report "))

    def answers(self, prefix):
        return [line[2:].strip() for line in self.lines if line.startswith("@ " + prefix)]

    def messages(self):
        """Log messages: the text after time, level and source."""
        return [line.rstrip("\n").split(" ", 3)[3] for line in self.lines
                if not line.startswith("@") and len(line.split(" ", 3)) == 4]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(10)


@pytest.fixture
def bed(tmp_path):
    with Netns("client") as client, Netns("agent") as agent:
        veth(client, f"{CLIENT}/24", agent, f"{AGENT}/24")
        client.run("ip", "route", "add", "10.211.9.0/24", "via", AGENT)
        agent.run(NETFILTER_DRIVER, "start-net", tmp_path / "logs")
        (tmp_path / "www").mkdir()
        (tmp_path / "www" / "index.html").write_text("proxied\n")
        server = agent.popen("python3", "-m", "http.server", PROXY_PORT, "--bind", "0.0.0.0",
                             "--directory", tmp_path / "www", stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        # Only catches a server that never comes up: a loaded machine may take seconds.
        deadline = time.monotonic() + 30
        while not curl(agent, f"127.0.0.1:{PROXY_PORT}", timeout=1):
            assert time.monotonic() < deadline, "the HTTP server on the proxy port never answered"
            time.sleep(0.05)
        drivers = []
        try:
            yield client, agent, drivers
        finally:
            for d in drivers:
                d.close()
            server.terminate()
            server.wait(5)


def curl(client, address, timeout=2):
    r = client.run("curl", "-s", "--noproxy", "*", "-m", timeout, f"http://{address}/",
                   check=False)
    return r.returncode == 0 and r.stdout == "proxied\n"


def iptables_save(agent):
    return agent.output("iptables-save").splitlines()


def ipset_list(agent):
    return agent.output("ipset", "list")


def chains(agent):
    return sorted({line.split()[0][1:] for line in iptables_save(agent)
                   if line.startswith(":ORWICK")})


def test_entry_grammar_and_refused_entries(bed):
    client, agent, drivers = bed
    d = Driver(agent)
    drivers.append(d)
    assert d.msg("s1", spec("web", [("10.1.2.3", "443"), ("10.1.0.0/16", "443"), ("", "8443")],
                            clients=[("10.7.0.0/16", "80"), ("10.1.2.3", "8000:8100")])) == "ok"
    # A bad prefix and a text beginning with "-" are refused with the message, a port 0 and
    # the proxy's own port by the interception.
    refused = {
        "bad-prefix": spec("bad-prefix", [("10.0.0.0/33", "443")]),
        "dash": spec("dash", [("-jACCEPT", "80")]),
        "port-zero": spec("port-zero", [("10.2.2.2", "0"), ("10.2.2.3", "443")]),
        "own-port": spec("own-port", [("10.2.2.4", str(PROXY_PORT))]),
    }
    for sid, doc in refused.items():
        d.msg(sid, doc)
    assert d.ask("setup", "setup ") == "ok"

    saved = iptables_save(agent)
    target = f"-j DNAT --to-destination 127.0.0.1:{PROXY_PORT}"
    for rule in (
            f"-A ORWICK -d 10.1.2.3/32 -p tcp -m tcp --dport 8000:8100 {target}",
            f"-A ORWICK -p tcp -m set --match-set orwickservice dst,dst {target}",
            f"-A ORWICK -p tcp -m set --match-set orwickcidr dst,dst {target}",
            "-A ORWICK_PRE -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j ORWICK",
            "-A ORWICK_INPUT -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j ORWICK"):
        assert rule in saved, "\n".join(saved)
    members = agent.output("ipset", "list", "orwickservice")
    for m in ("10.1.2.3,tcp:443", f"{AGENT},tcp:8443", "10.2.2.3,tcp:443"):
        assert m in members
    cidr_members = agent.output("ipset", "list", "orwickcidr")
    for m in ("10.1.0.0/16,tcp:443", "10.7.0.0/16,tcp:80"):
        assert m in cidr_members
    everything = "\n".join(saved) + ipset_list(agent)
    for text in ("10.0.0.0/33", "jACCEPT", "10.2.2.2", "10.2.2.4"):
        assert text not in everything

    web = d.report("s1")
    assert web["server_cidrs"] == ["10.1.2.3 --dport 443", "10.1.0.0/16 --dport 443",
                                   "--dport 8443"]
    assert web["client_cidrs"] == ["10.7.0.0/16 --dport 80", "10.1.2.3 --dport 8000:8100"]
    assert "invalid CIDR address: 10.0.0.0/33" in d.report("bad-prefix")["error"]
    assert "jACCEPT" in d.report("dash")["error"]
    zero = d.report("port-zero")
    assert zero["server_cidrs"] == ["10.2.2.3 --dport 443"]
    assert 'refused "10.2.2.2 --dport 0": invalid port "0"' in zero["server_cidr_reason"]
    own = d.report("own-port")
    assert f"would capture the agent's own port {PROXY_PORT}" in own["server_cidr_reason"]


def test_swap_under_load_loses_no_request(bed):
    client, agent, drivers = bed
    d = Driver(agent)
    drivers.append(d)
    d.msg("kept", spec("kept", [(KEPT, "80")]))
    d.msg("gone", spec("gone", [(GONE, "80")]))
    assert d.ask("setup", "setup ") == "ok"
    assert curl(client, KEPT) and curl(client, GONE)

    failures, tries, stop = [], [0], threading.Event()

    def hammer():
        while not stop.is_set():
            tries[0] += 1
            if not curl(client, KEPT):
                failures.append(time.monotonic())
            time.sleep(0.05)

    t = threading.Thread(target=hammer)
    t.start()
    try:
        for i in range(4):
            d.msg(f"added{i}", spec(f"added{i}", [(ADDED, str(81 + i))]))
            assert d.ask("replace", "replaced") == ""
        # The service stops selecting this host: its address leaves the interception.
        d.msg("gone", spec("gone", [(GONE, "80")], cluster="c2"))
        assert d.ask("replace", "replaced") == ""
        # A few requests more once the last swap is in place, however slow the machine.
        after = tries[0]
        end = time.monotonic() + 60
        while tries[0] < max(5, after + 3) and time.monotonic() < end:
            time.sleep(0.05)
    finally:
        stop.set()
        t.join()
    assert tries[0] >= 5
    assert failures == []

    assert chains(agent) == ["ORWICK", "ORWICK_FORWARD", "ORWICK_INPUT", "ORWICK_OUTPUT",
                             "ORWICK_PRE"]
    names = agent.output("ipset", "list", "-name").split()
    assert not [n for n in names if n.endswith("next")]
    assert GONE not in ipset_list(agent)
    assert not curl(client, GONE, timeout=1)
    assert curl(client, KEPT)
    assert d.ask("cidrs", "cidrs ") == (
        f"[{KEPT} --dport 80 {ADDED} --dport 81 {ADDED} --dport 82 {ADDED} --dport 83 "
        f"{ADDED} --dport 84]")


def test_failed_rename_keeps_the_current_interception(bed, tmp_path):
    client, agent, drivers = bed
    shim = tmp_path / "shim"
    shim.mkdir()
    real = subprocess.run(["which", "iptables"], capture_output=True, text=True).stdout.strip()
    (shim / "iptables").write_text(
        "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -E ] && { echo 'rename refused' >&2; exit 1; }"
        f"; done\nexec {real} \"$@\"\n")
    (shim / "iptables").chmod(0o755)
    env = dict(os.environ, PATH=f"{shim}:{os.environ['PATH']}")
    d = Driver(agent, env=env)
    drivers.append(d)
    d.msg("kept", spec("kept", [(KEPT, "80")]))
    assert d.ask("setup", "setup ") == "ok"
    d.msg("added", spec("added", [(ADDED, "80")]))
    assert d.ask("replace", "replaced") == ""

    messages = d.messages()
    at = [next(i for i, m in enumerate(messages) if m.startswith(p)) for p in (
        "failed to rename: ", "failed to activate next CIDRs, keeping existing CIDRs: ",
        f"current CIDRs: [{KEPT} --dport 80]")]
    assert at == sorted(at)
    assert chains(agent) == ["ORWICK", "ORWICK_FORWARD", "ORWICK_INPUT", "ORWICK_OUTPUT",
                             "ORWICK_PRE"]
    assert not [n for n in agent.output("ipset", "list", "-name").split() if n.endswith("next")]
    assert curl(client, KEPT)
    assert not curl(client, ADDED, timeout=1)
    assert d.ask("cidrs", "cidrs ") == f"[{KEPT} --dport 80]"


def test_visibility_only_installs_nothing(bed):
    client, agent, drivers = bed
    before = chains(agent)
    d = Driver(agent, "--visibility")
    drivers.append(d)
    d.msg("s1", spec("s1", [(KEPT, "80")]))
    d.msg("other", spec("other", [(GONE, "80")], cluster="c2"))
    assert d.ask("setup", "setup ") == "ok"
    assert d.ask("replace", "replaced") == ""

    assert chains(agent) == before and "ORWICK" not in before
    assert "orwickservice" not in agent.output("ipset", "list", "-name").split()
    assert d.answers("update") == []
    assert d.answers("label ") == ["label com.vorevivov.tollgate.cidrs=visibility-mode"]
    assert d.report("s1")["client_cidr_reason"] == (
        "Visibility-Only Mode: no client CIDRs in service spec")
    assert d.report("other")["server_cidr_reason"] == (
        "Visibility-Only Mode: host tags or cluster do not match")
    assert "visibility-only mode, ignoring CIDRs" in d.messages()
    assert not curl(client, KEPT, timeout=1)
