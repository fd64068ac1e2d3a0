"""OIDC sign-on on the real agent with a real browser: Debian's chromium, headless in the client
namespace, driven by tests/browser/signon.js (npm playwright-core). One agent signs on with the
authorisation-code flow, a second with the implicit flow (and HSTS off). The bed is
signon_bed.py's; the browser reaches the service and the identity provider through its
host-resolver rules and ignores the test CA's certificates.
"""

import json
import shutil
import urllib.parse
from pathlib import Path

import pytest

import agent_bed as pa
import signon_bed as sb

DRIVER = Path(__file__).resolve().parents[1] / "browser" / "signon.js"
CHROMIUM = "/usr/bin/chromium"

pytestmark = pytest.mark.skipif(not pa.PEER.exists(), reason="Stavik stand-in not built")


@pytest.fixture(autouse=True)
def browser_installed():
    # scripts/setup installs both: a missing one fails the scenes rather than skipping them.
    assert shutil.which("node") and Path(CHROMIUM).exists() and \
        (DRIVER.parent / "node_modules" / "playwright-core").exists(), \
        "chromium or the browser driver is not installed: run scripts/setup"

APP_URL = f"https://{sb.APP_HOST}"


def browse(bed, visits, **args):
    """Runs the driver in the client namespace; its report."""
    args = {"visits": visits, "chromium": CHROMIUM, "timeout_ms": 30000,
            "resolve": {sb.APP_HOST: sb.APP, sb.IDP_HOST: pa.AGENT_CLIENT_SIDE}, **args}
    r = bed.client.run("node", DRIVER, json.dumps(args), check=False, timeout=120,
                       env={"PATH": "/usr/bin:/bin", "HOME": str(bed.tmp)})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def backend_sight(text):
    assert text.startswith("backend page "), text
    return json.loads(text[len("backend page "):])


def front_cookies(seen):
    return [v for k, v in seen["headers"] if k.lower() == "cookie" and "ozk_" in v]


def header(seen, name):
    return [v for k, v in seen["headers"] if k.lower() == name.lower()]


@pytest.fixture(scope="module")
def code_bed(tmp_path_factory):
    b = sb.SignOnAgent(tmp_path_factory.mktemp("signon-code"))
    try:
        b.start()
        yield b
    finally:
        b.stop()


def test_code_flow_deep_link_and_expiry(code_bed):
    bed = code_bed
    deep = f"{APP_URL}/docs/guide?page=2&q=a+b"
    # The first sign-on's tokens live 4 seconds; the second visit comes after they expired.
    bed.idp.config(signon_ttls=[4])
    out = browse(bed, [{"url": deep, "wait_for_text": "backend page"},
                       {"url": deep, "pause_ms": 5000, "wait_for_text": "backend page"}])
    first, again = out["visits"]
    assert first["error"] == "", first
    assert first["final"] == deep
    seen = backend_sight(first["text"])
    assert seen["target"] == "/docs/guide?page=2&q=a+b"
    # The road: the service's redirect, the provider, the callback, the page.
    chain = [(urllib.parse.urlsplit(r["url"]).hostname, r["status"])
             for r in first["responses"] if r["method"] == "GET"]
    assert chain[:4] == [(sb.APP_HOST, 302), (sb.IDP_HOST, 302), (sb.APP_HOST, 302),
                         (sb.APP_HOST, 200)], chain
    assert first["responses"][0]["hsts"] == "max-age=31536000"
    callback = first["responses"][2]
    assert urllib.parse.urlsplit(callback["url"]).path == "/oidc/cb"
    assert callback["location"] == deep
    # The backend sees no front cookie, but the configured headers.
    assert front_cookies(seen) == []
    assert header(seen, "X-Email") == ["ann@example.com"]
    assert header(seen, "X-User") == ["ann"]
    assert header(seen, "X-Svc") == ["app"]
    # The browser keeps the trust cookie of the parent domain, and no sign-on cookie is left.
    names = {c["name"]: c for c in out["cookies"]}
    trust = names["ozk_trust"]
    assert trust["domain"] == ".example.com" and trust["secure"] and trust["httpOnly"]
    assert trust["expires"] == -1  # a session cookie
    assert len(trust["value"].split(".")) == 8
    assert not [n for n in names if n.startswith(("ozk_nonce_", "ozk_return_"))], names
    # Two access-log lines for the deep link: the road's and the signed-in user's.
    # Written behind the answer by the log's own thread, the second perhaps a write later.
    def deep_lines():
        lines = [l for l in bed.access_log() if l["query_resource"] == "/docs/guide"]
        return lines if lines and lines[-1]["email"] == "ann@example.com" else None
    lines = pa.wait_for(deep_lines, 20, "the deep link's signed-in access-log line")
    assert any(l["oidc_client_id"] == sb.CLIENT_ID for l in lines)
    # Expired: the trust cookie is removed and sign-on runs again, back to the same page.
    assert again["error"] == "", again
    assert again["final"] == deep
    removal = again["responses"][0]
    assert removal["status"] == 302 and "ozk_trust=;" in removal["setCookie"], removal
    assert urllib.parse.urlsplit(again["responses"][1]["url"]).hostname == sb.IDP_HOST
    assert backend_sight(again["text"])["target"] == "/docs/guide?page=2&q=a+b"
    assert [m for m in bed.messages() if "but all were invalid: expired token" in m]


@pytest.fixture(scope="module")
def implicit_bed(tmp_path_factory):
    b = sb.SignOnAgent(tmp_path_factory.mktemp("signon-implicit"),
                       settings={"debugging": {"code_flow": False},
                                 "hosted_web_services": {"disable_hsts": True}})
    try:
        b.start()
        yield b
    finally:
        b.stop()


def test_implicit_flow(implicit_bed):
    bed = implicit_bed
    deep = f"{APP_URL}/reports?year=2026"
    out = browse(bed, [{"url": deep, "wait_for_text": "backend page"}])
    [visit] = out["visits"]
    assert visit["error"] == "", visit
    assert visit["final"] == deep
    first = visit["responses"][0]
    assert first["status"] == 302
    assert first["hsts"] == ""
    params = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(first["location"]).query))
    assert params["response_type"] == "id_token"
    # The callback's page, then its request with the fragment in the trust header.
    page = next(r for r in visit["responses"] if r["url"].startswith(f"{APP_URL}/oidc/cb")
                and r["status"] == 200 and r["contentType"].startswith("text/html"))
    assert page["location"] == ""
    xhr = next(r for r in visit["responses"] if "x-ozk-trust" in r["requestHeaders"])
    assert xhr["status"] == 200 and xhr["contentType"] == "application/json"
    assert "ozk_trust=" in xhr["setCookie"]
    # The page writes the answer to the console before it follows the location.
    answers = [json.loads(m) for m in visit["console"] if m.startswith("{")]
    assert answers == [{"location": deep}], visit["console"]
    assert backend_sight(visit["text"])["target"] == "/reports?year=2026"
    # The return path's query reaches no log line.
    assert not [m for m in bed.messages() if "year=2026" in m]


def test_implicit_flow_without_access_token(implicit_bed):
    bed = implicit_bed
    bed.idp.config(implicit_no_access=True)
    try:
        out = browse(bed, [{"url": f"{APP_URL}/n", "wait_for_console": "empty access token"}])
    finally:
        bed.idp.config(implicit_no_access=False)
    [visit] = out["visits"]
    assert visit["error"] == "", visit
    xhr = next(r for r in visit["responses"] if "x-ozk-trust" in r["requestHeaders"])
    assert (xhr["status"], xhr["setCookie"]) == (401, ""), xhr
    # The page stays on the callback: no location to follow, no trust cookie.
    assert urllib.parse.urlsplit(visit["final"]).path == "/oidc/cb"
    assert not [c for c in out["cookies"] if c["name"] == "ozk_trust"]
    assert [m for m in bed.messages() if m.endswith("empty access token")]
