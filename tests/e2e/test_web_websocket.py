"""Websocket upgrades of a hosted web service on the real agent, in message mode and in duplex
mode (hosted_web_services.enable_websocket_duplex).

    client 10.210.1.1 ---- agent ---- 10.210.2.2 backend (python3-websockets on 8090,
                                                          scripted raw sockets on 8091)

The backend "ws" echoes every message with its type, picks the subprotocol "two", refuses
"/refuse" with 403, and remembers the close frames it got. The backend "wsraw" plays a script
picked by the request's path (drops, bytes right behind its answer, half-closes, malformed
frames, refusals that leave its connection open); "wsgone" points at a port where nothing
listens. The rules grant "/*" but "/secret*". The client speaks the websocket framing
itself over the TLS session, so that every byte and frame it receives is seen as it came. The
time limit after a websocket's first clean end is 2 seconds here (a test timer of the agent).
"""

import asyncio
import base64
import hashlib
import http
import os
import socket
import ssl
import struct
import threading
import time

import pytest
import websockets

import agent_bed as pa
from proxy_bed import socket_in
from test_web_policy import attach, policy, registered

WS, RAW, GONE = "10.210.1.30", "10.210.1.31", "10.210.1.32"
WS_PORT, RAW_PORT, GONE_PORT = 8090, 8091, 8099
END_LIMIT = "websocket_end=2s"


def masked(payload, mask):
    """payload XOR the repeated 4-byte mask, fast enough for messages of megabytes."""
    n = len(payload)
    if not n:
        return b""
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big")


def frame_bytes(op, payload, fin=True, mask=None):
    """One frame; masked (a client's) when mask is given."""
    n = len(payload)
    bit = 0x80 if mask is not None else 0
    head = bytes([(0x80 if fin else 0) | op])
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if mask is None:
        return head + payload
    return head + mask + masked(payload, mask)


class Backend:
    def __init__(self, ns):
        self.closes = []
        self.by_path = {}
        self.loop = asyncio.new_event_loop()
        sock = socket_in(ns)
        sock.bind((pa.BACKEND, WS_PORT))
        sock.listen(16)
        ready = threading.Event()

        async def main():
            self.server = await websockets.serve(
                self.handler, sock=sock, subprotocols=["two"], max_size=None,
                process_request=self.process_request)
            ready.set()
            await self.server.wait_closed()

        threading.Thread(target=self.loop.run_until_complete, args=(main(),),
                         daemon=True).start()
        assert ready.wait(10)

    async def handler(self, ws):
        try:
            async for msg in ws:
                await ws.send(msg)
        except websockets.exceptions.ConnectionClosed:
            pass
        self.closes.append((ws.close_code, ws.close_reason))
        self.by_path[ws.path] = (ws.close_code, ws.close_reason)

    async def process_request(self, path, headers):
        if path.startswith("/refuse"):
            return http.HTTPStatus.FORBIDDEN, [("X-Why", "policy")], b"not for you"
        return None

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)


class Frames:
    """Websocket frames read from a byte stream."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def raw_frame(self):
        """(first byte, whether masked, unmasked payload)."""
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, off = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, off = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, off = struct.unpack("!Q", self.buf[2:10])[0], 10
        mask = None
        if b1 & 0x80:
            self._need(off + 4)
            mask, off = self.buf[off:off + 4], off + 4
        self._need(off + n)
        payload, self.buf = self.buf[off:off + n], self.buf[off + n:]
        return b0, mask is not None, masked(payload, mask) if mask else bytes(payload)

    def ended(self):
        """Whether the stream ends with no more bytes; a time-out is no end."""
        try:
            self._need(len(self.buf) + 1)
        except TimeoutError:
            return False
        except (EOFError, OSError, ssl.SSLError):
            return True
        return False


class RawBackend:
    """Scripted websocket backend on plain sockets: the first part of the request's path names
    the script (script_<name>); what each script saw is kept under the request's path."""

    BEHIND = b"right behind the answer"

    def __init__(self, ns):
        self.seen = {}
        self.sock = pa.listen_in(ns, pa.BACKEND, RAW_PORT, self._serve)

    def _serve(self, conn, _peer):
        with conn:
            conn.settimeout(30)
            f = Frames(conn)
            try:
                while b"\r\n\r\n" not in f.buf:
                    f._need(len(f.buf) + 1)
                head, f.buf = f.buf.split(b"\r\n\r\n", 1)
                lines = head.decode().split("\r\n")
                path = lines[0].split()[1]
                key = next(l.split(":", 1)[1].strip() for l in lines[1:]
                           if l.lower().startswith("sec-websocket-key:"))
                accept = base64.b64encode(hashlib.sha1(
                    (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
                answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n")
                script = getattr(self, "script_" + path.split("/")[1])
                self.seen[path] = script(conn, f, answer.encode(), path)
            except (OSError, EOFError, StopIteration) as e:
                self.seen.setdefault(path if "path" in locals() else "?", repr(e))

    # Each script gets the connection, its frame reader and the 101 answer; returns what it saw.

    def script_drop(self, conn, f, answer, path):
        conn.sendall(answer + frame_bytes(1, b"last words"))
        conn.shutdown(socket.SHUT_RDWR)  # gone without a close frame
        return "dropped"

    def script_behind(self, conn, f, answer, path):
        conn.sendall(answer + frame_bytes(1, self.BEHIND))  # one segment
        return f.raw_frame()

    def script_halfclose(self, conn, f, answer, path):
        conn.sendall(answer)
        got = b""
        while chunk := conn.recv(65536):
            got += chunk
        conn.sendall(frame_bytes(1, b"after your end"))
        return got

    def script_close1005(self, conn, f, answer, path):
        conn.sendall(answer + frame_bytes(8, b""))
        return f.raw_frame()

    def script_linger(self, conn, f, answer, path):
        """Sends a tick every 100 ms for at most 30 seconds and never answers a close frame."""
        conn.sendall(answer)
        frames = []
        threading.Thread(target=lambda: frames.append(f.raw_frame()), daemon=True).start()
        try:
            for _ in range(300):
                conn.sendall(frame_bytes(1, b"tick"))
                time.sleep(0.1)
        except OSError:
            pass
        return frames

    NOT_FOUND = b"no websocket here"

    def script_refuse404(self, conn, f, answer, path):
        """Refuses with 404 and keeps its connection: every later request on it is answered
        "plain <request line>" and kept, as it arrives, under the upgrade's path."""
        seen = self.seen[path] = []
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(self.NOT_FOUND), self.NOT_FOUND))
        while True:
            while b"\r\n\r\n" not in f.buf:
                f._need(len(f.buf) + 1)
            head, f.buf = f.buf.split(b"\r\n\r\n", 1)
            line = head.split(b"\r\n")[0].decode()
            seen.append(line)
            body = f"plain {line}".encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))

    def script_badaccept(self, conn, f, answer, path):
        """Switches protocols with an accept value of another key, then talks websocket."""
        conn.sendall(answer.replace(b"Sec-WebSocket-Accept: ",
                                    b"Sec-WebSocket-Accept: x") + frame_bytes(1, b"sneaked"))
        return f.raw_frame()

    def script_bad(self, conn, f, answer, path):
        conn.sendall(answer + BACKEND_MALFORMED[path.split("/")[2]])
        return f.raw_frame()

    def close(self):
        self.sock.close()


class WsAgent(pa.AgentBed):
    def __init__(self, tmp, settings):
        super().__init__(tmp, (WS, RAW, GONE))
        self.settings = settings
        self.ws_backend = Backend(self.backend)
        self.raw_backend = RawBackend(self.backend)

    def start(self):
        setup = [policy("p-ws")]
        for name, port in (("ws", WS_PORT), ("wsraw", RAW_PORT), ("wsgone", GONE_PORT)):
            setup += [registered(name, {"ws": WS, "wsraw": RAW, "wsgone": GONE}[name], port),
                      attach("p-ws", name, True)]
        super().start(pa.transaction("t1", setup),
                      serving=[(f"{n}.{pa.CLUSTER}.ozk", a) for n, a in
                               (("ws", WS), ("wsraw", RAW), ("wsgone", GONE))],
                      settings=self.settings, timers=END_LIMIT)

    def stop(self):
        self.ws_backend.close()
        self.raw_backend.close()
        super().stop()


class Client(Frames):
    """The websocket client's side of one TLS session."""

    def upgrade(self, path, protocols=None):
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET {path} HTTP/1.1\r\nHost: ws.example\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n")
        if protocols:
            req += f"Sec-WebSocket-Protocol: {protocols}\r\n"
        self.sock.sendall((req + "\r\n").encode())
        while b"\r\n\r\n" not in self.buf:
            self._need(len(self.buf) + 1)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:])}
        return int(lines[0].split()[1]), headers

    def body(self, n):
        self._need(n)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def get(self, path):
        """An ordinary GET on the connection: (status, body) of its answer, which has a
        length."""
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: ws.example\r\n\r\n".encode())
        while b"\r\n\r\n" not in self.buf:
            self._need(len(self.buf) + 1)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:])}
        return int(lines[0].split()[1]), self.body(int(headers["content-length"]))

    def send(self, op, payload, fin=True):
        self.sock.sendall(frame_bytes(op, payload, fin, os.urandom(4)))

    def frame(self):
        b0, was_masked, payload = self.raw_frame()
        assert not was_masked, "a server frame came masked"
        return b0, payload

    def message(self):
        b0, first = self.frame()
        op, data = b0 & 0x0F, bytearray(first)
        while not b0 & 0x80:
            b0, more = self.frame()
            data += more
        return op, bytes(data)


M = b"\x01\x02\x03\x04"
# What a client or a backend sends right after the handshake, each answered with close 1002.
CLIENT_MALFORMED = {
    "unmasked": frame_bytes(1, b"hi"),
    "reserved-bit": bytes([0xC1]) + frame_bytes(1, b"hi", mask=M)[1:],
    "unknown-opcode": frame_bytes(3, b"", mask=M),
    "long-ping": frame_bytes(9, b"x" * 126, mask=M),
    "fragmented-ping": frame_bytes(9, b"", fin=False, mask=M),
    "continuation-first": frame_bytes(0, b"x", mask=M),
    "text-inside-message": frame_bytes(1, b"a", fin=False, mask=M) + frame_bytes(1, b"b", mask=M),
    "one-byte-close": frame_bytes(8, b"\x03", mask=M),
    "close-code-1005": frame_bytes(8, struct.pack("!H", 1005), mask=M),
    "close-bad-utf8": frame_bytes(8, struct.pack("!H", 1000) + b"\xff", mask=M),
    "length-not-minimal": bytes([0x81, 0x80 | 126, 0, 5]) + M + masked(b"hello", M),
}
BACKEND_MALFORMED = {
    "masked": frame_bytes(1, b"hi", mask=M),
    "reserved-bit": bytes([0xC1]) + frame_bytes(1, b"hi")[1:],
    "unknown-opcode": frame_bytes(3, b""),
    "long-ping": frame_bytes(9, b"x" * 126),
    "fragmented-ping": frame_bytes(9, b"", fin=False),
    "continuation-first": frame_bytes(0, b"x"),
    "one-byte-close": frame_bytes(8, b"\x03"),
    "close-code-1005": frame_bytes(8, struct.pack("!H", 1005)),
    "length-not-minimal": bytes([0x82, 127]) + struct.pack("!Q", 5) + b"hello",
}


def rss_kib(pid, field):
    for line in open(f"/proc/{pid}/status").read().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


class HalfClosingTLS:
    """A TLS client session over a plain socket whose sending side can end alone: the close
    notification goes out and reading goes on."""

    def __init__(self, bed, front):
        self.raw = bed.raw(front)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(bed.ca / "ca.crt")
        ctx.load_cert_chain(*bed.pairs[pa.ROLE])
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing)
        self._run(self.tls.do_handshake)

    def _run(self, op, *args):
        while True:
            try:
                out = op(*args)
                self._flush()
                return out
            except ssl.SSLWantReadError:
                self._flush()
                chunk = self.raw.recv(65536)
                if chunk:
                    self.incoming.write(chunk)
                else:
                    self.incoming.write_eof()

    def _flush(self):
        if data := self.outgoing.read():
            self.raw.sendall(data)

    def sendall(self, data):
        self._run(self.tls.write, data)

    def recv(self, n):
        try:
            return self._run(self.tls.read, n)
        except ssl.SSLZeroReturnError:
            return b""

    def end_sending(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()

    def close(self):
        self.raw.close()


@pytest.fixture(scope="class")
def bed(tmp_path_factory, request):
    b = WsAgent(tmp_path_factory.mktemp("web-ws"), request.cls.SETTINGS)
    try:
        b.start()
        yield b
    finally:
        b.stop()


class BothModes:
    """Scenes whose outcome the client sees alike in both modes; each mode checks its log."""

    def test_messages_pings_and_close(self, bed):
        with bed.connect(WS) as s:
            cid, c = bed.cid_of(s), Client(s)
            status, headers = c.upgrade("/chat?room=1", "one, two")
            assert status == 101 and headers["sec-websocket-protocol"] == "two", headers
            big = os.urandom(3 << 20)
            for op, payload in [(1, b"hello"), (2, b"\x00\x01"), (2, big)]:
                c.send(op, payload)
                assert c.message() == (op, payload)
            # A ping is answered by the side it reached; a message then still echoes.
            c.send(9, b"are you there")
            assert c.frame() == (0x8A, b"are you there")
            c.send(1, b"after ping", fin=False)
            c.send(0, b"!")
            assert c.message() == (1, b"after ping!")
            c.send(8, struct.pack("!H", 4001) + b"bye")
            b0, payload = c.frame()
            assert b0 == 0x88 and struct.unpack("!H", payload[:2])[0] == 4001
            assert c.ended()
        pa.wait_for(lambda: (4001, "bye") in bed.ws_backend.closes, 10, "the backend's close")
        self.check_log(bed, cid)

    def test_exempt_upgrade_skips_identification_and_is_proxied(self, bed):
        with bed.connect(WS) as s:
            cid, c = bed.cid_of(s), Client(s)
            assert c.upgrade("/open/chat")[0] == 101
            c.send(1, b"exempt")
            assert c.message() == (1, b"exempt")
        bed.wait_log(lambda m: m == f"PROXY [{cid}] relay the packets matched, reason:exempted "
                     "paths", 10, "the exemption")

    def test_refused_upgrade_reaches_the_client(self, bed):
        with bed.connect(WS) as s:
            c = Client(s)
            status, headers = c.upgrade("/refuse")
            assert status == 403 and headers["x-why"] == "policy", headers
            assert c.body(int(headers["content-length"])) == b"not for you"

    def test_refused_upgrade_then_a_refused_path_never_reaches_the_backend(self, bed):
        """An upgrade the rules allow, refused by the backend with 404: the refusal reaches the
        client as it came; in duplex mode the connection then goes on request by request, each
        one judged by the rules, so a path they refuse is answered 401 by the agent."""
        with bed.connect(RAW) as s:
            c = Client(s)
            status, headers = c.upgrade("/refuse404")
            assert status == 404, headers
            assert c.body(int(headers["content-length"])) == RawBackend.NOT_FOUND
            self.after_refusal(c)
        seen = pa.wait_for(lambda: "/refuse404" in bed.raw_backend.seen, 10,
                           "the backend's connection") and bed.raw_backend.seen["/refuse404"]
        assert not [line for line in seen if "/secret" in line], seen

    def test_a_switch_without_the_clients_accept_is_no_take_over(self, bed):
        """A 101 whose accept value is not the one of the key sent: 502, and nothing the
        backend sends behind it reaches the client."""
        with bed.connect(RAW) as s:
            c = Client(s)
            status, headers = c.upgrade("/badaccept")
            assert (status, headers["content-length"]) == (502, "0"), headers
            self.after_bad_switch(c)

    def test_dropped_backend_ends_the_relay(self, bed):
        with bed.connect(RAW) as s:
            cid, c = bed.cid_of(s), Client(s)
            assert c.upgrade("/drop")[0] == 101
            assert c.message() == (1, b"last words")
            assert c.ended()
        self.check_dropped(bed, cid)

    def test_bytes_right_behind_the_answer_reach_the_client(self, bed):
        with bed.connect(RAW) as s:
            c = Client(s)
            assert c.upgrade("/behind")[0] == 101
            assert c.message() == (1, RawBackend.BEHIND)

    def test_large_message_streams_through_small_memory(self, bed):
        size = 48 << 20
        big = os.urandom(size)
        pid = bed.pid()
        # The echo of 48 MiB through the agent and a Python backend may pause for longer than
        # the usual ten seconds on a busy machine; the bound here is on memory, not time.
        with bed.connect(WS, timeout=60) as s:
            c = Client(s)
            assert c.upgrade("/big")[0] == 101
            c.send(2, b"warm up")
            assert c.message() == (2, b"warm up")
            # The peak is measured from here to the echo's end.
            open(f"/proc/{pid}/clear_refs", "w").write("5")
            before = rss_kib(pid, "VmRSS")
            c.send(2, big)
            assert c.message() == (2, big)
            growth = (rss_kib(pid, "VmHWM") - before) << 10
        print(f"peak growth {growth >> 10} KiB for a message of {size >> 20} MiB")
        # A sanitized agent holds freed memory in quarantine, so its resident size says nothing
        # of what the relay keeps; the release build's run checks it.
        if os.environ.get("TOLLGATE_SANITIZE", "OFF") == "OFF":
            assert growth < size // 16, \
                f"the agent grew by {growth >> 20} MiB for {size >> 20} MiB"


class TestMessageMode(BothModes):
    SETTINGS = None

    def check_log(self, bed, cid):
        bed.wait_log(lambda m: m == f"PROXY [{cid}] established frontend and backend websockets",
                     10, "the established websockets")

    def after_refusal(self, c):
        # The front ends both websockets' connections once the handshake failed.
        assert c.ended()

    def after_bad_switch(self, c):
        assert c.ended()

    def check_dropped(self, bed, cid):
        done = bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] websocket "
                                                   "doneBackendToFrontend, err:"), 10, "the end")
        assert not done[0].endswith("err:<nil>"), done
        bed.wait_log(lambda m: m == f"PROXY [{cid}] closed frontend and backend websockets", 10,
                     "both websockets closed")

    def test_unreachable_backend_gets_502(self, bed):
        with bed.connect(GONE) as s:
            cid, c = bed.cid_of(s), Client(s)
            status, headers = c.upgrade("/chat")
            assert status == 502 and headers["content-length"] == "0", headers
            assert c.ended()
        bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] failed to set up backend websocket "
                                            "to ws://ws.example/chat: "), 10, "the failure")

    def test_close_1005_passes_with_an_empty_payload(self, bed):
        # From the client: the backend sees no status and answers with an empty close itself.
        with bed.connect(WS) as s:
            c = Client(s)
            assert c.upgrade("/nostatus")[0] == 101
            c.send(8, b"")
            assert c.frame() == (0x88, b"")
            assert c.ended()
        pa.wait_for(lambda: bed.ws_backend.by_path.get("/nostatus") == (1005, ""), 10,
                    "the backend's close")
        # From the backend.
        with bed.connect(RAW) as s:
            c = Client(s)
            assert c.upgrade("/close1005")[0] == 101
            assert c.frame() == (0x88, b"")
            c.send(8, b"")
            assert c.ended()
        assert pa.wait_for(lambda: bed.raw_backend.seen.get("/close1005"), 10,
                           "the client's close") == (0x88, True, b"")

    def test_relay_ends_at_the_limit_after_the_first_clean_end(self, bed):
        with bed.connect(RAW) as s:
            cid, c = bed.cid_of(s), Client(s)
            assert c.upgrade("/linger")[0] == 101
            assert c.message() == (1, b"tick")
            c.send(8, struct.pack("!H", 1000) + b"done")
            # The backend goes on sending and never answers; its messages still reach the
            # client until the limit ends the relay (long before the backend stops).
            after = 0
            while not c.ended():
                assert c.message() == (1, b"tick")
                after += 1
            assert after > 1
        bed.wait_log(lambda m: m == f"PROXY [{cid}] websocket timed out", 10, "the time-out")
        lines = [m for m in bed.messages() if m.startswith(f"PROXY [{cid}] websocket done") or
                 m == f"PROXY [{cid}] websocket timed out"]
        assert lines == [f"PROXY [{cid}] websocket doneFrontendToBackend, err:<nil>",
                         f"PROXY [{cid}] websocket timed out"], lines
        got = pa.wait_for(lambda: bed.raw_backend.seen.get("/linger"), 10, "the backend's end")
        assert got == [(0x88, True, struct.pack("!H", 1000) + b"done")]

    @pytest.mark.parametrize("case", sorted(CLIENT_MALFORMED))
    def test_malformed_client_frame_is_answered_with_1002(self, bed, case):
        path = f"/chat?case={case}"
        with bed.connect(WS) as s:
            c = Client(s)
            assert c.upgrade(path)[0] == 101
            s.sendall(CLIENT_MALFORMED[case])
            b0, payload = c.frame()
            assert b0 == 0x88 and struct.unpack("!H", payload[:2])[0] == 1002, payload
            assert c.ended()
        # The backend's connection ends without a close frame.
        pa.wait_for(lambda: bed.ws_backend.by_path.get(path), 10, "the backend's end")
        assert bed.ws_backend.by_path[path][0] == 1006

    @pytest.mark.parametrize("case", sorted(BACKEND_MALFORMED))
    def test_malformed_backend_frame_is_answered_with_1002(self, bed, case):
        path = f"/bad/{case}"
        with bed.connect(RAW) as s:
            c = Client(s)
            assert c.upgrade(path)[0] == 101
            # Nothing of it reaches the client, whose connection ends.
            assert c.ended()
        b0, was_masked, payload = pa.wait_for(lambda: bed.raw_backend.seen.get(path), 10,
                                              "the backend's close")
        assert (b0, was_masked) == (0x88, True) and struct.unpack("!H", payload[:2])[0] == 1002


class TestDuplexMode(BothModes):
    SETTINGS = {"hosted_web_services": {"enable_websocket_duplex": True}}

    def check_log(self, bed, cid):
        bed.wait_log(lambda m: m.startswith(f"[{cid}] ws: all done for "), 10, "the relay's end")

    def check_dropped(self, bed, cid):
        bed.wait_log(lambda m: m.startswith(f"[{cid}] ws: (back->front) copy end for "), 10,
                     "the backend's end")
        self.check_log(bed, cid)

    def after_refusal(self, c):
        status, body = c.get("/secret/x")
        assert status == 401 and b"Unauthorized Request" in body, (status, body)
        # An allowed request goes on over the backend connection the refusal left open.
        assert c.get("/refuse404/next") == (200, b"plain GET /refuse404/next HTTP/1.1")

    def after_bad_switch(self, c):
        status, body = c.get("/secret/x")
        assert status == 401 and b"Unauthorized Request" in body, (status, body)

    def test_unreachable_backend_closes_the_connection(self, bed):
        with bed.connect(GONE) as s:
            cid, c = bed.cid_of(s), Client(s)
            with pytest.raises((EOFError, OSError)):
                c.upgrade("/chat")
        bed.wait_log(lambda m: m.startswith(f"PROXY [{cid}] ws: backend dial: "), 10,
                     "the failure")

    def test_client_half_close_reaches_the_backend_and_its_answer_the_client(self, bed):
        tls = HalfClosingTLS(bed, RAW)
        try:
            cid, c = bed.cid_of(tls.raw), Client(tls)
            assert c.upgrade("/halfclose")[0] == 101
            sent = frame_bytes(1, b"from the client", mask=M)
            tls.sendall(sent)
            tls.end_sending()
            # The backend answers only once it saw the end of the client's bytes.
            assert c.message() == (1, b"after your end")
            assert c.ended()
        finally:
            tls.close()
        assert pa.wait_for(lambda: bed.raw_backend.seen.get("/halfclose"), 10,
                           "the backend's end") == sent
        bed.wait_log(lambda m: m.startswith(f"[{cid}] ws: (front->back) copy end for "), 10,
                     "the client's end")
