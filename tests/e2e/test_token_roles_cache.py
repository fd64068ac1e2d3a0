"""The process's token-roles cache inside the real agent: the roles of an end user's login
certificate are derived once and kept, and a role message from Stavik empties the cache, so the
next connection is judged by the roles as they are now rather than five minutes later.

    client 10.210.1.1 ---- 10.210.1.2 agent 10.210.2.1 ---- 10.210.2.2 backend (echo)

The Go Stavik stand-in sends a role "eng-users" granted to users of the group "eng", a policy
granting that role, and a TCP service under an enforcing attachment. The client's certificate
carries the user's claims as one DNS name "claims.<base64url JSON>" (user ann, group eng).
"""

import base64
import json
import re

import pytest

from agent_bed import (CLIENT, ECHO_PORT, PEER, AgentBed, attach, closed_by_agent, exchange,
                       policy, registered, sec, sign, transaction, wait_for)

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

FRONT = "10.210.1.30"
SERVICE = "web.c1.ozk"
ROLE_NAME = "eng-users"
ROLE_TYPE = 3


def role(version, groups, tid):
    doc = {"kind": "Role", "apiVersion": "rbac.example/v1", "type": "attribute-based",
           "metadata": {"name": ROLE_NAME}, "spec": {"group": groups}}
    return sec(ROLE_TYPE, {"RoleID": "r-eng", "RoleName": ROLE_NAME, "RoleVersion": version,
                           "RoleSpec": json.dumps(doc)}, tid)


def claims_name():
    facts = {"DeviceID": "dev-1", "SerialNumber": "sn-1", "Email": ["ann@corp.example"],
             "Groups": ["eng"]}
    return "claims." + base64.urlsafe_b64encode(json.dumps(facts).encode()).decode()


def state(tid, groups, version):
    """Stavik's whole security state: a transaction replaces everything before it."""
    return transaction(tid, [role(version, groups, tid), policy(1, [ROLE_NAME], tid),
                             registered(SERVICE, "web", FRONT, ECHO_PORT, tid=tid),
                             attach(SERVICE, True, tid=tid)])


@pytest.fixture(scope="module")
def agent(tmp_path_factory):
    bed = AgentBed(tmp_path_factory.mktemp("token-roles"), [FRONT], roles=())
    bed.pairs["user"] = sign(bed.ca, bed.tmp, "user", f"DNS:{claims_name()}", "clientAuth",
                             "/CN=Orwick Client ann")
    try:
        bed.start(state("t1", ["eng"], 1), serving=[(SERVICE, FRONT)])
        yield bed
    finally:
        bed.stop()


def session(agent):
    """A TLS session with the login certificate; (socket, connection ID)."""
    s = agent.connect(FRONT, role="user")
    return s, agent.cid_of(s)


def roles_line(agent, cid):
    """The connection's roles as the proxy found them; the cache's lines come before it."""
    found = agent.wait_log(lambda m: re.match(rf"PROXY \[{cid}\] RCTRL .* roles \[", m), 10,
                           f"the roles of {cid}")
    return found[0].split(" roles ", 1)[1]


def missed(agent, cid):
    return f"PROXY [{cid}] token roles cache miss" in agent.messages()


def test_role_message_empties_the_cache(agent):
    # The first connection derives the roles and keeps them; the second finds them.
    first, cid1 = session(agent)
    second = None
    try:
        assert exchange(first, b"ping 1") == b"ping 1"
        assert roles_line(agent, cid1) == "[{eng-users 1 r-eng}]"
        assert missed(agent, cid1)
        second, cid2 = session(agent)
        assert exchange(second, b"ping 2") == b"ping 2"
        assert roles_line(agent, cid2) == "[{eng-users 1 r-eng}]"
        assert not missed(agent, cid2)
    finally:
        first.close()
        if second:
            second.close()

    # Stavik narrows the role to another group. The cached roles would still grant it for
    # minutes; the role message empties the cache, so the next connection derives them anew.
    agent.send(*state("t2", ["ops"], 2))
    agent.wait_log(lambda m: re.match(rf"RCTRL role name {ROLE_NAME}, role version 2, ", m), 30,
                   "the narrowed role")
    wait_for(lambda: agent.messages().count("end transaction: all done") == 2, 30,
             "the end of the second transaction")
    third, cid3 = session(agent)
    try:
        assert roles_line(agent, cid3) == "[]"
        assert missed(agent, cid3)
        event = agent.wait_access_event(cid3, "unauthorized")
        assert event["SourceData"]["IPAddr"].startswith(f"{CLIENT}:")
        assert closed_by_agent(third)
    finally:
        third.close()
