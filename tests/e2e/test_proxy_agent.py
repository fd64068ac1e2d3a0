"""The access proxy inside the real agent, end to end.

    client 10.210.1.1 ---- 10.210.1.2 agent 10.210.2.1 ---- 10.210.2.2 backend

The Go Stavik stand-in sends a CA, three registered services fronted on agent addresses, a policy
that grants the role "web-client" and its attachments as security messages, and signs every
certificate request of the agent. The agent, its Helmdeck and Stavik stand-ins and a statsd
listener on 127.0.0.1:8125 run in the agent namespace; the agent's interception sends the
frontend addresses to its proxy port, where it terminates TLS with the certificate the stand-in
signed, decides by the role in the client's certificate and relays to the backend. One agent
start serves every scene of this file.
"""

import re
import socket
import subprocess
import threading
import time

import pytest

from agent_bed import (AGENT_BACKEND_SIDE, BACKEND, CLIENT, ECHO_PORT, FRONT_PORT, PEER, POLICY,
                       ROLE, AgentBed, attach, closed_by_agent, exchange, policy, registered,
                       transaction, wait_for)
from proxy_bed import socket_in
from test_agent_reports import complete_dumps

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

DEAD_PORT = 7001  # nothing listens: every dial is refused
# service ID: (name, frontend address, backend port, attachment enforcing)
# A service's ID is the one the agent files its certificate under: name, cluster and ".ozk".
SERVICES = {
    "web.c1.ozk": ("web", "10.210.1.9", ECHO_PORT, True),
    "lax.c1.ozk": ("lax", "10.210.1.11", ECHO_PORT, False),
    "dead.c1.ozk": ("dead", "10.210.1.10", DEAD_PORT, True),
}
WEB, LAX, DEAD = (SERVICES[f"{n}.c1.ozk"][1] for n in ("web", "lax", "dead"))
# Shorter than the defaults and apart, so that `ss` tells the accepted socket from the backend's.
KEEP_IDLE, KEEP_INTERVAL = 50, 40


class ProxyAgent(AgentBed):
    """The bed with the services above, a certificate for the role "guest" too, and a statsd
    listener on 127.0.0.1:8125 in the agent namespace."""

    def __init__(self, tmp):
        super().__init__(tmp, [s[1] for s in SERVICES.values()], roles=(ROLE, "guest"))
        self.statsd = socket_in(self.agent, kind=socket.SOCK_DGRAM)
        self.statsd.bind(("127.0.0.1", 8125))
        self.statsd.settimeout(0.2)
        self.statsd_lines = []

    def start(self, events=None, timers="", debugging=None, short_links=0):
        """events replaces the access-event settings, debugging adds to the debugging settings;
        timers are added to the test timers; short_links as AgentBed.start has them."""
        settings = {"debugging": {"keep_idle": KEEP_IDLE * 10**9,
                                  "keep_interval": KEEP_INTERVAL * 10**9, **(debugging or {})},
                    "logging": {"statsd": True}}
        if events:
            settings["events"] = events
        setup = [policy(1, [ROLE])]
        for sid, (name, front, port, enforcing) in SERVICES.items():
            setup += [registered(sid, name, front, port), attach(sid, enforcing)]
        threading.Thread(target=self._read_statsd, daemon=True).start()
        super().start(transaction("t1", setup),
                      serving=[(sid, s[1]) for sid, s in SERVICES.items()], settings=settings,
                      timers=",".join(t for t in ("ctrl_dump=1s", timers) if t),
                      short_links=short_links)

    def _read_statsd(self):
        while self.proc is None or self.proc.poll() is None:
            try:
                data = self.statsd.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.statsd_lines += data.decode(errors="replace").splitlines()

    def local_port_of(self, session):
        return session.getsockname()[1]

    def ctrl_log(self):
        log = self.install.log_dir / "ctrl-tollgate.log"
        return log.read_text() if log.exists() else ""

    def ss(self):
        return self.agent.output("ss", "-tieno", "state", "established")

    def iptables(self, *args):
        return self.agent.output("iptables", "-w", *args)

    def stop(self):
        try:
            super().stop()
        finally:
            self.statsd.close()


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = ProxyAgent(tmp_path_factory.mktemp("proxy-agent"))
    try:
        b.start()
        yield b
    finally:
        b.stop()


def test_tls_client_reaches_the_service_through_the_agent(bed):
    # The client names the service's host, which the service was not registered with: the
    # address's certificate serves it, without a warning about the name.
    with bed.connect(WEB, server_name="web.c1.ozk") as s:
        # The agent's certificate is the server certificate the stand-in signed for the service.
        der = s.getpeercert(binary_form=True)
        shown = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject",
                                "-issuer", "-ext", "subjectAltName"], input=der,
                               capture_output=True, check=True).stdout.decode()
        assert "CN = Stavik Test CA" in shown and "DNS:OrwickService" in shown, shown
        assert exchange(s, b"hello through the agent\n") == b"hello through the agent\n"
        cid = bed.cid_of(s)
        client = f"{CLIENT}:{bed.local_port_of(s)}"
        # The backend sees the agent's own address.
        assert bed.echo.peers and bed.echo.peers[-1][0] == AGENT_BACKEND_SIDE

    bed.wait_log(lambda m: m == f"PROXY [{cid}] closed connection", 10, "the close")
    mine = [m for m in bed.messages() if m.startswith(f"PROXY [{cid}] ")]
    assert f"PROXY [{cid}] server mode connection {client}->{WEB}:443" in mine
    assert any(re.match(rf"PROXY \[{cid}\] RCTRL {client}->{WEB}:443 client CN laptop, "
                        rf"name alice, host  roles \[\{{{ROLE} 0 \}}\]$", m) for m in mine), mine
    assert any(m.startswith(f"PROXY [{cid}] dial server backend success ") and
               m.endswith(f"->{BACKEND}:{ECHO_PORT} for {client}->{WEB}:443") for m in mine), mine
    assert f"PROXY [{cid}] calling fuse {client}" in mine
    assert f"PROXY [{cid}] ignored client hello SNI='web.c1.ozk', {client}->{WEB}:443" in mine
    assert not [m for m in mine if "no service ID for server name" in m], mine

    # The authorized access event reaches the stand-in, naming the role and the policy.
    event = bed.wait_access_event(cid, "authorized")
    assert event["SourceData"]["IPAddr"] == client
    assert event["DestData"]["ServiceID"] == "web.c1.ozk"
    assert event["Roles"] == [{"Name": ROLE, "Version": 0, "ID": ""}]
    assert event["Policy"] == {"Name": "web-policy", "Version": 1, "ID": POLICY}
    assert event["AuthMessage"].startswith("Authorized Connection: TLS"), event

    # A client whose role the policy does not grant gets through the handshake, is refused and
    # never reaches the backend.
    dialed = len(bed.echo.peers)
    with bed.connect(WEB, role="guest") as s:
        assert closed_by_agent(s)
        cid = bed.cid_of(s)
        client = f"{CLIENT}:{bed.local_port_of(s)}"
    bed.wait_log(lambda m: m == f"PROXY [{cid}] closed connection", 10, "the refusal")
    assert f"PROXY [{cid}] PCTRL blocked unauthorized connection {client}->{WEB}:443" in \
        bed.messages()
    event = bed.wait_access_event(cid, "unauthorized")
    assert event["AuthMessage"] == (f"Client laptop has NO authorized role. Policy web-policy "
                                    f"version 1: Client roles=[{{guest 0 }}]: {client}->{WEB}:443")
    assert len(bed.echo.peers) == dialed


def test_policy_change_closes_enforced_sessions_and_spares_permissive_ones(bed):
    # The same policy guards web (enforcing) and lax (permissive); both sessions relay.
    enforced, lax = bed.connect(WEB), bed.connect(LAX)
    try:
        for s in (enforced, lax):
            assert exchange(s, b"before\n") == b"before\n"
        cid_e, cid_l = bed.cid_of(enforced), bed.cid_of(lax)
        client_e = f"{CLIENT}:{bed.local_port_of(enforced)}"

        # The next version no longer grants the client's role.
        bed.send(policy(2, ["someone-else"]))
        # The 8-s interval itself is the re-check's unit test, on a hand-held clock.
        lines = bed.wait_recheck_close(cid_e, client_e, enforced)
        assert any(re.match(rf"PROXY \[{cid_e}\] PCTRL for existing connections {client_e} --> "
                            rf"{WEB}:443 detected policy object changed from version 1 to "
                            rf"version 2, ", m) for m in lines), lines
        event = bed.wait_access_event(cid_e, "unauthorized")
        assert event["AuthMessage"] == (
            f"Client laptop has NO authorized role. Server {WEB}:443 Policy web-policy version 2: "
            f"Client roles=[{{{ROLE} 0 }}]")
        assert event["Policy"]["Version"] == 2 and event["Enforced"]

        # Under the permissive attachment the same change is reported and the session stays. Its
        # re-check may find the change a period after the enforced one did; the bound is the
        # enforced close's, since a loaded machine stretches a period plus a margin.
        bed.wait_log(lambda m: m == f"PROXY [{cid_l}] PCTRL permissive, not blocking", 30,
                     "the permissive session's re-decision")
        assert not bed.wait_access_event(cid_l, "unauthorized")["Enforced"]
        assert exchange(lax, b"after\n") == b"after\n"
        assert f"PROXY [{cid_l}] closed connection" not in bed.messages()
    finally:
        enforced.close()
        lax.close()
        # The role is granted again for the scenes that follow.
        bed.send(policy(3, [ROLE]))
        bed.wait_log(lambda m: m == "PROXY PCTRL decoded policy p-web version 3", 10,
                     "the policy's third version")


def dump_section(dump, title):
    """The indented lines under a section title of one dump."""
    at = dump.index(title)
    out = []
    for m in dump[at + 1:]:
        if not m.startswith("     "):
            break
        out.append(m)
    return out


def keepalive_seconds(ss_text, local, peer):
    """The keep-alive timer's seconds on the established socket local -> peer, or None."""
    for line in ss_text.splitlines():
        fields = line.split()
        if local in fields and peer in fields:
            found = re.search(r"timer:\(keepalive,(\d+)sec,0\)", line)
            return int(found.group(1)) if found else None
    return None


def test_live_sessions_in_keepalive_health_statsd_and_dump(bed):
    before = bed.health("hosted_services")
    assert before["status"] == "up"
    sessions = [bed.connect(WEB) for _ in range(2)]
    try:
        for s in sessions:
            assert exchange(s, b"live\n") == b"live\n"
        ports = [bed.local_port_of(s) for s in sessions]
        # Both sides carry keep-alive, read (once the last bytes are acknowledged) before the
        # timers run down: the accepted socket debugging.keep_idle, the backend socket
        # debugging.keep_interval.
        def timers():
            text = bed.ss()
            accepted = [keepalive_seconds(text, "127.0.0.1:9999", f"{CLIENT}:{p}") for p in ports]
            dialed = [keepalive_seconds(text, line.split()[3], f"{BACKEND}:{ECHO_PORT}")
                      for line in text.splitlines() if f" {BACKEND}:{ECHO_PORT} " in line]
            return None if None in accepted + dialed else (accepted, dialed, text)
        # The timers run down while a loaded machine gets to read them: windows of 10 s keep the
        # two settings apart (50 s and 40 s).
        accepted, dialed, text = wait_for(timers, 30, "keep-alive timers on both sides")
        assert len(dialed) == 2, text
        assert all(KEEP_IDLE - 10 < a <= KEEP_IDLE for a in accepted), text
        assert all(KEEP_INTERVAL - 10 < d <= KEEP_INTERVAL for d in dialed), text

        # Health counts the connections while they live (its answers are up to 10 s old).
        wait_for(lambda: bed.health("hosted_services")["info"]["connections"] ==
                 before["info"]["connections"] + 2, 25, "two more live connections")

        # Every handled connection is counted once for its service.
        wait_for(lambda: [ln for ln in bed.statsd_lines
                          if ln.startswith("orwick.connections:") and
                          "service_id:web.c1.ozk" in ln], 20, "orwick.connections at statsd")

        # The control-state dump's proxy sections are the proxy's own: its certificates, the
        # policy it decoded and the live connections.
        dump = wait_for(lambda: [d for d in complete_dumps(bed.ctrl_log())
                                 if any(CLIENT + ":" + str(ports[1]) in m for m in d)], 20,
                        "a dump with both sessions")[-1]
        assert "Server-side listen port is OPEN" in dump
        section = dump_section(dump, "Server proxy has TLS configs for IPs:")
        for _, front, _, _ in SERVICES.values():
            assert any(m.startswith(f"     {front}:443 ") for m in section), section
        assert any(POLICY in m for m in dump_section(
            dump, "Server proxy has decoded policy objects:")), dump
        live = dump_section(dump, "Server proxy has active connections:")
        for port in ports:
            assert any(f"{CLIENT}:{port}" in m for m in live), live
        assert dump_section(dump, "Client proxy has TLS configs for IPs:"), dump
    finally:
        for s in sessions:
            s.close()
    wait_for(lambda: bed.health("hosted_services")["info"]["connections"] ==
             before["info"]["connections"], 25, "the live count to come back")


def breaker_rules(bed):
    return [r for r in bed.iptables("-S", "ORWICK_BREAKER").splitlines() if r.startswith("-A ")]


def test_failed_dials_open_the_circuit_for_its_open_time(bed):
    # Every dial of the dead service's backend is refused; the tenth failure opens the circuit.
    assert breaker_rules(bed) == []
    for _ in range(10):
        with bed.connect(DEAD) as s:
            assert closed_by_agent(s)
            cid = bed.cid_of(s)
        bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] failed to dial server backend "
                                            f"{CLIENT}:"), 10, "the failed dial")
    bed.wait_log(lambda m: m == f"PROXY [{cid}] address {DEAD}:443 placed in open circuit state",
                 10, "the open circuit")
    rule = (f"-A ORWICK_BREAKER -p tcp -m conntrack --ctorigdst {DEAD} --ctorigdstport 443 "
            "-j REJECT --reject-with tcp-reset")
    assert breaker_rules(bed) == [rule]
    opened = time.monotonic()

    # A new connection is reset before it reaches the proxy; other services go on.
    raw = socket_in(bed.client)
    raw.settimeout(5)
    with pytest.raises(ConnectionRefusedError):
        raw.connect((DEAD, FRONT_PORT))
    raw.close()
    with bed.connect(WEB) as s:
        assert exchange(s, b"still here\n") == b"still here\n"

    # After the open time the rule is gone and connections reach the proxy again.
    wait_for(lambda: breaker_rules(bed) == [], 30 + 15, "the rule's removal")
    assert time.monotonic() - opened > 30 - 2
    with bed.connect(DEAD) as s:
        assert closed_by_agent(s)
