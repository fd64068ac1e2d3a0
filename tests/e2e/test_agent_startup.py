"""The whole agent from start-up into its main loop, against the Helmdeck stand-in and the Go
Stavik stand-in: the order of start-up, the one moment the access proxy may start listening
(Stavik's first transaction, the third connection try, or the timer), the heartbeat, the health
endpoint while Stavik's name does not resolve, and a clean end on SIGTERM.

Periods are shortened through TOLLGATE_TEST_TIMERS; everything else is the production agent."""

import json
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import agent_helpers
from agent_bed import wait_for
from test_stavik_link import wait_listening

BUILD = Path(os.environ.get("TOLLGATE_BUILD_DIR", "build"))
PEER = Path(os.environ.get("STAVIK_PEER", BUILD / "tests/peers/stavik/bin/stavikpeer"))

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

HEALTH_PORT = 9998
PROXY_LISTENING = "PROXY listening: tcp4:127.0.0.1:9999"
BANNER = re.compile(r"^Orwick Tollgate \S+ Started: rev \S+$")

# The Stavik link's opening, without pinning what else the agent sends meanwhile.
OPENING = [{"op": "expect", "type": "ResyncRequest", "skip": ["*"]},
           {"op": "send", "msgs": [{"type": "ResyncAllow"}]}]


def transaction(tid, policy_id):
    policy = {"PolicyID": policy_id, "PolicyName": "web", "PolicySpec": "{}", "PolicyVersion": 1,
              "Enabled": "TRUE"}
    return {"op": "send", "msgs": [
        {"type": "SecurityMessageInfo", "security_type": 6, "tid": tid,
         "security": {"TransactionID": tid, "TransactionType": "BEGIN"}},
        {"type": "SecurityMessageInfo", "security_type": 1, "tid": tid, "security": policy},
        {"type": "SecurityMessageInfo", "security_type": 6, "tid": tid,
         "security": {"TransactionID": tid, "TransactionType": "END"}}]}


def own_pid_namespace_needed():
    """Where /proc/1 belongs to a supervisor the agent may not inspect (some containers), the
    agent runs as the first process of a PID namespace of its own, so that the namespaces it
    reads at start-up are its own."""
    try:
        os.stat("/proc/1/ns/pid")
        return False
    except PermissionError:
        return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]




def curl(target):
    """(status, body) of one GET to the health port."""
    out = subprocess.run(["curl", "-s", "--noproxy", "*", "-m", "10", "-o", "-", "-w",
                          "\n%{http_code}", f"http://127.0.0.1:{HEALTH_PORT}{target}"],
                         capture_output=True, text=True, timeout=20).stdout
    body, _, status = out.rpartition("\n")
    return int(status or 0), body


class Bed:
    """One install, one Stavik stand-in (optional) and one running agent."""

    def __init__(self, tmp, install, helmdeck):
        self.tmp = tmp
        self.install = install
        self.helmdeck = helmdeck
        self.ca = tmp / "stavik-ca"
        self.events_file = tmp / "stavik-events.jsonl"
        self.procs = []
        self.agent = None
        # The agent's certificate comes from Stavik's test CA, so that the stand-in accepts it.
        subprocess.run([PEER, "-state", self.ca, "-agent-dir", install.dir, "-gen-only"],
                       check=True)

    def stavik(self, script, port):
        path = self.tmp / "stavik-script.json"
        path.write_text(json.dumps({"connections": [script]}))
        p = subprocess.Popen([PEER, "-state", self.ca, "-listen", f"127.0.0.1:{port}",
                              "-script", path, "-events", self.events_file],
                             stdout=subprocess.DEVNULL,
                             stderr=open(self.tmp / "stavik.err", "w"))
        self.procs.append(p)
        wait_listening(p, lambda: self.events_file.exists() and
                       "listen" in self.events_file.read_text(),
                       self.tmp / "stavik.err", "the Stavik stand-in")
        return p

    def stavik_failures(self):
        if not self.events_file.exists():
            return []
        return [line for line in self.events_file.read_text().splitlines()
                if '"assert_failed"' in line]

    def start(self, stavik_address, timers, prefix=()):
        self.helmdeck.config["base"]["stavik_address"] = stavik_address
        self.install.write_config(self.helmdeck.url)
        argv = [*prefix, agent_helpers.tollgate_bin(), "-d", str(self.install.dir)]
        if own_pid_namespace_needed():
            argv = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", *argv]
        self.agent = subprocess.Popen(
            argv, env=self.install.env({"TOLLGATE_TEST_TIMERS": timers}),
            stdout=open(self.tmp / "agent.out", "w"), stderr=subprocess.STDOUT)
        self.procs.append(self.agent)
        return self.agent

    def signal_agent(self, sig):
        """Signals the agent itself, also when it runs below `unshare --fork`."""
        pid = self.agent.pid
        if own_pid_namespace_needed():
            children = Path(f"/proc/{pid}/task/{pid}/children")
            pid = int(wait_for(lambda: children.read_text().split(), 10, "the agent's process")[0])
        os.kill(pid, sig)

    def messages(self):
        return [m for _, m in self.install.file_messages()]

    def count(self, text):
        return sum(1 for m in self.messages() if m == text)

    def wait_log(self, pred, timeout, what):
        def seen():
            assert self.agent.poll() is None, \
                f"the agent ended with {self.agent.returncode}:\n" + \
                (self.tmp / "agent.out").read_text()[-4000:]
            return [m for m in self.messages() if pred(m)]
        return wait_for(seen, timeout, what)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                p.wait()


@pytest.fixture
def bed(tmp_path, install, helmdeck):
    b = Bed(tmp_path, install, helmdeck)
    yield b
    b.stop()


def in_order(messages, prefixes):
    """The index of each prefix's first message, each found after the previous one."""
    at, found = 0, []
    for p in prefixes:
        while at < len(messages) and not (
                messages[at].startswith(p) if isinstance(p, str) else p.match(messages[at])):
            at += 1
        assert at < len(messages), f"{p!r} missing or out of order in {messages!r}"
        found.append(at)
        at += 1
    return found


def test_startup_order_timer_heartbeat_and_sigterm(bed):
    port = free_port()
    bed.stavik(OPENING, port)
    # No transaction ever comes: the timer lets the proxy listen.
    bed.start(f"127.0.0.1:{port}", "topo_wait=100ms,proxy_enable=3s,heartbeat=2s")
    bed.wait_log(lambda m: m == "timer fired to enable proxy listen", 90, "the proxy timer")
    bed.wait_log(lambda m: m == "main heartbeat", 90, "the heartbeat")

    messages = bed.messages()
    in_order(messages, [
        "Base settings: ", "Common settings: ", "removing iptables rules",
        "installing routing rules", BANNER, "service tunnel log: ",
        "initialising HTML filesystem and handler",
        "ozk trust cookie is persistent: false", "starting tollgate health check",
        "timer fired to enable proxy listen"])
    in_order(messages, ["starting tollgate health check", "main heartbeat"])
    # The tunnel provider was built: its task decided the mode after the health check started.
    assert not any(m.startswith("error from tunnel service new provider") for m in messages)
    in_order(messages, ["starting tollgate health check", "tollgate tunnel service "])
    banner = [r for r in bed.install.file_messages() if BANNER.match(r[1])]
    assert [level for level, _ in banner] == ["WARN"]
    assert not any("enabling proxy listen" in m for m in messages)
    assert not any("received on stavikClientStatusChan" in m for m in messages)
    bed.wait_log(lambda m: m == PROXY_LISTENING, 90, "the proxy listener")

    # Heartbeats keep coming while nothing happens, and the proxy timer never fires again.
    bed.wait_log(lambda m: m == "main heartbeat" and bed.count("main heartbeat") >= 2, 90,
                 "a second heartbeat")
    assert bed.count("timer fired to enable proxy listen") == 1

    # SIGTERM: the agent ends at once with status 0 and the last lines reached the file.
    bed.signal_agent(signal.SIGTERM)
    assert bed.agent.wait(timeout=10) == 0
    # Written after everything logged before it; another task may still slip a line in after.
    assert "SIGTERM received: closing the logs and exiting" in bed.messages()[-3:]
    assert not bed.stavik_failures()


def test_proxy_listens_on_connection_try_3_when_stavik_is_unreachable(bed):
    nobody = free_port()
    bed.start(f"127.0.0.1:{nobody}", "topo_wait=100ms,setup_pause=300ms,proxy_enable=600s")
    bed.wait_log(lambda m: m == "Stavik client status Connection Try 3: enabling proxy listen",
                 60, "the third connection try")
    # Later tries change nothing.
    bed.wait_log(lambda m: m == "dialing Stavik..." and bed.count("dialing Stavik...") >= 6, 60,
                 "later connection tries")
    messages = bed.messages()
    assert [m for m in messages if "enabling proxy listen" in m] == [
        "Stavik client status Connection Try 3: enabling proxy listen"]
    assert "timer fired to enable proxy listen" not in messages
    assert not any("received on stavikClientStatusChan" in m for m in messages)
    bed.wait_log(lambda m: m == PROXY_LISTENING, 90, "the proxy listener")


def test_proxy_listens_after_stavik_first_transaction(bed):
    port = free_port()
    bed.stavik(OPENING + [{"op": "sleep", "ms": 300}, transaction("t1", "p1"),
                          {"op": "sleep", "ms": 500}, transaction("t2", "p2")], port)
    bed.start(f"127.0.0.1:{port}", "topo_wait=100ms,proxy_enable=600s")
    bed.wait_log(lambda m: m == "end transaction: all done" and
                 bed.count("end transaction: all done") >= 2, 60, "two transactions")
    # The first transaction's status word reaches the loop after its last line, and the proxy
    # is enabled before the line is written; the second's word then finds it enabled.
    bed.wait_log(lambda m: "enabling proxy listen" in m, 60, "the proxy enabled")
    time.sleep(1)
    messages = bed.messages()
    enabled = [i for i, m in enumerate(messages) if "enabling proxy listen" in m]
    assert [messages[i] for i in enabled] == [
        "Stavik client status SecurityEndTransaction: enabling proxy listen"]
    first_done = messages.index("end transaction: all done")
    assert enabled[0] > first_done
    assert "timer fired to enable proxy listen" not in messages
    assert not any("received on stavikClientStatusChan" in m for m in messages)
    assert not bed.stavik_failures()


def test_health_answers_500_while_stavik_name_does_not_resolve(bed, tmp_path):
    # The agent gets /etc/hosts of its own (a private mount namespace), so that the name
    # resolves for start-up's check and then stops resolving.
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n127.0.0.1 stavik.e2e.test\n")
    port = free_port()
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
              'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts)]
    bed.start(f"stavik.e2e.test:{port}", "topo_wait=100ms,setup_pause=300ms,proxy_enable=600s",
              prefix=prefix)
    bed.wait_log(lambda m: m.startswith("resolved stavik host stavik.e2e.test"), 90,
                 "start-up's resolution")
    # Rewritten in place: the bind mount keeps pointing at this file.
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n")
    bed.wait_log(lambda m: m.startswith("failed to resolve stavik address stavik.e2e.test"), 90,
                 "the link's failed resolution")
    wait_for(lambda: curl("/stats")[0] == 500, 20, "status 500")
    status, body = curl("/stats")
    assert status == 500
    assert json.loads(body)["stavik_connection"]["status"] == "unhealthy"
    assert curl("/?component=system_resources")[0] == 500

    # Once the name resolves again the endpoint recovers.
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n127.0.0.1 stavik.e2e.test\n")
    bed.stavik(OPENING, port)
    wait_for(lambda: curl("/stats")[0] == 200, 30, "status 200")
    assert json.loads(curl("/stats")[1])["stavik_connection"]["status"] in ("down", "up")


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=20)


def keepalive_timer(port):
    """The ss line of an established socket on the local port with its keep-alive timer."""
    out = run("ss", "-tieno", "state", "established", f"( sport = :{port} )").stdout
    return next((line for line in out.splitlines() if "timer:(keepalive," in line), None)


def test_proxy_start_opens_the_jail_and_listens_with_keepalive(bed):
    port = free_port()
    bed.stavik(OPENING, port)
    # The timer gives the proxy's set-up (an ipset and a rule, each a program run) five seconds
    # to come first: on two busy cores one second was not always enough.
    bed.start(f"127.0.0.1:{port}", "topo_wait=100ms,proxy_enable=5s,ctrl_dump=1s")
    bed.wait_log(lambda m: m == PROXY_LISTENING, 90, "the proxy listener")
    messages = bed.messages()
    in_order(messages, ["invoking proxy", "Created the ORWICKJAIL ipset",
                        "created the ORWICKJAIL rule for the iptable", "starting tollgate proxy",
                        "timer fired to enable proxy listen", PROXY_LISTENING])
    assert not any("access proxy is not built yet" in m for m in messages)

    # The jail's DROP rule went to the head of ORWICK_INPUT before the proxy waited for the main
    # loop, which then put the interception's hook above it; the breaker's hook comes last.
    rules = [r for r in run("iptables", "-w", "-S", "ORWICK_INPUT").stdout.splitlines()
             if r.startswith("-A ")]
    jail = "-A ORWICK_INPUT -p tcp -m set --match-set ORWICKJAIL src -j DROP"
    assert jail in rules, rules
    assert rules[-1].endswith("-j ORWICK_BREAKER"), rules
    assert rules.index(jail) < len(rules) - 1
    listed = run("ipset", "list", "ORWICKJAIL")
    assert listed.returncode == 0, listed.stderr
    assert "Type: hash:ip" in listed.stdout

    status, body = curl("/?component=hosted_services")
    assert status == 200
    assert json.loads(body)["status"] == "up"
    assert json.loads(body)["info"] == {"connections": 0}

    # An accepted connection carries the keep-alive options (debugging.keep_idle 59 s): the
    # kernel shows its keep-alive timer while the proxy holds it.
    timer = None
    for _ in range(5):
        with socket.create_connection(("127.0.0.1", 9999), timeout=5):
            timer = wait_for_or_none(lambda: keepalive_timer(9999), 10)
        if timer:
            break
    assert timer, run("ss", "-tieno").stdout
    assert re.search(r"timer:\(keepalive,(59|58|57)sec,0\)", timer), timer
    bed.wait_log(lambda m: re.match(r"PROXY \[cid-\d+\] accepted connection from 127\.0\.0\.1:",
                                    m), 10, "the accepted connection")

    # The control-state dump sees the open listener.
    ctrl = bed.install.log_dir / "ctrl-tollgate.log"
    wait_for(lambda: ctrl.exists() and "Server-side listen port is OPEN" in ctrl.read_text(), 30,
             "a dump of the open listener")
    assert not bed.stavik_failures()


def wait_for_or_none(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.01)
    return None


@pytest.mark.slow
def test_a_vanished_listener_is_written_to_panic_log_and_ends_the_agent(bed):
    port = free_port()
    bed.stavik(OPENING, port)
    bed.start(f"127.0.0.1:{port}", "topo_wait=100ms,proxy_enable=1s")
    bed.wait_log(lambda m: m == PROXY_LISTENING, 90, "the proxy listener")
    # The kernel destroys the listening socket under the agent's feet.
    run("ss", "-K", "state", "listening", "( sport = :9999 )")
    assert bed.agent.wait(timeout=45) != 0
    panic = (bed.install.log_dir / "panic.log").read_text()
    assert "Original listener on tcp4:127.0.0.1:9999 somehow closed!" in panic, panic[:2000]
    assert "Stack trace: thread " in panic, panic[:2000]
    assert "live tasks:" in panic
