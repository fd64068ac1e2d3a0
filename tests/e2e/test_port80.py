"""The port-80 responder: http-01 challenge answers from challenge documents, 404s, and the
redirect of everything else to https. Runs tests/drivers/port80/port80_driver on port 80 of this
file's own network namespace and talks to it with curl."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

PREFIX = "/.well-known/acme-challenge/"


def driver():
    path = os.environ.get("TOLLGATE_PORT80_DRIVER") or str(
        Path(os.environ.get("TOLLGATE_BUILD_DIR", "build")) / "tests" / "drivers" / "port80" /
        "port80_driver")
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is not built")
    return path


class Responder:
    def __init__(self):
        self.proc = subprocess.Popen([driver()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line == "listening 80\n", line + self.proc.stderr.read()

    def challenge(self, token, domains, expires_in_s, cid=None):
        doc = {"id": cid or f"ch-{token}", "org_id": "org", "registered_service_id": "svc-1",
               "token": token, "key_auth": f"{token}.Kx9-thumbprint",
               "challenge_expires_at": int((time.time() + expires_in_s) * 1e9),
               "domains": domains}
        self.proc.stdin.write(json.dumps(doc) + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline() == f"inserted {doc['id']}\n"
        return doc

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        return self.proc.stderr.read()


@pytest.fixture
def responder():
    r = Responder()
    yield r
    r.stop()


def curl(path, host, *extra, address="127.0.0.1"):
    """Returns (status, headers dict with lower-case names, body)."""
    out = subprocess.run(
        ["curl", "-s", "--noproxy", "*", "-D", "-", "-H", f"Host: {host}", *extra,
         f"http://{address}:80{path}"],
        capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def test_requests_that_are_not_challenges_go_to_https_on_the_same_host(responder):
    cases = [
        ([], "/some/path?q=1&r=a%20b", "svc.example:8080", "https://svc.example/some/path?q=1&r=a%20b"),
        ([], "/", "svc.example", "https://svc.example/"),
        (["-X", "POST", "-d", "x=1"], "/form", "svc.example", "https://svc.example/form"),
        (["-I"], PREFIX + "tok", "svc.example", "https://svc.example" + PREFIX + "tok"),
        ([], "/v6", "[fd00::5]:8080", "https://[fd00::5]/v6"),
    ]
    for extra, path, host, location in cases:
        status, headers, _ = curl(path, host, *extra)
        assert (status, headers.get("location")) == (302, location), (extra, path, host)


def test_challenge_answers_and_404s(responder):
    doc = responder.challenge("tok-A1", ["svc.example", "www.svc.example"], 300)

    for host in ("svc.example", "www.svc.example:80"):
        status, headers, body = curl(PREFIX + "tok-A1", host)
        assert status == 200
        assert body == doc["key_auth"].encode()
        assert "location" not in headers

    # HEAD on the token path is not a challenge request.
    status, headers, _ = curl(PREFIX + "tok-A1", "svc.example", "-I")
    assert status == 302
    assert headers["location"] == "https://svc.example" + PREFIX + "tok-A1"

    for path, host in ((PREFIX + "other", "svc.example"), (PREFIX + "tok-A1", "nobody.example")):
        status, headers, body = curl(path, host)
        assert (status, body) == (404, b"")
        assert headers.get("content-length") == "0"

    # A later challenge for one domain replaces only that domain's entry.
    responder.challenge("tok-B2", ["www.svc.example"], 300)
    assert curl(PREFIX + "tok-B2", "www.svc.example")[0] == 200
    assert curl(PREFIX + "tok-A1", "www.svc.example")[0] == 404
    assert curl(PREFIX + "tok-A1", "svc.example")[0] == 200


def test_expired_challenges_are_not_served(responder):
    responder.challenge("tok-old", ["old.example"], -5)
    # Long enough to be served first on a slow machine; its expiry is then awaited, not timed.
    responder.challenge("tok-soon", ["soon.example"], 5)
    assert curl(PREFIX + "tok-old", "old.example")[:3:2] == (404, b"")
    assert curl(PREFIX + "tok-soon", "soon.example")[0] == 200
    deadline = time.monotonic() + 60
    while curl(PREFIX + "tok-soon", "soon.example")[0] == 200 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert curl(PREFIX + "tok-soon", "soon.example")[:3:2] == (404, b"")
    log = responder.stop()
    assert "deleted expired challenge" in log and "for domain old.example" in log
    assert "for domain soon.example" in log
    # stop() was called here; the fixture's second stop is harmless.
