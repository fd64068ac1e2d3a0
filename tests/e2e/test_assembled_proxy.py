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

import re
import socket

import pytest

from agent_bed import (CLIENT, ECHO_PORT, FRONT_PORT, PEER, ROLE, AgentBed, attach,
                       closed_by_agent, exchange, policy, registered, wait_for)
from agent_bed import transaction as wrapped

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

HEALTH_PATH = "/healthz"
# service ID: (name, frontend, attachment enforcing, health-check settings)
SERVICES = {
    "web.c1.ozk": ("web", "10.210.1.9", True, None),
    "plain.c1.ozk": ("plain", "10.210.1.12", False, None),
    "hc.c1.ozk": ("hc", "10.210.1.13", False,
                  {"enabled": True, "path": HEALTH_PATH, "https": False}),
}
WEB, PLAIN, HC = (SERVICES[f"{n}.c1.ozk"][1] for n in ("web", "plain", "hc"))
SECOND = 10**9
SENTENCE = 4  # seconds, under bad-actor protection
MAX_SESSION = 2  # seconds, the strict agent's maximum session time


def transaction(tid, enforcing):
    """Stavik's whole security state in one transaction; `enforcing` maps service IDs to their
    attachment's flag."""
    msgs = [policy(1, [ROLE], tid)]
    for sid, (name, front, _, hc) in SERVICES.items():
        msgs += [registered(sid, name, front, ECHO_PORT, tid=tid, health_check=hc),
                 attach(sid, enforcing[sid], tid=tid)]
    return wrapped(tid, msgs)


class AssembledAgent(AgentBed):
    def __init__(self, tmp):
        super().__init__(tmp, [s[1] for s in SERVICES.values()])

    def start(self, settings):
        super().start(transaction("t1", {sid: s[2] for sid, s in SERVICES.items()}),
                      serving=[(sid, s[1]) for sid, s in SERVICES.items()], settings=settings,
                      timers="link_gc=2s")

    def failed_handshake(self):
        """A client without a certificate at the enforcing service: the agent's handshake
        fails; returns once the agent closed the connection."""
        s = self.connect(WEB, role=None)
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


def run_agent(tmp, settings):
    a = AssembledAgent(tmp)
    try:
        a.start(settings)
        yield a
    finally:
        a.stop()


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
        with agent.connect(WEB) as s:
            assert exchange(s, b"still welcome\n") == b"still welcome\n"

    def test_tls_connection_is_filed_as_a_link_and_withdrawn_after_it_closes(self, agent):
        with agent.connect(WEB) as s:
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
            # Until the agent's own clock (its link collection logs every two seconds) is well
            # past the strict agent's maximum session time.
            opened = agent.logged_at(f"PROXY [{cid}] accepted connection from {CLIENT}:"
                                     f"{s.getsockname()[1]}")
            wait_for(lambda: agent.install.stamped_messages()[-1][0] >= opened + 3 * MAX_SESSION,
                     60, "the agent's clock to pass three maximum session times")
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
            agent.send(*transaction("t2", enforcing))
            agent.wait_recheck_close(cid, client, s)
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
        try:
            exceeded = f"PROXY [{cid}] maximum session timeout exceeded"
            agent.wait_log(lambda m: m == exceeded, 60, "the session's end")
            assert closed_by_agent(s)
            # Measured by the agent's own clock, which a loaded machine cannot shorten.
            opened = agent.logged_at(f"PROXY [{cid}] accepted connection from {CLIENT}:"
                                     f"{s.getsockname()[1]}")
            assert agent.logged_at(exceeded) - opened >= MAX_SESSION - 1
        finally:
            s.close()

    def test_third_failed_handshake_jails_the_client_for_the_sentence(self, agent):
        for _ in range(2):
            agent.failed_handshake()
        assert agent.jailed() == []
        agent.failed_handshake()
        jailing = f"{CLIENT} is a badactor and is about to be jailed"
        release = f"{CLIENT} is a badactor and is about to be released"
        agent.wait_log(lambda m: m == jailing, 30, "the jailing")
        wait_for(lambda: agent.jailed() == [CLIENT], 30, "the client in ORWICKJAIL")
        # Its packets are dropped: a connection is not answered while the sentence runs.
        try:
            agent.raw(WEB, timeout=1).close()
            answered = True
        except socket.timeout:
            answered = False
        assert not answered or release in agent.messages(), "a jailed client was answered"

        agent.wait_log(lambda m: m == release, 60, "the release")
        # The sentence by the agent's own clock, which a loaded machine cannot shorten.
        assert agent.logged_at(release) - agent.logged_at(jailing) >= SENTENCE - 1
        wait_for(lambda: agent.jailed() == [], 30, "ORWICKJAIL emptied")
        with agent.connect(WEB) as s:
            assert exchange(s, b"released\n") == b"released\n"
