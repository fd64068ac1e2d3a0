"""HTTP CONNECT, the web tunnel and the health-check path allowlist of the real agent's front.

    client 10.210.1.1 ---- agent (UDP stand-in for WireGuard on 127.0.0.1) ---- 10.210.2.2 backend

The shared agent bed with these services of the Go Stavik stand-in, all under enforcing policies
that grant the role in the client's certificate:
  - CONNECT services: "open" (no allow lists, two DNS overrides), "ranged" (10.0.0.0/8 on ports
    8000 to 8080), "listed" (the backend whitelisted, the same pattern beside it) and "rc" (open,
    under a policy of its own that the stand-in withdraws);
  - web-tunnel services whose backend port is the stand-in's, 0 or 70000;
  - "hc", a web service with an HTTP health check, and "hcdown", the same with its backend down:
    clients without a certificate are refused, so only the health check passes.
Targets: the bed's echo server, socat echoes with half-close, the HTTP backend of the web front's
scenes; the tunnel client is python3-websockets.
"""

import asyncio
import json
import re
import socket
import ssl
import threading
import time

import pytest

import agent_bed as pa
from proxy_bed import socket_in
from test_web_front import HTTP_PORT, Backend

websockets = pytest.importorskip("websockets")

pytestmark = pytest.mark.skipif(not pa.PEER.exists(), reason="Stavik stand-in not built")

OPEN, RANGED, LISTED, RC = "10.210.1.30", "10.210.1.31", "10.210.1.32", "10.210.1.33"
TUNNEL, TUNNEL0, TUNNEL70K = "10.210.1.40", "10.210.1.41", "10.210.1.42"
HC, HCDOWN = "10.210.1.50", "10.210.1.51"
WG_PORT = 51820
SINK_PORT, TALKER_PORT, ECHO_HALF_PORT, CLOSED_PORT = 7100, 7200, 7300, 7999
HEALTH_AGENT = "ELB-HealthChecker"
LISTENER_CLOSE_S = 1
RANGE = [{"cidrs": ["10.0.0.0/8"], "ports": {"port_ranges": [{"min": 8000, "max": 8080}]}}]


def policy(pid, roles, version=1):
    spec = {"kind": "OrwickPolicy", "type": "USER", "Metadata": {"id": pid, "name": pid},
            "Spec": {"options": {"disable_tls_client_authentication": False, "l7_protocol": ""},
                     "access": [{"roles": roles, "rules": {"l7_access": []}}],
                     "exception": {"src_addr": []}}}
    return pa.sec(pa.POLICY_TYPE, {"PolicyID": pid, "PolicyName": pid,
                                   "PolicySpec": json.dumps(spec), "PolicyVersion": version,
                                   "Enabled": "TRUE"})


def service(name, frontend, backend, attributes=None, http=None):
    attrs = {"frontend_addresses": [{"cidr": frontend, "port": str(pa.FRONT_PORT)}],
             "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]}
    attrs.update(attributes or {})
    spec = {"attributes": attrs, "backend": backend}
    if http:
        spec["http_settings"] = http
    doc = {"metadata": {"name": name, "cluster": pa.CLUSTER}, "spec": spec}
    return pa.sec(pa.REGISTERED_SERVICE, {"ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                          "ServiceName": name, "ServiceSpec": json.dumps(doc)})


def connect_service(name, frontend, **lists):
    return service(name, frontend, {"target": {"name": pa.BACKEND, "port": str(pa.ECHO_PORT)},
                                    "http_connect": True, **lists})


def tunnel_service(name, frontend, port):
    return service(name, frontend, {"target": {"name": "127.0.0.1", "port": port}},
                   {"web_tunnel": True})


def health_service(name, frontend, port, headers=None):
    """`headers`: the service's header templates (http_settings.headers)."""
    check = {"enabled": True, "path": "/healthz", "user_agent": HEALTH_AGENT, "https": False,
             "from_address": []}
    http = {"enabled": True, "http_health_check": check}
    if headers:
        http["headers"] = headers
    return service(name, frontend, {"target": {"name": pa.BACKEND, "port": str(port)}},
                   http=http)


def attach(pid, name):
    return pa.sec(pa.ATTACH_POLICY, {"PolicyID": pid, "PolicyVersion": 1,
                                     "ServiceID": f"{name}.{pa.CLUSTER}.ozk", "Enabled": "TRUE"})


SERVICES = [
    (connect_service("open", OPEN, dns_overrides={"meta.test": "169.254.169.254",
                                                  "echo.test": pa.BACKEND}), "p-conn", OPEN),
    (connect_service("ranged", RANGED, allow_patterns=RANGE), "p-conn", RANGED),
    (connect_service("listed", LISTED, whitelist=[pa.BACKEND], allow_patterns=RANGE), "p-conn",
     LISTED),
    (connect_service("rc", RC), "p-rc", RC),
    (tunnel_service("wt", TUNNEL, str(WG_PORT)), "p-conn", TUNNEL),
    (health_service("hc", HC, HTTP_PORT), "p-conn", HC),
    (health_service("hcdown", HCDOWN, CLOSED_PORT), "p-conn", HCDOWN),
]
# Tunnel services with ports the agent never takes: the registration refuses them.
REFUSED = [tunnel_service("wt0", TUNNEL0, "0"), tunnel_service("wt70k", TUNNEL70K, "70000")]


class WireGuardStandIn:
    """A UDP socket on the agent's 127.0.0.1:51820. It keeps every datagram with its sender,
    answers "size:N" with N bytes and echoes anything else."""

    def __init__(self, ns):
        self.sock = socket_in(ns, socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", WG_PORT))
        self.got = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            self.got.append((data, peer))
            if data.startswith(b"size:"):
                n = int(data[5:])
                self.sock.sendto(bytes(i % 251 for i in range(n)), peer)
            else:
                self.sock.sendto(data, peer)

    def close(self):
        self.sock.close()


class ConnectAgent(pa.AgentBed):
    def __init__(self, tmp):
        super().__init__(tmp, [front for _, _, front in SERVICES] + [TUNNEL0, TUNNEL70K])
        self.http = Backend(self.backend)
        self.wg = WireGuardStandIn(self.agent)
        self.logs = {}
        # A sink that logs the end of what it received, a talker that sends and closes, an echo
        # that passes a half-close on.
        for port, peer in ((SINK_PORT, "SYSTEM:cat >/dev/null"),
                           (TALKER_PORT, "SYSTEM:printf hello-from-backend"),
                           (ECHO_HALF_PORT, "EXEC:cat")):
            log = self.tmp / f"socat{port}.log"
            self.logs[port] = log
            self.spawn(self.backend, "socat", "-d", "-d", "-lu",
                       f"TCP-LISTEN:{port},bind={pa.BACKEND},reuseaddr,fork", peer,
                       stderr=open(log, "w"))

    def start(self):
        msgs = [policy("p-conn", [pa.ROLE]), policy("p-rc", [pa.ROLE])]
        for svc, pid, _ in SERVICES:
            msgs += [svc, attach(pid, svc["security"]["ServiceName"])]
        msgs += REFUSED
        super().start(pa.transaction("t1", msgs),
                      serving=[(svc["security"]["ServiceID"], front)
                               for svc, _, front in SERVICES],
                      timers=f"listener_close={LISTENER_CLOSE_S}s")

    def stop(self):
        super().stop()
        self.http.close()
        self.wg.close()


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = ConnectAgent(tmp_path_factory.mktemp("web-connect"))
    try:
        b.start()
        yield b
    finally:
        b.stop()


# --- CONNECT ------------------------------------------------------------------------------------


def read_head(sock):
    """One answer's head and the bytes behind it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, f"the connection ended after {data!r}"
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode(), rest


def ask(sock, request):
    """Sends a request, returns (status, head, body) of a framed answer."""
    sock.sendall(request)
    head, rest = read_head(sock)
    length = int(re.search(r"(?i)content-length: (\d+)", head).group(1))
    while len(rest) < length:
        rest += sock.recv(65536)
    return int(head.split()[1]), head, rest[:length].decode()


def connect_request(target, extra=b""):
    return f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode() + extra


def test_connect_answer_table_on_one_connection(bed):
    """Refusals leave the connection open for the next request; the last one tunnels."""
    cases = [
        (OPEN, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 405,
         "Invalid http method, use Connect method"),
        (OPEN, connect_request(pa.BACKEND), 400, "hostname or port is nil"),
        (OPEN, connect_request(f"[2001:db8::1]:{pa.ECHO_PORT}"), 403, "Access denied"),
        (OPEN, connect_request("127.0.0.1:22"), 403, "Access denied"),
        (OPEN, connect_request("localhost:22"), 403, "Access denied"),
        (OPEN, connect_request("169.254.169.254:80"), 403, "Access denied"),
        (OPEN, connect_request("meta.test:80"), 403, "Access denied"),
        (OPEN, connect_request("224.0.0.1:80"), 403, "Access denied"),
        (OPEN, connect_request("0.0.0.0:7000"), 403, "Access denied"),
        (OPEN, connect_request(f"{pa.BACKEND}:{CLOSED_PORT}"), 500, "Connection refused"),
        (RANGED, connect_request(f"{pa.BACKEND}:8081"), 403, "Access denied"),
        (RANGED, connect_request(f"{pa.BACKEND}:{pa.ECHO_PORT}"), 403, "Access denied"),
        (RANGED, connect_request(f"other.test:{pa.ECHO_PORT}"), 403, "Access denied"),
        (LISTED, connect_request("10.1.2.3:8080"), 403, "Access denied"),
    ]
    socks = {front: bed.connect(front) for front in (OPEN, RANGED, LISTED)}
    try:
        for front, request, status, text in cases:
            got, head, body = ask(socks[front], request)
            assert (got, text in body) == (status, True), (request, head, body)
        # Allowed, after all the refusals: the range's upper end, a whitelisted host on a port
        # outside the range, a DNS override.
        for front, target in ((RANGED, f"{pa.BACKEND}:{HTTP_PORT}"),
                              (LISTED, f"{pa.BACKEND}:{pa.ECHO_PORT}"),
                              (OPEN, f"echo.test:{pa.ECHO_PORT}")):
            s = socks[front]
            s.sendall(connect_request(target))
            head, rest = read_head(s)
            assert head.startswith("HTTP/1.1 200"), head
            assert "transfer-encoding" not in head.lower() and rest == b"", head
        assert pa.exchange(socks[LISTED], b"through the tunnel") == b"through the tunnel"
        assert pa.exchange(socks[OPEN], b"overridden") == b"overridden"
        status, _, body = ask(socks[RANGED], b"GET /tunnelled HTTP/1.1\r\nHost: b\r\n\r\n")
        assert (status, body) == (200, "hello /tunnelled\n")
    finally:
        for s in socks.values():
            s.close()


def test_curl_through_the_front_as_an_https_proxy(bed):
    crt, key = bed.pairs[pa.ROLE]
    r = bed.client.run("curl", "-sS", "-m", "20", "-p", "--proxy", f"https://{OPEN}:443",
                       "--proxy-insecure", "--proxy-cert", crt, "--proxy-key", key,
                       f"http://{pa.BACKEND}:{HTTP_PORT}/via-proxy", check=False)
    assert (r.returncode, r.stdout) == (0, "hello /via-proxy\n"), r.stderr


def test_bytes_behind_the_request_arrive_first(bed):
    with bed.connect(OPEN) as s:
        s.sendall(connect_request(f"{pa.BACKEND}:{pa.ECHO_PORT}", b"early bytes"))
        head, rest = read_head(s)
        assert head.startswith("HTTP/1.1 200"), head
        while len(rest) < len(b"early bytes"):
            rest += s.recv(65536)
        assert rest == b"early bytes"
        assert pa.exchange(s, b" then more") == b" then more"


def tunnel(bed, target, front=OPEN):
    s = bed.connect(front)
    s.sendall(connect_request(target))
    head, rest = read_head(s)
    assert head.startswith("HTTP/1.1 200") and rest == b"", head
    return s, bed.cid_of(s)


def test_backend_half_close_reaches_the_client_after_all_bytes(bed):
    s, cid = tunnel(bed, f"{pa.BACKEND}:{TALKER_PORT}")
    got = b""
    with s:
        while chunk := s.recv(65536):
            got += chunk
    assert got == b"hello-from-backend"
    bed.wait_log(lambda m: m == f"[{cid}] IO relay done, copied 18 bytes", 10, "the relay's end")
    bed.wait_log(lambda m: m == f"PROXY [{cid}] handle http connect returning", 10, "the return")


def test_client_half_close_reaches_the_backend(bed):
    before = bed.logs[ECHO_HALF_PORT].read_text().count("is at EOF")
    s, cid = tunnel(bed, f"{pa.BACKEND}:{ECHO_HALF_PORT}")
    assert pa.exchange(s, b"ping") == b"ping"
    s.settimeout(5)
    try:
        s.unwrap()  # the close notification: the end of what the client sends
    except (OSError, ssl.SSLError):
        pass
    s.close()
    bed.wait_log(lambda m: m.startswith(f"[{cid}] IO relay done, copied "), 10, "the relay's end")
    pa.wait_for(lambda: bed.logs[ECHO_HALF_PORT].read_text().count("is at EOF") > before, 10,
                "the backend seeing the end")
    bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] closed HTTP connection "), 10,
                 "the connection's close")


def test_recheck_ends_a_tunnel_whose_policy_is_withdrawn(bed):
    s, cid = tunnel(bed, f"{pa.BACKEND}:{pa.ECHO_PORT}", front=RC)
    with s:
        assert pa.exchange(s, b"before") == b"before"
        bed.send(policy("p-rc", ["nobody"], version=2))
        client = f"{pa.CLIENT}:{s.getsockname()[1]}"
        bed.wait_recheck_close(cid, client, s)
    bed.wait_log(lambda m: m == f"PROXY [{cid}] handle http connect returning", 10, "the return")


# --- web tunnel ---------------------------------------------------------------------------------


def tls_context(bed):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(bed.ca / "ca.crt")
    ctx.load_cert_chain(*bed.pairs[pa.ROLE])
    return ctx


def run_tunnel(bed, front, body):
    """Runs body(ws, cid) on a websocket to the tunnel service at front."""
    raw = bed.raw(front)

    async def main():
        raw.setblocking(False)
        async with websockets.connect(f"wss://{front}/", sock=raw, ssl=tls_context(bed),
                                      server_hostname="", compression=None,
                                      ping_interval=None, max_size=None) as ws:
            return await body(ws, bed.cid_of(raw))

    return asyncio.run(main())


def test_tunnel_carries_one_datagram_per_message_with_its_size_edges(bed):
    async def body(ws, cid):
        start = len(bed.wg.got)
        await ws.send("hello-tunnel")  # a text message, 12 bytes
        assert await asyncio.wait_for(ws.recv(), 10) == b"hello-tunnel"
        assert [len(d) for d, _ in bed.wg.got[start:]] == [12]
        await ws.send(b"size:1400")
        got = await asyncio.wait_for(ws.recv(), 10)
        assert isinstance(got, bytes) and len(got) == 1400
        await ws.send(b"size:5000")
        got = await asyncio.wait_for(ws.recv(), 10)
        assert got == bytes(i % 251 for i in range(4096))
        # A datagram from another local port never reaches the device; the stand-in's does.
        tunnel_port = bed.wg.got[-1][1]
        intruder = socket_in(bed.agent, socket.AF_INET, socket.SOCK_DGRAM)
        intruder.bind(("127.0.0.1", 0))
        intruder.sendto(b"intruder", tunnel_port)
        intruder.close()
        bed.wg.sock.sendto(b"legit", tunnel_port)
        assert await asyncio.wait_for(ws.recv(), 10) == b"legit"
        return cid

    cid = run_tunnel(bed, TUNNEL, body)
    # The clean close ended the tunnel and the entry point, and the proxy closed the connection.
    bed.wait_log(lambda m: m.startswith(f"WEBTUNNEL [{cid}] connection error:"), 10, "the end")
    bed.wait_log(lambda m: m == f"WEBTUNNEL [{cid}] exit from websocket handling", 10, "the return")
    bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] closed HTTP connection "), 10, "the close")


def test_clean_close_without_traffic_ends_the_tunnel(bed):
    async def body(ws, cid):
        return cid

    cid = run_tunnel(bed, TUNNEL, body)
    bed.wait_log(lambda m: m == f"WEBTUNNEL [{cid}] exit from websocket handling", 10, "the return")


@pytest.mark.parametrize("front,line", [(TUNNEL0, "invalid port number: 0"),
                                        (TUNNEL70K, "port 70000 out of range")])
def test_bad_ports_never_make_a_tunnel(bed, front, line):
    """The registration refuses the service, so no tunnel is built for it."""
    assert [m for m in bed.messages() if m.startswith(line)], line
    before = len(bed.messages())
    with pytest.raises((OSError, ssl.SSLError)):
        with bed.connect(front, timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            assert s.recv(1) == b""
            raise OSError("closed")
    assert not [m for m in bed.messages()[before:] if m.startswith("WEBTUNNEL [")]


@pytest.mark.parametrize("front,status,text,end", [
    (TUNNEL, 400, "Connection", "WEBTUNNEL [{}] exit from websocket handling"),
    (OPEN, 405, "use Connect method", "PROXY [{}] handle http connect returning"),
])
def test_an_ordinary_get_gets_the_acceptors_refusal(bed, front, status, text, end):
    before = len(bed.messages())
    with bed.connect(front) as s:
        cid = bed.cid_of(s)
        for _ in range(2):  # the connection stays for the next request
            got, _, body = ask(s, b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
            assert got == status and text in body, body
    # The client's close ends the entry point without the hosted web services' close line.
    bed.wait_log(lambda m: m == end.format(cid), 10, "the return")
    assert not [m for m in bed.messages()[before:] if m.startswith("client conn closed")]


# --- path allowlist -----------------------------------------------------------------------------


def health(bed, front, path, agent):
    before = len(bed.messages())
    argv = ["curl", "-sS", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}",
            f"http://{front}:443{path}"]
    if agent is not None:
        argv[1:1] = ["-A", agent]
    r = bed.client.run(*argv, check=False)

    # The log's own thread writes the line behind the answer.
    def cids():
        return [m.group(1) for m in (re.match(rf"PROXY \[(cid-\d+)\] accepted connection from "
                                              rf"{re.escape(pa.CLIENT)}:\d+$", x)
                                     for x in bed.messages()[before:]) if m]
    return r.stdout, pa.wait_for(cids, 20, "the connection's accepted line")[-1]


@pytest.mark.parametrize("path,agent,status,served", [
    ("/healthz", f"{HEALTH_AGENT}/2.0", "200", True),
    ("/healthz", "elb-healthchecker/2.0", "200", True),
    ("/healthz", "curl/8", "401", False),
    ("/other", f"{HEALTH_AGENT}/2.0", "401", False),
])
def test_health_check_through_the_allowlist(bed, path, agent, status, served):
    got, cid = health(bed, HC, path, agent)
    assert got == status
    if served:
        bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] detected health check "), 10,
                     "the health check's detection")
    else:
        bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] rejected unauthorized peek.Conn"),
                     10, "the refusal")
        assert f"unauthorized request for {path}" in bed.messages()


def test_health_check_with_its_backend_down(bed):
    got, cid = health(bed, HCDOWN, "/healthz", HEALTH_AGENT)
    assert got == "503"
    # The request was let through, so it counts; once the client closed, the server ends, the
    # event queues close and the hand-off returns.
    bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] detected health check "), 15,
                 "the hand-off's return")
