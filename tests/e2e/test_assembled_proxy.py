"""The access proxy inside the real agent: what only the assembled agent shows.

    client 10.210.1.1 ---- 10.210.1.2 agent 10.210.2.1 ---- 10.210.2.2 backend

The Go Stavik stand-in sends a CA, a policy granting the role "web-client", three registered
services fronted on addresses of the agent (web under an enforcing attachment, plain and hc under
permissive ones; hc has an HTTP health check) and signs the agent's certificate requests. The
agent, the stand-ins and an echo backend run as in test_proxy_agent.py. Two agents run one after
the other with different settings: one with bad-actor protection off and no maximum session time,
one with bad-actor protection on (three failed handshakes, a short sentence) and a short maximum
session time. Both collect links every two seconds.
"""

import json
import re
import socket
import ssl
import subprocess
import time

import pytest

import agent_helpers
from netns import Netns, veth
from proxy_bed import socket_in
from test_proxy_agent import (ATTACH_POLICY, CACERT, HELMDECK, PEER, POLICY_TYPE,
                              REGISTERED_SERVICE, TRANSACTION, Echo, closed_by_agent, exchange, sec,
                              wait_for)

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

CLIENT = "10.210.1.1"
AGENT_CLIENT_SIDE = "10.210.1.2"
AGENT_BACKEND_SIDE = "10.210.2.1"
BACKEND = "10.210.2.2"
ECHO_PORT = 7000
CLUSTER = "c1"
ROLE = "web-client"
POLICY = "p-web"
FRONT_PORT = 443
HEALTH_PATH = "/healthz"
# service ID: (name, frontend, attachment enforcing, health-check settings)
SERVICES = {
    "web.c1.ozk": ("web", "10.210.1.9", True, None),
    "plain.c1.ozk": ("plain", "10.210.1.12", False, None),
    "hc.c1.ozk": ("hc", "10.210.1.13", False,
                  {"enabled": True, "path": HEALTH_PATH, "https": False}),
}
WEB, PLAIN, HC = (SERVICES[f"{n}.c1.ozk"][1] for n in ("web", "plain", "hc"))
PROXY_LISTENING = "PROXY listening: tcp4:127.0.0.1:9999"
SECOND = 10**9
SENTENCE = 4  # seconds, under bad-actor protection
MAX_SESSION = 2  # seconds, the strict agent's maximum session time


def policy():
    spec = {"kind": "OrwickPolicy", "type": "USER",
            "Metadata": {"id": POLICY, "name": "web-policy"},
            "Spec": {"options": {"disable_tls_client_authentication": False, "l7_protocol": ""},
                     "access": [{"roles": [ROLE], "rules": {"l7_access": []}}],
                     "exception": {"src_addr": []}}}
    return sec(POLICY_TYPE, {"PolicyID": POLICY, "PolicyName": "web-policy",
                             "PolicySpec": json.dumps(spec), "PolicyVersion": 1,
                             "Enabled": "TRUE"})


def registered(tid, service_id, name, frontend, health_check):
    spec = {"attributes": {
        "frontend_addresses": [{"cidr": frontend, "port": str(FRONT_PORT)}],
        "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
        "backend": {"target": {"name": BACKEND, "port": str(ECHO_PORT)}}}
    if health_check:
        spec["http_settings"] = {"http_health_check": health_check}
    doc = {"metadata": {"name": name, "cluster": CLUSTER}, "spec": spec}
    return sec(REGISTERED_SERVICE, {"ServiceID": service_id, "ServiceName": name,
                                    "ServiceSpec": json.dumps(doc)}, tid)


def transaction(tid, enforcing):
    """Stavik's whole security state in one transaction; `enforcing` maps service IDs to their
    attachment's flag."""
    msgs = [sec(TRANSACTION, {"TransactionID": tid, "TransactionType": "BEGIN"}, tid), policy()]
    for sid, (name, front, _, hc) in SERVICES.items():
        msgs += [registered(tid, sid, name, front, hc),
                 sec(ATTACH_POLICY, {"PolicyID": POLICY, "PolicyVersion": 1, "ServiceID": sid,
                                     "Enabled": "TRUE" if enforcing[sid] else "FALSE"}, tid)]
    msgs.append(sec(TRANSACTION, {"TransactionID": tid, "TransactionType": "END"}, tid))
    return msgs


def merged(base, extra):
    out = dict(base)
    for k, v in extra.items():
        out[k] = merged(out[k], v) if isinstance(v, dict) and isinstance(out.get(k), dict) else v
    return out


class AssembledAgent:
    def __init__(self, tmp, settings):
        self.tmp = tmp
        self.settings = settings
        self.client = Netns("client")
        self.agent = Netns("agent")
        self.backend = Netns("backend")
        self.procs = []
        _, agent_dev = veth(self.client, f"{CLIENT}/24", self.agent, f"{AGENT_CLIENT_SIDE}/24")
        veth(self.agent, f"{AGENT_BACKEND_SIDE}/24", self.backend, f"{BACKEND}/24")
        for _, front, _, _ in SERVICES.values():
            self.agent.run("ip", "addr", "add", f"{front}/32", "dev", agent_dev)
        self.echo = Echo(self.backend, BACKEND, ECHO_PORT)
        self.install = agent_helpers.Install(tmp)
        self.ca = tmp / "ca"
        self.events_file = tmp / "stavik-events.jsonl"
        self.outbox = tmp / "outbox"
        self.outbox.mkdir()
        subprocess.run([PEER, "-state", self.ca, "-agent-dir", self.install.dir, "-gen-only"],
                       check=True)
        self.pair = self._client_pair()

    def _client_pair(self):
        """A client certificate signed by Stavik's CA whose DNS name is the role."""
        key, crt, csr = self.tmp / "client.key", self.tmp / "client.crt", self.tmp / "client.csr"
        ext = self.tmp / "client.ext"
        ext.write_text(f"subjectAltName=DNS:{ROLE}\nextendedKeyUsage=clientAuth\n")
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                        "-subj", "/CN=laptop/OU=alice", "-out", csr], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca / "ca.crt",
                        "-CAkey", self.ca / "ca.key", "-CAcreateserial", "-days", "2",
                        "-extfile", ext, "-out", crt], check=True, capture_output=True)
        return crt, key

    def start(self):
        port = 8443
        config = merged({"base": {"stavik_address": f"127.0.0.1:{port}",
                                  "site_address": AGENT_CLIENT_SIDE},
                         "debugging": {"mem_profile": False},
                         # Every decision reaches the stand-in, however alike.
                         "events": {"access_event_key_limiting": False,
                                    "access_event_credits_limiting": False}}, self.settings)
        config_file = self.tmp / "helmdeck.json"
        config_file.write_text(json.dumps(config))
        helmdeck = self.spawn(self.agent, "/usr/bin/python3", HELMDECK, "--port", "8080",
                              "--config", config_file, "--api-key", agent_helpers.API_KEY,
                              stdout=subprocess.PIPE, text=True)
        url = helmdeck.stdout.readline().strip()
        assert url == "http://127.0.0.1:8080", url
        self.install.write_config(url)

        ca_pem = (self.ca / "ca.crt").read_text()
        setup = [sec(CACERT, {"CACertPEM": ca_pem, "ClusterName": CLUSTER})]
        setup += transaction("t1", {sid: s[2] for sid, s in SERVICES.items()})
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
        env = self.install.env({"TOLLGATE_TEST_TIMERS": "topo_wait=100ms,link_gc=2s"})
        self.proc = self.spawn(self.agent, *argv, env=env,
                               stdout=open(self.tmp / "agent.out", "w"), stderr=subprocess.STDOUT)
        self.wait_log(lambda m: m == PROXY_LISTENING, 60, "the proxy listener")
        for name, front, _, _ in SERVICES.values():
            self.wait_log(lambda m: m == f"CCTRL service ID={name}.{CLUSTER}.ozk, IP addresses "
                          f"[{front}:{FRONT_PORT}]", 60, f"the server certificate of {name}")

    def spawn(self, ns, *argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", open(self.tmp / f"proc{len(self.procs)}.err", "w"))
        p = ns.popen(*argv, **kwargs)
        self.procs.append(p)
        return p

    def send(self, msgs):
        """Has the stand-in send msgs in one batch now; returns once they went out."""
        name = f"{time.monotonic_ns()}.json"
        part = self.outbox / (name + ".part")
        part.write_text(json.dumps(msgs))
        part.replace(self.outbox / name)
        wait_for(lambda: [e for e in self.events("sent_file") if e["file"] == name], 30,
                 f"the stand-in to send {name}")

    def events(self, kind=None):
        if not self.events_file.exists():
            return []
        out = [json.loads(line) for line in self.events_file.read_text().splitlines()
               if line.strip()]
        return [e for e in out if kind is None or e["event"] == kind]

    def received(self, msg_type):
        return [e for e in self.events("msg") if e.get("type") == msg_type]

    def access_events(self, cid, action):
        bodies = [json.loads(e["event_json"]) for e in self.events("msg")
                  if e.get("event_type") == "access" and e.get("event_action") == action]
        return [b for b in bodies if b["ConnectionID"] == cid]

    def wait_access_event(self, cid, action, timeout=20):
        return wait_for(lambda: self.access_events(cid, action), timeout,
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

    def raw(self, frontend, timeout=10):
        s = socket_in(self.client)
        s.settimeout(timeout)
        s.connect((frontend, FRONT_PORT))
        return s

    def tls(self, frontend, with_cert=True):
        """A TLS session to a frontend; without a certificate an enforcing policy's handshake
        fails on the agent's side."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.ca / "ca.crt")
        if with_cert:
            ctx.load_cert_chain(*self.pair)
        return ctx.wrap_socket(self.raw(frontend))

    def cid_of(self, sock):
        port = sock.getsockname()[1]
        found = self.wait_log(lambda m: re.match(
            rf"PROXY \[cid-\d+\] accepted connection from {re.escape(CLIENT)}:{port}$", m), 10,
            f"the accepted connection from port {port}")
        return re.match(r"PROXY \[(cid-\d+)\]", found[-1]).group(1)

    def failed_handshake(self):
        """A client without a certificate at the enforcing service: the agent's handshake
        fails; returns once the agent closed the connection."""
        s = self.tls(WEB, with_cert=False)
        try:
            assert closed_by_agent(s)
            cid = self.cid_of(s)
        finally:
            s.close()
        self.wait_log(lambda m: m == f"PROXY [{cid}] closed connection", 10, f"{cid}'s close")
        assert any(m.startswith(f"PROXY [{cid}] ozkServerAuthorize: failed TLS handshake: ")
                   for m in self.messages())

    def jailed(self):
        """The members of ORWICKJAIL."""
        out = self.agent.output("ipset", "list", "ORWICKJAIL")
        return out.split("Members:", 1)[1].split()

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        self.echo.close()
        for ns in (self.client, self.agent, self.backend):
            ns.close()


def run_agent(tmp, settings):
    a = AssembledAgent(tmp, settings)
    try:
        a.start()
        yield a
    finally:
        a.stop()
        failures = a.events("assert_failed")
        assert not failures, failures


def health_check_session(agent):
    """A plain session to the service with the health check, opened by its health-check
    request, which the backend echoes."""
    s = agent.raw(HC)
    request = f"GET {HEALTH_PATH} HTTP/1.1\r\nHost: hc\r\n\r\n".encode()
    assert exchange(s, request) == request
    cid = agent.cid_of(s)
    agent.wait_log(lambda m: m.startswith(f"PROXY [{cid}] health check detected "), 10,
                   "the health check's detection")
    return s, cid


class TestDefaults:
    """Bad-actor protection off (the default) and no maximum session time."""

    @pytest.fixture(scope="class")
    def agent(self, tmp_path_factory):
        yield from run_agent(tmp_path_factory.mktemp("lenient"),
                             {"infrastructure_services": {"maximum_session_timeout": 0}})

    def test_failed_handshakes_never_jail_the_client(self, agent):
        for _ in range(20):
            agent.failed_handshake()
        assert agent.jailed() == []
        assert not [m for m in agent.messages() if m.startswith("The badactor Infraction")]
        # The client is served as before.
        with agent.tls(WEB) as s:
            assert exchange(s, b"still welcome\n") == b"still welcome\n"

    def test_tls_connection_is_filed_as_a_link_and_withdrawn_after_it_closes(self, agent):
        with agent.tls(WEB) as s:
            assert exchange(s, b"linked\n") == b"linked\n"
            cid = agent.cid_of(s)
            # The backend connection's own address starts the connection's address tuple.
            dialed = agent.wait_log(lambda m: m.startswith(f"PROXY [{cid}] dial server backend "
                                                           "success "), 10, "the dial")[-1]
            local = dialed.split()[6].split("->")[0]
            tuple_ = f"{local}/{WEB}:{FRONT_PORT}"
            recorded = agent.wait_log(lambda m: re.match(
                rf"recorded derived ACCEPT link [0-9a-f]{{16}} for {re.escape(tuple_)} orig ", m),
                10, "the filed link")[-1]
            link_id = recorded.split()[4]
            link = wait_for(lambda: [e for e in agent.received("LinksInfo")
                                     if e["link_id"] == link_id], 20, "the link at Stavik")[-1]
            assert (link["src_id"], link["dest_ip"], link["dest_port"]) == \
                ("laptop", WEB, FRONT_PORT), link
            tls = wait_for(lambda: [e for e in agent.received("TLSInfo")
                                    if e["link_id"] == link_id], 20, "the link's TLS details")[-1]
            # Stavik's version and suite names stop at TLS 1.2.
            assert (tls["version"], tls["cipher_suite"]) == ("INVALID 0304", ""), tls
            # The server side is the certificate Stavik's CA signed for the service.
            assert tls["issuer"] == "Stavik Test CA" and "OrwickService" in tls["dns_names"], tls
            assert tls["client_subject"] == "laptop", tls
        assert not [m for m in agent.messages() if m.startswith("derived ACCEPT link err")]

        agent.wait_log(lambda m: m == f"deleted association of address tuple {tuple_} to derived "
                       "ACCEPT link", 10, "the connection's association removed")
        # Collection (every 2 s here) discards the link and tells Stavik.
        wait_for(lambda: [e for e in agent.events("msg") if link_id in e.get("discard", [])],
                 20, "the discarded link at Stavik")

    def test_permissive_health_check_relay_is_unbounded_with_zero(self, agent):
        s, cid = health_check_session(agent)
        try:
            # Well past the strict agent's maximum session time.
            time.sleep(3 * MAX_SESSION)
            assert exchange(s, b"still relayed\n") == b"still relayed\n"
            assert not [m for m in agent.messages()
                        if m == f"PROXY [{cid}] maximum session timeout exceeded"]
        finally:
            s.close()

    def test_plain_session_is_refused_as_non_tls_once_its_policy_enforces(self, agent):
        s = agent.raw(PLAIN)
        try:
            assert exchange(s, b"plain\n") == b"plain\n"
            cid = agent.cid_of(s)
            client = f"{CLIENT}:{s.getsockname()[1]}"
            first = agent.wait_access_event(cid, "unauthorized")
            assert not first["Enforced"], first

            # Stavik's next transaction attaches the same policy, now enforcing.
            enforcing = {sid: svc[2] for sid, svc in SERVICES.items()}
            enforcing["plain.c1.ozk"] = True
            agent.send(transaction("t2", enforcing))
            closed = f"PROXY [{cid}] PCTRL closed OZKc {client}"
            agent.wait_log(lambda m: m == closed, 30, "the plain session's close")
            assert closed_by_agent(s)
            lines = [m for m in agent.messages() if m.startswith(f"PROXY [{cid}] PCTRL ")]
            expected = [f"PROXY [{cid}] PCTRL polling found policy change {client}",
                        f"PROXY [{cid}] PCTRL unauthorized",
                        f"PROXY [{cid}] PCTRL policy change requires blocking existing "
                        f"connection from {client}", closed]
            assert [m for m in lines if m in expected] == expected, lines
            event = wait_for(lambda: [e for e in agent.access_events(cid, "unauthorized")
                                      if e["Enforced"]], 10, "the enforced refusal's event")[-1]
            assert re.fullmatch(rf"Non-TLS Connection: {re.escape(client)}->\S+",
                                event["AuthMessage"]), event
        finally:
            s.close()


class TestStrict:
    """Bad-actor protection on (three failed handshakes, a short sentence) and a short maximum
    session time."""

    @pytest.fixture(scope="class")
    def agent(self, tmp_path_factory):
        yield from run_agent(tmp_path_factory.mktemp("strict"), {
            "dos_protection": {"bad_actor": True, "infraction_count": 3,
                               "sentence_time": SENTENCE * SECOND},
            "infrastructure_services": {"maximum_session_timeout": MAX_SESSION * SECOND}})

    def test_permissive_health_check_relay_closes_at_the_maximum_session_time(self, agent):
        s, cid = health_check_session(agent)
        opened = time.monotonic()
        try:
            agent.wait_log(lambda m: m == f"PROXY [{cid}] maximum session timeout exceeded",
                           MAX_SESSION + 10, "the session's end")
            assert closed_by_agent(s)
            assert time.monotonic() - opened > MAX_SESSION - 1
        finally:
            s.close()

    def test_third_failed_handshake_jails_the_client_for_the_sentence(self, agent):
        for _ in range(2):
            agent.failed_handshake()
        assert agent.jailed() == []
        agent.failed_handshake()
        agent.wait_log(lambda m: m == f"{CLIENT} is a badactor and is about to be jailed", 10,
                       "the jailing")
        jailed_at = time.monotonic()
        wait_for(lambda: agent.jailed() == [CLIENT], 10, "the client in ORWICKJAIL")
        # Its packets are dropped: the connection is never answered.
        with pytest.raises(socket.timeout):
            agent.raw(WEB, timeout=1).close()

        agent.wait_log(lambda m: m == f"{CLIENT} is a badactor and is about to be released",
                       SENTENCE + 10, "the release")
        assert time.monotonic() - jailed_at > SENTENCE - 1
        wait_for(lambda: agent.jailed() == [], 10, "ORWICKJAIL emptied")
        with agent.tls(WEB) as s:
            assert exchange(s, b"released\n") == b"released\n"
