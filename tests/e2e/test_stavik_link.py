"""The agent's link to Stavik against the Go stand-in (tests/peers/stavik): bootstrap frame,
TLS as "stavik-CN", host announcement, resynchronisation, keep-alive, "Error", back-off,
certificate renewal and the CONNECT-proxy path through tinyproxy.

The link runs in tests/drivers/stavik/stavik_link_driver with the stand-in managers; the
stand-in asserts what it reads and records it in a JSON-lines event file."""

import json
import os
import re
import shutil
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

from agent_bed import json_lines, wait_for

BUILD = Path(os.environ.get("TOLLGATE_BUILD_DIR", "build"))
DRIVER = Path(os.environ.get("STAVIK_DRIVER", BUILD / "tests/drivers/stavik/stavik_link_driver"))
PEER = Path(os.environ.get("STAVIK_PEER", BUILD / "tests/peers/stavik/bin/stavikpeer"))

pytestmark = pytest.mark.skipif(not DRIVER.exists() or not PEER.exists(),
                                reason="stavik driver or stand-in not built")

FIXTURES = {
    "containers": [
        {"ContainerID": "c1", "ContainerName": "web",
         "PortMap": {"8443/tcp": [{"HostIP": "10.0.0.5", "HostPort": "8443"},
                                  {"HostIP": "127.0.0.1", "HostPort": "9443"}]}},
        {"ContainerID": "c2", "ContainerName": "db"},
    ],
    "links": [
        {"LinkID": "00000000000000a1", "Type": "ACCEPT", "SrcIP": "10.0.0.9", "SrcID": "x",
         "DestIP": "10.0.0.5", "DestID": "c1"},
        {"LinkID": "00000000000000a2", "Type": "CONNECT", "SrcIP": "10.0.0.5", "SrcID": "c1",
         "DestIP": "10.0.0.7", "DestID": "c2"},
        # unresolved: never part of a resynchronisation
        {"LinkID": "00000000000000a3", "Type": "CONNECT", "SrcIP": "", "SrcID": "",
         "DestIP": "10.0.0.7", "DestID": "c2"},
    ],
    "tls": [{"LinkID": "00000000000000a1", "Subject": "web"}],
}

HANDSHAKE = [{"op": "expect", "type": "HostInfo", "alone": True},
             {"op": "expect", "type": "ResyncRequest", "alone": True}]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]




def wait_listening(proc, listening, err_file, what="stand-in"):
    """Waits until a stand-in says it listens; one that exits first fails at once with what it
    printed, and a loaded machine gets 30 seconds."""
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if listening():
            return
        if proc.poll() is not None:
            raise AssertionError(f"{what} exited {proc.returncode} before listening:\n"
                                 f"{Path(err_file).read_text(errors='replace')}")
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}:\n"
                         f"{Path(err_file).read_text(errors='replace')}")


class Link:
    """One stand-in and one driver in a scratch directory."""

    def __init__(self, tmp: Path):
        self.tmp = tmp
        self.agent = tmp / "agent"
        self.state = tmp / "ca"
        self.events_file = tmp / "events.jsonl"
        self.log_file = tmp / "driver.log"
        self.port = free_port()
        self.procs = []

    def gen(self, *extra):
        subprocess.run([PEER, "-state", self.state, "-agent-dir", self.agent, "-gen-only", *extra],
                       check=True)

    def start_peer(self, script, *extra, port=None):
        path = self.tmp / "script.json"
        path.write_text(json.dumps({"connections": script}))
        p = subprocess.Popen([PEER, "-state", self.state, "-listen",
                              f"127.0.0.1:{port or self.port}", "-script", path,
                              "-events", self.events_file, *extra],
                             stdout=subprocess.PIPE, stderr=open(self.tmp / "peer.err", "w"))
        self.procs.append(p)
        self.peer = p
        wait_listening(p, lambda: any(e["event"] == "listen" for e in self.events()),
                       self.tmp / "peer.err")
        return p

    def start_driver(self, *extra, env=None, fixtures=None):
        path = self.tmp / "fixtures.json"
        path.write_text(json.dumps(fixtures or FIXTURES))
        (self.agent / ".tollgate_host").write_text("linkhost-1234-abcd\n")
        p = subprocess.Popen([DRIVER, "--dir", self.agent, "--stavik", f"127.0.0.1:{self.port}",
                              "--fixtures", path, "--public-ip", "203.0.113.7",
                              "--ips", "10.0.0.1", *map(str, extra)],
                             stdout=open(self.log_file, "w"), stderr=subprocess.STDOUT,
                             env={**os.environ, **(env or {})})
        self.procs.append(p)
        self.driver = p
        return p

    def events(self, kind=None):
        return [e for e in json_lines(self.events_file) if kind is None or e["event"] == kind]

    def log(self):
        return self.log_file.read_text() if self.log_file.exists() else ""

    def wait_log(self, pattern, timeout=20):
        return wait_for(lambda: re.search(pattern, self.log()), timeout, f"log {pattern!r}")

    def wait_event(self, pred, timeout=20, what="event"):
        return wait_for(lambda: [e for e in self.events() if pred(e)], timeout, what)

    def no_assert_failures(self):
        failed = self.events("assert_failed")
        assert not failed, failed
        assert self.peer.poll() is None, "the stand-in ended: " + \
            (self.tmp / "peer.err").read_text()

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


@pytest.fixture
def link(tmp_path):
    lk = Link(tmp_path)
    yield lk
    lk.stop()


def test_link_handshake_resync_keepalive_error_and_backoff(link):
    link.gen()
    # The driver starts before Stavik listens: the first try fails, the second reports itself.
    link.start_driver("--stavik-timeout-ms", 300, "--setup-pause-ms", 500,
                      "--keepalive-ms", 400, "--reconnect-unit-ms", 20)
    link.wait_log(r"error in connecting to Stavik at: 127\.0\.0\.1:%d" % link.port)
    link.start_peer([
        HANDSHAKE + [
            {"op": "send", "msgs": [{"type": "ResyncDeny"}]},
            {"op": "expect", "type": "ResyncRequest", "alone": True,
             "gap_min_ms": 2900, "gap_max_ms": 7500},
            {"op": "send", "msgs": [{"type": "ResyncAllow"}]},
            {"op": "expect_resync", "containers": 2, "links": 2, "tls": 1},
            {"op": "keepalives", "ms": 2100},
            {"op": "send", "msgs": [
                {"type": "SecurityMessageInfo", "security_type": 6,
                 "security": {"TransactionID": "t1", "TransactionType": "END"}},
                {"type": "ContainerMDs", "container_mds": [{"ContainerID": "c1"}]},
                {"type": "Error"},
                {"type": "UndiscardLinksCIDs", "undiscard": ["c2"]}]},
            {"op": "expect_eof", "timeout_ms": 10000},
        ],
        HANDSHAKE + [{"op": "send", "msgs": [{"type": "ResyncAllow"}]}],
    ])

    link.wait_event(lambda e: e["event"] == "accept" and e["conn"] == 1, 30, "reconnection")
    link.wait_log(r"status word: ResyncDone[\s\S]*status word: ResyncDone")
    link.no_assert_failures()
    log = link.log()

    # Frame, TLS name and host identity as the stand-in read them.
    boot = link.events("bootstrap")[0]
    assert 0 < boot["length"] <= 1048576
    assert link.events("client_hello")[0]["server_name"] == "stavik-CN"
    host = [e for e in link.events("msg") if e["type"] == "HostInfo"][0]
    assert host["hostname"] == "linkhost-1234-abcd" and host["ips"] == ["10.0.0.1"]
    assert "Connected to Stavik" in log

    # Fail-open fired once, at the start of the second try; the status word reached the loop.
    assert "initialized Stavik timeout to 300ms, fail-open" in log
    assert log.count("Stavik timeout fired! switching policies to permissive mode") == 1
    assert "status word: Connection Try 2" in log

    # The resynchronisation: refreshed containers (with the public-address twin), links,
    # "ResyncDone", then the TLS details, all in one write.
    resync_batch = [e for e in link.events("batch") if "ResyncDone" in e["types"]][0]
    assert resync_batch["types"] == ["ContainerEventsInfo"] * 2 + ["LinksInfo"] * 2 + \
        ["ResyncDone", "TLSInfo"]
    web = [e for e in link.events("msg")
           if e["type"] == "ContainerEventsInfo" and e["container_id"] == "c1"][0]
    assert web["port_map"]["8443/tcp"] == [
        {"HostIP": "10.0.0.5", "HostPort": "8443"}, {"HostIP": "127.0.0.1", "HostPort": "9443"},
        {"HostIP": "203.0.113.7", "HostPort": "8443"}]
    assert "Resync Denied. Waiting to retry" in log and "Resync Allowed" in log

    # Keep-alives on the idle link at the configured period.
    ka = link.events("keepalives")[0]["times"]
    assert 3 <= len(ka) <= 7, ka
    gaps = [b - a for a, b in zip(ka, ka[1:])]
    assert all(300 <= g <= 600 for g in gaps), gaps

    # "Error" closes the connection: the messages before it were handled, the one after not.
    assert "status word: SecurityEndTransaction" in log
    assert "received ContainerMDs from Stavik" in log
    assert "received error from Stavik -- closing connection" in log
    assert "UndiscardLinksCIDs from Stavik" not in log
    assert "Stavik client closed connection" in log

    # Back-off after a short connection: base 20 -> 30, pause 30..59 units of 20 ms.
    assert "increased Stavik base reconnect delay to min(30, 300) seconds" in log
    assert "increased Stavik send timeout to min(3m0s, 10m0s)" in log
    waited = int(re.search(r"waiting (\d+) seconds before attempting to reconnect", log).group(1))
    assert 30 <= waited <= 59
    eof = [e for e in link.events("eof") if e["conn"] == 0][0]["t"]
    again = [e for e in link.events("accept") if e["conn"] == 1][0]["t"]
    assert again - eof >= waited * 20 * 0.9


def test_link_renews_a_certificate_near_expiry(link):
    # Issued 30 days ago, expiring in one: due under any sound threshold.
    link.gen("-agent-valid", "24h", "-agent-age", "720h")
    old_crt = (link.agent / "tollgate.crt").read_bytes()
    old_key = (link.agent / "tollgate.key").read_bytes()
    link.start_peer([
        [{"op": "sign", "valid": "8760h"}, {"op": "expect_eof", "timeout_ms": 10000}],
        HANDSHAKE + [{"op": "send", "msgs": [{"type": "ResyncAllow"}]}],
    ])
    link.start_driver("--setup-pause-ms", 300, "--reconnect-unit-ms", 20)
    link.wait_event(lambda e: e["event"] == "expected" and e["type"] == "ResyncRequest"
                    and e["conn"] == 1, 30, "the renewed connection")
    link.no_assert_failures()
    log = link.log()
    assert "Cert due for renewal" in log
    assert "Force renewed tollgate cert" in log
    assert "Restarting connection with new cert" in log
    assert "Cert does not require renewal at this time" in log
    for name, old in (("tollgate.crt", old_crt), ("tollgate.key", old_key)):
        path = link.agent / name
        assert path.read_bytes() != old
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
    tls = link.events("tls")
    assert tls[1]["client_serial"] != tls[0]["client_serial"]
    assert tls[1]["client_not_after"] - time.time() > 300 * 24 * 3600


def test_link_keeps_the_old_certificate_on_a_malformed_answer(link):
    link.gen("-agent-valid", "24h", "-agent-age", "720h")
    old_crt = (link.agent / "tollgate.crt").read_bytes()
    old_key = (link.agent / "tollgate.key").read_bytes()
    link.start_peer([[{"op": "sign", "malformed": True},
                      {"op": "expect_eof", "timeout_ms": 10000}]])
    link.start_driver("--setup-pause-ms", 300)
    link.wait_event(lambda e: e["event"] == "expected_eof", 20, "the closed connection")
    link.wait_log("renewed certificate does not parse")
    link.no_assert_failures()
    assert (link.agent / "tollgate.crt").read_bytes() == old_crt
    assert (link.agent / "tollgate.key").read_bytes() == old_key
    assert "Force renewed tollgate cert" not in link.log()
    assert not list(link.agent.glob("*.new"))


@pytest.mark.skipif(not shutil.which("tinyproxy"), reason="tinyproxy not installed")
def test_link_through_a_connect_proxy(link):
    link.gen()
    proxy_port = free_port()
    proxy_log = link.tmp / "tinyproxy.log"
    conf = link.tmp / "tinyproxy.conf"
    conf.write_text(f"""User root
Group root
Port {proxy_port}
Listen 127.0.0.1
Timeout 600
LogFile "{proxy_log}"
LogLevel Info
MaxClients 10
Allow 127.0.0.1
""")
    proxy = subprocess.Popen([shutil.which("tinyproxy"), "-d", "-c", conf],
                             stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    link.procs.append(proxy)
    wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", proxy_port)) == 0, 10, "tinyproxy")
    link.start_peer([HANDSHAKE + [{"op": "send", "msgs": [{"type": "ResyncAllow"}]}]])
    link.start_driver("--setup-pause-ms", 300,
                      env={"HTTPS_PROXY": f"http://user:secret@127.0.0.1:{proxy_port}",
                           "NO_PROXY": ""})
    link.wait_log(r"status word: ResyncDone")
    link.no_assert_failures()
    log = link.log()
    assert f"Using CONNECT proxy http://127.0.0.1:{proxy_port}" in log
    assert f"successfully connected to HTTP CONNECT proxy http://127.0.0.1:{proxy_port}" in log
    assert "secret" not in log
    assert re.search(r"CONNECT.*127\.0\.0\.1:%d" % link.port, proxy_log.read_text())
    assert link.events("accept")[0]["remote"].startswith("127.0.0.1:")
    assert link.events("client_hello")[0]["server_name"] == "stavik-CN"


def test_link_gives_up_on_a_silent_stavik_and_a_stuck_handler(link):
    link.gen()
    link.start_peer([
        # No answer to the resynchronisation request: the sender's time-out closes the link.
        HANDSHAKE + [{"op": "expect_eof", "timeout_ms": 30000}],
        # A "Resync" whose status word the main loop takes too late: the handler's limit. The
        # sender hands over its "ResyncDone" word only after its write, so the stand-in waits
        # until the loop has taken that word: the loop is then busy for the status delay when
        # "Resync" comes.
        HANDSHAKE + [{"op": "send", "msgs": [{"type": "ResyncAllow"}]},
                     {"op": "expect_resync", "containers": 2, "links": 2, "tls": 1},
                     {"op": "wait_file", "path": str(link.log_file),
                      "text": "status word: ResyncDone"},
                     {"op": "send", "msgs": [{"type": "Resync"}, {"type": "ContainerMDs"}]},
                     {"op": "expect_eof", "timeout_ms": 30000}],
    ])
    # The send limit must outlast a slow machine's answer to the second link's ResyncAllow: a
    # sanitized agent on two busy cores took more than three seconds for it.
    link.start_driver("--send-timeout-ms", 10000, "--handler-limit-ms", 300,
                      "--status-delay-ms", 6000, "--reconnect-unit-ms", 10)
    link.wait_event(lambda e: e["event"] == "expected_eof" and e["conn"] == 1, 90, "second close")
    link.no_assert_failures()
    # The peer may see the close before the agent has logged why.
    link.wait_log(r"error processing single message from stavik, closing Stavik connection: "
                  r"message=\{MsgType:Resync\}, err=timed out")
    log = link.log()
    assert ("Stavik connection sender closing connection: "
            "timed out waiting for Stavik ResyncAllow/ResyncDeny") in log
    assert "received ContainerMDs from Stavik" not in log


def test_link_writes_a_large_resync_in_chunks_of_a_thousand(link):
    link.gen()
    many = dict(FIXTURES)
    many["links"] = [{"LinkID": f"{i:016x}", "Type": "ACCEPT", "SrcIP": "10.0.0.9",
                      "DestIP": "10.0.0.5", "DestID": "c1"} for i in range(1, 2503)]
    link.start_peer([HANDSHAKE + [
        {"op": "send", "msgs": [{"type": "ResyncAllow"}]},
        {"op": "expect_resync", "containers": 2, "links": 2502, "tls": 1},
        # An answer nobody waits for stays queued; a second one does not fit.
        {"op": "send", "msgs": [{"type": "ResyncAllow"}, {"type": "ResyncAllow"}]},
    ]])
    link.start_driver("--log-level", "INFO", fixtures=many)
    link.wait_log("failed to enqueue ResyncAllow on full resyncReplyCh")
    link.no_assert_failures()
    sizes = [len(e["types"]) for e in link.events("batch") if e["conn"] == 0][2:]
    assert sizes == [1000, 1000, 506], sizes
    last = link.events("batch")[-1]["types"]
    assert last[-2:] == ["ResyncDone", "TLSInfo"]
    assert "status word: ResyncDone" in link.log()
