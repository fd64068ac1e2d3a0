"""What a hostile client finds at the real agent's web front: heads that trickle in, bodies that
stop coming or never end.

    client 10.210.1.1 ---- agent ---- 10.210.2.2 backend (HTTP/1.1 on 8080)

The shared agent bed with these services of the Go Stavik stand-in, under enforcing policies that
grant the role in the client's certificate: "web" (HTTP/1.1) and "h2" (HTTP/2) through the policy
handler, "conn" (HTTP CONNECT), "wt" (the web tunnel), and "hc", a web service with an HTTP health
check, which clients without a certificate reach through the path allowlist. The backend answers
a GET with "hello <path>" and a POST with the count of body bytes it read. A request's head has
the shipped 30 seconds to arrive whole; the pause a body may take is 3 seconds here (a test timer
of the agent; 60 seconds shipped).
"""

import os
import socket
import ssl
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

import agent_bed as pa
import test_web_connect as wc
import test_web_front as wf

pytestmark = pytest.mark.skipif(not pa.PEER.exists(), reason="Stavik stand-in not built")

WEB, H2, CONN, WT, HC = "10.210.1.60", "10.210.1.61", "10.210.1.62", "10.210.1.63", "10.210.1.64"
HEAD_DEADLINE_S = 30
BODY_PAUSE_S = 3
MIB = 1 << 20
SANITIZED = os.environ.get("TOLLGATE_SANITIZE", "OFF") != "OFF"
# A sanitized agent keeps freed memory in quarantine, so its resident size says nothing of what
# the relay holds: it gets a shorter flood, which still has to arrive whole.
FLOOD = (64 if SANITIZED else 400) * MIB


class Backend:
    """GET: "hello <path>"; POST: "got <n> bytes" once the body, counted or chunked, is read."""

    def __init__(self, ns):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.answer(f"hello {self.path}\n")

            def do_POST(self):
                n = 0
                try:
                    if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                        while size := int(self.rfile.readline().split(b";")[0], 16):
                            n += len(self.rfile.read(size))
                            self.rfile.readline()
                        while self.rfile.readline() not in (b"\r\n", b""):
                            pass
                    else:
                        left = int(self.headers.get("Content-Length", "0"))
                        while left and (chunk := self.rfile.read(min(left, MIB))):
                            n += len(chunk)
                            left -= len(chunk)
                    self.answer(f"got {n} bytes\n")
                except (ValueError, OSError):  # a request the agent cut off
                    self.close_connection = True

            def answer(self, text):
                body = text.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = pa.http_server_in(ns, pa.BACKEND, wf.HTTP_PORT, Handler)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class HostileAgent(pa.AgentBed):
    def __init__(self, tmp):
        super().__init__(tmp, (WEB, H2, CONN, WT, HC))
        self.http = Backend(self.backend)

    def start(self):
        setup = [wf.policy("p-web", "http", False, []), wc.policy("p-conn", [pa.ROLE]),
                 wf.registered("web", WEB), wf.attach("p-web", "web", True),
                 wf.registered("h2", H2, http2=True), wf.attach("p-web", "h2", True),
                 wc.connect_service("conn", CONN), wc.attach("p-conn", "conn"),
                 wc.tunnel_service("wt", WT, str(wc.WG_PORT)), wc.attach("p-conn", "wt"),
                 wc.health_service("hc", HC, wf.HTTP_PORT), wc.attach("p-conn", "hc")]
        super().start(pa.transaction("t1", setup),
                      serving=[(f"{name}.{pa.CLUSTER}.ozk", front) for name, front in
                               (("web", WEB), ("h2", H2), ("conn", CONN), ("wt", WT),
                                ("hc", HC))],
                      timers=f"listener_close=1s,request_body={BODY_PAUSE_S}s")

    def h2(self):
        """A TLS session to the HTTP/2 service that chose "h2"."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.ca / "ca.crt")
        ctx.load_cert_chain(*self.pairs[pa.ROLE])
        ctx.set_alpn_protocols(["h2"])
        s = ctx.wrap_socket(self.raw(H2, timeout=10))
        assert s.selected_alpn_protocol() == "h2"
        return s

    def stop(self):
        super().stop()
        self.http.close()


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = HostileAgent(tmp_path_factory.mktemp("web-hostile"))
    try:
        b.start()
        yield b
    finally:
        b.stop()


def answer_of(sock):
    """(status, body) of one answer with a length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, f"the connection ended after {data!r}"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    length = next(int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:"))
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, f"the answer ended after {body!r}"
        body += chunk
    return int(lines[0].split()[1]), body[:length]


HEALTH = f"GET /healthz HTTP/1.1\r\nHost: hc\r\nUser-Agent: {wc.HEALTH_AGENT}/2.0\r\n\r\n".encode()


def ended_by_agent(sock, start, limit):
    """Seconds from `start` until the agent ended the connection, reading what else it sends;
    None when it was still open after `limit` seconds."""
    sock.settimeout(0.2)
    while time.monotonic() - start < limit:
        try:
            if sock.recv(65536) == b"":
                return time.monotonic() - start
        except (TimeoutError, socket.timeout, ssl.SSLWantReadError):
            continue
        except (OSError, ssl.SSLError):
            return time.monotonic() - start
    return None


def drip(sock, first, limit):
    """Sends `first`, then one byte a second; seconds from the first bytes until the agent
    ended the connection (None when it was still open after `limit` seconds)."""
    start = time.monotonic()
    sock.sendall(first)
    while time.monotonic() - start < limit:
        got = ended_by_agent(sock, time.monotonic(), 1)
        if got is not None:
            return time.monotonic() - start
        try:
            sock.sendall(b"a")
        except (OSError, ssl.SSLError):
            return time.monotonic() - start
    return None


def h2_header_block_start():
    """A client preface, empty settings and the start of a HEADERS frame of 16000 bytes whose one
    field's value is still to come."""
    length, value = 16000, 16000 - 6
    frame = length.to_bytes(3, "big") + bytes([1, 0]) + struct.pack("!I", 1)
    field = bytes([0, 1, ord("x"), 0x7F, ((value - 127) & 0x7F) | 0x80, (value - 127) >> 7])
    settings = bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])
    return b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings + frame + field


def in_threads(jobs):
    """Runs each named job on a thread of its own; their results by name."""
    out = {}

    def run(name, job):
        try:
            out[name] = job()
        except BaseException as e:  # reported by the caller's assertion
            out[name] = e

    threads = [threading.Thread(target=run, args=item) for item in jobs.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def test_a_head_that_trickles_in_is_cut_off_after_thirty_seconds(bed):
    """One byte a second of a head, at every reader of client bytes the front has: each
    connection ends once 30 seconds passed since the head's first bytes, unanswered."""
    limit = HEAD_DEADLINE_S + 15
    jobs = {
        "policy front": lambda: drip(bed.connect(WEB), b"GET /slow HTTP/1.1\r\nX-Slow: ", limit),
        "health check": lambda: drip(bed.raw(HC), HEALTH[:-2] + b"X-Slow: ", limit),
        "CONNECT": lambda: drip(bed.connect(CONN), b"CONNECT 10.210.2.2:7000 HTTP/1.1\r\nX: ",
                                limit),
        "web tunnel": lambda: drip(bed.connect(WT), b"GET / HTTP/1.1\r\nUpgrade: websocket\r\n",
                                   limit),
        "HTTP/2": lambda: drip(bed.h2(), h2_header_block_start(), limit),
    }
    got = in_threads(jobs)
    print({name: round(t, 2) if isinstance(t, float) else t for name, t in got.items()})
    for name, t in got.items():
        assert isinstance(t, float), (name, t)
        # The deadline counts from when the agent read the first bytes; the rest is the time the
        # agent and this client take to see the end on a busy machine.
        assert HEAD_DEADLINE_S - 0.5 <= t <= HEAD_DEADLINE_S + 2, (name, t)


def test_bodies_must_keep_moving(bed):
    """A body that stops coming ends its connection after the pause it may take, at the policy
    handler and at the health-check relay alike; one that arrives a piece a second, over twice
    that pause, is forwarded whole and answered."""
    piece, pieces = 1000, 2 * BODY_PAUSE_S

    def stalled(sock, head):
        sock.sendall(head)
        return ended_by_agent(sock, time.monotonic(), BODY_PAUSE_S + 15)

    def slow(sock, head, frame):
        with sock:
            sock.sendall(head)
            for i in range(pieces):
                if i:
                    time.sleep(1)
                sock.sendall(frame(b"u" * piece))
            if frame is chunk:
                sock.sendall(b"0\r\n\r\n")
            return answer_of(sock)

    def chunk(data):
        return b"%x\r\n%s\r\n" % (len(data), data)

    def post(path, length=None):
        framing = f"Content-Length: {length}" if length else "Transfer-Encoding: chunked"
        return (f"POST {path} HTTP/1.1\r\nHost: h\r\nUser-Agent: {wc.HEALTH_AGENT}\r\n"
                f"{framing}\r\n\r\n").encode()

    total = piece * pieces
    got = in_threads({
        "policy front, stalled": lambda: stalled(bed.connect(WEB), post("/up", total) + b"x" * 10),
        "health check, stalled": lambda: stalled(bed.raw(HC), post("/healthz") + chunk(b"x" * 10)),
        "policy front, slow": lambda: slow(bed.connect(WEB), post("/up", total), lambda d: d),
        "health check, slow": lambda: slow(bed.raw(HC), post("/healthz"), chunk),
    })
    for name in ("policy front, stalled", "health check, stalled"):
        t = got[name]
        assert isinstance(t, float) and BODY_PAUSE_S - 0.5 <= t <= BODY_PAUSE_S + 5, (name, t)
    for name in ("policy front, slow", "health check, slow"):
        assert got[name] == (200, f"got {total} bytes\n".encode()), (name, got[name])


def rss_kib(pid, field):
    for line in open(f"/proc/{pid}/status").read().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def test_an_endless_chunked_body_to_the_health_check_streams_through(bed):
    """Refused clients reach the health-check relay: a chunked body of 400 MiB sent to its path
    goes on to the backend as it arrives, and the agent's peak resident size grows by less than
    32 MiB meanwhile; an ordinary health check on the same connection still relays."""
    pid = bed.pid()
    with bed.raw(HC, timeout=120) as s:
        s.sendall(HEALTH)
        assert answer_of(s) == (200, b"hello /healthz\n")
        # The peak is measured from here to the body's end.
        open(f"/proc/{pid}/clear_refs", "w").write("5")
        before = rss_kib(pid, "VmRSS")
        s.sendall(b"POST /healthz HTTP/1.1\r\nHost: hc\r\nUser-Agent: " +
                  wc.HEALTH_AGENT.encode() + b"\r\nTransfer-Encoding: chunked\r\n\r\n")
        piece = b"%x\r\n%s\r\n" % (MIB, os.urandom(MIB))
        for _ in range(FLOOD // MIB):
            s.sendall(piece)
        s.sendall(b"0\r\n\r\n")
        answer = answer_of(s)
        growth = (rss_kib(pid, "VmHWM") - before) << 10
        assert answer == (200, f"got {FLOOD} bytes\n".encode())
        s.sendall(HEALTH)
        assert answer_of(s) == (200, b"hello /healthz\n")
    print(f"peak growth {growth >> 10} KiB for a body of {FLOOD >> 20} MiB")
    if not SANITIZED:
        assert growth < 32 * MIB, f"the agent grew by {growth >> 20} MiB for {FLOOD >> 20} MiB"
