#!/usr/bin/python3
"""A test identity provider over HTTPS, with a control channel for the tests.

    idp.py --listen HOST:PORT --cert CRT --key KEY --domain DOMAIN --control SOCKET

It serves, on one TLS port, whatever host name the client used:
  GET /.well-known/jwks.json   the provider's key set (the issuer is https://issuer.DOMAIN:PORT)
  GET /oidc/userinfo           the user's groups, scriptable per access token
  GET /cloud/certs             the cloud provider's key set (RS256 and ES256 keys)
plus the routes other modules register (signon.py, when it exists beside this file).

The control channel is a Unix socket taking one JSON command per connection and answering one
JSON value (see README.md). Requests are counted by name; the counters are read through it.
"""

import argparse
import base64
import copy
import importlib.util
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa


def b64(n, size=None):
    raw = n.to_bytes(size or (n.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def public_jwk(key, kid):
    pub = key.public_key().public_numbers()
    if isinstance(key, rsa.RSAPrivateKey):
        return {"kty": "RSA", "kid": kid, "use": "sig", "alg": "RS256", "n": b64(pub.n),
                "e": b64(pub.e)}
    return {"kty": "EC", "kid": kid, "use": "sig", "alg": "ES256", "crv": "P-256",
            "x": b64(pub.x, 32), "y": b64(pub.y, 32)}


class Headers:
    """Request headers, looked up without regard to case."""

    def __init__(self, items):
        self._items = [(k.lower(), v) for k, v in items]

    def get(self, name, default=None):
        name = name.lower()
        return next((v for k, v in self._items if k == name), default)

    def __getitem__(self, name):
        v = self.get(name)
        if v is None:
            raise KeyError(name)
        return v

    def __contains__(self, name):
        return self.get(name) is not None


class Req:
    def __init__(self, method, target, headers, body):
        url = urllib.parse.urlsplit(target)
        self.method = method
        self.path = url.path
        self.query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        self.headers = headers
        self.body = body


class App:
    """What the server and the modules that extend it share."""

    def __init__(self, domain, port):
        self.domain = domain
        self.port = port
        self.issuer = f"https://issuer.{domain}:{port}"
        self.config = {
            # Answers of the userinfo endpoint: "default", or by access token under "tokens".
            # Each: {"status": int, "body": JSON value or text, "delay": seconds}.
            "userinfo": {"default": {"status": 200, "body": {"groups": []}, "delay": 0},
                         "tokens": {}},
            # How the key set is answered: {"status": int, "delay": seconds}.
            "jwks": {"status": 200, "delay": 0},
        }
        self.lock = threading.Lock()
        self.counters = {}
        self.routes = {}
        self.controls = {}
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.kid = "idp-1"
        self.cloud_keys = {"cloud-rsa": rsa.generate_private_key(public_exponent=65537,
                                                                  key_size=2048),
                           "cloud-ec": ec.generate_private_key(ec.SECP256R1())}
        # Signs like the others but is published nowhere: forged tokens.
        self.stranger = {"RS256": rsa.generate_private_key(public_exponent=65537, key_size=2048),
                         "ES256": ec.generate_private_key(ec.SECP256R1())}

    def route(self, method, path, fn):
        self.routes[(method, path)] = fn

    def control(self, op, fn):
        """Adds a control command: fn(command dict) -> JSON value."""
        self.controls[op] = fn

    def count(self, name):
        with self.lock:
            self.counters[name] = self.counters.get(name, 0) + 1

    def sign(self, claims):
        """A compact token of `claims` signed with the provider's current key (RS256)."""
        return jwt.encode(claims, self.key, algorithm="RS256", headers={"kid": self.kid})

    def sign_cloud(self, claims, alg="RS256", forged=False):
        kid = "cloud-rsa" if alg == "RS256" else "cloud-ec"
        key = self.stranger[alg] if forged else self.cloud_keys[kid]
        return jwt.encode(claims, key, algorithm=alg, headers={"kid": kid})

    def jwks(self):
        return {"keys": [public_jwk(self.key, self.kid)]}

    def cloud_jwks(self):
        return {"keys": [public_jwk(k, kid) for kid, k in self.cloud_keys.items()]}


def answer_json(status, value):
    return status, {"Content-Type": "application/json"}, json.dumps(value).encode()


def builtin_routes(app):
    def jwks(req):
        app.count("jwks")
        with app.lock:
            spec = dict(app.config["jwks"])
        if spec.get("delay"):
            time.sleep(spec["delay"])
        if spec.get("status", 200) != 200:
            return answer_json(spec["status"], {"error": "scripted"})
        return answer_json(200, app.jwks())

    def cloud_certs(req):
        app.count("cloud_keys")
        return answer_json(200, app.cloud_jwks())

    def userinfo(req):
        app.count("userinfo")
        auth = req.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        app.count(f"userinfo:{token}")
        with app.lock:
            conf = app.config["userinfo"]
            spec = copy.deepcopy(conf["tokens"].get(token, conf["default"]))
        if spec.get("delay"):
            time.sleep(spec["delay"])
        body = spec.get("body", {})
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        return spec.get("status", 200), {"Content-Type": "application/json"}, data

    app.route("GET", "/.well-known/jwks.json", jwks)
    app.route("GET", "/cloud/certs", cloud_certs)
    app.route("GET", "/oidc/userinfo", userinfo)


def merge(dst, src):
    for k, v in src.items():
        if isinstance(v, dict) and isinstance(dst.get(k), dict):
            merge(dst[k], v)
        else:
            dst[k] = v


def builtin_controls(app):
    def config(cmd):
        with app.lock:
            merge(app.config, cmd.get("set", {}))
            return copy.deepcopy(app.config)

    def counters(cmd):
        with app.lock:
            return dict(app.counters)

    def sign(cmd):
        if cmd.get("provider", "idp") == "cloud":
            return app.sign_cloud(cmd["claims"], cmd.get("alg", "RS256"), cmd.get("forged", False))
        if cmd.get("forged", False):
            return jwt.encode(cmd["claims"], app.stranger["RS256"], algorithm="RS256",
                              headers={"kid": app.kid})
        return app.sign(cmd["claims"])

    def info(cmd):
        return {"issuer": app.issuer, "domain": app.domain, "port": app.port}

    for name, fn in (("config", config), ("counters", counters), ("sign", sign), ("info", info)):
        app.control(name, fn)


def make_handler(app):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            self.request.do_handshake()
            super().setup()

        def _serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            req = Req(self.command, self.path, Headers(self.headers.items()), body)
            fn = app.routes.get((self.command, req.path))
            if fn is None:
                app.count("not_found")
                status, headers, data = 404, {"Content-Type": "text/plain"}, b"not found\n"
            else:
                status, headers, data = fn(req)
            try:
                self.send_response(status)
                for k, v in headers.items():
                    if isinstance(v, (list, tuple)):
                        for item in v:
                            self.send_header(k, item)
                    else:
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except OSError:
                pass  # the client gave up (a bounded wait)

        do_GET = do_POST = _serve

        def log_message(self, *args):
            pass

    return Handler


def serve_control(app, path):
    class Control(socketserver.StreamRequestHandler):
        def handle(self):
            try:
                cmd = json.loads(self.rfile.readline())
                fn = app.controls[cmd["op"]]
                reply = {"ok": True, "value": fn(cmd)}
            except Exception as e:  # a bad command fails that command only
                reply = {"ok": False, "error": repr(e)}
            self.wfile.write((json.dumps(reply) + "\n").encode())

    if os.path.exists(path):
        os.unlink(path)
    server = socketserver.ThreadingUnixStreamServer(path, Control)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def load_extensions(app):
    here = Path(__file__).resolve().parent
    if (here / "signon.py").exists():
        sys.path.insert(0, str(here))
        import signon  # noqa: E402
        signon.register(app)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--domain", required=True)
    ap.add_argument("--control", required=True)
    args = ap.parse_args()
    host, port = args.listen.rsplit(":", 1)

    class Server(ThreadingHTTPServer):
        daemon_threads = True

    httpd = Server((host, int(port)), None, bind_and_activate=True)
    app = App(args.domain, httpd.server_address[1])
    httpd.RequestHandlerClass = make_handler(app)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    # The handshake runs in the request's own thread, so a slow client holds no other.
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    builtin_routes(app)
    builtin_controls(app)
    load_extensions(app)
    serve_control(app, args.control)
    print(f"https://{host}:{app.port}", flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
