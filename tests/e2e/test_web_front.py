"""Hosted web services through the layer-7 front of the real agent, end to end.

    client 10.210.1.1 (and 10.210.1.3) ---- agent ---- 10.210.2.2 backend (HTTP/1.1 on 8080)

The bed is the shared agent bed (agent_bed.py) with two web services of the Go Stavik
stand-in: "web" under an enforcing policy whose layer-7 rules grant the role in
the client's certificate, and "h2" with HTTP/2 and an OIDC client, under a permissive policy that
asks for no client certificate and takes 10.210.1.3 as a source-address exception. Clients are
curl and h2load in the client namespace; the backend counts the connections the agent opened.
"""

import json
import re
import time
from http.server import BaseHTTPRequestHandler

import pytest

import agent_bed as pa

CLIENT2 = "10.210.1.3"  # a source-address exception of the h2 service's policy
WEB, H2 = "10.210.1.20", "10.210.1.21"
HTTP_PORT = 8080
IDLE_S, LISTENER_CLOSE_S = 3, 1


def policy(pid, l7, disable_client_cert, exceptions):
    rule = {"l7_access": [{"resources": ["/*", "!/secret*"], "actions": ["*"]}],
            "conditions": {}}
    spec = {"kind": "OrwickPolicy", "type": "USER", "Metadata": {"id": pid, "name": pid},
            "Spec": {"options": {"disable_tls_client_authentication": disable_client_cert,
                                 "l7_protocol": l7},
                     "access": [{"roles": [pa.ROLE], "rules": rule}],
                     "exception": {"src_addr": exceptions}}}
    return pa.sec(pa.POLICY_TYPE, {"PolicyID": pid, "PolicyName": pid,
                                   "PolicySpec": json.dumps(spec), "PolicyVersion": 1,
                                   "Enabled": "TRUE"})


def registered(name, frontend, http2=False, oidc=False):
    doc = {"metadata": {"name": name, "cluster": pa.CLUSTER},
           "spec": {"attributes": {
               "frontend_addresses": [{"cidr": frontend, "port": str(pa.FRONT_PORT)}],
               "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
               "backend": {"target": {"name": pa.BACKEND, "port": str(HTTP_PORT)}},
               "http_settings": {"enabled": True, "enable_http2": http2}}}
    body = {"ServiceID": f"{name}.{pa.CLUSTER}.ozk", "ServiceName": name,
            "ServiceSpec": json.dumps(doc)}
    if oidc:
        body["OIDCClientSpec"] = json.dumps({"client_id": "web-front-client"})
    return pa.sec(pa.REGISTERED_SERVICE, body)


def attach(pid, service, enforcing):
    return pa.sec(pa.ATTACH_POLICY, {"PolicyID": pid, "PolicyVersion": 1,
                                     "ServiceID": f"{service}.{pa.CLUSTER}.ozk",
                                     "Enabled": "TRUE" if enforcing else "FALSE"})


class Backend:
    """An HTTP/1.1 server on the backend that answers "hello <path>" and keeps the peer address
    of every connection it accepted and the path and headers of the last request."""

    def __init__(self, ns):
        peers = self.peers = []
        self.last = {}
        backend = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                peers.append(self.client_address)
                super().setup()

            def do_GET(self):
                backend.last = {"path": self.path, "headers": list(self.headers.items())}
                body = f"hello {self.path}\n".encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = pa.http_server_in(ns, pa.BACKEND, HTTP_PORT, Handler)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def device_of(ns, address):
    line = next(l for l in ns.output("ip", "-o", "addr", "show").splitlines()
                if f" {address}/" in l)
    return line.split()[1]


class WebAgent(pa.AgentBed):
    def __init__(self, tmp):
        super().__init__(tmp, (WEB, H2))
        self.client.run("ip", "addr", "add", f"{CLIENT2}/24", "dev",
                        device_of(self.client, pa.CLIENT))
        self.http = Backend(self.backend)

    def start(self):
        """The bed's start with this file's services and policies."""
        setup = [policy("p-web", "http", False, []), policy("p-h2", "http", True, [CLIENT2]),
                 registered("web", WEB), attach("p-web", "web", True),
                 registered("h2", H2, http2=True, oidc=True), attach("p-h2", "h2", False)]
        super().start(pa.transaction("t1", setup),
                      serving=[(f"{name}.{pa.CLUSTER}.ozk", front)
                               for name, front in (("web", WEB), ("h2", H2))],
                      settings={"debugging": {"inactivity_timeout": IDLE_S * 10**9}},
                      timers=f"listener_close={LISTENER_CLOSE_S}s")

    def curl(self, *args, source=pa.CLIENT, cert=True):
        argv = ["curl", "-sS", "-k", "--noproxy", "*", "-m", "20", "--interface", source]
        if cert:
            crt, key = self.pairs[pa.ROLE]
            argv += ["--cert", crt, "--key", key]
        return self.client.run(*argv, *args, check=False)

    def stop(self):
        super().stop()
        self.http.close()


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = WebAgent(tmp_path_factory.mktemp("web-front"))
    try:
        b.start()
        yield b
    finally:
        b.stop()


def cids_from(bed, source, before):
    """Connection IDs accepted from `source` since `before` messages."""
    return [m.group(1) for m in (re.match(rf"PROXY \[(cid-\d+)\] accepted connection from "
                                          rf"{re.escape(source)}:\d+$", x)
                                 for x in bed.messages()[before:]) if m]


def test_keep_alive_requests_share_one_connection_to_the_front_and_the_backend(bed):
    before, peers = len(bed.messages()), len(bed.http.peers)
    r = bed.curl("--http1.1", "-w", "|%{http_version} %{num_connects}\n",
                 f"https://{WEB}/a", f"https://{WEB}/b", f"https://{WEB}/c")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "".join(f"hello /{p}\n|1.1 {n}\n" for p, n in (("a", 1), ("b", 0),
                                                                      ("c", 0))), r.stdout
    cids = cids_from(bed, pa.CLIENT, before)
    assert len(cids) == 1, cids
    assert len(bed.http.peers) == peers + 1  # one backend connection carried all three
    cid = cids[0]
    # The client closed: 5 s (here 1 s) later the entry point returns and the backend goes once.
    closed = bed.wait_log(lambda m: m.startswith("client conn closed, so closing listener"), 10,
                          "the closed-state hook")
    bed.wait_log(lambda m: m == f"PROXY [{cid}] handle policy returning", 10, "the return")
    bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] closed HTTP connection {pa.CLIENT}:"),
                 10, "the connection's close")
    mine = [m for m in bed.messages() if m.startswith(f"PROXY [{cid}] ")]
    assert mine.count(f"PROXY [{cid}] closed backend connection") == 1, mine
    assert f"PROXY [{cid}] server closed with http: Server closed" in mine
    assert closed


def test_a_path_the_rules_refuse_never_reaches_the_backend(bed):
    before, peers = len(bed.messages()), len(bed.http.peers)
    r = bed.curl("--http1.1", "-w", "|%{http_code}", f"https://{WEB}/secret/x")
    assert "Unauthorized Request" in r.stdout and r.stdout.endswith("|401"), r.stdout + r.stderr
    cid = cids_from(bed, pa.CLIENT, before)[0]
    bed.wait_log(lambda m: m == f"PROXY [{cid}] request GET /secret/x unauthorized.", 10,
                 "the refusal")
    assert len(bed.http.peers) == peers


def test_curl_sees_the_protocol_it_asked_for(bed):
    for flag, version, alpn in (("--http1.1", "1.1", "http/1.1"), ("--http2", "2", "h2")):
        r = bed.curl(flag, "-v", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                     f"https://{H2}/p", cert=False)
        assert r.returncode == 0, r.stderr
        assert r.stdout == f"200 {version}", r.stdout
        assert f"ALPN: server accepted {alpn}" in r.stderr, r.stderr


def test_concurrent_http2_streams(bed):
    r = bed.client.run("h2load", "-n", "200", "-c", "1", "-m", "10", f"https://{H2}/s",
                       check=False, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    # Every stream answered (h2load counts 5xx answers as failed ones).
    assert "200 done, 200 succeeded, 0 failed, 0 errored" in r.stdout, r.stdout
    assert "status codes: 200 2xx" in r.stdout, r.stdout
    assert "Application protocol: h2" in r.stdout, r.stdout


def test_idle_connection_is_closed_by_the_server(bed):
    before = len(bed.messages())
    with bed.connect(WEB) as s:
        s.sendall(b"GET /idle HTTP/1.1\r\nHost: web\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n")
        start = time.monotonic()
        s.settimeout(IDLE_S * 10)
        assert s.recv(4096) == b""  # the server ended the quiet connection
        assert time.monotonic() - start >= IDLE_S - 0.5
    cid = cids_from(bed, pa.CLIENT, before)[0]
    bed.wait_log(lambda m: m == f"PROXY [{cid}] handle policy returning", 10, "the return")


def test_http2_without_tls_is_refused_and_serves_nothing(bed):
    before, peers = len(bed.messages()), len(bed.http.peers)
    r = bed.curl("--http1.1", f"http://{H2}:{pa.FRONT_PORT}/plain", source=CLIENT2, cert=False)
    assert "hello" not in r.stdout
    cid = cids_from(bed, CLIENT2, before)[0]
    bed.wait_log(lambda m: m == f"PROXY [{cid}] l7http.HandlePolicy PROXY [{cid}] cannot enable "
                 "H2 without TLS connection", 20, "the refusal")
    assert len(bed.http.peers) == peers
