"""Security messages over the real link: the Go stand-in (tests/peers/stavik) sends them, the
driver (tests/drivers/stavik, --security on) runs them through the real dispatcher and handlers
over its live stores and logs those stores' keys after every security message.

Subsystems that do not exist yet stay placeholders in the driver. The container directory is
the real one, holding the agent's own process container and the fixture containers; which
service a container serves comes from Stavik's container metadata, as in the agent."""

import json
import re
import subprocess
import time

import pytest

from test_stavik_link import DRIVER, HANDSHAKE, PEER, Link, wait_for

pytestmark = pytest.mark.skipif(not DRIVER.exists() or not PEER.exists(),
                                reason="stavik driver or stand-in not built")

WEB = {"ContainerID": "c1", "ContainerName": "web", "Hostname": "linkhost",
       "Labels": {"app": "web"}, "ContainerIPs": ["10.0.0.5"]}
FIXTURES = {"containers": [WEB]}

END_STEPS = [
    "roles", "policies", "attach policies", "access tier group configs",
    "access tier group membership configs", "access tier configs", "registered services",
    "trust scores", "access tier group service info", "access tier tunnel configs",
    "satellite tunnel configs", "service tunnels", "service tunnel policy attachments",
    "enduser device tunnel configs", "externalcerts", "externalcert attachments",
    "service accounts", "accesstier registered service info", "deletes", "all done",
]

ATTACH_FIELDS = {"PolicyID", "PolicyVersion", "ServiceID", "AttachedBy", "AttachedAt", "Enabled"}
CONTAINER_FIELDS = {"ContainerID", "ContainerName", "Action", "AppName", "Image", "Repo", "Tag",
                    "Hostname", "HostIPs", "Labels", "ContainerIPs", "PortMap", "Timestamp",
                    "ClusterID", "IpTables", "Message"}


def sec(kind, body=None, text=None):
    m = {"type": "SecurityMessageInfo", "security_type": kind}
    if text is not None:
        m["security_text"] = text
    else:
        m["security"] = body
    return m


def tx(word, tid="tx"):
    return sec(6, {"TransactionID": tid, "TransactionType": word})


def policy(pid, version):
    return sec(1, {"PolicyID": pid, "PolicyName": pid + "-name", "PolicyVersion": version,
                   "PolicySpec": "{}", "Enabled": "TRUE"})


def attach(pid, sid, enabled="TRUE"):
    return sec(2, {"PolicyID": pid, "ServiceID": sid, "Enabled": enabled})


def delete(**fields):
    return sec(5, fields)


def sourced_lines(log):
    """(source, message) of every driver log line."""
    return re.findall(r"^\S+ \S+ (\S+) (.*)$", log, re.M)


def message_lines(log):
    """The message part of every driver log line."""
    return [msg for _, msg in sourced_lines(log)]


def store_dumps(log, what="security message"):
    """[(kind or request ID, {store: keys})] after each security message (or signed answer),
    in the order the driver handled them."""
    dumps = []
    current = None
    for line in message_lines(log):
        if m := re.fullmatch(r"live stores after ([a-z ]+) \d+ \((.*)\):", line):
            current = (m.group(2), {})
            if m.group(1) == what:
                dumps.append(current)
        elif (m := re.fullmatch(r"live ([a-z ]+): (\[.*\])", line)) and current:
            current[1][m.group(1)] = json.loads(m.group(2))
    return dumps


def ca(state_dir):
    return sec(7, {"CACertPEM": (state_dir / "ca.crt").read_text(), "ClusterName": "cl-1"})


# Stavik's container metadata: c1 serves svc-1 (the directory files it only once a CA has
# named the cluster).
SERVES = {"type": "ContainerMDs",
          "container_mds": [{"ContainerID": "c1", "ServiceID": "svc-1", "ServiceName": "web"}]}


def run(link, msgs, after=(), *driver_args, handled=None):
    """Sends the messages in one batch once the link is up and waits until the driver has
    handled every security message of them (or `handled` of them)."""
    link.gen()
    link.start_peer([HANDSHAKE + [{"op": "send", "msgs": [{"type": "ResyncAllow"}]},
                                  {"op": "send", "msgs": msgs}, *after]])
    link.start_driver("--security", "on", *driver_args, fixtures=FIXTURES)
    want = handled or sum(m["type"] == "SecurityMessageInfo" for m in msgs)
    wait_for(lambda: len(store_dumps(link.log())) >= want, 30,
             f"{want} security messages handled")
    return store_dumps(link.log())


@pytest.fixture
def link(tmp_path):
    lk = Link(tmp_path)
    yield lk
    lk.stop()


def test_transaction_applies_at_end_announces_and_sweeps(link):
    started_ns = time.time_ns()
    link.gen()
    msgs = [ca(link.state), SERVES,
            tx("BEGIN", "tx1"), policy("p1", 3), attach("p1", "svc-1"), tx("END", "tx1"),
            # The next transaction drops p1 and its attachment; a delete order that comes
            # before the record it deletes still wins.
            tx("BEGIN", "tx2"), delete(DelType=1, PolicyID="p3"), policy("p2", 1),
            policy("p3", 1), tx("END", "tx2")]
    dumps = run(link, msgs, [
        {"op": "expect_event", "event_type": "policy", "event_action": "affix",
         "match": {"PolicyID": "p1", "ServiceID": "svc-1", "ContainerID": "c1"}},
        {"op": "expect_event", "event_type": "policy", "event_action": "unfix",
         "match": {"PolicyID": "p1", "ServiceID": "svc-1", "ContainerID": "c1"}},
    ])
    link.wait_event(lambda e: e["event"] == "expected_event" and e["event_action"] == "unfix",
                    20, "the unfix event")
    link.no_assert_failures()
    log = link.log()
    lines = message_lines(log)

    # Nothing reaches the live stores before END; END applies the policy and its attachment.
    dumps = dumps[1:]  # after the CA
    kinds = [k for k, _ in dumps]
    assert kinds[:4] == ["TRANSACTION_TYPE", "POLICY_TYPE", "ATTACH_POLICY_TYPE",
                         "TRANSACTION_TYPE"]
    for _, stores in dumps[:3]:
        assert stores["policies"] == [] and stores["attachments"] == []
    assert dumps[3][1]["policies"] == ["p1@3"]
    assert dumps[3][1]["attachments"] == ["p1/svc-1 enforcing"]
    # The second END keeps only what it carried, less what it deleted.
    assert dumps[8][1]["policies"] == ["p2@1"]
    assert dumps[8][1]["attachments"] == []
    assert "PCTRL end transaction policy map deleting obsolete policy ID=p1" in lines
    assert "PCTRL old attachment of policy ID=p1 to service ID=svc-1 no longer exists, " \
           "deleted" in lines

    # BEGIN, the twenty steps in order, then the status word to the main loop (which logs it
    # when it takes it, so only its place after the last step is fixed).
    begin = lines.index("BEGIN security transaction: {TransactionID:tx1 TransactionType:BEGIN}")
    end = lines.index("END security transaction: {TransactionID:tx1 TransactionType:END}")
    steps = [ln for ln in lines[end:] if ln.startswith("end transaction: ")][:20]
    assert steps == ["end transaction: " + s for s in END_STEPS]
    done = lines.index("end transaction: all done", end)
    assert begin < end < done < lines.index("status word: SecurityEndTransaction", end)
    assert lines.count("status word: SecurityEndTransaction") == 2

    # The "affix" announcement as Stavik reads it: one object of the attachment's and the
    # container's fields.
    affix = [e for e in link.events("expected_event") if e["event_action"] == "affix"][0]
    body = affix["body"]
    assert set(body) == ATTACH_FIELDS | CONTAINER_FIELDS
    assert body["PolicyVersion"] == 3 and body["Enabled"] == "TRUE"
    assert body["ContainerName"] == "web"
    # The container metadata named its service.
    assert body["Labels"] == {"app": "web", "com.vorevivov.servicename": "web",
                              "com.vorevivov.serviceversion": ""}
    assert body["ContainerIPs"] == ["10.0.0.5"]
    assert started_ns < body["AttachedAt"] < time.time_ns()
    assert started_ns < affix["timestamp"] <= body["AttachedAt"] + 10**9
    sent = [e for e in link.events("msg") if e.get("event_type") == "policy"]
    assert [e["event_action"] for e in sent] == ["affix", "unfix"]


# (what creates the record, the store and key it shows as, the delete order)
DELETES = [
    (policy("p-del", 2), "policies", "p-del@2", {"DelType": 1, "PolicyID": "p-del"}),
    (attach("p-a", "svc-9", "false"), "attachments", "p-a/svc-9 permissive",
     {"DelType": 2, "PolicyID": "p-a", "ServiceID": "svc-9"}),
    (sec(20, {"id": "at-9", "name": "tier-9"}), "access tiers", "at-9",
     {"DelType": 20, "AccessTierID": "at-9"}),
    (sec(23, {"id": "eca-1", "registered_service_id": "svc-1", "externalcert_id": "ec-1"}),
     "externalcert attachments", "eca-1",
     {"DelType": 23, "ExternalcertServiceAttachmentID": "eca-1"}),
    (sec(28, {"service_id": "s-28", "access_tier_id": "at-1"}), "access tier services",
     "s-28/at-1", {"DelType": 28, "ServiceID": "s-28"}),
    (sec(28, {"service_id": "s-28b", "access_tier_id": "at-2", "created_at": 100}),
     "access tier services", "s-28b/at-2", {"DelType": 28, "AccessTierID": "at-2",
                                            "DeletedAt": 200}),
    (sec(28, {"service_id": "s-34", "access_tier_id": "at-1"}), "access tier services",
     "s-34/at-1", {"DelType": 34, "ServiceID": "s-34"}),
]
UNHANDLED = [(21, "EXTERNALCERT_CHALLENGE_TYPE"), (33, "ACCESS_TIER_GROUP_MEMBERSHIP_TYPE"),
             (99, "SecurityMessageType(99)")]


def test_each_delete_order_removes_its_record(link):
    msgs = []
    for create, _, _, order in DELETES:
        msgs += [create, delete(**order)]
    msgs += [delete(DelType=kind) for kind, _ in UNHANDLED]
    dumps = run(link, msgs)
    link.no_assert_failures()
    for i, (_, store, key, order) in enumerate(DELETES):
        assert key in dumps[2 * i][1][store], (order, dumps[2 * i])
        assert key not in dumps[2 * i + 1][1][store], (order, dumps[2 * i + 1])
    lines = message_lines(link.log())
    for _, name in UNHANDLED:
        assert f"unhandled security delete type {name}" in lines
    assert "PCTRL no containers for service ID=svc-9" in lines


def externalcert(cid, cert, key):
    return sec(22, {"id": cid, "domains": ["a.example.com"], "certificate": cert.read_text(),
                    "private_key": key.read_text()})


def test_external_certificate_alone_is_served_refused_and_deleted(link):
    link.gen()
    ca_pair = (link.state / "ca.crt", link.state / "ca.key")
    agent_pair = (link.agent / "tollgate.crt", link.agent / "tollgate.key")
    attachment = sec(23, {"id": "eca-1", "registered_service_id": "svc-1",
                          "externalcert_id": "ec-1"})
    msgs = [attachment, externalcert("ec-1", *ca_pair),
            # The agent's certificate with the CA's key: not a pair.
            externalcert("ec-1", agent_pair[0], ca_pair[1]),
            externalcert("ec-2", agent_pair[0], ca_pair[1]),
            delete(DelType=22, ExternalcertInfoID="ec-1"),
            externalcert("ec-1", *agent_pair),
            delete(DelType=23, ExternalcertServiceAttachmentID="eca-1")]
    dumps = run(link, msgs)
    link.no_assert_failures()
    served = [d["served externalcerts"] for _, d in dumps]
    certs = [d["externalcerts"] for _, d in dumps]
    assert served[:2] == [[], ["svc-1=Stavik Test CA"]]
    # Refused: the service keeps what it had and ec-2 is not stored.
    assert served[2:4] == [["svc-1=Stavik Test CA"]] * 2 and certs[3] == ["ec-1"]
    lines = message_lines(link.log())
    refused = [ln for ln in lines
               if ln.startswith("tls: private key does not match public key: info is &{ID:")]
    assert [re.match(r".* &\{ID:(\S+) ", ln).group(1) for ln in refused] == ["ec-1", "ec-2"]
    assert all("PRIVATE KEY" not in ln for ln in refused)
    # Deleted, it is served no more although the attachment stays; the attachment's own delete
    # order ends the service's external certificate.
    assert served[4] == [] and certs[4] == [] and dumps[4][1]["externalcert attachments"] == \
        ["eca-1"]
    assert served[5] != [] and served[5] != served[1]
    assert served[6] == [] and dumps[6][1]["externalcert attachments"] == []


def test_refused_messages_change_nothing(link):
    msgs = [sec(36, {}), tx("begin"), policy("p9", 1), tx("BEGIN"),
            sec(1, text="not json"), tx("END")]
    dumps = run(link, msgs)
    link.no_assert_failures()
    lines = message_lines(link.log())
    # An unknown kind is received and nothing more (the link itself may log meanwhile).
    handling = [msg for src, msg in sourced_lines(link.log())
                if not src.startswith(("StavikClient::", "Batcher::"))]
    i = handling.index("received security message of type SecurityMessageType(36)")
    assert handling[i + 1] == "live stores after security message 1 (SecurityMessageType(36)):"
    # A lower-case "begin" opens no transaction: the policy after it applies at once.
    assert "unknown security message type 6" in lines
    assert dumps[2][1]["policies"] == ["p9@1"]
    # A body that does not decode is logged and dropped; the open transaction stays open and
    # its END sweeps the policy it did not carry.
    assert any(ln.endswith(" : error in json unmarshaling:  not json") for ln in lines), lines
    assert dumps[4][1]["policies"] == ["p9@1"]
    assert dumps[5][1]["policies"] == []


def test_restart_order_for_this_access_tier_ends_the_process(link):
    meta = {"restart_message": "maintenance", "request_id": "r-1",
            "triggered_by": "ops@example.com"}
    msgs = [sec(35, {"restart_metadata": meta, "access_tiers": {"tier-b": True,
                                                                "tier-a": False}}),
            sec(35, {"restart_metadata": meta, "access_tiers": {}}),
            tx("END"),
            sec(35, {"restart_metadata": meta, "access_tiers": {"tier-a": True}})]
    run(link, msgs, [{"op": "expect_eof", "timeout_ms": 20000}], "--access-tier", "tier-a",
        handled=3)
    assert link.driver.wait(20) == 1
    link.wait_event(lambda e: e["event"] == "expected_eof", 10, "the link to end")
    link.no_assert_failures()
    lines = message_lines(link.log())
    assert lines.count("restarting tollgate: maintenance, triggered by: ops@example.com, "
                       "request id: r-1") == 1
    # The other tiers' orders did nothing: the END after them was handled, then came the exit.
    assert lines.index("live stores after security message 3 (TRANSACTION_TYPE):") < \
        lines.index("restarting tollgate: maintenance, triggered by: ops@example.com, "
                    "request id: r-1")
    report = [e for e in link.events("msg") if e["type"] == "ContainerEventsInfo"
              and e["action"] == "ManagedRestart"]
    assert len(report) == 1
    # On the agent's own container.
    own = re.search(r"created process container event for tgid %d: &\{ContainerID:(\S+) "
                    % link.driver.pid, link.log()).group(1)
    assert report[0]["container_id"] == own
    assert report[0]["message"] == "maintenance, Triggered By: ops@example.com, RequestID: r-1"


BINDING_FIELDS = {"RoleID", "RoleName", "RoleVersion", "ClientID", "ServiceID", "BoundBy",
                  "BoundAt", "Enabled"}


def role(rid, name, version, spec):
    doc = {"kind": "Role", "apiVersion": "rbac.example/v1", "type": "attribute-based",
           "metadata": {"name": name}, "spec": spec}
    return sec(3, {"RoleID": rid, "RoleName": "not-used", "RoleVersion": version,
                   "RoleSpec": json.dumps(doc)})


def test_roles_request_client_certificates_and_a_new_ca_starts_over(link):
    link.gen()
    other = link.tmp / "other-ca"
    subprocess.run([PEER, "-state", other, "-gen-only"], check=True)
    ca_a, ca_b = ca(link.state), ca(other)
    # Each CA that is new asks for the "Unidentified" client container's certificate (twice:
    # once when it is made, once among all containers) and for every container with roles.
    per_ca = 3
    run(link, [ca_a, role("r-1", "web-role", 2, {"label_selector": [{"app": "web"}]})], [
        {"op": "sign_csr", "count": per_ca},
        # The same CA again, then another one.
        {"op": "send", "msgs": [ca_a, ca_b]},
        {"op": "sign_csr", "count": per_ca},
    ], handled=2)
    wait_for(lambda: len(store_dumps(link.log(), "signed answer")) == 2 * per_ca, 30,
             "every signed answer")
    link.no_assert_failures()
    log = link.log()
    lines = message_lines(log)
    dumps = store_dumps(log)
    answers = store_dumps(log, "signed answer")

    # The role names the container; its client certificate is requested with one DNS name
    # "<version>.<role>" and, once signed, is in the certificate map.
    assert "RCTRL role name web-role, role version 2, matches 1 containers: " \
           "container IDs=[c1]" in lines
    signed = link.events("signed_csr")
    for phase in (signed[:per_ca], signed[per_ca:]):
        assert sorted(s["cn"] for s in phase) == \
            ["Orwick Client Unidentified"] * 2 + ["Orwick Client c1"]
        web = [s for s in phase if s["cn"] == "Orwick Client c1"][0]
        assert web["dns"] == ["2.web-role"] and "web" in web["ou"]
    assert answers[per_ca - 1][1]["client certs"] == ["Unidentified", "c1"]

    # The first CA is always new; the same one again changes nothing; another one discards
    # every certificate and requests them anew.
    assert lines.count("CCTRL new CA cert is different from the old CA cert") == 2
    same = lines.index("CCTRL new CA cert is the same as the old CA cert")
    new_ca = lines.index("CCTRL new CA cert is different from the old CA cert", same)
    assert [k for k, _ in dumps] == ["CACERT_TYPE", "ROLE_TYPE", "CACERT_TYPE", "CACERT_TYPE"]
    assert dumps[2][1]["client certs"] == ["Unidentified", "c1"]
    assert dumps[3][1]["client certs"] == []
    assert answers[-1][1]["client certs"] == ["Unidentified", "c1"]
    requests = [i for i, ln in enumerate(lines) if ln.startswith("CCTRL sending client CSR ")]
    assert len([i for i in requests if i < same]) == per_ca
    assert len([i for i in requests if i > new_ca]) == per_ca
    assert len(requests) == 2 * per_ca

    # Every role message announces the binding: one object of the binding's and the
    # container's fields.
    affix = [e for e in link.events("msg") if e.get("event_type") == "role"]
    assert affix and affix[0]["event_action"] == "affix"
    body = json.loads(affix[0]["event_json"])
    assert set(body) == BINDING_FIELDS | CONTAINER_FIELDS
    assert (body["RoleID"], body["RoleName"], body["RoleVersion"], body["ClientID"],
            body["Enabled"]) == ("r-1", "web-role", 2, "c1", "TRUE")
    assert body["ContainerName"] == "web"
