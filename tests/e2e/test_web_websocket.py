"""Websocket upgrades of a hosted web service on the real agent, in message mode and in duplex
mode (hosted_web_services.enable_websocket_duplex).

    client 10.210.1.1 ---- agent ---- 10.210.2.2 backend (python3-websockets on 8090)

The backend echoes every message with its type, picks the subprotocol "two", refuses "/refuse"
with 403, and remembers the close frames it got. The client speaks the websocket framing itself
over the TLS session, so that every byte and frame it receives is seen as it came.
"""

import asyncio
import base64
import http
import os
import struct
import threading

import pytest
import websockets

import agent_bed as pa
from proxy_bed import socket_in
from test_web_policy import attach, policy, registered

WS = "10.210.1.30"
WS_PORT = 8090


class Backend:
    def __init__(self, ns):
        self.closes = []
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

    async def process_request(self, path, headers):
        if path.startswith("/refuse"):
            return http.HTTPStatus.FORBIDDEN, [("X-Why", "policy")], b"not for you"
        return None

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)


class WsAgent(pa.AgentBed):
    def __init__(self, tmp, settings):
        super().__init__(tmp, (WS,))
        self.settings = settings
        self.ws_backend = Backend(self.backend)

    def start(self):
        setup = [policy("p-ws"), registered("ws", WS, WS_PORT), attach("p-ws", "ws", True)]
        super().start(pa.transaction("t1", setup), serving=[(f"ws.{pa.CLUSTER}.ozk", WS)],
                      settings=self.settings)

    def stop(self):
        self.ws_backend.close()
        super().stop()


class Client:
    """The websocket client's side of one TLS session."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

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

    def send(self, op, payload, fin=True):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | op])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def frame(self):
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, off = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, off = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, off = struct.unpack("!Q", self.buf[2:10])[0], 10
        assert not b1 & 0x80, "a server frame came masked"
        self._need(off + n)
        payload, self.buf = self.buf[off:off + n], self.buf[off + n:]
        return b0, payload

    def message(self):
        b0, data = self.frame()
        op = b0 & 0x0F
        while not b0 & 0x80:
            b0, more = self.frame()
            data += more
        return op, data

    def ended(self):
        try:
            self._need(len(self.buf) + 1)
        except (EOFError, OSError):
            return True
        return False


@pytest.fixture(scope="class")
def bed(tmp_path_factory, request):
    b = WsAgent(tmp_path_factory.mktemp("web-ws"), request.cls.SETTINGS)
    try:
        b.start()
        yield b
    finally:
        b.stop()


class TestMessageMode:
    SETTINGS = None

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

    def check_log(self, bed, cid):
        bed.wait_log(lambda m: m == f"PROXY [{cid}] established frontend and backend websockets",
                     10, "the established websockets")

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

    def test_malformed_client_frame_is_answered_with_1002(self, bed):
        with bed.connect(WS) as s:
            c = Client(s)
            assert c.upgrade("/chat")[0] == 101
            s.sendall(bytes([0x81, 0x02]) + b"hi")  # unmasked
            b0, payload = c.frame()
            assert b0 == 0x88 and struct.unpack("!H", payload[:2])[0] == 1002
            assert c.ended()


class TestDuplexMode(TestMessageMode):
    SETTINGS = {"hosted_web_services": {"enable_websocket_duplex": True}}

    def check_log(self, bed, cid):
        bed.wait_log(lambda m: m.startswith(f"[{cid}] ws: all done for "), 10, "the relay's end")

    def test_malformed_client_frame_is_answered_with_1002(self, bed):
        pytest.skip("duplex passes bytes as they are: the backend judges the framing")
