"""Transactions that re-send the registered services over open sessions, on the assembled agent.

    client 10.210.1.1 ---- 10.210.1.2 agent 10.210.2.1 ---- 10.210.2.2 backend

The bed is the access proxy's (test_proxy_agent): the stand-in's first transaction brings the
policy that grants "web-client", the services web (attached enforcing) and lax (attached
permissive) and their endpoint containers. While a TLS session with a client certificate is open
to web and a plain TCP session to lax, three more transactions re-send every service with the
policy in a new version and its attachments changed. Each replaces the documents the endpoint
containers carry and has both sessions re-decided; the agent must stay up through all of them
(sanitizer builds: without any report, which conftest checks). Before the link that stays, the
stand-in ends twenty links of the agent soon after their set-up.
"""

import re
import time

import pytest

from agent_bed import (CLIENT, PEER, ROLE, attach, closed_by_agent, exchange, policy, registered,
                       wait_for)
from agent_bed import transaction as wrapped
from test_proxy_agent import LAX, SERVICES, WEB, ProxyAgent

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")
# What the re-check needs at most to see a change (its period is 8 s), with room for a slow
# (sanitizer) build.
RECHECK_WAIT = 30
# Links the stand-in ends soon after their set-up, before the one that stays.
SHORT_LINKS = 20


def transaction(tid, version, roles, enforcing):
    """The policy in `version` granting `roles`, every service re-sent with its attachment
    (enforcing as `enforcing` maps a service ID, else as the bed first had it)."""
    msgs = [policy(version, roles, tid)]
    for sid, (name, front, port, first) in SERVICES.items():
        msgs += [registered(sid, name, front, port, tid=tid),
                 attach(sid, enforcing.get(sid, first), version, tid)]
    return wrapped(tid, msgs)


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = ProxyAgent(tmp_path_factory.mktemp("assembled-transactions"))
    try:
        b.start(short_links=SHORT_LINKS)
        yield b
    finally:
        b.stop()


def test_every_new_link_opens_with_the_resynchronisation(bed):
    # Each short link ended while the agent had reports and signing requests to send; the next
    # link still opened with the host facts and the resynchronisation request, each a batch of
    # its own (the stand-in's script fails on anything else).
    assert not bed.events("assert_failed"), bed.events("assert_failed")
    opened = {e["conn"] for e in bed.events("expected") if e["type"] == "ResyncRequest"}
    assert opened == set(range(SHORT_LINKS + 1)), opened
    # They had something waiting: more than the resynchronisation went out on the short links.
    assert len({e["conn"] for e in bed.received("CASignReqInfo")}) > 1


def replaced_containers(bed, name):
    return [m for m in bed.messages() if re.match(
        rf"Replacing service info for service endpoint container \S+, service {name}$", m)]


def test_three_transactions_over_open_sessions_re_decide_them_and_keep_the_agent_up(bed):
    mtls = bed.connect(WEB)
    plain = bed.raw(LAX)
    try:
        assert exchange(mtls, b"mtls before\n") == b"mtls before\n"
        assert exchange(plain, b"plain before\n") == b"plain before\n"
        cid_m = bed.cid_of(mtls)
        cid_p = bed.cid_of(plain)
        client_m = f"{CLIENT}:{mtls.getsockname()[1]}"
        client_p = f"{CLIENT}:{plain.getsockname()[1]}"
        bed.wait_log(lambda m: m == f"PROXY [{cid_p}] permissive mode {client_p}->{LAX}:443",
                     10, "the plain session's permissive decision")

        def re_decided(cid, client, server, old, new):
            bed.wait_log(lambda m: re.match(
                rf"PROXY \[{cid}\] PCTRL for existing connections {re.escape(client)} --> "
                rf"{re.escape(server)}:443 detected policy object changed from version {old} to "
                rf"version {new}, ", m), RECHECK_WAIT, f"the re-decision of {cid} for v{new}")

        replaced = {n: len(replaced_containers(bed, n)) for n in ("web", "lax")}

        def containers_refreshed():
            for name in ("web", "lax"):
                wait_for(lambda n=name: len(replaced_containers(bed, n)) > replaced[n],
                         RECHECK_WAIT, f"the endpoint container of {name} to get the new document")
                replaced[name] = len(replaced_containers(bed, name))

        # 2: a new version that still grants the role, attachments as they were.
        bed.send(*transaction("t2", 2, [ROLE, "auditor"], {}))
        containers_refreshed()
        re_decided(cid_m, client_m, WEB, 1, 2)
        re_decided(cid_p, client_p, LAX, 1, 2)
        bed.wait_log(lambda m: m == f"PROXY [{cid_m}] PCTRL authorized", RECHECK_WAIT,
                     "the TLS session authorized again")
        assert exchange(mtls, b"mtls after 2\n") == b"mtls after 2\n"
        assert exchange(plain, b"plain after 2\n") == b"plain after 2\n"

        # 3: the same grant, web's attachment switched to permissive.
        bed.send(*transaction("t3", 3, [ROLE], {"web.c1.ozk": False}))
        containers_refreshed()
        re_decided(cid_m, client_m, WEB, 2, 3)
        bed.wait_log(lambda m: m == f"PROXY [{cid_m}] PCTRL connection {client_m} --> "
                     f"{WEB}/{WEB}:443: enforcing mode changed from true to false", RECHECK_WAIT,
                     "the TLS session's attachment to turn permissive")
        re_decided(cid_p, client_p, LAX, 2, 3)
        assert exchange(mtls, b"mtls after 3\n") == b"mtls after 3\n"
        assert exchange(plain, b"plain after 3\n") == b"plain after 3\n"

        # 4: the role is no longer granted and web enforces again: the TLS session is closed by
        # its re-check; the plain session's service stays permissive and the session lives.
        sent = time.monotonic()
        bed.send(*transaction("t4", 4, ["someone-else"], {"web.c1.ozk": True}))
        containers_refreshed()
        closed = f"PROXY [{cid_m}] PCTRL closed OZKc {client_m}"
        bed.wait_log(lambda m: m == closed, RECHECK_WAIT, "the TLS session's close")
        assert closed_by_agent(mtls)
        lines = [m for m in bed.messages() if m.startswith(f"PROXY [{cid_m}] PCTRL ")]
        assert f"PROXY [{cid_m}] PCTRL connection {client_m} --> {WEB}/{WEB}:443: enforcing " \
               "mode changed from false to true" in lines, lines
        assert f"PROXY [{cid_m}] PCTRL policy change requires blocking existing connection " \
               f"from {client_m}" in lines, lines
        event = bed.wait_access_event(cid_m, "unauthorized")
        assert event["Policy"]["Version"] == 4 and event["Enforced"], event
        re_decided(cid_p, client_p, LAX, 3, 4)
        assert exchange(plain, b"plain after 4\n") == b"plain after 4\n"
        assert f"PROXY [{cid_p}] closed connection" not in bed.messages()
        print(f"TLS session closed {time.monotonic() - sent:.1f} s after the fourth transaction")

        # The agent is still up and serves new sessions under the latest state.
        assert bed.proc.poll() is None
        assert bed.health("hosted_services")["status"] == "up"
        with bed.connect(WEB) as s:
            assert closed_by_agent(s)
        plain2 = bed.raw(LAX)
        with plain2:
            assert exchange(plain2, b"new plain\n") == b"new plain\n"
    finally:
        mtls.close()
        plain.close()
