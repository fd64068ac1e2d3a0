"""The health endpoint over HTTP, served by tests/drivers/health/health_driver and probed with
curl: the cache, "/stats", the component and pretty parameters, the error status while the
Stavik component is unhealthy, and a port already taken.
"""

import glob
import json
import os
import socket
import subprocess
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def driver_path():
    explicit = os.environ.get("TOLLGATE_HEALTH_DRIVER")
    if explicit:
        return explicit
    build = os.environ.get("TOLLGATE_BUILD_DIR")
    if build:
        path = os.path.join(build, "tests", "drivers", "health", "health_driver")
        if os.path.exists(path):
            return path
    found = sorted(glob.glob(os.path.join(REPO, "build*", "**", "tests", "drivers", "health",
                                          "health_driver"), recursive=True),
                   key=os.path.getmtime)
    if not found:
        pytest.fail("health_driver not built; set TOLLGATE_HEALTH_DRIVER")
    return found[-1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl(port, target):
    """(status, body) of one GET through curl."""
    out = subprocess.run(["curl", "-s", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}",
                          f"http://127.0.0.1:{port}{target}"],
                         capture_output=True, text=True, timeout=20, check=True).stdout
    body, _, status = out.rpartition("\n")
    return int(status), body


@pytest.fixture
def server(tmp_path):
    port = free_port()
    status_file = tmp_path / "stavik_status"
    status_file.write_text("down")
    proc = subprocess.Popen([driver_path(), str(port), str(status_file)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The driver's own log lines may come first.
    for line in proc.stdout:
        if line.strip() == "listening":
            break
    else:
        pytest.fail("the health driver ended before it listened: " + proc.stderr.read())
    yield port, status_file
    proc.terminate()
    proc.wait(timeout=10)


def test_cache_and_stats(server):
    port, _ = server
    status, first = curl(port, "/")
    assert status == 200
    doc = json.loads(first)
    assert list(doc) == ["tollgate", "stavik_connection", "service_tunnels", "system_resources"]
    assert doc["tollgate"]["info"]["access_tier_name"] == "site-a"
    time.sleep(3)
    assert curl(port, "/anything")[1] == first
    _, stats = curl(port, "/stats")
    assert json.loads(stats)["tollgate"]["timestamp"] != doc["tollgate"]["timestamp"]
    assert curl(port, "/")[1] == stats


def test_unhealthy_stavik_gives_500_for_every_answer(server):
    port, status_file = server
    status_file.write_text("unhealthy")
    status, body = curl(port, "/stats")
    assert status == 500
    assert json.loads(body)["stavik_connection"]["status"] == "unhealthy"
    status, body = curl(port, "/?component=SYSTEM_RESOURCES")
    assert status == 500
    assert set(json.loads(body)) == {"status", "timestamp", "info"}
    status_file.write_text("up")
    assert curl(port, "/stats")[0] == 200


def test_component_and_pretty(server):
    port, _ = server
    status, body = curl(port, "/?component=service_tunnels&pretty=TRUE")
    assert status == 200
    assert body.endswith("}\n")
    assert '\n  "status": "down"' in body
    assert json.loads(body)["info"]["error"] == "tunnel provider was not created"
    _, whole = curl(port, "/?component=nope")
    assert "tollgate" in json.loads(whole)
    _, none = curl(port, "/?component=hosted_services")
    assert none == ""


def test_port_taken(server):
    port, status_file = server
    second = subprocess.run([driver_path(), str(port), str(status_file)],
                            capture_output=True, text=True, timeout=20, check=False)
    assert second.returncode == 1
    assert "failed to start health checker: " in second.stdout + second.stderr
