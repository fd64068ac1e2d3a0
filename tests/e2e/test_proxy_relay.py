"""The relay through the proxy port in the three-namespace bed (tests/e2e/proxy_bed.py), driven
by tests/drivers/proxy/proxy_driver: bytes both ways, the original destination, half-close in
each direction, the written total, and a TLS session passed through after the ClientHello peek."""

import re
import subprocess
import time

import pytest

from proxy_bed import BACKEND, FRONTEND, Bed, read_all, wait_port

ECHO_PORT = 7000
ANSWER_PORT = 7001
TLS_PORT = 7443

# Answers "answer" to the first two bytes and half-closes, then prints what else arrives.
ANSWER_FIRST = r"""
import socket, sys
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("0.0.0.0", %d)); srv.listen(1)
print("ready", flush=True)
c, _ = srv.accept()
got = b""
while len(got) < 2:
    got += c.recv(2 - len(got))
c.sendall(b"answer")
c.shutdown(socket.SHUT_WR)
rest = b""
while True:
    b = c.recv(65536)
    if not b:
        break
    rest += b
print("rest", rest.decode(), flush=True)
""" % ANSWER_PORT


def wait_log(path, pattern, timeout=10):
    deadline = time.time() + timeout
    while True:
        text = open(path).read()
        m = re.search(pattern, text)
        if m:
            return m
        if time.time() > deadline:
            raise AssertionError(f"{pattern!r} not in log:\n{text}")
        time.sleep(0.05)


@pytest.fixture
def bed():
    with Bed() as b:
        yield b


def test_echo_both_ways_with_client_half_close(bed, tmp_path):
    bed.spawn(bed.backend, "socat", "-t", "30", f"TCP-LISTEN:{ECHO_PORT},reuseaddr,fork",
              "EXEC:cat")
    wait_port(bed.backend, BACKEND, ECHO_PORT)
    log = tmp_path / "proxy.log"
    proxy = bed.start_proxy(ECHO_PORT, logfile=log)

    payload = bytes(range(256)) * 4000  # about 1 MB
    s = bed.connect_frontend(80)
    s.sendall(payload)
    s.shutdown(2 - 1)  # SHUT_WR: the client's end must reach the backend for socat to answer
    echoed = read_all(s)
    s.close()
    assert echoed == payload
    assert proxy.stdout.readline().split() == ["ORIGINAL_DST", "cid-1", f"{FRONTEND}:80"]
    wait_log(log, rf"PROXY Closed frontend and backend: written={2 * len(payload)}\b")
    text = open(log).read()
    assert "PROXY Closed frontend read: OZK TCP: " in text
    assert "PROXY Closed backend write: CloseWrite TCP connection: " in text


def test_backend_half_close_reaches_peeked_client(bed, tmp_path):
    backend = bed.spawn(bed.backend, "python3", "-c", ANSWER_FIRST, text=True)
    assert backend.stdout.readline().strip() == "ready"
    log = tmp_path / "proxy.log"
    proxy = bed.start_proxy(ANSWER_PORT, logfile=log)

    s = bed.connect_frontend(8080, timeout=10)
    s.sendall(b"hi")
    # The backend's end arrives while the client's own direction is still open.
    assert read_all(s) == b"answer"
    s.sendall(b"after the answer")
    s.shutdown(1)
    s.close()
    assert backend.stdout.readline().strip() == "rest after the answer"
    assert proxy.stdout.readline().split() == ["ORIGINAL_DST", "cid-1", f"{FRONTEND}:8080"]
    written = len(b"hi") + len(b"answer") + len(b"after the answer")
    wait_log(log, rf"PROXY Closed frontend and backend: written={written}\b")
    assert "PROXY Closed frontend write: CloseWrite OZK TCP connection: " in open(log).read()


def test_tls_session_passes_after_peek(bed, tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=backend.test"], check=True, capture_output=True)
    bed.spawn(bed.backend, "openssl", "s_server", "-quiet", "-accept", str(TLS_PORT), "-key",
              key, "-cert", cert)
    wait_port(bed.backend, BACKEND, TLS_PORT)
    log = tmp_path / "proxy.log"
    bed.start_proxy(TLS_PORT, logfile=log)
    r = bed.client.run("openssl", "s_client", "-connect", f"{FRONTEND}:443", "-CAfile", cert,
                       "-verify_return_error", "-servername", "backend.test", input="",
                       timeout=30, check=False)
    assert "Verify return code: 0 (ok)" in r.stdout, r.stdout + r.stderr
    m = wait_log(log, r"PROXY \[cid-\d+\] peek (\d+) bytes: 16 03 0[13]")
    assert m.group(1) == "11"
    assert re.search(r"PROXY \[cid-\d+\] TLS client hello", open(log).read())
