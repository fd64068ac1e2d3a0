"""What the running agent reports to Stavik and does on its requests, against the Go Stavik
stand-in (tests/peers/stavik) and the Helmdeck stand-in: the periodic service-handling and
packet-filter reports, the connection-test request and its answer, and the support-bundle order
with its upload by PUT to a local HTTP server."""

import copy
import http.server
import io
import json
import re
import os
import socket
import subprocess
import tarfile
import threading
import time
from pathlib import Path

import pytest

import agent_helpers
from agent_bed import json_lines
from helmdeck import HelmdeckStandIn
from test_stavik_link import HANDSHAKE, PEER, free_port, wait_for, wait_listening

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

LINK_TIMERS = agent_helpers.TEST_TIMERS + ",setup_pause=500ms,reconnect_unit=50ms"
REPORT_TIMERS = "service_handling=1s,iptables_first=2s,iptables_every=3s"
HOST_UUID = f"{socket.gethostname()}-0b9c1f2e-7d3a-4e5b-9c8d-1a2b3c4d5e6f"
ATTACH_POLICY = 2
ONE_CLICK_BUNDLE = 16
SERVICE_CONN_TEST = 24
CACERT = 7
REGISTERED_SERVICE = 10


def timers():
    return LINK_TIMERS + "," + REPORT_TIMERS + ",ctrl_dump=1s"


def security(kind, body):
    return {"type": "SecurityMessageInfo", "security_type": kind, "security": body}


class _Body(io.RawIOBase):
    """The request body as a stream of exactly `length` bytes, counted as they are read."""

    def __init__(self, rfile, length):
        self.rfile, self.left, self.received = rfile, length, 0

    def readable(self):
        return True

    def readinto(self, buf):
        if self.left <= 0:
            return 0
        data = self.rfile.read(min(len(buf), self.left, 1 << 20))
        buf[:len(data)] = data
        self.left -= len(data)
        self.received += len(data)
        return len(data)

    def drain(self):
        while self.left > 0 and self.read(1 << 20):
            pass


class UploadServer:
    """Answers every PUT with `status` and keeps what it saw: the body is read as a tar stream and
    never held whole, so that uploads of any size can be checked member by member. `hold()` makes
    the next upload wait, unread, until `release()`."""

    def __init__(self, status=200):
        self.status = status
        self.uploads = []
        self.waiting = threading.Event()
        self._release = threading.Event()
        self._release.set()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_PUT(self):
                outer.waiting.set()
                outer._release.wait()
                body = _Body(self.rfile, int(self.headers.get("Content-Length", "0")))
                members, contents = [], {}
                try:
                    with tarfile.open(fileobj=io.BufferedReader(body, 1 << 16), mode="r|") as tar:
                        for m in tar:
                            members.append(m)
                            if m.isreg() and m.size < (1 << 20):
                                contents[m.name] = tar.extractfile(m).read()
                    clean = True
                except tarfile.TarError:
                    clean = False
                body.drain()
                outer.uploads.append({"path": self.path, "headers": dict(self.headers),
                                      "received": body.received, "members": members,
                                      "contents": contents, "clean_tar": clean})
                self.send_response(outer.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/bundles/{HOST_UUID}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def hold(self):
        self._release.clear()

    def release(self):
        self._release.set()

    def stop(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()


class Agent:
    """The stand-ins and one running agent in a scratch directory."""

    def __init__(self, tmp: Path):
        self.tmp = tmp
        self.install = agent_helpers.Install(tmp)
        self.state = tmp / "ca"
        self.events_file = tmp / "events.jsonl"
        self.port = free_port()
        # The agent's temporary directory, where support bundles are made.
        self.tmpdir = tmp / "tmpdir"
        self.tmpdir.mkdir()
        self.procs = []
        self.helmdeck = None
        cfg = copy.deepcopy(agent_helpers.DEFAULT_CONFIG)
        cfg["base"]["stavik_address"] = f"127.0.0.1:{self.port}"
        self.helmdeck = HelmdeckStandIn(cfg, api_key=agent_helpers.API_KEY).start()
        self.install.write_config(self.helmdeck.url)
        subprocess.run([PEER, "-state", self.state, "-agent-dir", self.install.dir, "-gen-only"],
                       check=True)
        (self.install.dir / ".tollgate_host").write_text(HOST_UUID + "\n")

    def start(self, after_resync=(), pause_ms=300):
        """The stand-in answers the agent's resynchronisation, then, `pause_ms` later, sends
        `after_resync`."""
        steps = HANDSHAKE + [{"op": "send", "msgs": [{"type": "ResyncAllow"}]},
                             {"op": "sleep", "ms": pause_ms}]
        for msg in after_resync:
            steps.append({"op": "send", "msgs": [msg]})
        script = self.tmp / "script.json"
        script.write_text(json.dumps({"connections": [steps]}))
        self.procs.append(subprocess.Popen(
            [PEER, "-state", self.state, "-listen", f"127.0.0.1:{self.port}", "-script", script,
             "-events", self.events_file], stdout=subprocess.DEVNULL,
            stderr=open(self.tmp / "peer.err", "w")))
        wait_listening(self.procs[-1], lambda: self.events("listen"), self.tmp / "peer.err")
        self.procs.append(subprocess.Popen(
            [agent_helpers.tollgate_bin(), "-d", str(self.install.dir)],
            env=self.install.env({"TOLLGATE_TEST_TIMERS": timers(), "TMPDIR": str(self.tmpdir)}),
            stdout=open(self.tmp / "agent.out", "w"), stderr=subprocess.STDOUT))
        try:
            self.wait_event(lambda e: e["event"] == "step" and e["op"] == "send", 60,
                            "the resynchronisation")
        except AssertionError as e:
            raise AssertionError(f"{e}\nagent output:\n{self.output()[-3000:]}\nlog:\n" +
                                 "\n".join(self.messages()[-40:])) from None

    @property
    def pid(self):
        return self.procs[-1].pid

    def output(self):
        out = self.tmp / "agent.out"
        return out.read_text(errors="replace") if out.exists() else ""

    def events(self, kind=None):
        return [e for e in json_lines(self.events_file) if kind is None or e["event"] == kind]

    def wait_event(self, pred, timeout=30, what="event"):
        return wait_for(lambda: [e for e in self.events() if pred(e)], timeout, what)

    def messages(self):
        return [m for _, m in self.install.file_messages()]

    def wait_log(self, text, timeout=30):
        return wait_for(lambda: [m for m in self.messages() if text in m], timeout,
                        f"log line {text!r}")

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.helmdeck.stop()
        failed = self.events("assert_failed")
        assert not failed, failed


@pytest.fixture
def agent(tmp_path):
    a = Agent(tmp_path)
    yield a
    a.stop()


@pytest.fixture
def uploads():
    server = UploadServer()
    yield server
    server.stop()


def test_service_handling_passes_run(agent):
    agent.start()
    # No registered service comes, so the passes find nothing to send.
    agent.wait_log("dump type=full, number of service handling records=0", 60)
    agent.wait_log("dump type=incremental, number of service handling records=0", 60)
    assert not [e for e in agent.events("msg") if e["type"] == "TollgateServiceHandlingInfo"]


def test_packet_filter_report_reaches_stavik(agent):
    agent.start()
    ev = agent.wait_event(lambda e: e["event"] == "msg" and e["type"] == "ContainerEventsInfo"
                          and e.get("action") == "IPTABLE", 30, "the packet-filter report")
    assert ev[0]["container_id"]


def test_connection_test_request(agent):
    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(4)
    port = str(backend.getsockname()[1])
    service = {"metadata": {"name": "web", "cluster": "c1"},
               "spec": {"attributes": {
                   "frontend_addresses": [{"cidr": "10.255.0.1", "port": "443"}],
                   "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
                   "backend": {"target": {"name": "127.0.0.1", "port": port}}}}
    base = {"ServiceID": "svc-1", "BackendIP": "127.0.0.1", "BackendPort": port,
            "ValidBefore": "2030-01-01T00:00:00Z"}
    agent.start([
        security(CACERT, {"CACertPEM": "-----BEGIN CERTIFICATE-----\nx\n", "ClusterName": "c1"}),
        security(REGISTERED_SERVICE, {"ServiceID": "svc-1", "ServiceName": "web",
                                      "ServiceSpec": json.dumps(service)}),
        security(SERVICE_CONN_TEST, {**base, "ID": "ct-other", "SiteName": ["other-*"]}),
        security(SERVICE_CONN_TEST, {**base, "ID": "ct-mine", "SiteName": ["tier-*"]}),
    ])
    agent.wait_log("PCTRL Inserted Registered Service svc-1")
    agent.wait_log("site name does not match, ignore the service connection request")
    agent.wait_log("got service connection test request {ID:ct-mine")
    # The service is found in the registered-service directory, the backend is tried and the
    # answer goes to Stavik as a security event.
    answers = agent.wait_event(lambda e: e["event"] == "msg"
                               and e.get("event_type") == "service-conn-test", 30,
                               "the connection-test answer")
    assert len(answers) == 1
    assert not [m for m in agent.messages() if "failed to find service info" in m]
    backend.close()


def complete_dumps(text):
    """The messages of every finished dump in ctrl-tollgate.log, one list per dump."""
    dumps, current = [], None
    for line in text.splitlines():
        msg = line.split("] ", 2)[-1]
        if msg.startswith("Orwick Tollgate "):
            current = []
        if current is not None:
            current.append(msg)
            if msg == "End":
                dumps.append(current)
                current = None
    return dumps


def test_control_state_dump(agent):
    agent.start([security(ATTACH_POLICY, {"PolicyID": "p1", "ServiceID": "svc-1",
                                          "Enabled": "TRUE"})])
    log = agent.install.log_dir / "ctrl-tollgate.log"
    attached = " service ID svc-1 is attached to policy IDs:"
    dumps = wait_for(lambda: log.exists() and [d for d in complete_dumps(log.read_text())
                                                if attached in d], 30, "a control-state dump")
    agent.wait_log("CTRLDUMPER time")
    dump = dumps[-1]
    assert re.match(r"Orwick Tollgate \S+ started at .*, uptime ", dump[0]), dump
    assert [m for m in dump if m.startswith("Tollgate connection to Stavik is CONNECTED since ")]
    for line in ("Server-side listen port is CLOSED", "No CIDRs", "No exceptions",
                 "Server proxy has no TLS configs for IPs", "Server proxy has no decoded policy objects"):
        assert line in dump, line
    assert [m for m in dump if m.startswith("Client proxy has ")], dump
    # The policy attachments come after the containers and roles and before the proxy's tables.
    at = dump.index(attached)
    assert dump[at + 1] == "    p1 enforcing"
    assert dump.index("No exceptions") < at < dump.index("Server proxy has no TLS configs for IPs")


def bundle_order(url):
    return security(ONE_CLICK_BUNDLE, {
        "ClusterName": "c1", "SiteName": agent_helpers.TIER, "Proxy": False,
        "TollgateEntries": [{"Name": "someone-else", "URL": url + "-not-mine"},
                            {"Name": HOST_UUID, "URL": url}]})


def test_support_bundle_upload(agent, uploads):
    agent.start([bundle_order(uploads.url)])
    wait_for(lambda: uploads.uploads, 120, "the upload")
    time.sleep(1)
    assert len(uploads.uploads) == 1
    up = uploads.uploads[0]
    assert up["path"] == f"/bundles/{HOST_UUID}"
    assert int(up["headers"]["Content-Length"]) == up["received"] > 0
    assert "Transfer-Encoding" not in up["headers"]
    assert up["clean_tar"]
    names = [m.name for m in up["members"]]
    assert all(m.isreg() for m in up["members"])
    inst, logs, tmp = str(agent.install.dir), str(agent.install.log_dir), str(agent.tmpdir)
    for present in (f"{inst}/cacert.crt", f"{inst}/tollgate.crt", f"{logs}/tollgate.log"):
        assert present in names, names
    # The report under the name support tooling reads; the private directory it was made in
    # appears in no member.
    report = up["contents"][f"{tmp}/reportcommand/reportcommands.txt"]
    assert report.startswith(b"==== Commands====\n")
    assert not [n for n in names if "tollgate-bundle-" in n], names
    for absent in (f"{inst}/tollgate.key", f"{inst}/config.yaml"):
        assert absent not in names
    assert not [m for m in agent.messages() if "is unsuccessful with the code" in m]
    wait_for(lambda: not list(agent.tmpdir.iterdir()), 30, "the bundle's files to go")


def rss_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def test_support_bundle_streams_large_logs(agent, uploads):
    # 500 MB of rotated logs; sparse, so they cost neither disk nor time to make.
    size = 50 << 20
    rotated = [f"kafka-2025-03-02T14-03-{i:02}.250.log" for i in range(10)]
    agent.install.log_dir.mkdir(parents=True, exist_ok=True)
    for name in rotated:
        with open(agent.install.log_dir / name, "wb") as f:
            f.write(f"{name} begins\n".encode())
            f.truncate(size)
    agent.start([bundle_order(uploads.url)], pause_ms=3000)
    # The peak is measured from here; the order arrives a few seconds later.
    Path(f"/proc/{agent.pid}/clear_refs").write_text("5")
    before = rss_kib(agent.pid, "VmRSS")
    wait_for(lambda: uploads.uploads, 300, "the upload")
    growth_mib = (rss_kib(agent.pid, "VmHWM") - before) / 1024

    up = uploads.uploads[0]
    assert int(up["headers"]["Content-Length"]) == up["received"] > 10 * size
    assert up["clean_tar"]
    sizes = {m.name: m.size for m in up["members"]}
    for name in rotated:
        assert sizes[f"{agent.install.log_dir}/{name}"] == size
    assert growth_mib < 64, f"resident memory grew by {growth_mib:.0f} MiB"
    wait_for(lambda: not list(agent.tmpdir.iterdir()), 30, "the bundle's files to go")


def test_support_bundle_files_go_with_the_agent(agent, uploads):
    # Left by a run that ended abruptly: removed when the agent starts.
    leftover = agent.tmpdir / "tollgate-bundle-Ab12Cd"
    (leftover / "reportcommand").mkdir(parents=True)
    (leftover / "tollgatelog.tar").write_bytes(b"old")
    uploads.hold()
    agent.start([bundle_order(uploads.url)])
    assert not leftover.exists()
    assert uploads.waiting.wait(120), "the upload never began"
    made = list(agent.tmpdir.iterdir())
    assert len(made) == 1 and made[0].name.startswith("tollgate-bundle-"), made
    assert (made[0] / "tollgatelog.tar").is_file()
    assert oct(made[0].stat().st_mode & 0o777) == oct(0o700)

    # Stopped in the middle of the upload: the files go with it.
    agent.procs[-1].terminate()
    assert agent.procs[-1].wait(10) == 0
    assert list(agent.tmpdir.iterdir()) == []


def test_support_bundle_refused_upload(agent, uploads):
    uploads.status = 403
    agent.start([bundle_order(uploads.url)])
    agent.wait_log(f"HTTP PUT for tollgate tarball {HOST_UUID} is unsuccessful with the code 403",
                   120)
    assert len(uploads.uploads) == 1
