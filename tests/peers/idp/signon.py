"""Sign-on endpoints of the test identity provider: an authorisation endpoint that signs a fixed
test user in at once and sends the browser back to redirect_uri (a code in the query, or the
tokens in the fragment), and the token endpoint that exchanges such a code.

Both live under the authorisation URL's directory: <dir>/auth and <dir>/token, <dir> being
app.config["signon_dir"] (default "/oidc"). Scripted through app.config:

  signon_user        claims merged into the test user's ID token (e.g. {"email": ...})
  signon_ttl         seconds until the tokens expire (default 3600)
  signon_ttls        a list of such lives, one taken per sign-on before signon_ttl applies
  signon_client      {"client_id": ..., "client_secret": ...} the token endpoint insists on
  implicit_no_access no access_token in the implicit flow's fragment
  token_answer       {"status": int, "body": text} answers every token request as scripted
  token_nonce        replaces the ID token's nonce claim (any JSON value)
  token_delay        seconds the token endpoint waits before it answers

Counters: "signon_auth", "signon_token", "signon_token_ok", "signon_token_refused" (unknown code,
client or a redirect_uri that differs from the authorisation request's).
"""

import json
import secrets
import threading
import time
import urllib.parse

_codes = {}
_lock = threading.Lock()

TEST_USER = {"sub": "user-1", "name": "Ann Example", "email": "ann@example.com"}


def _tokens(app, client_id, nonce):
    now = int(time.time())
    with _lock:
        ttls = app.config.get("signon_ttls") or []
        ttl = int(ttls.pop(0) if ttls else app.config.get("signon_ttl", 3600))
    claims = dict(TEST_USER, iss=app.issuer, aud=client_id, iat=now, nbf=now - 5, exp=now + ttl)
    claims.update(app.config.get("signon_user") or {})
    claims["nonce"] = app.config["token_nonce"] if "token_nonce" in app.config else nonce
    access = {"iss": app.issuer, "sub": claims["sub"], "aud": client_id, "iat": now,
              "exp": now + ttl, "scope": "openid profile email"}
    return app.sign(claims), app.sign(access), ttl


def _redirect(location):
    return 302, {"Location": location, "Cache-Control": "no-store"}, b""


def _auth(app, req):
    app.count("signon_auth")
    q = req.query
    redirect_uri, state = q.get("redirect_uri", ""), q.get("state", "")
    if not redirect_uri.startswith("https://"):
        return 400, {"Content-Type": "text/plain"}, b"bad redirect_uri\n"
    client_id, nonce = q.get("client_id", ""), q.get("nonce", "")
    if q.get("response_type") == "code":
        code = secrets.token_urlsafe(16)
        with _lock:
            _codes[code] = {"client_id": client_id, "nonce": nonce, "redirect_uri": redirect_uri}
        sep = "&" if "?" in redirect_uri else "?"
        return _redirect(redirect_uri + sep + urllib.parse.urlencode({"code": code,
                                                                       "state": state}))
    id_token, access, ttl = _tokens(app, client_id, nonce)
    fragment = {"id_token": id_token, "state": state, "token_type": "Bearer",
                "expires_in": str(ttl)}
    if not app.config.get("implicit_no_access"):
        fragment["access_token"] = access
    return _redirect(redirect_uri + "#" + urllib.parse.urlencode(fragment))


def _token(app, req):
    app.count("signon_token")
    time.sleep(float(app.config.get("token_delay") or 0))
    scripted = app.config.get("token_answer")
    if scripted:
        return (int(scripted.get("status", 200)), {"Content-Type": "application/json"},
                scripted.get("body", "").encode())
    form = {k: v[0] for k, v in urllib.parse.parse_qs(req.body.decode(), True).items()}
    with _lock:
        grant = _codes.pop(form.get("code", ""), None)
    want = app.config.get("signon_client") or {}
    refused = (grant is None or form.get("grant_type") != "authorization_code"
               or form.get("redirect_uri") != grant["redirect_uri"]
               or form.get("client_id") != grant["client_id"]
               or any(form.get(k) != v for k, v in want.items()))
    if refused:
        app.count("signon_token_refused")
        body = json.dumps({"error": "invalid_grant"}).encode()
        return 400, {"Content-Type": "application/json"}, body
    app.count("signon_token_ok")
    id_token, access, ttl = _tokens(app, grant["client_id"], grant["nonce"])
    body = json.dumps({"access_token": access, "token_type": "Bearer", "expires_in": ttl,
                       "id_token": id_token}).encode()
    return 200, {"Content-Type": "application/json", "Cache-Control": "no-store"}, body


def register(app):
    base = app.config.get("signon_dir", "/oidc")
    app.route("GET", base + "/auth", lambda req: _auth(app, req))
    app.route("POST", base + "/token", lambda req: _token(app, req))
