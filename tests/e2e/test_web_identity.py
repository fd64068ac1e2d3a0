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
    oidc   sign-on with CORS tokens (client "web-client"), under a policy granting "eng-users"
    other  the same with another client ("other-client")

Signed-in users present ID and access tokens in the CORS headers or a trust cookie; the agent
checks them against the provider's key set, asks its userinfo endpoint for the groups and keeps
the roles; the tests age the roles by moving the agent's token clock (TOLLGATE_TEST_CLOCK_FILE).
"""

import base64
import hashlib
import json
import os
import re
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
OIDC_FE, OTHER_FE = "10.210.1.43", "10.210.1.44"
CLIENT_ID, OTHER_CLIENT = "web-client", "other-client"
TRUST_AUTH = f"https://login.{IDP_DOMAIN}:{IDP_PORT}/oidc/auth"
ENG = "eng-users"
CUSTOM_CLAIMS = "https://vorevivov.com/claims"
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


def eng_role(tid, groups=("eng",)):
    doc = {"kind": "Role", "apiVersion": "rbac.example/v1", "type": "attribute-based",
           "metadata": {"name": ENG}, "spec": {"group": list(groups)}}
    return pa.sec(ROLE_TYPE, {"RoleID": "r-eng", "RoleName": ENG, "RoleVersion": 1,
                              "RoleSpec": json.dumps(doc)}, tid)


def policy(tid, pid="p-sa", role_name=ROBOTS):
    rule = {"l7_access": [{"resources": ["/*"], "actions": ["*"]}], "conditions": {}}
    spec = {"kind": "OrwickPolicy", "type": "USER", "Metadata": {"id": pid, "name": pid},
            "Spec": {"options": {"disable_tls_client_authentication": True,
                                 "l7_protocol": "http"},
                     "access": [{"roles": [role_name], "rules": rule}],
                     "exception": {"src_addr": []}}}
    return pa.sec(pa.POLICY_TYPE, {"PolicyID": pid, "PolicyName": pid,
                                   "PolicySpec": json.dumps(spec), "PolicyVersion": 1,
                                   "Enabled": "TRUE"}, tid)


# Headers the services' templates name (one that does not parse); no identity that service
# accounts bring fills them.
SERVICE_HEADERS = {"X-User": "{{.Email.User}}", "X-Broken": "{{.Email"}


def service(name, frontend, token_loc, tid):
    doc = {"metadata": {"name": name, "cluster": pa.CLUSTER},
           "spec": {"attributes": {
               "frontend_addresses": [{"cidr": frontend, "port": str(pa.FRONT_PORT)}],
               "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
               "backend": {"target": {"name": pa.BACKEND, "port": str(wf.HTTP_PORT)}},
               "http_settings": {"enabled": True, "token_loc": token_loc,
                                 "headers": SERVICE_HEADERS}}}
    # An OIDC client (sign-on off): its trust cookies keep service accounts out.
    oidc = {"client_id": "sa-client", "trust_auth": f"https://login.{IDP_DOMAIN}:{IDP_PORT}/a"}
    return pa.sec(pa.REGISTERED_SERVICE, {"ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                          "ServiceName": name, "ServiceSpec": json.dumps(doc),
                                          "OIDCClientSpec": json.dumps(oidc)}, tid)


def oidc_service(name, frontend, client_id, tid):
    """Sign-on with CORS tokens, on the host name <name>.example."""
    doc = {"metadata": {"name": name, "cluster": pa.CLUSTER},
           "spec": {"attributes": {
               "frontend_addresses": [{"cidr": frontend, "port": str(pa.FRONT_PORT)}],
               "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}],
               "cors_enabled": True},
               "backend": {"target": {"name": pa.BACKEND, "port": str(wf.HTTP_PORT)}},
               "http_settings": {"enabled": True, "oidc_settings": {
                   "enabled": True, "service_domain_name": f"https://{name}.example"}}}}
    oidc = {"client_id": client_id, "client_secret": "secret-of-" + client_id,
            "trust_auth": TRUST_AUTH, "trust_cb": f"https://{name}.example/ozk_cb"}
    return pa.sec(pa.REGISTERED_SERVICE, {"ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                          "ServiceName": name, "ServiceSpec": json.dumps(doc),
                                          "OIDCClientSpec": json.dumps(oidc)}, tid)


SIGN_ON = [("oidc", OIDC_FE, CLIENT_ID), ("other", OTHER_FE, OTHER_CLIENT)]

SERVICES = [("keys", KEYS, {"authorization_header": True, "query_param": "key"}),
            ("qkeys", QKEYS, {"query_param": "key", "custom_header": "X-Key"}),
            ("hkeys", HKEYS, {"custom_header": "X-Api-Key"})]


def state(tid, accounts=ACCOUNTS, eng_groups=("eng",)):
    """Stavik's whole security state: a transaction replaces everything before it."""
    msgs = [role(tid), policy(tid), eng_role(tid, eng_groups), policy(tid, "p-oidc", ENG)]
    for name, front, client_id in SIGN_ON:
        msgs += [oidc_service(name, front, client_id, tid),
                 pa.sec(pa.ATTACH_POLICY, {"PolicyID": "p-oidc", "PolicyVersion": 1,
                                           "ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                           "Enabled": "TRUE"}, tid)]
    for name, front, loc in SERVICES:
        msgs += [service(name, front, loc, tid),
                 pa.sec(pa.ATTACH_POLICY, {"PolicyID": "p-sa", "PolicyVersion": 1,
                                           "ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                           "Enabled": "TRUE"}, tid)]
    msgs += [pa.sec(SERVICE_ACCOUNT_TYPE, a, tid) for a in accounts]
    return pa.transaction(tid, msgs)


class IdentityAgent(pa.AgentBed):
    def __init__(self, tmp):
        super().__init__(tmp, [front for _, front, _ in SERVICES + SIGN_ON], roles=())
        self.clock_file = self.tmp / "token-clock"
        self.clock_file.write_text("0")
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
            kwargs["env"] = dict(kwargs["env"], SSL_CERT_FILE=str(self.ca / "ca.crt"),
                                 TOLLGATE_TEST_CLOCK_FILE=str(self.clock_file))
        return super().spawn(ns, *argv, **kwargs)

    def start(self):
        super().start(state("t1"),
                      serving=[(f"{name}.{pa.CLUSTER}.ozk", front)
                               for name, front, _ in SERVICES + SIGN_ON],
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


def test_admitted_requests_carry_no_client_value_of_the_services_headers(bed):
    status, body = bed.curl(f"https://{HKEYS}/hdr", "-H", "X-Api-Key: key-bot", "-H",
                            "X-User: admin", "-H", "x-broken: admin", "-H", "X-Other: kept")
    assert (status, body) == (200, "hello /hdr\n")
    seen = {k.lower(): v for k, v in bed.http.last["headers"]}
    assert bed.http.last["path"] == "/hdr"
    assert "x-user" not in seen and "x-broken" not in seen, seen
    assert seen["x-other"] == "kept"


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
    loop = bed.client.popen("stdbuf", "-oL", "curl", "-sS", "-k", "--noproxy", "*", "-m", "120",
                            "-Z", "--parallel-max", "8", "-o", "/dev/null", "-w",
                            "%{http_code}\n", "-H", "Authorization: Bearer key-bot",
                            f"https://{KEYS}/loop[1-100000]", stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    for tid in range(6):
        before = len(bed.messages())
        bed.send(*state(f"swap{tid}"))
        logged_since(bed, before, "^end transaction: all done$", 30)
    assert loop.poll() is None, "the loop ended before the transactions did"
    loop.terminate()
    out, _ = loop.communicate(timeout=30)
    codes = out.split()
    assert len(codes) >= 20, codes
    assert set(codes) == {"200"}, {c: codes.count(c) for c in set(codes)}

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


# --- signed-in users: ID tokens, groups and roles ------------------------------------------------

_serial = iter(range(1, 1_000_000))


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def id_claims(**changes):
    """An ID token's claims for ann of group eng; a value None drops that claim. Each call is a
    new token (its own "jti"), so that nothing of an earlier one is cached."""
    now = int(time.time())
    c = {"iss": f"https://issuer.{IDP_DOMAIN}:{IDP_PORT}", "aud": CLIENT_ID, "sub": "ann",
         "email": "ann@corp.example", "iat": now - 10, "exp": now + 3600,
         "jti": f"t{next(_serial)}"}
    c.update(changes)
    return {k: v for k, v in c.items() if v is not None}


def access_token():
    return f"acc.{next(_serial)}.x"


def sign_on_request(bed, token, access, service="oidc", path="/p", cookie=None):
    """(status, body) of a request to a sign-on service with the CORS token headers (or, with
    `cookie`, only that trust cookie)."""
    front = dict((n, f) for n, f, _ in SIGN_ON)[service]
    host = f"{service}.example"
    args = ["--resolve", f"{host}:{pa.FRONT_PORT}:{front}"]
    if cookie is None:
        args += ["-H", f"X-Proxy-Authorization: Bearer {token}",
                 "-H", f"X-Proxy-Authorization-Access: Bearer {access}"]
    else:
        args += ["-H", f"Cookie: ozk_trust={cookie}"]
    return bed.curl(f"https://{host}{path}", *args)


def logged_since(bed, before, pattern, timeout=10):
    """The log messages after the first `before` that match the pattern, once there is one."""
    return pa.wait_for(lambda: [m for m in bed.messages()[before:] if re.search(pattern, m)],
                       timeout, f"a log line like {pattern!r}")


def userinfo(bed, access, status=200, groups=None, body=None, delay=0):
    answer = {"status": status, "body": body if body is not None else {"groups": groups or []},
              "delay": delay}
    bed.idp.config(userinfo={"tokens": {access: answer}})


@pytest.fixture
def eng_by_default(bed):
    bed.idp.config(userinfo={"default": {"status": 200, "body": {"groups": ["eng"]}, "delay": 0}})


def test_id_token_validation_texts(bed, eng_by_default):
    now = int(time.time())
    claims_text = "claims." + b64url(json.dumps({"Email": ["ann@corp.example"],
                                                 "Groups": ["eng"]}).encode())
    cases = [  # (what, token, the token error or None for a signed-in user)
        ("valid", bed.idp.sign(id_claims()), None),
        ("audience with a prefix added", bed.idp.sign(id_claims(aud="x" + CLIENT_ID)),
         "invalid audience"),
        ("audience cut short", bed.idp.sign(id_claims(aud=CLIENT_ID[1:])), "invalid audience"),
        ("a forged claims header", claims_text,
         "bad token: claims of no certificate of this connection"),
        ("bad signature", bed.idp.sign(id_claims(), forged=True), "failed to verify with JWK set"),
        ("expired", bed.idp.sign(id_claims(iat=now - 7200, exp=now - 60)), "expired token "),
        ("not yet valid", bed.idp.sign(id_claims(nbf=now + 600)), "token not yet valid"),
        ("no e-mail", bed.idp.sign(id_claims(email=None)), "no email"),
        ("no e-mail, staged install",
         bed.idp.sign(id_claims(email=None, **{CUSTOM_CLAIMS: {"is_staged_install": True}})),
         None),
    ]
    for what, token, error in cases:
        before = len(bed.messages())
        status, body = sign_on_request(bed, token, access_token(), path="/v")
        if error is None:
            assert (status, body) == (200, "hello /v\n"), (what, status, body)
            continue
        assert status != 200, (what, body)
        assert logged_since(bed, before, r"token error: " + re.escape(error)), what
    # A trust cookie of another sign-on attempt: its state does not match the token's nonce.
    raw = os.urandom(32)
    digest_text = b64url(hashlib.sha256(raw).digest())
    nonce, state = digest_text[:20], digest_text[20:]
    token = bed.idp.sign(id_claims(nonce=nonce))
    good = f"{token}.{state}.{b64url(raw)}.{access_token()}"
    assert sign_on_request(bed, None, None, path="/c", cookie=good) == (200, "hello /c\n")
    other_state = b64url(hashlib.sha256(os.urandom(32)).digest())[20:]
    before = len(bed.messages())
    status, _ = sign_on_request(bed, None, None, path="/c2",
                                cookie=f"{token}.{other_state}.{b64url(raw)}.{access_token()}")
    assert status != 200
    assert logged_since(bed, before, "all were invalid: nonce does not match state$")


def test_groups_from_userinfo(bed):
    def signed_in(access, path):
        return sign_on_request(bed, bed.idp.sign(id_claims()), access, path=path)

    # Texts of the list are kept, other types skipped.
    a = access_token()
    userinfo(bed, a, groups=["eng", 1, "ops"])
    before = len(bed.messages())
    assert signed_in(a, "/mixed") == (200, "hello /mixed\n")
    assert logged_since(bed, before, r"user claims \{.*Groups:\[eng ops\]\}")
    # A text where the list belongs: no groups, so no role.
    a = access_token()
    userinfo(bed, a, body={"groups": "eng"})
    before = len(bed.messages())
    status, body = signed_in(a, "/text")
    assert status == 401 and UNAUTHORIZED_PAGE in body, body
    assert logged_since(bed, before, "no groups claim in userinfo endpoint response")
    # The provider down: the groups remembered for the access token serve, else none.
    a = access_token()
    userinfo(bed, a, groups=["eng"])
    assert signed_in(a, "/first") == (200, "hello /first\n")
    userinfo(bed, a, status=503)
    before = len(bed.messages())
    assert signed_in(a, "/cached") == (200, "hello /cached\n")
    assert logged_since(bed, before, "userinfo endpoint is down or not responding")
    a = access_token()
    userinfo(bed, a, status=503)
    status, body = signed_in(a, "/down")
    assert status == 401 and UNAUTHORIZED_PAGE in body, body
    # The provider refusing the access token: not signed in at all.
    a = access_token()
    userinfo(bed, a, status=401)
    before = len(bed.messages())
    status, body = signed_in(a, "/refused")
    assert status != 200 and UNAUTHORIZED_PAGE not in body, body
    assert logged_since(bed, before, "token error: userinfo refused the access token: status 401")
    # A provider that answers too late is given up (within the 2 s bound) and the user is not
    # signed in: no answer says nothing of the user's groups, remembered ones included.
    a = access_token()
    userinfo(bed, a, groups=["eng"])
    assert signed_in(a, "/before-hung") == (200, "hello /before-hung\n")
    userinfo(bed, a, groups=["eng"], delay=8)
    before = len(bed.messages())
    status, body = signed_in(a, "/hung")
    assert status != 200 and UNAUTHORIZED_PAGE not in body, body
    assert logged_since(bed, before, r"token error: Get \"https://login\.idp\.localhost:7443/"
                        r"oidc/userinfo\": .*timed out")


def test_roles_cache_saves_exchanges_and_is_bound_to_the_client(bed, eng_by_default):
    token, access = bed.idp.sign(id_claims()), access_token()
    base = bed.idp.counters()
    assert sign_on_request(bed, token, access, path="/1") == (200, "hello /1\n")
    first = bed.idp.counters()
    # The provider's key set is kept from earlier presentations for a while: one download at most.
    assert first.get("jwks", 0) - base.get("jwks", 0) <= 1
    assert first.get(f"userinfo:{access}", 0) == 1
    # The same token again: no exchange at all.
    assert sign_on_request(bed, token, access, path="/2") == (200, "hello /2\n")
    assert bed.idp.counters() == first
    # The token was issued for this service's client, not for the other service's.
    before = len(bed.messages())
    status, _ = sign_on_request(bed, token, access, service="other", path="/3")
    assert status != 200
    assert logged_since(bed, before, "token error: invalid audience")
    # Five minutes later (the agent's token clock moved) the roles are derived again from the
    # token's claims and the remembered groups, without asking the provider.
    after_other = bed.idp.counters()
    bed.clock_file.write_text("360")
    try:
        before = len(bed.messages())
        assert sign_on_request(bed, token, access, path="/4") == (200, "hello /4\n")
        assert logged_since(bed, before, r"PROXY \[cid-\d+\] refresh token roles")
        assert bed.idp.counters() == after_other
        # A role-table change empties the cache: the next request is judged by the new table.
        before = len(bed.messages())
        bed.send(*state("roles2", eng_groups=("ops",)))
        logged_since(bed, before, "^end transaction: all done$", 30)
        pa.wait_for(lambda: sign_on_request(bed, token, access, path="/5")[0] == 401, 30,
                    "the new role table's refusal")
    finally:
        bed.clock_file.write_text("0")
        bed.send(*state("roles3"))
