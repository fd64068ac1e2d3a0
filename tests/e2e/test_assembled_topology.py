"""Topology inside the real agent: the agent's own container, the service a link's container
serves, and host facts that never hold up a proxied connection.

    client 10.210.1.1 ---- 10.210.1.2 agent 10.210.2.1 ---- 10.210.2.2 backend

The Go Stavik stand-in sends a CA and, in one transaction, two registered services with a policy
that grants the role "web-client": "web" is fronted on the agent's address 10.210.1.9:443 and
relays to an echo server on the backend; "chain" is fronted on 10.210.1.12:443 and its backend is
web's frontend, so the container that serves 10.210.1.9:443 is chain's backend. The cloud
metadata service the agent asks for its public address answers only after 4 s (a stand-in on
169.254.169.254:80 inside the agent's namespace), so every refresh of the host facts takes the
3 s of the request's time-out.
"""

import http.server
import json
import socket
import subprocess
import threading
import time

import pytest

import agent_helpers
from netns import Netns, veth
from proxy_bed import socket_in
from test_proxy_agent import (ATTACH_POLICY, CACERT, CLUSTER, ECHO_PORT, FRONT_PORT, HELMDECK,
                              PEER, POLICY, REGISTERED_SERVICE, ROLE, TRANSACTION, Echo,
                              ProxyAgent, exchange, policy, sec, wait_for)

# Held out until its bed is mended: the slow metadata stand-in listens on port 80 in the agent's
# own namespace, where the agent's port-80 responder must bind, so the agent cannot start.
pytestmark = [
    pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built"),
    pytest.mark.skip(reason="the metadata stand-in takes the agent's port 80; bed to be mended"),
]

CLIENT = "10.210.1.1"
AGENT_CLIENT_SIDE = "10.210.1.2"
AGENT_BACKEND_SIDE = "10.210.2.1"
BACKEND = "10.210.2.2"
WEB, CHAIN = "10.210.1.9", "10.210.1.12"
METADATA = "169.254.169.254"
METADATA_DELAY = 4.0
TOLLGATE_LABEL = "com.vorevivov.tollgate."
SERVICE_NAME_LABEL = "com.vorevivov.servicename"


def registered(name, frontend, backend, port):
    doc = {"metadata": {"name": name, "cluster": CLUSTER},
           "spec": {"attributes": {
               "frontend_addresses": [{"cidr": frontend, "port": str(FRONT_PORT)}],
               "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
               "backend": {"target": {"name": backend, "port": str(port)}}}}
    return sec(REGISTERED_SERVICE, {"ServiceID": f"{name}.{CLUSTER}.ozk", "ServiceName": name,
                                    "ServiceSpec": json.dumps(doc)})


def attach(service_id):
    return sec(ATTACH_POLICY, {"PolicyID": POLICY, "PolicyVersion": 1, "ServiceID": service_id,
                               "Enabled": "TRUE"})


class SlowMetadata:
    """The cloud metadata service, answering every request after METADATA_DELAY seconds."""

    def __init__(self, ns):
        ns.run("ip", "link", "set", "lo", "up")
        ns.run("ip", "addr", "add", f"{METADATA}/32", "dev", "lo")
        self.requests = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests += 1
                time.sleep(METADATA_DELAY)
                body = b"203.0.113.50"
                try:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the agent gave up first

            def log_message(self, *args):
                pass

        sock = socket_in(ns)
        self.server = http.server.ThreadingHTTPServer((METADATA, 80), Handler,
                                                      bind_and_activate=False)
        self.server.socket.close()
        self.server.socket = sock
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.server_bind()
        self.server.server_activate()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TopologyAgent(ProxyAgent):
    def __init__(self, tmp):
        self.tmp = tmp
        self.client = Netns("client")
        self.agent = Netns("agent")
        self.backend = Netns("backend")
        self.procs = []
        _, self.agent_dev = veth(self.client, f"{CLIENT}/24", self.agent,
                                 f"{AGENT_CLIENT_SIDE}/24")
        veth(self.agent, f"{AGENT_BACKEND_SIDE}/24", self.backend, f"{BACKEND}/24")
        for front in (WEB, CHAIN):
            self.agent.run("ip", "addr", "add", f"{front}/32", "dev", self.agent_dev)
        self.echo = Echo(self.backend, BACKEND, ECHO_PORT)
        self.metadata = SlowMetadata(self.agent)
        self.statsd = socket_in(self.agent, kind=socket.SOCK_DGRAM)
        self.statsd_lines = []
        self.install = agent_helpers.Install(tmp)
        self.ca = tmp / "ca"
        self.events_file = tmp / "stavik-events.jsonl"
        self.outbox = tmp / "outbox"
        self.outbox.mkdir()
        subprocess.run([PEER, "-state", self.ca, "-agent-dir", self.install.dir, "-gen-only"],
                       check=True)
        self.pairs = {ROLE: self._client_pair(ROLE)}

    def start(self):
        port = 8443
        config = {"base": {"stavik_address": f"127.0.0.1:{port}",
                           "site_address": AGENT_CLIENT_SIDE},
                  "debugging": {"mem_profile": False},
                  "miscellaneous": {"public_ip_source": "aws"}}
        config_file = self.tmp / "helmdeck.json"
        config_file.write_text(json.dumps(config))
        helmdeck = self.spawn(self.agent, "/usr/bin/python3", HELMDECK, "--port", "8080",
                              "--config", config_file, "--api-key", agent_helpers.API_KEY,
                              stdout=subprocess.PIPE, text=True)
        url = helmdeck.stdout.readline().strip()
        self.install.write_config(url)

        ca_pem = (self.ca / "ca.crt").read_text()
        setup = [sec(CACERT, {"CACertPEM": ca_pem, "ClusterName": CLUSTER}),
                 sec(TRANSACTION, {"TransactionID": "t1", "TransactionType": "BEGIN"}),
                 policy(1, [ROLE]),
                 registered("web", WEB, BACKEND, ECHO_PORT), attach(f"web.{CLUSTER}.ozk"),
                 registered("chain", CHAIN, WEB, FRONT_PORT), attach(f"chain.{CLUSTER}.ozk"),
                 sec(TRANSACTION, {"TransactionID": "t1", "TransactionType": "END"})]
        steps = [{"op": "expect", "type": "ResyncRequest", "skip": ["*"]},
                 {"op": "send", "msgs": [{"type": "ResyncAllow"}]},
                 {"op": "send", "msgs": setup},
                 {"op": "serve_dir", "dir": str(self.outbox)}]
        script = self.tmp / "stavik-script.json"
        script.write_text(json.dumps({"connections": [steps]}))
        self.spawn(self.agent, PEER, "-state", self.ca, "-listen", f"127.0.0.1:{port}",
                   "-script", script, "-events", self.events_file)
        wait_for(lambda: self.events("listen"), 30, "the Stavik stand-in")

        argv = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                agent_helpers.tollgate_bin(), "-d", str(self.install.dir)]
        env = self.install.env({"TOLLGATE_TEST_TIMERS": "topo_wait=100ms"})
        self.proc = self.spawn(self.agent, *argv, env=env,
                               stdout=open(self.tmp / "agent.out", "w"), stderr=subprocess.STDOUT)
        self.wait_log(lambda m: m == "PROXY listening: tcp4:127.0.0.1:9999", 90,
                      "the proxy listener")
        self.wait_log(lambda m: m == f"CCTRL service ID=web.{CLUSTER}.ozk, IP addresses "
                      f"[{WEB}:{FRONT_PORT}]", 60, "the server certificate of web")

    def container_reports(self):
        return [e for e in self.events("msg") if e.get("type") == "ContainerEventsInfo"]

    def stop(self):
        super().stop()
        self.metadata.close()


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = TopologyAgent(tmp_path_factory.mktemp("topology-agent"))
    try:
        b.start()
        yield b
    finally:
        b.stop()
        failures = b.events("assert_failed")
        assert not failures, failures


def relay_seconds(bed, data=b"ping\n"):
    """Seconds from the client's connect to its bytes coming back through the agent."""
    began = time.monotonic()
    with bed.connect(WEB) as s:
        assert exchange(s, data) == data
    return time.monotonic() - began


def test_own_container_carries_its_interception_labels(bed):
    # Once the interception holds entries, every report of the agent's own container carries
    # them.
    def own():
        return [e for e in bed.container_reports()
                if (e.get("labels") or {}).get(TOLLGATE_LABEL + "access_tier") == "true"]
    reports = wait_for(lambda: [e for e in own() if e["labels"].get(TOLLGATE_LABEL + "cidrs")],
                       30, "the interception labels")
    assert f"{WEB} --dport {FRONT_PORT}" in reports[0]["labels"][TOLLGATE_LABEL + "cidrs"]
    first = own().index(reports[0])
    assert all(e["labels"].get(TOLLGATE_LABEL + "cidrs") for e in own()[first:]), own()


def test_a_link_gives_its_container_the_service_whose_backend_it_serves(bed):
    assert relay_seconds(bed) < 10
    # The link's container is web's endpoint, reached at chain's backend address.
    found = f"Found match chain for {WEB}:{FRONT_PORT}"
    bed.wait_log(lambda m: m == found, 20, "the backend match")
    report = wait_for(lambda: [e for e in bed.container_reports()
                               if (e.get("labels") or {}).get(SERVICE_NAME_LABEL) == "chain"],
                      20, "the container labelled with chain")[-1]
    assert any(m == f"Modified service label for container {report['container_id']}"
               for m in bed.messages())
    # Another connection of the same link asks nothing more.
    relay_seconds(bed)
    assert sum(m == found for m in bed.messages()) == 1


def test_slow_host_facts_never_hold_up_a_proxied_connection(bed):
    refreshes = sum(m.startswith("host info: ") for m in bed.messages())
    asked = bed.metadata.requests
    # An address change makes the next look-up of the host facts refresh them (3 s at least:
    # the metadata request times out); the registered service processed now looks them up.
    bed.agent.run("ip", "addr", "add", "10.210.1.77/32", "dev", bed.agent_dev)
    bed.send(registered("web", WEB, BACKEND, ECHO_PORT))
    # The connections are relayed well before the 3 s the slow endpoint takes.
    for _ in range(3):
        assert relay_seconds(bed) < 2.5
    bed.wait_log(lambda m: m == "detected IP address was added", 20, "the address change")
    wait_for(lambda: bed.metadata.requests > asked, 20, "the metadata request")
    bed.wait_log(lambda m: m.startswith("host info: ") and "10.210.1.77" in m, 20,
                 "the refreshed host facts")
    assert sum(m.startswith("host info: ") for m in bed.messages()) > refreshes
