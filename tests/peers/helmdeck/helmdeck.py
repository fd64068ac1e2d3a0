"""A stand-in for Helmdeck's access-tier REST API.

Serves GET /api/v2/access_tier_facing/<name>/config and
POST /api/v2/access_tier_facing/<name>/cert_request on loopback, records every request, and can
be told to answer with an error status, with text that is not JSON, to hang up without an answer,
or to say nothing at all.

Used in-process by the end-to-end tests (HelmdeckStandIn) or on its own:
    /usr/bin/python3 helmdeck.py --port 8080 --config config.json [--api-key KEY]
"""

import argparse
import base64
import datetime
import http.server
import json
import socket
import ssl
import threading
import time

PREFIX = "/api/v2/access_tier_facing/"


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body

    def __repr__(self):
        return f"Request({self.method} {self.path})"


class HelmdeckStandIn:
    """mode: "ok" (the configured answers), "status" (status_code with status_body), "badjson"
    (200 with text that is not JSON), "hangup" (read the request, close without answering) or
    "silent" (read the request, never answer)."""

    def __init__(self, config=None, api_key=None, tls=None, port=0, host="127.0.0.1"):
        self.host = host
        self.config = config if config is not None else {}
        self.api_key = api_key
        self.mode = "ok"
        self.status_code = 500
        self.status_body = "internal error"
        self.cert_reply = None  # dict for "data", or None to sign with the stand-in's own CA
        self.requests = []
        self._lock = threading.Lock()
        self._ca = None
        handler = self._handler_class()
        self.server = http.server.ThreadingHTTPServer((host, port), handler)
        self.server.daemon_threads = True
        if tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls[0], tls[1])
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls is not None else "http"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def url(self):
        return f"{self.scheme}://{self.host}:{self.port}"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def recorded(self):
        with self._lock:
            return list(self.requests)

    # --- answers -------------------------------------------------------------------------

    def _config_reply(self):
        return {"request_id": "stand-in", "error_code": 0, "error_description": "",
                "data": self.config}

    def _sign(self, csr_pem):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        now = datetime.datetime.now(datetime.timezone.utc)
        if self._ca is None:
            key = ec.generate_private_key(ec.SECP256R1())
            name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "stand-in root")])
            cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                    .public_key(key.public_key()).serial_number(x509.random_serial_number())
                    .not_valid_before(now - datetime.timedelta(minutes=5))
                    .not_valid_after(now + datetime.timedelta(days=365))
                    .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
                    .sign(key, hashes.SHA256()))
            self._ca = (key, cert)
        key, ca = self._ca
        csr = x509.load_pem_x509_csr(csr_pem.encode())
        cert = (x509.CertificateBuilder().subject_name(csr.subject).issuer_name(ca.subject)
                .public_key(csr.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(minutes=5))
                .not_valid_after(now + datetime.timedelta(days=365))
                .sign(key, hashes.SHA256()))
        pem = serialization.Encoding.PEM
        return {"cluster_name": "stand-in",
                "root_ca_certs": base64.b64encode(ca.public_bytes(pem)).decode(),
                "intermediate_ca_certs": "",
                "issued_cert": base64.b64encode(cert.public_bytes(pem)).decode()}

    def _cert_reply(self, body):
        if self.cert_reply is not None:
            data = self.cert_reply
        else:
            data = self._sign(json.loads(body)["csr"]["ReqPEM"])
        return {"request_id": "stand-in", "error_code": 0, "error_description": "", "data": data}

    def _handler_class(self):
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, code, body, ctype="application/json"):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                with stand_in._lock:
                    stand_in.requests.append(
                        Request(self.command, self.path, dict(self.headers.items()), body))
                mode = stand_in.mode
                if mode == "hangup":
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if mode == "silent":
                    time.sleep(3600)
                    return
                if mode == "status":
                    self._answer(stand_in.status_code, stand_in.status_body, "text/plain")
                    return
                if stand_in.api_key is not None and \
                        self.headers.get("Authorization") != "Bearer " + stand_in.api_key:
                    self._answer(401, '{"error_description":"unauthorized"}')
                    return
                if mode == "badjson":
                    self._answer(200, "this is not json")
                    return
                if not self.path.startswith(PREFIX):
                    self._answer(404, "not found", "text/plain")
                    return
                rest = self.path[len(PREFIX):]
                if self.command == "GET" and rest.endswith("/config"):
                    self._answer(200, json.dumps(stand_in._config_reply()))
                elif self.command == "POST" and rest.endswith("/cert_request"):
                    self._answer(200, json.dumps(stand_in._cert_reply(body)))
                else:
                    self._answer(404, "not found", "text/plain")

            do_GET = _serve
            do_POST = _serve

        return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1", help="the address to listen on")
    parser.add_argument("--config", help="JSON file with the access-tier configuration")
    parser.add_argument("--api-key")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    tls = (args.tls_cert, args.tls_key) if args.tls_cert else None
    stand_in = HelmdeckStandIn(config, api_key=args.api_key, tls=tls, port=args.port,
                              host=args.host)
    print(stand_in.url, flush=True)
    stand_in.server.serve_forever()


if __name__ == "__main__":
    main()
