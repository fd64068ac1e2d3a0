"""The policy handler's request road and HTTP/1.1 backend forwarding on the real agent.

    client 10.210.1.1 ---- agent ---- 10.210.2.2 backend (nginx on 8080, event streams on 8081)

The shared agent bed (agent_bed.py) with three hosted web services of the Go Stavik stand-in,
each with layer-7 rules that grant "/*" but deny "/secret*" and the error pages' own paths:
"pol" under an enforcing policy (with "/open/*" exempted from sign-on and policy), "perm" under
a permissive one, and "sse" (permissive) whose backend streams events. nginx answers every
request with what it saw: the request line, its connection's serial number and request count,
the Cookie and X-Forwarded-For headers; its access log tells what reached the backend at all.
A second agent run switches request-level events off and forwards the trust cookie.
"""

import json
import re
import signal
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

import pytest

import agent_bed as pa
from proxy_bed import wait_port

POL, PERM, SSE, TWICE = "10.210.1.20", "10.210.1.21", "10.210.1.22", "10.210.1.23"
NGINX_PORT, SSE_PORT, TWICE_PORT = 8080, 8081, 8082

NGINX_CFG = """
daemon off; master_process off; worker_processes 1; pid {dir}/nginx.pid;
error_log {dir}/nginx.err error;
events {{ worker_connections 256; }}
http {{
  log_format seen '$connection $request';
  access_log {dir}/nginx-access.log seen;
  keepalive_requests 1000; keepalive_timeout 60s;
  server {{
    listen {backend}:{port};
    location / {{
      default_type text/plain;
      return 200 "line=$request conn=$connection req=$connection_requests user=$http_x_user broken=$http_x_broken cookie=$http_cookie xff=$http_x_forwarded_for\\n";
    }}
  }}
}}
"""


def policy(pid):
    rule = {"l7_access": [{"resources": ["/*", "!/secret*", "!/ozk_errors/*"],
                           "actions": ["*"]}], "conditions": {}}
    spec = {"kind": "OrwickPolicy", "type": "USER", "Metadata": {"id": pid, "name": pid},
            "Spec": {"options": {"disable_tls_client_authentication": False,
                                 "l7_protocol": "http"},
                     "access": [{"roles": [pa.ROLE], "rules": rule}],
                     "exception": {"src_addr": []}}}
    return pa.sec(pa.POLICY_TYPE, {"PolicyID": pid, "PolicyName": pid,
                                   "PolicySpec": json.dumps(spec), "PolicyVersion": 1,
                                   "Enabled": "TRUE"})


def registered(name, frontend, port):
    # Header templates name X-User and X-Broken (which does not parse): no road of these
    # services sets them, and none lets the client's values through.
    http_settings = {"enabled": True,
                     "exempted_paths": {"enabled": True, "paths": ["/open/*"]},
                     "headers": {"X-User": "{{.Email.User}}", "X-Broken": "{{.Email"}}
    doc = {"metadata": {"name": name, "cluster": pa.CLUSTER},
           "spec": {"attributes": {
               "frontend_addresses": [{"cidr": frontend, "port": str(pa.FRONT_PORT)}],
               "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
               "backend": {"target": {"name": pa.BACKEND, "port": str(port)}},
               "http_settings": http_settings}}
    return pa.sec(pa.REGISTERED_SERVICE, {"ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                          "ServiceName": name, "ServiceSpec": json.dumps(doc)})


def attach(pid, name, enforcing):
    return pa.sec(pa.ATTACH_POLICY, {"PolicyID": pid, "PolicyVersion": 1,
                                     "ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                     "Enabled": "TRUE" if enforcing else "FALSE"})


class EventStream:
    """Answers every request with an event stream: one event at once, the second only once the
    test lets it go, then the end of the stream."""

    def __init__(self, ns):
        self.release = threading.Event()
        release = self.release

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream; charset=utf-8")
                self.end_headers()
                self.wfile.write(b"data: one\n\n")
                self.wfile.flush()
                release.wait(30)
                self.wfile.write(b"data: two\n\n")

            def log_message(self, *args):
                pass

        self.server = pa.http_server_in(ns, pa.BACKEND, SSE_PORT, Handler, HTTPServer)

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class TwoAnswers:
    """A backend that answers the first request of a connection with two answers in one write,
    and never answers the second request it then reads; it keeps what it read."""

    def __init__(self, ns):
        self.seen = []
        self.sock = pa.listen_in(ns, pa.BACKEND, TWICE_PORT, self._serve, backlog=8)

    def _serve(self, conn, _peer):
        with conn:
            data = b""
            answered = False
            while chunk := conn.recv(65536):
                data += chunk
                while b"\r\n\r\n" in data:
                    head, data = data.split(b"\r\n\r\n", 1)
                    self.seen.append(head.split(b"\r\n")[0].decode())
                    if not answered:
                        answered = True
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfirst\n"
                                     b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsecond\n")

    def close(self):
        self.sock.close()


class PolicyAgent(pa.AgentBed):
    def __init__(self, tmp, settings):
        super().__init__(tmp, (POL, PERM, SSE, TWICE))
        self.settings = settings
        self.nginx_dir = self.tmp / "nginx"
        self.nginx_dir.mkdir()
        (self.nginx_dir / "nginx.conf").write_text(NGINX_CFG.format(
            dir=self.nginx_dir, backend=pa.BACKEND, port=NGINX_PORT))
        self.nginx = None
        self.start_nginx()
        self.sse = EventStream(self.backend)
        self.twice = TwoAnswers(self.backend)

    def start_nginx(self):
        self.nginx = self.spawn(self.backend, "nginx", "-c", self.nginx_dir / "nginx.conf",
                                "-p", self.nginx_dir)
        wait_port(self.backend, pa.BACKEND, NGINX_PORT)

    def stop_nginx(self):
        self.nginx.send_signal(signal.SIGTERM)
        self.nginx.wait(10)

    def backend_requests(self):
        log = self.nginx_dir / "nginx-access.log"
        return log.read_text().splitlines() if log.exists() else []

    def start(self):
        setup = [policy("p-pol"), policy("p-perm"),
                 registered("pol", POL, NGINX_PORT), attach("p-pol", "pol", True),
                 registered("perm", PERM, NGINX_PORT), attach("p-perm", "perm", False),
                 registered("sse", SSE, SSE_PORT), attach("p-perm", "sse", False),
                 registered("twice", TWICE, TWICE_PORT), attach("p-perm", "twice", False)]
        super().start(pa.transaction("t1", setup),
                      serving=[(f"{n}.{pa.CLUSTER}.ozk", f) for n, f in
                               (("pol", POL), ("perm", PERM), ("sse", SSE),
                                ("twice", TWICE))],
                      settings=self.settings)

    def curl(self, *args):
        crt, key = self.pairs[pa.ROLE]
        argv = ["curl", "-sS", "-k", "--noproxy", "*", "-m", "20", "--interface", pa.CLIENT,
                "--http1.1", "--cert", crt, "--key", key]
        return self.client.run(*argv, *args, check=False)

    def access_log(self):
        f = self.install.log_dir / "web_service_accesses.log"
        return pa.json_lines(f)

    def l7_events(self, cid, action):
        return [e for e in self.access_events(cid, action)
                if e.get("AccessLevel") == "l7resource"]

    def stop(self):
        self.sse.close()
        self.twice.close()
        super().stop()


class Wire:
    """HTTP/1.1 answers read off one client connection, bytes beyond an answer kept for the
    next."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        chunk = self.sock.recv(65536)
        self.buf += chunk
        return bool(chunk)

    def _take(self, n):
        while len(self.buf) < n:
            assert self._more(), "the connection ended inside an answer"
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buf:
            assert self._more(), f"the connection ended after {self.buf!r}"
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def answer(self):
        """(status, headers, body): the body by its length, its chunks or the connection's
        end."""
        status = int(self._line().split()[1])
        headers = {}
        while line := self._line():
            k, v = line.decode().split(":", 1)
            headers[k.strip().lower()] = v.strip()
        if "content-length" in headers:
            return status, headers, self._take(int(headers["content-length"]))
        if headers.get("transfer-encoding") == "chunked":
            body = b""
            while size := int(self._line(), 16):
                body += self._take(size)
                self._take(2)
            self._take(2)
            return status, headers, body
        while self._more():
            pass
        body, self.buf = self.buf, b""
        return status, headers, body


def get(path, host="svc"):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()


def cid_requests(bed, cid):
    return [m for m in bed.messages() if m.startswith(f"PROXY [{cid}] ")]


@pytest.fixture(scope="class")
def bed(tmp_path_factory, request):
    b = PolicyAgent(tmp_path_factory.mktemp("web-policy"), request.cls.SETTINGS)
    try:
        b.start()
        yield b
    finally:
        b.stop()


class TestRoad:
    SETTINGS = None

    def test_refusals_and_the_methods_the_road_knows(self, bed):
        seen, logged = len(bed.backend_requests()), len(bed.access_log())
        # An unknown method: answered, never logged, never forwarded.
        r = bed.curl("-X", "BREW", "-w", "|%{http_code}", f"https://{POL}/pot")
        assert r.stdout == "unknown method\n|400", r.stdout + r.stderr
        # A lower-case method is the upper-case one for the rules (and nginx refuses it itself).
        r = bed.curl("-X", "get", "-w", "|%{http_code}", f"https://{POL}/secret/lower")
        assert r.stdout.endswith("|401"), r.stdout
        # Enforcing: the 401 page, an unauthorized event, nothing at the backend.
        with bed.connect(POL) as s:
            cid, wire = bed.cid_of(s), Wire(s)
            s.sendall(get("/secret/x"))
            status, headers, body = wire.answer()
            assert status == 401 and headers["content-type"].startswith("text/html")
            assert b"Unauthorized Request" in body and cid.encode() in body
            # The page's assets load although the rules refuse their paths; the connection stays.
            s.sendall(get("/ozk_errors/css/main.css"))
            status, headers, _ = wire.answer()
            assert status == 200 and headers["content-type"].startswith("text/css")
            s.sendall(get("/ozk_errors/none.css"))
            assert wire.answer()[0] == 404
        bed.wait_log(lambda m: m == f"PROXY [{cid}] request GET /secret/x unauthorized.", 10,
                     "the refusal")
        event = bed.wait_access_event(cid, "unauthorized")
        assert event["RequestData"]["QueryResources"] == ["/secret/x"], event
        assert len(bed.backend_requests()) == seen
        # The access log has a writer of its own, which may write behind the main log's.
        lines = pa.wait_for(lambda: len(bed.access_log()) >= logged + 2 and
                            bed.access_log()[logged:], 20, "the two access-log lines")
        assert [(l["query_type"], l["query_resource"]) for l in lines] == [
            ("get", "/secret/lower"), ("GET", "/secret/x")], lines
        assert lines[-1]["service_id"] == f"pol.{pa.CLUSTER}.ozk"

    def test_permissive_forwards_a_refused_request_with_one_event(self, bed):
        with bed.connect(PERM) as s:
            cid = bed.cid_of(s)
            s.sendall(get("/secret/p"))
            status, _, body = Wire(s).answer()
            assert status == 200 and body.startswith(b"line=GET /secret/p HTTP/1.1 "), body
            event = bed.wait_access_event(cid, "unauthorized")
            assert event["RequestData"]["QueryResources"] == ["/secret/p"], event
            # A second refusal on the connection: once its event is in, a duplicate of the
            # first would be too.
            s.sendall(get("/secret/q"))
            assert Wire(s).answer()[0] == 200
            pa.wait_for(lambda: any(e["RequestData"]["QueryResources"] == ["/secret/q"]
                                    for e in bed.l7_events(cid, "unauthorized")), 20,
                        "the second refusal's event")
        assert len(bed.l7_events(cid, "unauthorized")) == 2

    def test_allowed_requests_are_reported_when_request_events_are_on(self, bed):
        with bed.connect(PERM) as s:
            cid = bed.cid_of(s)
            s.sendall(get("/allowed"))
            assert Wire(s).answer()[0] == 200
        event = pa.wait_for(lambda: bed.l7_events(cid, "authorized"), 20, "the request event")
        assert event[0]["RequestData"]["QueryResources"] == ["/allowed"], event

    def test_traversal_is_judged_on_the_normalised_path(self, bed):
        seen = len(bed.backend_requests())
        for path, status in (("/public/%2e%2e/secret/x", 401), ("/public/../secret/x", 401),
                             ("/%73ecret/x", 401), ("/public/..%2fsecret", 400)):
            r = bed.curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}",
                         f"https://{POL}{path}")
            assert r.stdout == str(status), (path, r.stdout, r.stderr)
        assert len(bed.backend_requests()) == seen
        # An allowed path goes on as received, and the access log keeps it escaped.
        r = bed.curl("--path-as-is", f"https://{POL}/a/%2e%2e/b%2Fc")
        assert r.stdout.startswith("line=GET /a/%2e%2e/b%2Fc HTTP/1.1 "), r.stdout
        # The access log is written behind the answer, by the log's own thread.
        pa.wait_for(lambda: bed.access_log()[-1]["query_resource"] == "/a/%2e%2e/b%2Fc", 20,
                    "the escaped path's access-log line")

    def test_ambiguous_framing_never_reaches_the_backend(self, bed):
        seen = len(bed.backend_requests())
        heads = ["Content-Length: 5\r\nTransfer-Encoding: chunked",
                 "Transfer-Encoding: chunked\r\nContent-Length: 5",
                 "Content-Length: 5\r\nContent-Length: 6",
                 "Transfer-Encoding: gzip",
                 "Transfer-Encoding: chunked, identity",
                 "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip"]
        for head in heads:
            with bed.connect(POL) as s:
                s.sendall(f"POST /f HTTP/1.1\r\nHost: svc\r\n{head}\r\n\r\n"
                          "5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: svc\r\n\r\n"
                          .encode())
                status, _, _ = Wire(s).answer()
                assert status == 400, head
                assert pa.closed_by_agent(s), head
        # What the front parsed is what the backend gets: one chunked body, one framing.
        r = bed.curl("-H", "Transfer-Encoding: chunked", "--data-binary", "hello",
                     f"https://{POL}/post")
        assert r.stdout.startswith("line=POST /post HTTP/1.1 "), r.stdout + r.stderr
        # Once the backend logged that request, anything of the refused ones would be there too.
        new = pa.wait_for(lambda: (lines := bed.backend_requests()[seen:]) and
                          any("/post" in l for l in lines) and lines, 10, "the backend's line")
        assert len(new) == 1 and "/post" in new[0], new

    def test_pipelined_requests_share_one_backend_connection(self, bed):
        with bed.connect(POL) as s:
            wire = Wire(s)
            s.sendall(get("/one") + get("/two"))
            a, b = (wire.answer()[2].decode() for _ in range(2))
        conn_a = re.search(r"conn=(\d+) req=(\d+)", a).groups()
        conn_b = re.search(r"conn=(\d+) req=(\d+)", b).groups()
        assert a.startswith("line=GET /one ") and b.startswith("line=GET /two "), (a, b)
        assert conn_a[0] == conn_b[0] and int(conn_b[1]) == int(conn_a[1]) + 1, (a, b)
        # A second answer that came with the first is read from the backend's buffer at once.
        with bed.connect(TWICE) as s:
            wire = Wire(s)
            s.sendall(get("/a"))
            assert wire.answer()[2] == b"first\n"
            s.sendall(get("/b"))
            assert wire.answer()[2] == b"second\n"
        pa.wait_for(lambda: len(bed.twice.seen) == 2, 10, "the second request at the backend")
        assert bed.twice.seen == ["GET /a HTTP/1.1", "GET /b HTTP/1.1"]

    def test_backend_down_gives_503_then_recovers_on_the_same_connection(self, bed):
        with bed.connect(POL) as s:
            cid, wire = bed.cid_of(s), Wire(s)
            bed.stop_nginx()
            try:
                for _ in range(2):
                    s.sendall(get("/down"))
                    status, headers, body = wire.answer()
                    assert status == 503 and b"Orwick - Service Unavailable" in body, body
            finally:
                bed.start_nginx()
            s.sendall(get("/up"))
            status, _, body = wire.answer()
            assert status == 200 and body.startswith(b"line=GET /up "), body
        warns = [m for m in cid_requests(bed, cid) if m.startswith(f"PROXY [{cid}] got dial error=")]
        assert len(warns) == 2, warns

    def test_front_cookies_are_stripped_and_the_client_address_added(self, bed):
        cookie = "a=1; ozk_nonce_abc=n; ozk_trust=i.d.t.s.c.a.c.t; b=x\\y; c=3"
        r = bed.curl("-H", f"Cookie: {cookie}", f"https://{POL}/c")
        assert f"cookie=a=1; c=3 xff={pa.CLIENT}\n" in r.stdout, r.stdout
        # Exempt requests go on without identification and without X-Forwarded-For.
        r = bed.curl(f"https://{POL}/open/x")
        assert r.stdout.startswith("line=GET /open/x ") and r.stdout.endswith("xff=\n"), r.stdout
        # Neither road lets the client's values of the service's header names through.
        for path in ("/open/forged", "/forged"):
            r = bed.curl("-H", "X-User: admin", "-H", "x-broken: admin", f"https://{POL}{path}")
            assert r.stdout.startswith(f"line=GET {path} ") and \
                " user= broken= cookie=" in r.stdout, r.stdout

    def test_events_reach_the_client_before_the_stream_ends(self, bed):
        crt, key = bed.pairs[pa.ROLE]
        p = bed.client.popen("curl", "-sS", "-N", "-k", "--noproxy", "*", "--http1.1",
                             "--interface", pa.CLIENT, "--cert", crt, "--key", key,
                             f"https://{SSE}/events", stdout=subprocess.PIPE, text=True)
        try:
            assert p.stdout.readline() == "data: one\n"
            assert p.poll() is None  # the backend still holds the stream open
            bed.sse.release.set()
            rest = p.communicate(timeout=20)[0]
        finally:
            if p.poll() is None:
                p.kill()
        # (The blank line after the first event may sit in the pipe's buffer, which the wait
        # with a time-out reads past.)
        assert rest.lstrip("\n") == "data: two\n\n", rest


    def test_refusal_pages_show_the_organisation_records_the_controller_sends(self, bed):
        data_logo = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAE="
        default_logo = 'src="/ozk_errors/images/logo.svg"'
        cases = [
            # support message, link title, link URL, logo, colour; then present and absent texts
            (("Call the desk", "", "https://help.example/desk?a=1&b=2", data_logo, "#1a2B3c"),
             ['<p class="support">Call the desk</p>',
              'href="https://help.example/desk?a=1&amp;b=2"', ">Get Help</a>",
              f'src="{data_logo}"', 'style="background-color: #1a2B3c"'],
             [default_logo]),
            (("<script>alert(1)</script>", "Help", "javascript:alert(1)",
              "http://plain.example/logo.png", "red;background:url(https://x.example/)"),
             ["&lt;script&gt;alert(1)&lt;/script&gt;", default_logo],
             ["<script>", 'class="button"', "javascript", "plain.example", "style="]),
        ]
        for n, ((message, title, url, logo, colour), present, absent) in enumerate(cases):
            bed.send(pa.sec(29, {"OrgID": "o1", "ErrorSupportMessage": message,
                                 "ErrorSupportLinkTitle": title, "ErrorSupportLinkURL": url}),
                     pa.sec(31, {"OrgID": "o1", "BrandingLogo": logo,
                                 "BrandingBackgroundColor": colour}))

            def page():
                with bed.connect(POL) as s:
                    s.sendall(get(f"/secret/page{n}"))
                    status, _, body = Wire(s).answer()
                assert status == 401
                body = body.decode()
                return body if present[0] in body else None
            body = pa.wait_for(page, 20, f"the page of store state {n}")
            for text in present:
                assert text in body, (text, body)
            for text in absent:
                assert text not in body, (text, body)


class TestQuietAgent:
    SETTINGS = {"debugging": {"request_level_events": False},
                "hosted_web_services": {"forward_trust_cookie": True}}

    def test_no_event_for_allowed_requests_and_the_trust_cookie_forwarded(self, bed):
        with bed.connect(PERM) as s:
            cid, wire = bed.cid_of(s), Wire(s)
            s.sendall(get("/allowed"))
            assert wire.answer()[0] == 200
            s.sendall(b"GET /c HTTP/1.1\r\nHost: svc\r\nCookie: ozk_trust=t; a=1; "
                      b"ozk_nonce_q=n\r\n\r\n")
            body = wire.answer()[2].decode()
            assert "cookie=ozk_trust=t; a=1 " in body, body
            s.sendall(get("/secret/q"))
            assert wire.answer()[0] == 200
        bed.wait_access_event(cid, "unauthorized")
        assert bed.l7_events(cid, "authorized") == []
