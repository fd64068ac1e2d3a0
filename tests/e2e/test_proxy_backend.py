"""The proxy's own connection to a TLS backend in the bed (tests/e2e/proxy_bed.py), driven by
tests/drivers/proxy/backend_dial_driver: the agent's client certificate is presented to a backend
that demands one (openssl s_server -Verify), the backend is verified against the agent's CA pool
under its name, and a socket dialled for a connector carries the connector's mark."""

import re
import subprocess

import pytest

from proxy_bed import BACKEND, Bed, build_dir, wait_port

TLS_PORT = 8443


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "1",
            "-subj", "/CN=Test Stavik CA")
    for name, subj, ext in (
            ("server", "/CN=backend.test", "subjectAltName=DNS:backend.test"),
            ("client", "/O=Orwick/OU=tollgate/CN=Orwick Client tollgate",
             "extendedKeyUsage=clientAuth")):
        openssl("req", "-x509", *ec, "-keyout", d / f"{name}.key", "-out", d / f"{name}.pem",
                "-days", "1", "-subj", subj, "-addext", ext, "-CA", d / "ca.pem", "-CAkey",
                d / "ca.key")
    return d


@pytest.fixture
def bed(pki):
    with Bed() as b:
        b.server = b.spawn(b.backend, "openssl", "s_server", "-accept", str(TLS_PORT),
                           "-cert", pki / "server.pem", "-key", pki / "server.key",
                           "-CAfile", pki / "ca.pem", "-Verify", "1", "-verify_return_error",
                           "-rev", text=True, stderr=subprocess.STDOUT)
        wait_port(b.backend, BACKEND, TLS_PORT)
        yield b


def driver(bed, pki, *extra):
    exe = build_dir() / "tests" / "drivers" / "proxy" / "backend_dial_driver"
    return bed.spawn(bed.agent, exe, "--backend", f"{BACKEND}:{TLS_PORT}", "--sni",
                     "backend.test", "--ca", pki / "ca.pem", *extra, text=True)


def test_client_certificate_and_connector_mark(bed, pki):
    p = driver(bed, pki, "--cert", pki / "client.pem", "--key", pki / "client.key",
               "--gre-index", "7", "--message", "ping", "--hold-ms", "20000")
    assert p.stdout.readline().strip() == "TLS OK", p.stderr.read() if p.poll() is not None else ""
    # The backend's -rev mode answers the line reversed: it came through the session.
    assert p.stdout.readline().strip() == "REPLY gnip"
    assert p.stdout.readline().strip() == "HOLDING"

    ss = bed.agent.run("ss", "-tne", "state", "established", "dst", f"{BACKEND}:{TLS_PORT}",
                       check=False)
    assert "fwmark:0x10000007" in ss.stdout, ss.stdout
    p.terminate()
    p.wait(5)
    bed.server.terminate()
    out = bed.server.communicate(timeout=5)[0]
    # s_server names the certificate it demanded and verified.
    assert "CN = Orwick Client tollgate" in out or "CN=Orwick Client tollgate" in out, out


def test_backend_refuses_a_dial_without_client_certificate(bed, pki):
    p = driver(bed, pki, "--message", "ping")
    out = p.communicate(timeout=10)[0]
    assert p.returncode == 1
    # TLS 1.3 finishes the client's side of the handshake before the backend judges the client's
    # certificate, so the refusal may come as the answer to the first read.
    assert re.search(r"^(TLS FAILED failed TLS handshake |TLS OK\nREAD FAILED ).*"
                     r"certificate required", out, re.M), out
