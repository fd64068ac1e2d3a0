"""The access decision in the proxy bed (tests/e2e/proxy_bed.py), hosted by
tests/drivers/proxy_access/proxy_access_driver: per-connection resolution, TLS with the
client-certificate demand of the destination's policy, identity from the client certificate,
the decision and its access event. `openssl s_client` is the client, with certificates whose DNS
names carry roles."""

import base64
import json
import os
import subprocess
import time

import pytest

from proxy_bed import CLIENT, FRONTEND, PROXY_PORT, Bed, build_dir
from test_stavik_link import DRIVER as LINK_DRIVER, HANDSHAKE, PEER, Link


def log_holding(path, text, timeout=10):
    """The log's text once it holds `text`: the driver's logger writes behind its replies, so a
    line may land just after the reply that follows it. The time-out only catches a missing one."""
    end = time.monotonic() + timeout
    while True:
        body = open(path).read()
        if text in body or time.monotonic() > end:
            return body
        time.sleep(0.05)


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


def issue(tmp, name, subj, ca, dns=None):
    key, csr, cert = tmp / f"{name}.key", tmp / f"{name}.csr", tmp / f"{name}.pem"
    extra = ["-addext", f"subjectAltName={','.join('DNS:' + d for d in dns)}"] if dns else []
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", subj, *extra)
    openssl("x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial",
            "-out", cert, "-days", "1", "-copy_extensions", "copy")
    return key, cert


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("pki")
    ca = (tmp / "ca.key", tmp / "ca.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca[0], "-out", ca[1], "-days", "2", "-subj", "/CN=Test Cluster CA")
    return {"ca": ca, "dir": tmp,
            "server": issue(tmp, "server", "/CN=server", ca),
            "admin": issue(tmp, "admin", "/CN=Orwick Client c1/OU=team/OU=laptop", ca,
                           ["3.admin", "db.prod"]),
            "ops": issue(tmp, "ops", "/CN=Orwick Client c2", ca, ["ops"]),
            "user": issue(tmp, "user", "/CN=Orwick Client ann", ca, [login_claims()])}


def login_claims():
    """The DNS name of an end user's login certificate: the signed-in user's claims."""
    facts = {"DeviceID": "dev-1", "SerialNumber": "sn-1", "Email": ["ann@corp.example"],
             "Groups": ["eng"]}
    return "claims." + base64.urlsafe_b64encode(json.dumps(facts).encode()).decode()


def policy(tmp, name, access, **options):
    path = tmp / f"{name}.json"
    path.write_text(json.dumps({"kind": "AccessPolicy", "Metadata": {"name": name},
                                "Spec": {"options": options, "access": access,
                                         "exception": {"src_addr": []}}}))
    return path


def entry(roles, **conditions):
    return {"roles": roles, "rules": {"conditions": conditions}}


def start(bed, pki, tmp_path, *extra):
    key, pem = pki["server"]
    tmp = pki["dir"]
    past, future = "2020-01-01T00:00:00Z", "2099-01-01T00:00:00Z"
    policies = [
        ("p-admin", "svc-app", 1, [entry(["admin"])]),
        ("p-wild", "svc-wild", 1, [entry(["admin"])]),
        ("p-perm", "svc-perm", 0, [entry(["admin"])]),
        ("p-expired", "svc-expired", 1, [entry(["ANY"], end_time=past)]),
        ("p-any", "svc-any", 1, [entry(["ANY"], start_time=past, end_time=future,
                                       trust_level="High")]),
        ("p-medium", "svc-medium", 1, [entry(["eng"], trust_level="Medium")]),
        ("p-low", "svc-low", 1, [entry(["eng"], trust_level="Low")]),
    ]
    args = []
    for name, service, enforcing, access in policies:
        args += ["--policy", f"{name}|{service}|{enforcing}|{policy(tmp, name, access)}"]
    for ips, names, service in [(f"{FRONTEND}:443", "app.corp.example", "svc-app"),
                                (f"{FRONTEND}:443", "*.corp.example", "svc-wild"),
                                (f"{FRONTEND}:8443", "", "svc-perm"),
                                (f"{FRONTEND}:7443", "", "svc-expired"),
                                (f"{FRONTEND}:6443", "", "svc-any"),
                                (f"{FRONTEND}:5443", "", "svc-medium"),
                                (f"{FRONTEND}:4443", "", "svc-low")]:
        args += ["--cert", f"{ips}|{names}|{pem}|{key}|{service}"]
    log = tmp_path / "access.log"
    driver = build_dir() / "tests" / "drivers" / "proxy_access" / "proxy_access_driver"
    p = bed.spawn(bed.agent, driver, "--listen", f"0.0.0.0:{PROXY_PORT}", "--ca", pki["ca"][1],
                  *args, *extra, stderr=open(log, "w"), text=True)
    line = p.stdout.readline()
    assert line.startswith("listening"), open(log).read()
    return p, log


def s_client(bed, pki, port, who=None, *args, timeout=30):
    cmd = ["openssl", "s_client", "-connect", f"{FRONTEND}:{port}", "-CAfile", pki["ca"][1],
           "-ign_eof", *args]
    if who:
        cmd += ["-cert", pki[who][1], "-key", pki[who][0]]
    return bed.client.run(*cmd, input="", timeout=timeout, check=False)


def lines(proxy, n):
    """The driver's next n lines, split into (kind, rest)."""
    out = []
    for _ in range(n):
        line = proxy.stdout.readline().rstrip("\n")
        assert line, "driver ended"
        out.append(tuple(line.split(" ", 1)))
    return out


def decided_and_event(proxy):
    got = dict()
    for kind, rest in lines(proxy, 2):
        got[kind] = rest
    action, body = got["EVENT"].split(" ", 1)
    return got["DECIDED"], action, json.loads(body)


@pytest.fixture
def bed():
    with Bed() as b:
        yield b


def test_decisions_and_access_events(bed, pki, tmp_path):
    proxy, log = start(bed, pki, tmp_path)

    # An admin certificate under an enforcing policy: authorized and relayed.
    r = s_client(bed, pki, 443, "admin", "-servername", "app.corp.example")
    assert "\nok\n" in r.stdout, r.stdout + r.stderr
    decided, action, ev = decided_and_event(proxy)
    assert decided.endswith(f"authorized=1 relay=1 Authorized TLS Connection: {CLIENT}:"
                            f"{ev['SourceData']['IPAddr'].split(':')[1]}->{FRONTEND}:443")
    assert action == "authorized"
    assert ev["AccessLevel"] == "connection" and ev["Enforced"] is True
    assert [(x["Name"], x["Version"]) for x in ev["Roles"]] == [("admin", 3)]
    assert ev["AuthMessage"].startswith("Authorized TLS Connection: ")
    assert ev["Policy"]["Name"] == "p-admin" and ev["Policy"]["ID"] == "p-admin"
    assert ev["SourceData"]["Hostname"] == "laptop"
    assert ev["DestData"]["ServiceID"] == "svc-app"
    assert ev["SNIData"] == {"NameRequested": "app.corp.example",
                             "NameMatched": "app.corp.example"}
    assert ev["ReporterData"]["Type"] == "tollgate"

    # The wildcard name: the event names what was asked for and what matched.
    r = s_client(bed, pki, 443, "admin", "-servername", "x.corp.example")
    assert "\nok\n" in r.stdout
    decided, action, ev = decided_and_event(proxy)
    assert ev["SNIData"] == {"NameRequested": "x.corp.example", "NameMatched": "*.corp.example"}
    assert ev["DestData"]["ServiceID"] == "svc-wild"

    # A certificate without the role: refused by policy, not relayed.
    r = s_client(bed, pki, 443, "ops", "-servername", "app.corp.example")
    assert "\nok\n" not in r.stdout
    decided, action, ev = decided_and_event(proxy)
    assert "authorized=0 relay=0 Client c2 has NO authorized role. Policy p-admin version 1: " \
           "Client roles=[{ops 0 }]" in decided
    assert action == "unauthorized" and ev["Enforced"] is True

    # Permissive attachment: no certificate is asked for; relayed, reported unauthorized.
    r = s_client(bed, pki, 8443)
    assert "\nok\n" in r.stdout, r.stdout + r.stderr
    decided, action, ev = decided_and_event(proxy)
    assert "authorized=0 relay=1 No valid client certificate" in decided
    assert action == "unauthorized" and ev["Enforced"] is False
    assert ev["AuthMessage"] == "No valid client certificate"

    # Conditions: an expired entry refuses by its condition; ANY with a time window and a trust
    # level grants a workload certificate (no end-user record, so no score is demanded).
    r = s_client(bed, pki, 7443, "admin")
    decided, action, ev = decided_and_event(proxy)
    assert "authorized=0 relay=0 end time condition: Client c1: Policy p-expired version 1" \
        in decided
    r = s_client(bed, pki, 6443, "ops")
    assert "\nok\n" in r.stdout
    decided, action, ev = decided_and_event(proxy)
    assert "authorized=1 relay=1" in decided and action == "authorized"

    # No certificate under an enforcing policy: the handshake fails, no event, no relay.
    r = s_client(bed, pki, 443, None, "-servername", "app.corp.example")
    assert "\nok\n" not in r.stdout
    kind, rest = lines(proxy, 1)[0]
    assert kind == "FAILED" and "TLS handshake failed" in rest, rest

    # An unconfigured destination: refused after the wait, then at once from the fail cache.
    first = s_client(bed, pki, 9443, "admin")
    kind, rest = lines(proxy, 1)[0]
    cid, ms, reason = rest.split(" ", 2)
    assert kind == "REFUSED" and reason == f"No config for IP address {FRONTEND}:9443"
    assert 199 <= int(ms) < 2000
    s_client(bed, pki, 9443, "admin")
    kind, rest = lines(proxy, 1)[0]
    cid, ms, reason = rest.split(" ", 2)
    assert kind == "REFUSED" and int(ms) < 50, rest
    assert "(failcache hit) no config for" in log_holding(log, "(failcache hit) no config for")


@pytest.mark.skipif(not LINK_DRIVER.exists() or not PEER.exists(),
                    reason="stavik driver or stand-in not built")
def test_access_event_reaches_stavik(bed, pki, tmp_path):
    # The access driver's events go through a FIFO onto the queue of the real link, which
    # batches them to the Go stand-in; the stand-in waits for the one with these fields.
    link = Link(tmp_path / "link")
    link.tmp.mkdir()
    fifo = tmp_path / "events.fifo"
    os.mkfifo(fifo)
    try:
        link.gen()
        link.start_peer([HANDSHAKE + [
            {"op": "send", "msgs": [{"type": "ResyncAllow"}]},
            {"op": "expect_event", "event_type": "access", "event_action": "authorized",
             "match": {"AccessLevel": "connection", "Enforced": True,
                       "Roles": [{"Name": "admin", "Version": 3, "ID": ""}],
                       "SNIData": {"NameRequested": "x.corp.example",
                                   "NameMatched": "*.corp.example"}}}]])
        link.start_driver("--events-in", fifo)
        proxy, _ = start(bed, pki, tmp_path, "--events-out", fifo)
        r = s_client(bed, pki, 443, "admin", "-servername", "x.corp.example")
        assert "\nok\n" in r.stdout, r.stdout + r.stderr
        got = link.wait_event(lambda e: e["event"] == "expected_event", 30, "the access event")
        assert got[0]["body"]["AuthMessage"].startswith("Authorized TLS Connection: ")
    finally:
        link.stop()


def test_trust_level_of_a_signed_in_user(bed, pki, tmp_path):
    # The user's roles come from the login certificate's claims (group "eng"); the trust level
    # is met by the lowest of the scores filed under the user's IDs: 40, not 90.
    proxy, _ = start(bed, pki, tmp_path, "--user-role", "eng|eng",
                     "--trust", "EndUser|ann@corp.example|90", "--trust", "External|sn-1|40")
    s_client(bed, pki, 5443, "user")
    decided, action, ev = decided_and_event(proxy)
    assert "authorized=0 relay=0 trust level condition: Client ann: Policy p-medium version 1" \
        in decided, decided
    assert [(x["Name"], x["ID"]) for x in ev["Roles"]] == [("eng", "r-eng")]
    assert ev["UserDevice"]["SerialNumber"] == "sn-1"
    trust = ev["AccessTrustScoreInfo"]
    assert (trust["Device"], trust["ExtTS"], trust["EndUser"], trust["EndUserTS"]) == \
        ("sn-1", 40, "ann@corp.example", 90)
    r = s_client(bed, pki, 4443, "user")
    assert "\nok\n" in r.stdout
    decided, action, _ = decided_and_event(proxy)
    assert "authorized=1 relay=1" in decided and action == "authorized"


def test_failed_trial_dial_refuses_at_once(bed, pki, tmp_path):
    # The bed's agent has no route to the frontend address, so the trial dial fails at once.
    proxy, log = start(bed, pki, tmp_path, "--trial", "1")
    s_client(bed, pki, 9443, "admin")
    kind, rest = lines(proxy, 1)[0]
    assert kind == "FAILED" and "unreachable" in rest, rest
    want = f"trial connection to backend server {FRONTEND}:9443"
    assert want in log_holding(log, want)


def test_failed_handshakes_jail_the_client(bed, pki, tmp_path):
    # The jail forgets a suspect's infraction after a sentence's length: ten seconds keep the
    # two failed handshakes (an openssl run each) counted together on a busy machine, where
    # they came two seconds apart and the client was never jailed.
    proxy, _ = start(bed, pki, tmp_path, "--bad-actor", "2", "--sentence-ms", "10000")
    for _ in range(2):
        s_client(bed, pki, 443, None, "-servername", "app.corp.example")
    got = [kind for kind, _ in lines(proxy, 3)]
    assert got.count("FAILED") == 2 and "JAILED" in got, got
    listed = bed.agent.run("ipset", "list", "ORWICKJAIL")
    assert CLIENT in listed.stdout
    # While jailed the client's packets are dropped.
    with pytest.raises(subprocess.TimeoutExpired):
        s_client(bed, pki, 443, "admin", "-servername", "app.corp.example", timeout=1)
    kind, rest = lines(proxy, 1)[0]
    assert (kind, rest) == ("RELEASED", CLIENT)
    r = s_client(bed, pki, 443, "admin", "-servername", "app.corp.example")
    assert "\nok\n" in r.stdout, r.stdout + r.stderr
