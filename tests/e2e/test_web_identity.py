"""Who is calling a hosted web service, on the real agent: machine clients admitted by API key or
cloud ID token through a service account that a role of the policy names.

    client 10.210.1.1 ---- agent (+ identity provider on 127.0.0.1:7443) ---- 10.210.2.2 backend

The shared agent bed (agent_bed.py) with the Go Stavik stand-in; the backend answers
"hello <path>" (test_web_front's). The test identity provider (tests/peers/idp) runs in the
agent's namespace with a certificate of the stand-in's CA, which the agent trusts through
SSL_CERT_FILE; names under idp.localhost reach it without a resolver. Its cloud key set is the
agent's cloud ID-token key URL. Services, all under one enforcing policy that grants the role
"robots" (which names the service accounts) and asks for no client certificate:

    keys   token in the Authorization header (and a query parameter that must stay unread)
    qkeys  token in the query parameter "key" (and a custom header that must stay unread)
    hkeys  token in the custom header "X-Api-Key"
"""

import hashlib
import json
import subprocess
import time
from pathlib import Path

import pytest

import agent_bed as pa
import test_web_front as wf

IDP_DIR = Path(__file__).resolve().parents[1] / "peers" / "idp"
IDP_PORT = 7443
IDP_DOMAIN = "idp.localhost"
KEYS, QKEYS, HKEYS = "10.210.1.40", "10.210.1.41", "10.210.1.42"
ROLE_TYPE, DELETE_TYPE, SERVICE_ACCOUNT_TYPE = 3, 5, 27
ROBOTS = "robots"
CLOUD_AUD = "https://keys.example/api"
INVALID = "invalid token/api key found\n"

import sys  # noqa: E402
sys.path.insert(0, str(IDP_DIR))
from client import IdpControl  # noqa: E402

pytestmark = pytest.mark.skipif(not pa.PEER.exists(), reason="Stavik stand-in not built")


def digest(key):
    return hashlib.sha256(key.encode()).hexdigest()


def api_account(name, key, kind="orwickkey", upper=False):
    d = digest(key)
    return {"id": f"id-{name}", "name": name, "service_account_type": kind,
            "api_key": d.upper() if upper else d}


def token_account(name, claims):
    return {"id": f"id-{name}", "name": name, "service_account_type": "jwttoken",
            "oidc_tokens": {"type": "gcp", "claims": claims}}


# Named by the role in this order; "gone" is never sent.
ACCOUNTS = [api_account("bot", "key-bot"), api_account("ext", "key-ext", "externalkey"),
            api_account("upper", "key-upper", upper=True),
            api_account("odd", "key-odd", kind="OrwickKey"),
            token_account("cloud-noaud", [{"email": "noaud@cloud"}]),
            token_account("cloud-num", [{"aud": CLOUD_AUD, "num": "42"}]),
            token_account("cloud-bot", [{}, {"aud": CLOUD_AUD, "email": "bot@cloud"}])]
ROLE_ACCOUNTS = ["gone", "bot", "ext", "upper", "odd", "cloud-noaud", "cloud-num", "cloud-bot"]


def role(tid):
    doc = {"kind": "Role", "apiVersion": "rbac.example/v1", "type": "attribute-based",
           "metadata": {"name": ROBOTS}, "spec": {"service_account": ROLE_ACCOUNTS}}
    return pa.sec(ROLE_TYPE, {"RoleID": "r-robots", "RoleName": ROBOTS, "RoleVersion": 1,
                              "RoleSpec": json.dumps(doc)}, tid)


def policy(tid):
    rule = {"l7_access": [{"resources": ["/*"], "actions": ["*"]}], "conditions": {}}
    spec = {"kind": "OrwickPolicy", "type": "USER", "Metadata": {"id": "p-sa", "name": "p-sa"},
            "Spec": {"options": {"disable_tls_client_authentication": True,
                                 "l7_protocol": "http"},
                     "access": [{"roles": [ROBOTS], "rules": rule}],
                     "exception": {"src_addr": []}}}
    return pa.sec(pa.POLICY_TYPE, {"PolicyID": "p-sa", "PolicyName": "p-sa",
                                   "PolicySpec": json.dumps(spec), "PolicyVersion": 1,
                                   "Enabled": "TRUE"}, tid)


def service(name, frontend, token_loc, tid):
    doc = {"metadata": {"name": name, "cluster": pa.CLUSTER},
           "spec": {"attributes": {
               "frontend_addresses": [{"cidr": frontend, "port": str(pa.FRONT_PORT)}],
               "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
               "backend": {"target": {"name": pa.BACKEND, "port": str(wf.HTTP_PORT)}},
               "http_settings": {"enabled": True, "token_loc": token_loc}}}
    # An OIDC client (sign-on off): its trust cookies keep service accounts out.
    oidc = {"client_id": "sa-client", "trust_auth": f"https://login.{IDP_DOMAIN}:{IDP_PORT}/a"}
    return pa.sec(pa.REGISTERED_SERVICE, {"ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                          "ServiceName": name, "ServiceSpec": json.dumps(doc),
                                          "OIDCClientSpec": json.dumps(oidc)}, tid)


SERVICES = [("keys", KEYS, {"authorization_header": True, "query_param": "key"}),
            ("qkeys", QKEYS, {"query_param": "key", "custom_header": "X-Key"}),
            ("hkeys", HKEYS, {"custom_header": "X-Api-Key"})]


def state(tid, accounts=ACCOUNTS):
    """Stavik's whole security state: a transaction replaces everything before it."""
    msgs = [role(tid), policy(tid)]
    for name, front, loc in SERVICES:
        msgs += [service(name, front, loc, tid),
                 pa.sec(pa.ATTACH_POLICY, {"PolicyID": "p-sa", "PolicyVersion": 1,
                                           "ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                           "Enabled": "TRUE"}, tid)]
    msgs += [pa.sec(SERVICE_ACCOUNT_TYPE, a, tid) for a in accounts]
    return pa.transaction(tid, msgs)


class IdentityAgent(pa.AgentBed):
    def __init__(self, tmp):
        super().__init__(tmp, [front for _, front, _ in SERVICES], roles=())
        self.http = wf.Backend(self.backend)
        crt, key = pa.sign(self.ca, self.tmp, "idp", f"DNS:*.{IDP_DOMAIN}", "serverAuth",
                           "/CN=idp")
        self.idp_control = self.tmp / "idp.sock"
        proc = self.spawn(self.agent, "/usr/bin/python3", IDP_DIR / "idp.py", "--listen",
                          f"127.0.0.1:{IDP_PORT}", "--cert", crt, "--key", key, "--domain",
                          IDP_DOMAIN, "--control", self.idp_control, stdout=subprocess.PIPE,
                          text=True)
        assert proc.stdout.readline().strip() == f"https://127.0.0.1:{IDP_PORT}"
        self.idp = IdpControl(self.idp_control)

    def spawn(self, ns, *argv, **kwargs):
        # The agent trusts the stand-in's CA for its identity exchanges.
        if argv and argv[0] == "unshare":
            kwargs["env"] = dict(kwargs["env"], SSL_CERT_FILE=str(self.ca / "ca.crt"))
        return super().spawn(ns, *argv, **kwargs)

    def start(self):
        super().start(state("t1"),
                      serving=[(f"{name}.{pa.CLUSTER}.ozk", front)
                               for name, front, _ in SERVICES],
                      settings={"hosted_web_services": {
                          "cloud_id_token_keys_url":
                              f"https://cloud.{IDP_DOMAIN}:{IDP_PORT}/cloud/certs",
                          "identity_provider_timeout": 2 * 10**9}})

    def curl(self, url, *args):
        """(status, body) of one request from the client, without a client certificate."""
        r = self.client.run("curl", "-sS", "-k", "--noproxy", "*", "-m", "20", "-w",
                            "\n%{http_code}", *args, url, check=False)
        assert r.returncode == 0, r.stderr
        body, _, status = r.stdout.rpartition("\n")
        return int(status), body

    def stop(self):
        super().stop()
        self.http.close()


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = IdentityAgent(tmp_path_factory.mktemp("web-identity"))
    try:
        b.start()
        yield b
    finally:
        b.stop()


UNAUTHORIZED_PAGE = "Unauthorized Request"


def test_api_keys_at_each_token_location(bed):
    # (what the request carries, status, body or a text of the body); "page" is the rules'
    # refusal (no identity found), INVALID the service-account refusal.
    cases = [
        (f"https://{KEYS}/a", ["-H", "Authorization: Bearer key-bot"], 200, "hello /a\n"),
        (f"https://{KEYS}/b", ["-H", "Authorization: bearer   key-ext  "], 200, "hello /b\n"),
        (f"https://{KEYS}/c", ["-H", "Authorization: Basic a2V5LWJvdA=="], 401, "page"),
        (f"https://{KEYS}/d?key=key-bot", [], 401, "page"),  # only the header is read
        (f"https://{KEYS}/e", ["-H", "Authorization: Bearer key-upper"], 401, INVALID),
        (f"https://{KEYS}/f", ["-H", "Authorization: Bearer key-odd"], 401, INVALID),
        (f"https://{KEYS}/g", ["-H", "Authorization: Bearer key-gone"], 401, INVALID),
        (f"https://{QKEYS}/h?a=1&key=key-bot", [], 200, "hello /h?a=1&key=key-bot\n"),
        (f"https://{QKEYS}/i", ["-H", "X-Key: key-bot"], 401, "page"),  # only the query
        (f"https://{HKEYS}/j", ["-H", "x-api-key: key-ext"], 200, "hello /j\n"),
        (f"https://{HKEYS}/k", ["-H", "X-Api-Key: key-nope"], 401, INVALID),
    ]
    got = [(url, *bed.curl(url, *args)) for url, args, _, _ in cases]
    for (url, args, status, body), (_, got_status, got_body) in zip(cases, got):
        assert got_status == status, (url, args, got_status, got_body)
        if body == "page":
            assert UNAUTHORIZED_PAGE in got_body, (url, args, got_body)
        else:
            assert got_body == body, (url, args, got_body)
    # The key never reaches a log line; only the account's ID and name do.
    log = "\n".join(bed.messages())
    for secret in ("Bearer key-bot", "key-ext", digest("key-bot"), digest("key-ext")):
        assert secret not in log, secret


def test_admitted_requests_carry_the_account_in_their_events(bed):
    status, _ = bed.curl(f"https://{HKEYS}/event", "-H", "X-Api-Key: key-bot")
    assert status == 200
    found = bed.wait_log(lambda m: "skipping OIDC by service account, info:{ID:id-bot Name:bot"
                         in m, 10, "the admission line")
    cid = found[-1].split("]")[0].split("[")[1]
    event = bed.wait_access_event(cid, "authorized")
    request = event["RequestData"]
    assert request["ServiceAccountEventInfo"]["Name"] == "bot", request
    assert [r["Name"] for r in request["RequestRoles"]] == [ROBOTS], request


def test_a_trust_cookie_for_this_client_keeps_service_accounts_out(bed):
    exp = int(time.time()) + 600

    def cookie(aud):
        id_token = bed.idp.sign({"aud": aud, "exp": exp, "email": "a@b", "iss": "x"})
        return f"ozk_trust={id_token}.st.cv.a.b.c"
    status, body = bed.curl(f"https://{KEYS}/tc", "-H", "Authorization: Bearer key-bot",
                            "-H", f"Cookie: {cookie('sa-client')}")
    assert status == 401 and UNAUTHORIZED_PAGE in body, body
    # An audience that only ends with the client ID is no cookie of this client.
    status, body = bed.curl(f"https://{KEYS}/tc2", "-H", "Authorization: Bearer key-bot",
                            "-H", f"Cookie: {cookie('x-sa-client')}")
    assert (status, body) == (200, "hello /tc2\n")


def test_cloud_id_tokens(bed):
    now = int(time.time())
    good = {"iss": "https://accounts.cloud", "sub": "42", "aud": CLOUD_AUD, "email": "bot@cloud",
            "iat": now - 10, "exp": now + 600}
    before = bed.idp.count("cloud_keys")
    cases = [
        ("RS256, audience and e-mail", bed.idp.sign_cloud(good), 200),
        ("ES256", bed.idp.sign_cloud(good, alg="ES256"), 200),
        ("e-mail missing",
         bed.idp.sign_cloud({k: v for k, v in good.items() if k != "email"}), 401),
        ("numeric claim", bed.idp.sign_cloud({**good, "email": "x@cloud", "num": 42}), 401),
        ("a set without audience",
         bed.idp.sign_cloud({**good, "aud": "other", "email": "noaud@cloud"}), 401),
        ("audience with a prefix", bed.idp.sign_cloud({**good, "aud": "x" + CLOUD_AUD}), 401),
        ("bad signature", bed.idp.sign_cloud(good, forged=True), 401),
        ("expired", bed.idp.sign_cloud({**good, "iat": now - 700, "exp": now - 60}), 401),
    ]
    for name, token, status in cases:
        got, body = bed.curl(f"https://{KEYS}/cloud", "-H", f"Authorization: Bearer {token}")
        assert got == status, (name, got, body)
        assert body == ("hello /cloud\n" if status == 200 else INVALID), (name, body)
    # The keys were fetched once and kept.
    assert bed.idp.count("cloud_keys") - before <= 1
    found = bed.wait_log(lambda m: "GCP token matched the required claims: map[aud:"
                         f"{CLOUD_AUD} email:bot@cloud]" in m, 10, "the matching claims")
    assert found


def test_store_follows_the_controller_without_gaps(bed):
    # Transactions that keep the account swap the whole store under a loop of requests: none
    # of them may find it empty.
    loop = bed.client.popen("curl", "-sS", "-k", "--noproxy", "*", "-m", "120", "-o",
                            "/dev/null", "-w", "%{http_code}\n", "-H",
                            "Authorization: Bearer key-bot", f"https://{KEYS}/loop[1-2000]",
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    tid = 0
    while loop.poll() is None and tid < 20:
        tid += 1
        bed.send(*state(f"swap{tid}"))
    out, err = loop.communicate(timeout=120)
    codes = out.split()
    assert len(codes) == 2000, err
    assert set(codes) == {"200"}, {c: codes.count(c) for c in set(codes)}
    assert tid >= 2, "the loop ended before the transactions ran"
    bed.wait_log(lambda m: m == "end transaction: all done", 30, "the last transaction")

    # A delete order removes the account by its ID.
    bed.send(pa.sec(DELETE_TYPE, {"DelType": SERVICE_ACCOUNT_TYPE, "ServiceAccountID": "id-bot"}))
    pa.wait_for(lambda: bed.curl(f"https://{KEYS}/del", "-H", "Authorization: Bearer key-bot")
                == (401, INVALID), 20, "the deleted account's refusal")
    # A transaction without accounts empties the store.
    bed.send(*state("empty", accounts=[]))
    pa.wait_for(lambda: bed.curl(f"https://{KEYS}/e2", "-H", "Authorization: Bearer key-ext")
                == (401, INVALID), 20, "the emptied store")
    bed.send(*state("back"))
    pa.wait_for(lambda: bed.curl(f"https://{KEYS}/back", "-H", "Authorization: Bearer key-bot")
                [0] == 200, 20, "the accounts back")
