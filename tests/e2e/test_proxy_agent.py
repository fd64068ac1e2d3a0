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

import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest

import agent_helpers
from netns import Netns, veth
from proxy_bed import socket_in
from test_agent_reports import complete_dumps

BUILD = Path(os.environ.get("TOLLGATE_BUILD_DIR", "build"))
PEER = Path(os.environ.get("STAVIK_PEER", BUILD / "tests/peers/stavik/bin/stavikpeer"))
HELMDECK = Path(__file__).resolve().parents[1] / "peers" / "helmdeck" / "helmdeck.py"

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

CLIENT = "10.210.1.1"
AGENT_CLIENT_SIDE = "10.210.1.2"
AGENT_BACKEND_SIDE = "10.210.2.1"
BACKEND = "10.210.2.2"
ECHO_PORT = 7000
DEAD_PORT = 7001  # nothing listens: every dial is refused
CLUSTER = "c1"
ROLE = "web-client"
POLICY = "p-web"
# service ID: (name, frontend address, backend port, attachment enforcing)
# The frontends are addresses of the agent's own, as on an access tier's host. A service's ID is
# the one the agent files its certificate under: name, cluster and ".ozk".
SERVICES = {
    "web.c1.ozk": ("web", "10.210.1.9", ECHO_PORT, True),
    "lax.c1.ozk": ("lax", "10.210.1.11", ECHO_PORT, False),
    "dead.c1.ozk": ("dead", "10.210.1.10", DEAD_PORT, True),
}
WEB, LAX, DEAD = (SERVICES[f"{n}.c1.ozk"][1] for n in ("web", "lax", "dead"))
FRONT_PORT = 443
# Shorter than the defaults and apart, so that `ss` tells the accepted socket from the backend's.
KEEP_IDLE, KEEP_INTERVAL = 50, 40
PROXY_LISTENING = "PROXY listening: tcp4:127.0.0.1:9999"
CACERT, POLICY_TYPE, ATTACH_POLICY, TRANSACTION, REGISTERED_SERVICE = 7, 1, 2, 6, 10


def sec(kind, body, tid="t1"):
    return {"type": "SecurityMessageInfo", "security_type": kind, "tid": tid, "security": body}


def policy(version, roles):
    spec = {"kind": "OrwickPolicy", "type": "USER",
            "Metadata": {"id": POLICY, "name": "web-policy"},
            "Spec": {"options": {"disable_tls_client_authentication": False, "l7_protocol": ""},
                     "access": [{"roles": roles, "rules": {"l7_access": []}}],
                     "exception": {"src_addr": []}}}
    return sec(POLICY_TYPE, {"PolicyID": POLICY, "PolicyName": "web-policy",
                             "PolicySpec": json.dumps(spec), "PolicyVersion": version,
                             "Enabled": "TRUE"})


def registered(service_id, name, frontend, port):
    doc = {"metadata": {"name": name, "cluster": CLUSTER},
           "spec": {"attributes": {
               "frontend_addresses": [{"cidr": frontend, "port": str(FRONT_PORT)}],
               "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
               "backend": {"target": {"name": BACKEND, "port": str(port)}}}}
    return sec(REGISTERED_SERVICE, {"ServiceID": service_id, "ServiceName": name,
                                    "ServiceSpec": json.dumps(doc)})


def attach(service_id, enforcing):
    return sec(ATTACH_POLICY, {"PolicyID": POLICY, "PolicyVersion": 1, "ServiceID": service_id,
                               "Enabled": "TRUE" if enforcing else "FALSE"})


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Echo:
    """An echo server on the backend; it keeps the local address of every backend connection
    the agent opened."""

    def __init__(self, ns, host, port):
        self.sock = socket_in(ns)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.peers = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            self.peers.append(peer)
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def close(self):
        self.sock.close()


class ProxyAgent:
    def __init__(self, tmp):
        self.tmp = tmp
        self.client = Netns("client")
        self.agent = Netns("agent")
        self.backend = Netns("backend")
        self.procs = []
        _, agent_dev = veth(self.client, f"{CLIENT}/24", self.agent, f"{AGENT_CLIENT_SIDE}/24")
        veth(self.agent, f"{AGENT_BACKEND_SIDE}/24", self.backend, f"{BACKEND}/24")
        for _, front, _, _ in SERVICES.values():
            self.agent.run("ip", "addr", "add", f"{front}/32", "dev", agent_dev)
        self.echo = Echo(self.backend, BACKEND, ECHO_PORT)
        self.statsd = socket_in(self.agent, kind=socket.SOCK_DGRAM)
        self.statsd.bind(("127.0.0.1", 8125))
        self.statsd.settimeout(0.2)
        self.statsd_lines = []

        self.install = agent_helpers.Install(tmp)
        self.ca = tmp / "ca"
        self.events_file = tmp / "stavik-events.jsonl"
        self.outbox = tmp / "outbox"
        self.outbox.mkdir()
        subprocess.run([PEER, "-state", self.ca, "-agent-dir", self.install.dir, "-gen-only"],
                       check=True)
        self.pairs = {role: self._client_pair(role) for role in (ROLE, "guest")}

    def _client_pair(self, role):
        """A client's certificate and key, signed by Stavik's CA: its DNS name is its role."""
        key, crt = self.tmp / f"{role}.key", self.tmp / f"{role}.crt"
        ext = self.tmp / f"{role}.ext"
        ext.write_text(f"subjectAltName=DNS:{role}\nextendedKeyUsage=clientAuth\n")
        csr = self.tmp / f"{role}.csr"
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                        "-subj", "/CN=laptop/OU=alice", "-out", csr], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca / "ca.crt",
                        "-CAkey", self.ca / "ca.key", "-CAcreateserial", "-days", "2",
                        "-extfile", ext, "-out", crt], check=True, capture_output=True)
        return crt, key

    def start(self, events=None, timers="", debugging=None):
        """events replaces the access-event settings, debugging adds to the debugging settings;
        timers are added to the test timers."""
        port = 8443
        config = {"base": {"stavik_address": f"127.0.0.1:{port}",
                           "site_address": AGENT_CLIENT_SIDE},
                  "debugging": {"mem_profile": False, "keep_idle": KEEP_IDLE * 10**9,
                                "keep_interval": KEEP_INTERVAL * 10**9, **(debugging or {})},
                  "logging": {"statsd": True},
                  # Every decision reaches the stand-in, however alike.
                  "events": events or {"access_event_key_limiting": False,
                                       "access_event_credits_limiting": False}}
        config_file = self.tmp / "helmdeck.json"
        config_file.write_text(json.dumps(config))
        helmdeck = self.spawn(self.agent, "/usr/bin/python3", HELMDECK, "--port", "8080",
                              "--config", config_file, "--api-key", agent_helpers.API_KEY,
                              stdout=subprocess.PIPE, text=True)
        url = helmdeck.stdout.readline().strip()
        assert url == "http://127.0.0.1:8080", url
        self.install.write_config(url)

        ca_pem = (self.ca / "ca.crt").read_text()
        setup = [sec(CACERT, {"CACertPEM": ca_pem, "ClusterName": CLUSTER}),
                 sec(TRANSACTION, {"TransactionID": "t1", "TransactionType": "BEGIN"}),
                 policy(1, [ROLE])]
        for sid, (name, front, port_, enforcing) in SERVICES.items():
            setup += [registered(sid, name, front, port_), attach(sid, enforcing)]
        setup.append(sec(TRANSACTION, {"TransactionID": "t1", "TransactionType": "END"}))
        steps = [{"op": "expect", "type": "ResyncRequest", "skip": ["*"]},
                 {"op": "send", "msgs": [{"type": "ResyncAllow"}]},
                 {"op": "send", "msgs": setup},
                 {"op": "serve_dir", "dir": str(self.outbox)}]
        script = self.tmp / "stavik-script.json"
        script.write_text(json.dumps({"connections": [steps]}))
        self.spawn(self.agent, PEER, "-state", self.ca, "-listen", f"127.0.0.1:{port}",
                   "-script", script, "-events", self.events_file)
        wait_for(lambda: self.events("listen"), 30, "the Stavik stand-in")

        argv = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                agent_helpers.tollgate_bin(), "-d", str(self.install.dir)]
        env = self.install.env({"TOLLGATE_TEST_TIMERS": ",".join(
            t for t in ("topo_wait=100ms,ctrl_dump=1s", timers) if t)})
        self.proc = self.spawn(self.agent, *argv, env=env,
                               stdout=open(self.tmp / "agent.out", "w"), stderr=subprocess.STDOUT)
        threading.Thread(target=self._read_statsd, daemon=True).start()
        self.wait_log(lambda m: m == PROXY_LISTENING, 60, "the proxy listener")
        # Every service's certificate went to the proxy, bound to its frontend.
        for name, front, _, _ in SERVICES.values():
            self.wait_log(lambda m: m == f"CCTRL service ID={name}.{CLUSTER}.ozk, IP addresses "
                          f"[{front}:{FRONT_PORT}]", 60, f"the server certificate of {name}")

    def spawn(self, ns, *argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", open(self.tmp / f"proc{len(self.procs)}.err", "w"))
        p = ns.popen(*argv, **kwargs)
        self.procs.append(p)
        return p

    def _read_statsd(self):
        while self.proc.poll() is None:
            try:
                data = self.statsd.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.statsd_lines += data.decode(errors="replace").splitlines()

    def send(self, *msgs):
        """Has the stand-in send msgs in one batch now; returns once they went out."""
        name = f"{time.monotonic_ns()}.json"
        # Written aside and renamed in, so the stand-in's poll never reads half a file.
        part = self.outbox / (name + ".part")
        part.write_text(json.dumps(list(msgs)))
        part.replace(self.outbox / name)
        wait_for(lambda: [e for e in self.events("sent_file") if e["file"] == name], 30,
                 f"the stand-in to send {name}")

    def events(self, kind=None):
        if not self.events_file.exists():
            return []
        out = [json.loads(line) for line in self.events_file.read_text().splitlines()
               if line.strip()]
        return [e for e in out if kind is None or e["event"] == kind]

    def access_events(self):
        """(action, body) of every access event the stand-in received."""
        return [(e["event_action"], json.loads(e["event_json"])) for e in self.events("msg")
                if e.get("event_type") == "access"]

    def wait_access_event(self, cid, action, timeout=20):
        return wait_for(lambda: [b for a, b in self.access_events()
                                 if a == action and b["ConnectionID"] == cid], timeout,
                        f"the {action} access event of {cid}")[-1]

    def messages(self):
        return [m for _, m in self.install.file_messages()]

    def wait_log(self, pred, timeout, what):
        def seen():
            assert self.proc.poll() is None, \
                f"the agent ended with {self.proc.returncode}:\n" + \
                (self.tmp / "agent.out").read_text()[-4000:]
            return [m for m in self.messages() if pred(m)]
        return wait_for(seen, timeout, what)

    def connect(self, frontend, role=ROLE):
        """A TLS session from the client, with a certificate of the role, to a frontend
        address; the agent's certificate must come from Stavik's CA (the name it carries is the
        service's, not the address)."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.ca / "ca.crt")
        ctx.load_cert_chain(*self.pairs[role])
        raw = socket_in(self.client)
        raw.settimeout(10)
        raw.connect((frontend, FRONT_PORT))
        return ctx.wrap_socket(raw)

    def local_port_of(self, session):
        return session.getsockname()[1]

    def cid_of(self, session):
        """The connection ID the agent gave to the session."""
        port = self.local_port_of(session)
        found = self.wait_log(lambda m: re.match(
            rf"PROXY \[cid-\d+\] accepted connection from {re.escape(CLIENT)}:{port}$", m), 10,
            f"the accepted connection from port {port}")
        return re.match(r"PROXY \[(cid-\d+)\]", found[-1]).group(1)

    def ctrl_log(self):
        log = self.install.log_dir / "ctrl-tollgate.log"
        return log.read_text() if log.exists() else ""

    def ss(self):
        return self.agent.output("ss", "-tieno", "state", "established")

    def iptables(self, *args):
        return self.agent.output("iptables", "-w", *args)

    def health(self, component):
        out = self.agent.output("curl", "-s", "--noproxy", "*", "-m", "10",
                                f"http://127.0.0.1:{agent_helpers.HEALTH_PORT}/?component="
                                f"{component}")
        return json.loads(out)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        self.echo.close()
        self.statsd.close()
        for ns in (self.client, self.agent, self.backend):
            ns.close()


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = ProxyAgent(tmp_path_factory.mktemp("proxy-agent"))
    try:
        b.start()
        yield b
    finally:
        b.stop()
        failures = b.events("assert_failed")
        assert not failures, failures


def exchange(session, data):
    session.sendall(data)
    got = b""
    while len(got) < len(data):
        chunk = session.recv(65536)
        assert chunk, f"the session ended after {got!r}"
        got += chunk
    return got


def test_tls_client_reaches_the_service_through_the_agent(bed):
    with bed.connect(WEB) as s:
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


def closed_by_agent(session):
    """Whether the agent has ended the session: a read sees its end at once."""
    session.settimeout(5)
    try:
        return session.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError):
        return True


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
        closed = f"PROXY [{cid_e}] PCTRL closed OZKc {client_e}"
        bed.wait_log(lambda m: m == closed, 30, "the enforced session's close")
        assert closed_by_agent(enforced)
        lines = [m for m in bed.messages() if m.startswith(f"PROXY [{cid_e}] PCTRL ")]
        expected = [f"PROXY [{cid_e}] PCTRL polling found policy change {client_e}",
                    f"PROXY [{cid_e}] PCTRL unauthorized",
                    f"PROXY [{cid_e}] PCTRL policy change requires blocking existing "
                    f"connection from {client_e}", closed]
        assert [m for m in lines if m in expected] == expected, lines
        assert any(re.match(rf"PROXY \[{cid_e}\] PCTRL for existing connections {client_e} --> "
                            rf"{WEB}:443 detected policy object changed from version 1 to "
                            rf"version 2, ", m) for m in lines), lines
        event = bed.wait_access_event(cid_e, "unauthorized")
        assert event["AuthMessage"] == (
            f"Client laptop has NO authorized role. Server {WEB}:443 Policy web-policy version 2: "
            f"Client roles=[{{{ROLE} 0 }}]")
        assert event["Policy"]["Version"] == 2 and event["Enforced"]

        # Under the permissive attachment the same change is reported and the session stays.
        bed.wait_log(lambda m: m == f"PROXY [{cid_l}] PCTRL permissive, not blocking", 8 + 4,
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
