"""TLS termination in the proxy bed (tests/e2e/proxy_bed.py), hosted by
tests/drivers/proxy_tls/proxy_tls_driver, which feeds the server control handler the CA and the
service certificates through its queues and handshakes every intercepted connection as the
server of its original destination. `openssl s_client` is the client: server names (exact,
wildcard, the address fallback, none matching), a required client certificate, TLS 1.1 refused,
no session ticket, ALPN with and without HTTP/2; and the handler's dump and unknown-type answer."""

import re
import subprocess
import time

import pytest

from proxy_bed import FRONTEND, PROXY_PORT, Bed, build_dir


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


def issue(tmp, name, cn, ca):
    key, csr, cert = tmp / f"{name}.key", tmp / f"{name}.csr", tmp / f"{name}.pem"
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", f"/CN={cn}")
    openssl("x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial",
            "-out", cert, "-days", "1")
    return key, cert


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("pki")
    ca = (tmp / "ca.key", tmp / "ca.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca[0], "-out", ca[1], "-days", "2", "-subj", "/CN=Test Cluster CA")
    return {"ca": ca, "dir": tmp,
            **{n: issue(tmp, n, cn, ca) for n, cn in [("app", "app"), ("wild", "wild"),
                                                       ("addr", "addr"),
                                                       ("client", "Orwick Client c1")]}}


def start(bed, pki, tmp_path, *extra):
    def cert(ips, names, which, service):
        key, pem = pki[which]
        return ["--cert", f"{ips}|{names}|{pem}|{key}|{service}"]

    log = tmp_path / "tls.log"
    driver = build_dir() / "tests" / "drivers" / "proxy_tls" / "proxy_tls_driver"
    p = bed.spawn(bed.agent, driver, "--listen", f"0.0.0.0:{PROXY_PORT}", "--ca", pki["ca"][1],
                  *cert(f"{FRONTEND}:443", "app.example.test", "app", "svc-app"),
                  *cert(f"{FRONTEND}:443", "*.wild.example.test", "wild", "svc-wild"),
                  *cert(f"{FRONTEND}:8443", "", "addr", "svc-addr"),
                  *extra, stderr=open(log, "w"), text=True)
    head = []
    while not (line := p.stdout.readline()).startswith("listening"):
        assert line, open(log).read()
        head.append(line.rstrip("\n"))
    return p, head, log


def s_client(bed, pki, port, *args, client_cert=True):
    cmd = ["openssl", "s_client", "-connect", f"{FRONTEND}:{port}", "-CAfile", pki["ca"][1],
           "-ign_eof"]
    if client_cert:
        cmd += ["-cert", pki["client"][1], "-key", pki["client"][0]]
    return bed.client.run(*cmd, *args, input="", timeout=30, check=False)


def served_cn(out):
    m = re.search(r"^subject=CN\s*=\s*(.+)$", out, re.M)
    return m.group(1).strip() if m else None


@pytest.fixture
def bed():
    with Bed() as b:
        yield b


def test_certificate_choice_versions_and_tickets(bed, pki, tmp_path):
    proxy, head, log = start(bed, pki, tmp_path, "--probe", "1")

    # The handler's dump: four replies in order (store, decoded policies, live, terminated).
    replies = {}
    for line in head:
        _, n, rest = line.split(" ", 2)
        replies.setdefault(int(n), []).append(rest)
    assert sorted(replies) == [0, 1, 2, 3]
    assert replies[0][0] == "2" and replies[1] == replies[2] == replies[3] == ["0"]
    assert any(f"{FRONTEND}:443 serviceID *.wild.example.test:svc-wild" in l for l in replies[0])
    # The log is written by its own thread: the line comes, but maybe after the dump's answer.
    unknown = "PROXY unknown user proxy message type: UserProxyMsgType(9)"
    deadline = time.monotonic() + 10
    while unknown not in open(log).read() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert unknown in open(log).read()

    cases = [
        # (port, server name, served CN, the driver's line)
        (443, "APP.example.test", "app", "full=app.example.test wildcard= ignored=0"),
        (443, "x.wild.example.test", "wild",
         "full=x.wild.example.test wildcard=*.wild.example.test ignored=0"),
        (8443, "anything.example.test", "addr", "full= wildcard= ignored=1"),
    ]
    for port, name, cn, line in cases:
        r = s_client(bed, pki, port, "-servername", name, "-verify_return_error")
        assert served_cn(r.stdout) == cn, r.stdout + r.stderr
        assert "Verify return code: 0 (ok)" in r.stdout
        assert "\nok\n" in r.stdout
        got = proxy.stdout.readline().split(" ", 2)
        assert got[0] == "HANDSHAKE" and got[2].startswith(line), got
        # HTTP/2 is off: whatever the client offers, no protocol is chosen.
        assert got[2].rstrip("\n").endswith("alpn=")

    refusals = [
        # (port, s_client arguments, client certificate, reason)
        (443, ["-servername", "nope.example.test"], True, "server cert not found"),
        (443, ["-noservername"], True, f"server cert for address {FRONTEND}:443 not found"),
        (8443, ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], True, "unsupported protocol"),
        (8443, [], False, "peer did not return a certificate"),
    ]
    for port, args, with_cert, reason in refusals:
        r = s_client(bed, pki, port, *args, client_cert=with_cert)
        assert "\nok\n" not in r.stdout
        got = proxy.stdout.readline()
        assert got.startswith("REFUSED ") and reason in got, got

    # No ticket on either version: nothing to resume with.
    for version in ("-tls1_2", "-tls1_3"):
        r = s_client(bed, pki, 8443, version, "-sess_out", tmp_path / "sess")
        assert "\nok\n" in r.stdout, r.stdout + r.stderr
        assert "New Session Ticket" not in r.stdout
        assert "TLS session ticket" not in r.stdout
        assert proxy.stdout.readline().startswith("HANDSHAKE ")


def test_alpn_with_http2(bed, pki, tmp_path):
    proxy, _, _ = start(bed, pki, tmp_path, "--http2", "1")
    for offer, chosen in [("h2,http/1.1", "h2"), ("http/1.1", "http/1.1"), ("spdy/1", "")]:
        r = s_client(bed, pki, 443, "-servername", "app.example.test", "-alpn", offer)
        assert "\nok\n" in r.stdout, r.stdout + r.stderr
        if chosen:
            assert f"ALPN protocol: {chosen}" in r.stdout
        else:
            assert "No ALPN negotiated" in r.stdout
        got = proxy.stdout.readline().rstrip("\n")
        assert got.startswith("HANDSHAKE ") and got.endswith(f"alpn={chosen}"), got
