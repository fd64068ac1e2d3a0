"""OIDC sign-on of a hosted web service on the real agent, with curl: the redirect to the identity
provider with its cookies, the short-circuits, the code-flow callback and its failures, and the
headers the signed-in user's requests carry to the backend. The bed is signon_bed.py's.
"""

import base64
import http.client
import json
import os
import re
import ssl
import threading
import time
import urllib.parse

import pytest

import agent_bed as pa
import signon_bed as sb

pytestmark = pytest.mark.skipif(not pa.PEER.exists(), reason="Stavik stand-in not built")

NO_CACHE = "no-cache, no-store, max-age=0, must-revalidate"
APP_URL = f"https://{sb.APP_HOST}"
# Signed-in requests of the header scene; templates the table below checks.
TEMPLATES = {
    "X-Email": "{{.Email}}",
    "X-User": "{{.Email.User}}",
    "X-Domain": "{{.Email.Domain}}",
    "X-Emails": "{{.EmailList}}",
    "X-Svc": "{{.Name}}",
    "X-Device": "[{{.DeviceName}}]",
    "X-Broken": "{{.Email",
    "X-Client": "replaced {{.Email.User}}",
    "X-Name": "{{.Claimed}}",
    "X-Note": "{{.Email.User}} was here",
    "HOST": "{{.Name}}.internal",
}


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = sb.SignOnAgent(tmp_path_factory.mktemp("web-signon"),
                       services=[("app", sb.APP, TEMPLATES),
                                 ("short", sb.SHORT, {},
                                  {"host": sb.SHORT_HOST, "trust_auth": "abc"})])
    try:
        b.start()
        yield b
    finally:
        b.stop()


def test_redirect_to_the_provider_with_its_cookies(bed):
    r = bed.fetch(f"{APP_URL}/docs/a%20b?page=2&q=x+y")
    assert r.status == 302, r.body
    assert r.header("Cache-Control") == NO_CACHE
    assert r.header("Strict-Transport-Security") == "max-age=31536000"
    url, params = sb.location_params(r.header("Location"))
    assert f"{url.scheme}://{url.netloc}{url.path}" == sb.TRUST_AUTH
    # Sorted by name, form-encoded (blanks as "+").
    assert [k for k, _ in params] == sorted(k for k, _ in params)
    assert "scope=openid+profile+email" in url.query
    p = dict(params)
    assert p["client_id"] == sb.CLIENT_ID and p["response_type"] == "code"
    assert p["scope"] == "openid profile email"
    assert p["redirect_uri"] == f"https://{sb.APP_HOST}/oidc/cb"
    assert len(p["nonce"]) == 21 and len(p["state"]) == 22
    cookies = r.cookies()
    suffix = p["nonce"] + p["state"]
    [(check, nonce_attrs)] = cookies["ozk_nonce_" + suffix]
    assert len(check) == 86
    [(ret, ret_attrs)] = cookies["ozk_return_" + suffix]
    assert ret == "/docs/a%20b?page=2&q=x+y"
    for attrs in (nonce_attrs, ret_attrs):
        assert attrs["path"] == "/" and "secure" in attrs and "httponly" in attrs
        assert "expires" in attrs and "domain" not in attrs and "samesite" not in attrs
    # The return path's query never reaches the log.
    assert not [m for m in bed.messages() if "q=x+y" in m]


def test_host_port_post_and_short_circuits(bed):
    # A port in Host reaches redirect_uri; without one the callback URL's port is dropped too.
    r = bed.fetch(f"{APP_URL}/x", headers=[f"Host: {sb.APP_HOST}:8443"])
    assert dict(sb.location_params(r.header("Location"))[1])["redirect_uri"] == \
        f"https://{sb.APP_HOST}:8443/oidc/cb"
    # A POST is redirected too, with no return path.
    r = bed.fetch(f"{APP_URL}/form", method="POST", data="a=1")
    assert r.status == 302
    assert [n for n in r.cookies() if n.startswith("ozk_nonce_")]
    assert not [n for n in r.cookies() if n.startswith("ozk_return_")]
    # "/" without a query leaves no return path: its cookie is removed.
    r = bed.fetch(f"{APP_URL}/")
    [(value, attrs)] = [v[0] for n, v in r.cookies().items() if n.startswith("ozk_return_")]
    assert value == "" and attrs["max-age"] == "0"
    cases = [
        (f"{APP_URL}/api/items?key=secret", [], 401, "Please refresh the page to login\n"),
        (f"{APP_URL}/robots.txt", [], 401, "Requires authentication\n"),
        (f"{APP_URL}/favicon.ico", [], 401, "Requires authentication\n"),
        (f"{APP_URL}/sitemap.xml", [], 401, "Requires authentication\n"),
        # A host that matches no callback URL cannot be sent back after sign-on.
        (f"{APP_URL}/x", ["Host: other.org"], 500, "Redirect URL is nil\n"),
    ]
    for url, headers, status, body in cases:
        got = bed.fetch(url, headers=headers)
        assert (got.status, got.body) == (status, body), url
        assert got.header("Location") is None


def at_callback(bed):
    """A sign-on up to the provider's answer: the callback URL and the browser's cookies."""
    first = bed.fetch(f"{APP_URL}/page")
    nonce = dict(sb.location_params(first.header("Location"))[1])["nonce"]
    at_idp = bed.fetch(first.header("Location"))
    jar = {n: v[0][0] for n, v in first.cookies().items() if v[0][0]}
    return at_idp.header("Location"), jar, nonce


def test_code_flow_failures(bed):
    before = bed.idp.count("signon_token")
    cb = f"{APP_URL}/oidc/cb"
    r = bed.fetch(f"{cb}?code=abc")
    assert (r.status, r.body) == (400, "missing state parameter\n")
    assert r.header("Cache-Control") == NO_CACHE
    r = bed.fetch(f"{cb}?state=abc")
    assert (r.status, r.body) == (400, "missing authorization code\n")
    # An authorisation URL too short to give a token endpoint.
    r = bed.fetch(f"https://{sb.SHORT_HOST}/oidc/cb?code=abc&state=s")
    assert (r.status, r.body) == (500, "Could not derive token endpoint\n")
    # None reached the token endpoint.
    assert bed.idp.count("signon_token") == before

    def attempt(token_answer=None, cookies=True):
        url, jar, nonce = at_callback(bed)
        if callable(token_answer):
            token_answer = token_answer(nonce)
        bed.idp.config(token_answer=token_answer)
        try:
            return bed.fetch(url, cookies=jar if cookies else {})
        finally:
            bed.idp.config(token_answer=None)
    bad_nonce = bed.idp.sign({"iss": "x", "aud": sb.CLIENT_ID, "nonce": 7,
                              "exp": int(time.time()) + 600})
    no_id = json.dumps({"error": "invalid_grant"})

    def signed(**claims):
        """A token answer for the attempt's nonce, signed by the provider."""
        def answer(nonce):
            base = {"iss": bed.idp.call("info")["issuer"], "aud": sb.CLIENT_ID,
                    "email": "ann@example.com", "nonce": nonce, "exp": int(time.time()) + 600}
            tokens = {"id_token": bed.idp.sign({**base, **claims}),
                      "access_token": bed.idp.sign({"sub": "u"})}
            return {"status": 200, "body": json.dumps(tokens)}
        return answer
    cases = [
        ({"status": 400, "body": no_id}, True, 500, "Empty ID token\n"),
        ({"status": 200, "body": "not json"}, True, 500, "Failed to parse JSON data\n"),
        ({"status": 200, "body": json.dumps({"id_token": "a.b"})}, True, 500,
         "Failed to parse ID token\n"),
        ({"status": 200, "body": json.dumps({"id_token": bad_nonce})}, True, 500,
         "Missing nonce in ID token \n"),
        (None, False, 400, "Nonce check failed \n"),
        (signed(aud="other-client"), True, 401, "invalid audience\n"),
        (signed(pad="x" * 4000), True, 401, "token is too large\n"),
    ]
    for answer, cookies, status, body in cases:
        r = attempt(answer, cookies)
        assert (r.status, r.body) == (status, body), answer
        assert not [v for v, _ in r.cookies().get("ozk_trust", []) if v]
    # A token endpoint that does not answer in time is a failed post.
    url, jar, _ = at_callback(bed)
    bed.idp.config(token_delay=6)
    try:
        r = bed.fetch(url, cookies=jar)
    finally:
        bed.idp.config(token_delay=0)
    assert (r.status, r.body) == (500, "Post failure\n")


def test_code_flow_signs_on_and_forwards_the_user(bed):
    first, callback, back, trust = bed.sign_on(f"{APP_URL}/docs?page=2")
    # The token request's redirect_uri was the authorisation request's.
    assert bed.idp.count("signon_token_refused") == 0
    assert back.status == 302, back.body
    assert back.header("Location") == f"https://{sb.APP_HOST}/docs?page=2"
    assert back.header("Cache-Control") == NO_CACHE
    parts = trust.split(".")
    assert len(parts) == 8
    cookies = back.cookies()
    [(_, attrs)] = [c for c in cookies["ozk_trust"] if c[0]]
    # Matched by the wildcard callback URL first: the cookie covers the parent domain.
    assert attrs["domain"] == "example.com" and "expires" not in attrs
    removed = [n for n, v in cookies.items() if n.startswith(("ozk_nonce_", "ozk_return_"))
               and v[0][0] == "" and v[0][1]["max-age"] == "0"]
    assert len(removed) == 2, cookies
    # Signed in: the request goes on with the configured headers and without front cookies.
    n = len(bed.http.seen)
    # The client sends every header the templates name; those whose template fails (X-Broken
    # does not parse, X-Name names no field) reach the backend with no value of the client's.
    r = bed.fetch(f"{APP_URL}/docs?page=2", cookies={"ozk_trust": trust, "mine": "1"},
                  headers=["X-Client: forged", "X-Email: forged@evil.test", "X-Broken: admin",
                           "x-name: admin"])
    assert r.status == 200 and r.body.startswith("backend page "), r.body
    seen = bed.http.seen[n]
    assert seen["target"] == "/docs?page=2"
    headers = {}
    for k, v in seen["headers"]:
        headers.setdefault(k.lower(), []).append(v)
    assert headers["cookie"] == ["mine=1"]
    assert headers["x-email"] == ["ann@example.com"]
    assert headers["x-user"] == ["ann"]
    assert headers["x-domain"] == ["example.com"]
    assert headers["x-emails"] == ["[ann@example.com]"]
    assert headers["x-svc"] == ["app"]
    assert headers["x-device"] == ["[]"]
    assert headers["x-client"] == ["replaced ann"]
    assert headers["host"] == ["app.internal"]
    assert "x-broken" not in headers and "x-name" not in headers
    # Logged beside the answer, by the log's own thread: waited for.
    bed.wait_log(lambda m: m.startswith('failed to set header "X-Broken"'), 20,
                 "the X-Broken warning")
    # Two access-log lines for the request: the road's, then the signed-in user's.
    # The access log is written behind the answer, by the log's own thread.
    def docs_lines():
        lines = [l for l in bed.access_log() if l["query_resource"] == "/docs"]
        return lines if len(lines) >= 2 else None
    lines = pa.wait_for(docs_lines, 20, "the request's two access-log lines")
    assert [(l["email"], l["oidc_client_id"]) for l in lines[-2:]] == \
        [("", sb.CLIENT_ID), ("ann@example.com", "")], lines
    # The token carries no device claims: its device ID is empty, not "UNKNOWN".
    assert lines[-1]["device_id"] == ""
    # The request's access event names the user and, without trust scores filed for the
    # service, gives the service the full score.
    def signed_in_event():
        for e in bed.events("msg"):
            if e.get("event_type") != "access":
                continue
            body = json.loads(e["event_json"])
            data = body.get("RequestData") or {}
            if data.get("QueryResources") == ["/docs"] and data.get("Email") == ["ann@example.com"]:
                return body
    event = pa.wait_for(signed_in_event, 20, "the signed-in request's access event")
    trust_info = event["AccessTrustScoreInfo"]
    assert (trust_info["App"], trust_info["AppTS"]) == (f"app.{pa.CLUSTER}.ozk", 100)
    # No token or check value in any log line.
    log = "\n".join(bed.messages())
    for secret in (parts[0] + "." + parts[1], parts[4], sb.CLIENT_SECRET):
        assert secret not in log


def test_claims_cannot_split_the_request(bed):
    bed.idp.config(signon_user={"email": "eve@example.com\r\nX-Admin: yes"})
    try:
        _, _, back, trust = bed.sign_on(f"{APP_URL}/s")
    finally:
        bed.idp.config(signon_user={})
    n = len(bed.http.seen)
    r = bed.fetch(f"{APP_URL}/s", cookies={"ozk_trust": trust})
    assert r.status == 200, r.body
    headers = {k.lower(): v for k, v in bed.http.seen[n]["headers"]}
    assert "x-admin" not in headers
    assert headers["x-email"] == "eve@example.com  X-Admin: yes"


def test_redirect_for_an_unknown_request_writes_an_unknown_line(bed):
    bed.fetch(f"{APP_URL}/unknown-user")
    # Two lines for the request, the road's and then the sign-on's; the log's own thread writes
    # them behind the answer, the second perhaps a write later than the first.
    def both():
        lines = [l for l in bed.access_log() if l["query_resource"] == "/unknown-user"]
        return lines if len(lines) >= 2 else None
    lines = pa.wait_for(both, 20, "the request's two access-log lines")
    assert lines[-1]["device_id"] == "UNKNOWN" and lines[-1]["email"] == ""
    bed.wait_log(lambda m: "OIDC handler not forwarding request GET /unknown-user" in m, 20,
                 "the handler's line")


def test_return_paths_stay_on_the_services_host(bed):
    # A return-path cookie that would send the user elsewhere after sign-on (planted by a sibling
    # host of the cookie's domain, say) lands on "/" of the service's own host.
    for planted in ("@evil.test", "//evil.test", "/\\evil.test", "/\t/evil.test",
                    ".evil.test/x", "/%2F/evil.test"):
        first = bed.fetch(f"{APP_URL}/page")
        jar = {n: v[0][0] for n, v in first.cookies().items() if v[0][0]}
        [name] = [n for n in jar if n.startswith("ozk_return_")]
        jar[name] = planted
        at_idp = bed.fetch(first.header("Location"))
        back = bed.fetch(at_idp.header("Location"), cookies=jar)
        assert back.status == 302, (planted, back.status, back.body)
        target = urllib.parse.urlsplit(back.header("Location"))
        assert (target.scheme, target.netloc, target.path, target.query) == \
            ("https", sb.APP_HOST, target.path, ""), (planted, back.header("Location"))
        assert target.path in ("", "/"), (planted, back.header("Location"))
        assert [v for v, _ in back.cookies().get("ozk_trust", []) if v], planted


def test_userinfo_time_out_fails_the_sign_on(bed):
    # The callback validates without userinfo; the trust cookie's first request asks it, and a
    # provider that does not answer within the bound (3 s) leaves the user not signed in.
    _, _, _, trust = bed.sign_on(f"{APP_URL}/slow")
    before = len(bed.messages())
    bed.idp.config(userinfo={"default": {"status": 200, "body": {"groups": ["eng"]}, "delay": 6}})
    try:
        r = bed.fetch(f"{APP_URL}/slow", cookies={"ozk_trust": trust})
    finally:
        bed.idp.config(userinfo={"default": {"status": 200, "body": {"groups": []}, "delay": 0}})
    assert r.status == 302 and r.header("Location").startswith(sb.TRUST_AUTH), (r.status, r.body)
    removed = [v for v, attrs in r.cookies().get("ozk_trust", []) if attrs.get("max-age") == "0"]
    assert removed, r.cookies()
    pattern = re.compile(r"PROXY \[cid-\d+\] found 1 trust cookies in the request, but all were "
                         r"invalid: Get \"https://login\.idp\.localhost:7443/oidc/userinfo\": "
                         r".*timed out")
    found = pa.wait_for(lambda: [m for m in bed.messages()[before:] if pattern.search(m)], 20,
                        "the failed presentation's line")
    assert found
    # The same cookie with the provider back signs the user on.
    r = bed.fetch(f"{APP_URL}/slow", cookies={"ozk_trust": trust})
    assert r.status == 200 and r.body.startswith("backend page "), (r.status, r.body)


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def forged_trust_cookie(n):
    """Eight parts as a trust cookie has them: an ID token signed by nobody with a key ID the
    provider never published, a state, a check value and an access token."""
    header = b64url(json.dumps({"alg": "RS256", "kid": f"forged-{n}"}).encode())
    claims = b64url(json.dumps({"aud": sb.CLIENT_ID, "email": "eve@evil.test", "nonce": "n",
                                "exp": int(time.time()) + 600}).encode())
    token = f"{header}.{claims}.{b64url(os.urandom(256))}"
    return f"{token}.state{n}.check{n}.{token}"


class FrontConnection:
    """Keep-alive HTTPS requests from the client namespace to the service, reconnecting when the
    agent closes the connection."""

    def __init__(self, bed):
        self.bed = bed
        self.conn = None

    def _open(self):
        sock = pa.socket_in(self.bed.client)
        sock.settimeout(30)
        sock.connect((sb.APP, pa.FRONT_PORT))
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.conn = http.client.HTTPConnection(sb.APP_HOST)
        self.conn.auto_open = 0  # never a socket outside the client namespace
        self.conn.sock = ctx.wrap_socket(sock, server_hostname=sb.APP_HOST)

    def get(self, path, cookie):
        for attempt in range(2):
            if self.conn is None:
                self._open()
            try:
                self.conn.request("GET", path, headers={"Cookie": cookie})
                r = self.conn.getresponse()
                r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.close()
                return r.status
            except (http.client.HTTPException, OSError):
                self.close()
                if attempt:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def test_forged_trust_cookies_cost_the_provider_a_few_downloads(bed):
    _, _, _, trust = bed.sign_on(f"{APP_URL}/user")
    assert bed.fetch(f"{APP_URL}/user", cookies={"ozk_trust": trust}).status == 200
    # Each download now takes a second: a flood that missed together would pile up at the
    # provider.
    bed.idp.config(jwks={"status": 200, "delay": 1})
    downloads = bed.idp.count("jwks")
    forged, workers, served = 1000, 16, []
    done = threading.Event()
    failures = []

    def flood(k):
        c = FrontConnection(bed)
        try:
            for n in range(k, forged, workers):
                status = c.get(f"/f{n}", f"ozk_trust={forged_trust_cookie(n)}")
                if status != 302:
                    failures.append((n, status))
        except Exception as e:  # reported by the test's thread
            failures.append(repr(e))
        finally:
            c.close()

    def user():
        while not done.is_set():
            r = bed.fetch(f"{APP_URL}/user", cookies={"ozk_trust": trust})
            served.append(r.status)

    start = time.monotonic()
    threads = [threading.Thread(target=flood, args=(k,)) for k in range(workers)]
    signed_in = threading.Thread(target=user)
    try:
        for t in threads + [signed_in]:
            t.start()
        for t in threads:
            t.join(300)
    finally:
        done.set()
        signed_in.join(60)
        bed.idp.config(jwks={"status": 200, "delay": 0})
    elapsed = time.monotonic() - start
    assert not failures, failures[:5]
    # One download at a time, the set kept, a refresh for a key ID it lacks at most every 5 s:
    # the flood's made-up key IDs cost a download per 5 s at most, however fast they come.
    fetched = bed.idp.count("jwks") - downloads
    print(f"{forged} forged trust cookies in {elapsed:.1f} s: {fetched} key-set downloads")
    assert fetched <= 2 + int(elapsed / 5), (fetched, elapsed)
    # The signed-in user was served throughout.
    assert served and set(served) == {200}, served
