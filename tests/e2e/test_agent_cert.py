"""The agent's first certificate from Helmdeck: the certificate step of start-up, run on its own
by tests/drivers/certs/certs_driver against the Helmdeck stand-in on loopback."""

import base64
import json
import os
import re
import stat
import subprocess
from pathlib import Path

import pytest

import agent_helpers

PATH = f"/api/v2/access_tier_facing/{agent_helpers.TIER}/cert_request"
FILES = ("cacert.crt", "tollgate.crt", "tollgate.key")
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")

ROOT = "-----BEGIN CERTIFICATE-----\nUk9PVA==\n-----END CERTIFICATE-----\n"
INTER = "-----BEGIN CERTIFICATE-----\nSU5URVI=\n-----END CERTIFICATE-----\n"
ISSUED = "-----BEGIN CERTIFICATE-----\nSVNTVUVE\n-----END CERTIFICATE-----\n"


def driver():
    path = os.environ.get("TOLLGATE_CERTS_DRIVER") or str(
        Path(os.environ.get("TOLLGATE_BUILD_DIR", "build")) / "tests" / "drivers" / "certs" /
        "certs_driver")
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is not built")
    return path


def data(root=ROOT, inter=INTER, issued=ISSUED):
    b64 = lambda text: base64.b64encode(text.encode()).decode()  # noqa: E731
    return {"cluster_name": "c1", "root_ca_certs": b64(root),
            "intermediate_ca_certs": b64(inter), "issued_cert": b64(issued)}


@pytest.fixture
def install_dir(tmp_path):
    d = tmp_path / "install"
    d.mkdir()
    return d


def run_agent(helmdeck, install_dir, *extra, api_key=agent_helpers.API_KEY):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.run(
        [driver(), "--dir", str(install_dir), "--helmdeck-url", helmdeck.url,
         "--access-tier", agent_helpers.TIER, "--api-key", api_key, *extra],
        capture_output=True, text=True, timeout=120, env=env)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def openssl(*args, stdin=None):
    out = subprocess.run(["openssl", *args], input=stdin, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout + out.stderr


def request_fields(req):
    """The request body's "csr" keys in the order they were written, and their values."""
    body = json.loads(req.body, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in body] == ["csr"]
    return [k for k, _ in body[0][1]], dict(body[0][1])


def test_missing_key_fetches_a_signed_certificate(helmdeck, install_dir):
    # The certificates are there, the key is not: all three are replaced.
    for name in ("cacert.crt", "tollgate.crt"):
        (install_dir / name).write_text("stale")
        os.chmod(install_dir / name, 0o640)
    out = run_agent(helmdeck, install_dir)
    assert out.returncode == 0, out.stdout + out.stderr

    reqs = helmdeck.recorded()
    assert len(reqs) == 1
    assert (reqs[0].method, reqs[0].path) == ("POST", PATH)
    assert reqs[0].headers["Authorization"] == f"Bearer {agent_helpers.API_KEY}"
    keys, csr = request_fields(reqs[0])
    assert keys == ["ID", "Profile", "ReqPEM", "CertPEM"]
    assert UUID4.fullmatch(csr["ID"]) and csr["Profile"] == "default" and csr["CertPEM"] == ""
    assert "PRIVATE KEY" not in reqs[0].body

    text = openssl("req", "-verify", "-text", "-noout", stdin=csr["ReqPEM"])
    assert "verify OK" in text
    assert ("Subject: C = US, ST = California, L = Oakland, O = VoreviVov, OU = , "
            "CN = Orwick Tollgate\n") in text
    assert "NIST CURVE: P-256" in text and "ecdsa-with-SHA256" in text

    # The stand-in signs with its own root and sends no intermediates.
    cacert = (install_dir / "cacert.crt").read_text()
    assert cacert.startswith("-----BEGIN CERTIFICATE-----") and cacert.endswith("-----\n\n")
    assert ": OK" in openssl("verify", "-CAfile", str(install_dir / "cacert.crt"),
                             str(install_dir / "tollgate.crt"))
    key = (install_dir / "tollgate.key").read_text()
    assert key.startswith("-----BEGIN EC PRIVATE KEY-----\n")
    assert openssl("pkey", "-pubout", stdin=key) == openssl(
        "x509", "-pubkey", "-noout", "-in", str(install_dir / "tollgate.crt"))
    for name in FILES:
        assert mode(install_dir / name) == 0o600, name
    for name in FILES:
        assert f"saved {name} to {install_dir}" in out.stdout
    assert sorted(os.listdir(install_dir)) == sorted(FILES)


def test_rsa_switch_and_a_reply_without_roots(helmdeck, install_dir):
    helmdeck.cert_reply = data(root="")
    out = run_agent(helmdeck, install_dir, "--use-rsa")
    assert out.returncode == 0, out.stdout + out.stderr
    assert (install_dir / "cacert.crt").read_text() == "\n" + INTER
    assert (install_dir / "tollgate.crt").read_text() == ISSUED
    key = (install_dir / "tollgate.key").read_text()
    assert key.startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    for name in FILES:
        assert mode(install_dir / name) == 0o600, name
    _, csr = request_fields(helmdeck.recorded()[0])
    text = openssl("req", "-verify", "-text", "-noout", stdin=csr["ReqPEM"])
    assert "rsaEncryption" in text and "Signature Algorithm: sha256WithRSAEncryption" in text
    assert openssl("pkey", "-pubout", stdin=key) == openssl("req", "-pubkey", "-noout",
                                                          stdin=csr["ReqPEM"])


def test_empty_key_of_a_wider_mode_is_replaced_with_0600(helmdeck, install_dir):
    helmdeck.cert_reply = data()
    for name in FILES:
        (install_dir / name).write_text("" if name == "tollgate.key" else "old")
        # A CA bundle anyone may write would let a local user replace the link's trust anchor.
        os.chmod(install_dir / name, 0o666 if name == "cacert.crt" else 0o644)
    out = run_agent(helmdeck, install_dir)
    assert out.returncode == 0, out.stdout + out.stderr
    assert len(helmdeck.recorded()) == 1
    assert (install_dir / "tollgate.crt").read_text() == ISSUED
    assert (install_dir / "tollgate.key").read_text().startswith("-----BEGIN EC PRIVATE KEY")
    for name in FILES:
        assert mode(install_dir / name) == 0o600, name
    assert sorted(os.listdir(install_dir)) == sorted(FILES)


@pytest.mark.parametrize("setup,text", [
    (lambda h: setattr(h, "cert_reply", data(issued="")), "empty issued cert"),
    (lambda h: setattr(h, "cert_reply", data(root="", inter="")), "empty CA cert"),
    (lambda h: setattr(h, "mode", "badjson"),
     "invalid character 'h'"),
    (lambda h: setattr(h, "api_key", "another-key"),
     'got failing status: 401, response: {"error_description":"unauthorized"}'),
], ids=["empty-issued-cert", "empty-ca", "bad-json", "unauthorized"])
def test_refused_answers_end_start_up(helmdeck, install_dir, setup, text):
    setup(helmdeck)
    out = run_agent(helmdeck, install_dir)
    assert out.returncode == 1
    assert f"failed to retrieve certificate from stavik: {text}" in out.stdout
    assert len(helmdeck.recorded()) == 1  # an HTTP answer is never retried
    assert os.listdir(install_dir) == []


def test_all_three_files_present_asks_nothing(helmdeck, install_dir):
    for name in FILES:
        (install_dir / name).write_text(f"expired {name}")
    out = run_agent(helmdeck, install_dir)
    assert out.returncode == 0, out.stdout + out.stderr
    assert helmdeck.recorded() == []
    for name in FILES:
        assert (install_dir / name).read_text() == f"expired {name}"
