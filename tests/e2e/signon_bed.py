"""The sign-on bed: the shared agent bed with a hosted web service whose users sign on through
the test identity provider (tests/peers/idp with its sign-on module), and a backend that shows
what reached it.

    client 10.210.1.1 ---- 10.210.1.2 agent (+ identity provider on :7443) ---- 10.210.2.2 backend

The identity provider runs in the agent's namespace on every address of it, with a certificate of
the stand-in's CA that the agent trusts through SSL_CERT_FILE; the agent reaches it as
login.idp.localhost (names under .localhost are the loopback), clients in the client namespace
through their own resolving rules (curl --resolve, the browser's host-resolver rules). The
service "app" is fronted on APP under app.example.com, with the callback URLs
https://*.example.com/oidc/cb (trust_cb) and https://app.example.com/oidc/cb, under a permissive
policy that asks for no client certificate, so that every signed-in request reaches the backend.
"""

import json
import subprocess
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler
from pathlib import Path

import agent_bed as pa

IDP_DIR = Path(__file__).resolve().parents[1] / "peers" / "idp"
sys.path.insert(0, str(IDP_DIR))
from client import IdpControl  # noqa: E402

IDP_PORT = 7443
IDP_DOMAIN = "idp.localhost"
IDP_HOST = f"login.{IDP_DOMAIN}"
TRUST_AUTH = f"https://{IDP_HOST}:{IDP_PORT}/oidc/auth"
APP = "10.210.1.30"
APP_HOST = "app.example.com"
SHORT = "10.210.1.31"  # a service whose authorisation URL gives no token endpoint
SHORT_HOST = "short.example.com"
BACKEND_PORT = 8080
CLIENT_ID = "app-client"
CLIENT_SECRET = "app-secret"
HEADERS = {"X-Email": "{{.Email}}", "X-User": "{{.Email.User}}",
           "X-Device": "{{.DeviceName}}", "X-Svc": "{{.Name}}"}


class HeadersBackend:
    """The service's backend: answers every request with a JSON object of its method, target and
    headers, and keeps them."""

    def __init__(self, ns):
        seen = self.seen = []

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self):
                n = int(self.headers.get("Content-Length") or 0)
                if n:
                    self.rfile.read(n)
                got = {"method": self.command, "target": self.path,
                       "headers": [[k, v] for k, v in self.headers.items()]}
                seen.append(got)
                body = ("backend page " + json.dumps(got)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.server = pa.http_server_in(ns, pa.BACKEND, BACKEND_PORT, Handler)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def policy(pid):
    spec = {"kind": "OrwickPolicy", "type": "USER", "Metadata": {"id": pid, "name": pid},
            "Spec": {"options": {"disable_tls_client_authentication": True,
                                 "l7_protocol": "http"},
                     "access": [{"roles": ["signed-in"],
                                 "rules": {"l7_access": [{"resources": ["/*"],
                                                          "actions": ["*"]}],
                                           "conditions": {}}}],
                     "exception": {"src_addr": []}}}
    return pa.sec(pa.POLICY_TYPE, {"PolicyID": pid, "PolicyName": pid,
                                   "PolicySpec": json.dumps(spec), "PolicyVersion": 1,
                                   "Enabled": "TRUE"})


def service(name, frontend, headers=None, post_auth="/", host=APP_HOST, trust_auth=TRUST_AUTH):
    doc = {"metadata": {"name": name, "cluster": pa.CLUSTER},
           "spec": {"attributes": {
               "frontend_addresses": [{"cidr": frontend, "port": str(pa.FRONT_PORT)}],
               "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}],
               "tls_sni": [host]},
               "backend": {"target": {"name": pa.BACKEND, "port": str(BACKEND_PORT)}},
               "http_settings": {"enabled": True,
                                 "oidc_settings": {"enabled": True, "api_path": "/api",
                                                   "post_auth_redirect_path": post_auth},
                                 "headers": headers or {}}}}
    oidc = {"client_id": CLIENT_ID, "client_secret": CLIENT_SECRET, "trust_auth": trust_auth,
            "trust_cb": "https://*.example.com/oidc/cb",
            "trust_callbacks": {"app": f"https://{APP_HOST}/oidc/cb"}}
    return pa.sec(pa.REGISTERED_SERVICE, {"ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                          "ServiceName": name, "ServiceSpec": json.dumps(doc),
                                          "OIDCClientSpec": json.dumps(oidc)})


def attach(pid, name):
    return pa.sec(pa.ATTACH_POLICY, {"PolicyID": pid, "PolicyVersion": 1,
                                     "ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                     "Enabled": "FALSE"})


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def cookies(self):
        """Set-Cookie lines as {name: (value, {attribute: value})}."""
        out = {}
        for line in self.all("Set-Cookie"):
            parts = [p.strip() for p in line.split(";")]
            name, _, value = parts[0].partition("=")
            attrs = {}
            for p in parts[1:]:
                k, _, v = p.partition("=")
                attrs[k.lower()] = v
            out.setdefault(name, []).append((value, attrs))
        return out


def location_params(location):
    url = urllib.parse.urlsplit(location)
    return url, urllib.parse.parse_qsl(url.query, keep_blank_values=True)


class SignOnAgent(pa.AgentBed):
    def __init__(self, tmp, settings=None, services=None):
        # (name, frontend, header templates[, service() options]).
        self.services = services or [("app", APP, HEADERS)]
        super().__init__(tmp, tuple(s[1] for s in self.services), roles=())
        self.settings = settings or {}
        self.http = HeadersBackend(self.backend)
        crt, key = pa.sign(self.ca, self.tmp, "idp", f"DNS:*.{IDP_DOMAIN}", "serverAuth",
                           "/CN=idp")
        control = self.tmp / "idp.sock"
        proc = self.spawn(self.agent, "/usr/bin/python3", IDP_DIR / "idp.py", "--listen",
                          f"0.0.0.0:{IDP_PORT}", "--cert", crt, "--key", key, "--domain",
                          IDP_DOMAIN, "--control", control, stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip().endswith(f":{IDP_PORT}")
        self.idp = IdpControl(control)
        self.idp.config(signon_client={"client_id": CLIENT_ID, "client_secret": CLIENT_SECRET})

    def spawn(self, ns, *argv, **kwargs):
        # The agent (the spawn that brings its environment) trusts the stand-in's CA for its
        # exchanges with the identity provider; another program under unshare brings none.
        if "unshare" in argv[:4] and "env" in kwargs:
            kwargs["env"] = dict(kwargs["env"], SSL_CERT_FILE=str(self.ca / "ca.crt"))
        return super().spawn(ns, *argv, **kwargs)

    def start(self):
        setup = [policy("p-app")]
        for name, front, headers, *options in self.services:
            setup += [service(name, front, headers, **(options[0] if options else {})),
                      attach("p-app", name)]
        super().start(pa.transaction("t1", setup),
                      serving=[(f"{s[0]}.{pa.CLUSTER}.ozk", s[1]) for s in self.services],
                      settings=pa.merged({"hosted_web_services": {
                          "identity_provider_timeout": 3 * 10**9}}, self.settings))

    def stop(self):
        super().stop()
        self.http.close()

    def fetch(self, url, method="GET", headers=(), cookies=None, data=None):
        """One request from the client namespace with curl; the answer with its headers."""
        argv = ["curl", "-sS", "-k", "--noproxy", "*", "-m", "20", "-i", "-X", method,
                "--resolve", f"{APP_HOST}:443:{APP}", "--resolve", f"{SHORT_HOST}:443:{SHORT}",
                "--resolve", f"{IDP_HOST}:{IDP_PORT}:{pa.AGENT_CLIENT_SIDE}"]
        for h in headers:
            argv += ["-H", h]
        if cookies:
            argv += ["-H", "Cookie: " + "; ".join(f"{k}={v}" for k, v in cookies.items())]
        if data is not None:
            argv += ["--data-raw", data]
        r = self.client.run(*argv, url, check=False)
        assert r.returncode == 0, r.stderr
        # Text mode has turned the header lines' CR LF into LF.
        head, _, body = r.stdout.partition("\n\n")
        lines = head.split("\n")
        status = int(lines[0].split()[1])
        hdrs = [tuple(part.strip() for part in l.split(":", 1)) for l in lines[1:] if ":" in l]
        return Answer(status, hdrs, body)

    def sign_on(self, url, **kw):
        """The code flow with curl: the redirect, the provider, the callback. Returns the three
        answers and the trust cookie's value."""
        first = self.fetch(url, **kw)
        assert first.status == 302, (first.status, first.body)
        nonce = {k: v[0][0] for k, v in first.cookies().items() if v[0][0]}
        at_idp = self.fetch(first.header("Location"))
        assert at_idp.status == 302, (at_idp.status, at_idp.body)
        callback = at_idp.header("Location")
        back = self.fetch(callback, cookies=nonce)
        trust = [v for v, _ in back.cookies().get("ozk_trust", []) if v]
        return first, callback, back, trust[0] if trust else None

    def access_log(self):
        f = self.install.log_dir / "web_service_accesses.log"
        return pa.json_lines(f)
