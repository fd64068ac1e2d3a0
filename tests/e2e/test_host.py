"""The agent's host facts, run by tests/drivers/host/host_driver: the host identity file, the
host's addresses and bridges, the public address from metadata stand-ins on loopback, the
address-change watch inside a network namespace of the test's own, and the resource-usage lines.
"""

import glob
import http.server
import os
import queue
import re
import socket
import stat
import subprocess
import threading
import time

import pytest

from netns import Netns

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def driver_path():
    explicit = os.environ.get("TOLLGATE_HOST_DRIVER")
    if explicit:
        return explicit
    build = os.environ.get("TOLLGATE_BUILD_DIR")
    if build and os.path.exists(os.path.join(build, "tests", "drivers", "host", "host_driver")):
        return os.path.join(build, "tests", "drivers", "host", "host_driver")
    found = sorted(glob.glob(os.path.join(REPO, "build*", "**", "tests", "drivers", "host",
                                          "host_driver"), recursive=True),
                   key=os.path.getmtime)
    if not found:
        pytest.fail("host_driver not built; set TOLLGATE_HOST_DRIVER")
    return found[-1]


def run(*args, ns=None, env=None, timeout=30):
    argv = list(args)
    if ns:
        argv = ["ip", "netns", "exec", ns] + argv
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env,
                          check=False)


def ip(*args, ns=None):
    argv = ["ip"] + (["-n", ns] if ns else []) + list(args)
    subprocess.run(argv, check=True, capture_output=True, text=True)


@pytest.fixture
def netns():
    """The name of a fresh namespace with its loopback up, removed afterwards."""
    with Netns("host") as ns:
        yield ns.name


def no_proxy_env():
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


# --- host identity -------------------------------------------------------------------------

def test_identity_is_kept_across_runs(tmp_path):
    first = run(driver_path(), "identity", str(tmp_path))
    assert first.returncode == 0, first.stdout + first.stderr
    ident = re.search(r"^identity (\S+)$", first.stdout, re.M).group(1)
    host = socket.gethostname()
    assert re.fullmatch(re.escape(host) + r"-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}"
                        r"-[0-9a-f]{12}", ident)
    path = tmp_path / ".tollgate_host"
    assert path.read_text() == ident
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert f"saved .tollgate_host to {tmp_path}" in first.stdout

    second = run(driver_path(), "identity", str(tmp_path))
    assert second.returncode == 0
    assert f"identity {ident}\n" in second.stdout
    assert "saved .tollgate_host" not in second.stdout


# --- addresses, bridges and the public address ---------------------------------------------

def test_bridge_network_is_local_and_ipv6_is_skipped(netns):
    ip("link", "add", "br0", "type", "bridge", ns=netns)
    ip("addr", "add", "172.31.0.1/16", "dev", "br0", ns=netns)
    ip("link", "set", "br0", "up", ns=netns)
    ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth1", ns=netns)
    ip("addr", "add", "10.201.0.1/24", "dev", "veth0", ns=netns)
    ip("link", "set", "veth0", "up", ns=netns)

    r = run(driver_path(), "info", "--public-ip-source", "none",
            "--local", "172.31.5.5", "--local", "10.201.0.1", "--local", "10.201.0.7",
            "--local", "192.168.77.1", ns=netns)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert "bridges [br0]\n" in out
    assert "HOST link br0 is a bridge" in out
    assert "HOST link veth0 is a veth" in out
    assert "local 172.31.5.5 true\n" in out    # inside the bridge's network
    assert "local 10.201.0.1 true\n" in out    # an address of a link
    assert "local 10.201.0.7 false\n" in out   # the network of a link that is no bridge
    assert "local 192.168.77.1 false\n" in out
    assert "Skipping ipv6 net ::1/128" in out
    ips = re.search(r"^ips \[(.*)\]$", out, re.M).group(1).split()
    assert ips == ["127.0.0.1", "172.31.0.1", "10.201.0.1"]
    assert "networks [127.0.0.1/8 172.31.0.1/16 10.201.0.1/24]\n" in out
    assert "No public IP info: public IP discovery disabled" in out


class Metadata:
    """Cloud metadata stand-ins on loopback; each answers with a scripted status and body."""

    def __init__(self, status, body):
        self.status, self.body, self.requests = status, body, []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append((self.path, dict(self.headers)))
                data = outer.body.encode()
                self.send_response(outer.status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def metadata():
    made = []

    def make(status, body):
        m = Metadata(status, body)
        made.append(m)
        return m

    yield make
    for m in made:
        m.close()


def test_public_address_falls_back_from_aws_to_gce(metadata):
    aws = metadata(404, "not here")
    gce = metadata(200, "  203.0.113.9 \n")
    r = run(driver_path(), "info", "--aws", aws.url, "--gce", gce.url, env=no_proxy_env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert aws.requests[0][0] == "/latest/meta-data/public-ipv4"
    path, headers = gce.requests[0]
    assert path == "/computeMetadata/v1/instance/network-interfaces/0/access-configs/0/external-ip"
    assert headers.get("Metadata-Flavor") == "Google"
    assert "public 203.0.113.9\n" in r.stdout
    assert "Host has public IP address 203.0.113.9" in r.stdout
    ips = re.search(r"^ips \[(.*)\]$", r.stdout, re.M).group(1).split()
    assert ips[-1] == "203.0.113.9"
    assert "hostip 203.0.113.9" not in r.stdout  # the host IP set never holds it


def test_public_address_rejects_what_is_not_an_address(metadata):
    aws = metadata(200, "<html>captive portal</html>")
    r = run(driver_path(), "info", "--public-ip-source", "AWS", "--aws", aws.url,
            "--gce", "http://127.0.0.1:9", env=no_proxy_env())
    assert r.returncode == 0
    assert "No public IP info: invalid IP" in r.stdout
    assert "public \n" in r.stdout


# --- address-change watch ------------------------------------------------------------------

class Watch:
    """host_driver watch inside a namespace; its output lines are read as they come."""

    def __init__(self, ns):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, driver_path(), "watch"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, pattern, timeout=60):
        """Waits for a line containing the text; the lines read meanwhile are kept."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.seen:
                if pattern in line:
                    return line
            try:
                self.seen.append(self.lines.get(timeout=0.2))
            except queue.Empty:
                pass
        raise AssertionError(f"no line with {pattern!r}; got:\n" + "\n".join(self.seen))

    def take(self):
        got, self.seen = self.seen, []
        return got

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def test_address_changes_signal_topology_and_proxy(netns):
    ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth1", ns=netns)
    ip("link", "set", "veth0", "up", ns=netns)
    w = Watch(netns)
    try:
        w.wait_for("ready")
        w.take()

        ip("addr", "add", "10.202.0.1/24", "dev", "veth0", ns=netns)
        w.wait_for("signal topology-added")
        w.wait_for("signal proxy-added")
        w.wait_for("New IP addrress for topology is added")
        w.wait_for("New IP address for proxy is added")
        assert not any("removed" in l for l in w.take())

        ip("addr", "del", "10.202.0.1/24", "dev", "veth0", ns=netns)
        w.wait_for("signal topology-removed")
        w.wait_for("signal proxy-removed")
        w.wait_for("Deleted IP Address for topoloy is detected")
        w.wait_for("Deleted IP Addrress for proxy is detected")
        w.take()

        ip("link", "add", "veth2", "type", "veth", "peer", "name", "veth3", ns=netns)
        w.wait_for("New IP Link for proxy is added")
        ip("link", "del", "veth2", ns=netns)
        w.wait_for("Deleted IP Link for proxy is detected")
        assert w.proc.poll() is None
    finally:
        w.stop()


def test_watch_survives_link_messages_larger_than_a_small_buffer(netns):
    # A link with a long alias and many alternative names makes RTM_NEWLINK notifications of
    # several KiB; the watch must keep going past them.
    ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth1", ns=netns)
    w = Watch(netns)
    try:
        w.wait_for("ready")
        ip("link", "set", "veth0", "alias", "a" * 250, ns=netns)
        for i in range(20):
            subprocess.run(["ip", "-n", netns, "link", "property", "add", "dev", "veth0",
                            "altname", f"alt{i:02d}-" + "x" * 40], check=False,
                           capture_output=True)
        ip("link", "set", "veth0", "up", ns=netns)
        w.wait_for("New IP Link for proxy is added")
        ip("addr", "add", "10.203.0.1/24", "dev", "veth0", ns=netns)
        w.wait_for("New IP address for proxy is added")
        assert not any("Could not read netlink" in l for l in w.seen)
        assert w.proc.poll() is None
    finally:
        w.stop()


# --- resource usage ------------------------------------------------------------------------

def test_rusage_lines_at_a_short_period():
    r = run(driver_path(), "rusage", "150", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    sockets = int(re.search(r"^sockets (\d+)$", out, re.M).group(1))
    assert sockets >= 2  # the driver's TCP listener and UDP socket
    cores = int(re.search(r"RUSAGE: (\d+) CPU cores", out).group(1))
    assert cores >= 1
    per_cpu = re.findall(r"RUSAGE: host_driver per-CPU (\d+\.\d{6})% with (\d+) CPUs", out)
    # The driver stops the loop once it has seen two ticks; on a busy machine more may come
    # before the stop does. Every tick writes each of its lines.
    ticks = len(per_cpu)
    assert ticks >= 2 and all(int(n) == cores for _, n in per_cpu)
    all_cpu = re.findall(r"RUSAGE: all CPU usage((?: \d+\.\d{6}%)+)$", out, re.M)
    assert len(all_cpu) == ticks
    assert len(re.findall(r"RUSAGE: host_driver mem heap \d+ MiB", out)) == ticks
    assert len(re.findall(r'RUSAGE: all mem stat \{"total":\d+,"available":\d+', out)) == ticks
    assert len(re.findall(r"RUSAGE: (all conntrack count \d+|error reading conntrack stats)",
                          out)) == ticks
    assert out.rstrip().endswith("RUSAGE: report loop got stop signal, exiting")
