"""The websocket branch of the layer-7 front against an independent websocket implementation
(Debian's python3-websockets) as client and as backend, in both modes."""

import asyncio
import contextlib
import http
import os
import subprocess
import threading

import pytest
import websockets

DRIVER = os.environ["WEBSOCKET_RELAY_DRIVER"]


class Backend:
    """Echoes every message with its type; remembers the close it got; refuses /refuse."""

    def __init__(self):
        self.closes = []

    async def handler(self, ws):
        try:
            async for msg in ws:
                await ws.send(msg)
        except websockets.exceptions.ConnectionClosed:
            pass  # a close code other than 1000/1001 ends the loop this way
        self.closes.append((ws.close_code, ws.close_reason))

    async def process_request(self, path, headers):
        if path.startswith("/refuse"):
            return http.HTTPStatus.FORBIDDEN, [("X-Why", "policy")], b"not for you"
        return None


@contextlib.asynccontextmanager
async def relay(mode):
    backend = Backend()
    server = await websockets.serve(backend.handler, "127.0.0.1", 0, subprotocols=["two"],
                                    process_request=backend.process_request, max_size=None)
    port = server.sockets[0].getsockname()[1]
    args = [DRIVER, str(port)] + (["duplex"] if mode == "duplex" else [])
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline().split()
        assert line[0] == "listening", line
        # The driver logs on the same stream; read it off so that the driver never waits on it.
        threading.Thread(target=proc.stdout.read, daemon=True).start()
        yield f"ws://127.0.0.1:{line[1]}", backend
    finally:
        proc.kill()
        proc.wait()
        server.close()
        await server.wait_closed()


def run(coro):
    asyncio.run(asyncio.wait_for(coro, 60))


@pytest.mark.parametrize("mode", ["message", "duplex"])
def test_messages_subprotocol_ping_and_close(mode):
    async def scene():
        async with relay(mode) as (url, backend):
            async with websockets.connect(url + "/chat?room=1", subprotocols=["one", "two"],
                                          max_size=None) as ws:
                assert ws.subprotocol == "two"
                big = bytes(range(256)) * (3 * 4096 + 7)  # a little over 3 MiB
                for msg in ["hello", b"\x00\x01binary", big, ""]:
                    await ws.send(msg)
                    back = await ws.recv()
                    assert type(back) is type(msg) and back == msg
                pong = await ws.ping(b"are you there")
                await asyncio.wait_for(pong, 10)
                await ws.close(code=4001, reason="bye")
                assert ws.close_code == 4001
            for _ in range(100):
                if backend.closes:
                    break
                await asyncio.sleep(0.05)
            assert backend.closes == [(4001, "bye")]

    run(scene())


def test_refused_handshake_reaches_the_client():
    async def scene():
        async with relay("message") as (url, _):
            with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
                async with websockets.connect(url + "/refuse"):
                    pass
            assert refused.value.status_code == 403
            assert refused.value.headers["X-Why"] == "policy"

    run(scene())
