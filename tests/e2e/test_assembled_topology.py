"""Topology inside the real agent: the agent's own container, the service a link's container
serves, and host facts that never hold up a proxied connection.

    client 10.210.1.1 ---- 10.210.1.2 agent 10.210.2.1 ---- 10.210.2.2 backend
                                 10.210.3.1
                                     |
                                 10.210.3.2 metadata (169.254.169.254 on its loopback)

The agent reaches the cloud metadata address as a cloud host does, through a route: the
metadata stand-in lives in a namespace of its own, so the agent keeps its port 80. The stand-in
never answers: it holds each request open until the agent gives up (its request time-out) or
the test ends, so every refresh of the host facts waits on it for the whole time-out.

The agent also has a bridge, br0 with 10.210.5.1/24 and no address of its own in that network
besides, and takes 10.210.5.7 as its own through a local route (as a host takes an address it
serves without putting it on a link): an address of the host that lies in the bridge's network.

The Go Stavik stand-in sends a CA, a policy that grants "web-client" and, in one transaction,
four services: web (fronted on the link address 10.210.1.9) and bridged (fronted on 10.210.5.7)
relay to the echo server on the backend; chain's backend is web's frontend and over's backend is
bridged's frontend, so the endpoint container of web serves chain's backend and that of bridged
serves over's.
"""

import http.server
import re
import socket
import threading

import pytest

from agent_bed import (AGENT_CLIENT_SIDE, CLUSTER, ECHO_PORT, FRONT_PORT, PEER, ROLE, AgentBed,
                       attach, exchange, policy, registered, transaction, wait_for)
from netns import Netns, veth
from proxy_bed import socket_in

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

WEB, CHAIN, BRIDGED, OVER = "10.210.1.9", "10.210.1.12", "10.210.5.7", "10.210.1.14"
BRIDGE_NET = "10.210.5.1/24"
AGENT_META_SIDE, META = "10.210.3.1", "10.210.3.2"
METADATA = "169.254.169.254"
# Longer than any request time-out of the agent: the agent always hangs up first.
METADATA_HOLD = 60
TOLLGATE_LABEL = "com.vorevivov.tollgate."
SERVICE_NAME_LABEL = "com.vorevivov.servicename"
# name: (frontend, backend address, backend port)
SERVICES = {
    "web": (WEB, None, ECHO_PORT),
    "chain": (CHAIN, WEB, FRONT_PORT),
    "bridged": (BRIDGED, None, ECHO_PORT),
    "over": (OVER, BRIDGED, FRONT_PORT),
}


def sid(name):
    return f"{name}.{CLUSTER}.ozk"


class HeldMetadata:
    """The cloud metadata service in namespace ns at METADATA:80. Every request is held open,
    unanswered, until the client hangs up or `release` is called; `requests` counts those that
    arrived, `ended` those over."""

    def __init__(self, ns):
        ns.run("ip", "addr", "add", f"{METADATA}/32", "dev", "lo")
        self.requests = 0
        self.ended = 0
        self._released = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests += 1
                try:
                    # Waits for the agent's hang-up (the socket reads its end) or the release.
                    self.connection.settimeout(0.05)
                    for _ in range(int(METADATA_HOLD / 0.05)):
                        if outer._released.is_set():
                            break
                        try:
                            if self.connection.recv(1) == b"":
                                break
                        except socket.timeout:
                            continue
                        except OSError:
                            break
                finally:
                    outer.ended += 1
                self.close_connection = True

            def log_message(self, *args):
                pass

        sock = socket_in(ns)
        self.server = http.server.ThreadingHTTPServer((METADATA, 80), Handler,
                                                      bind_and_activate=False)
        self.server.daemon_threads = True
        self.server.socket.close()
        self.server.socket = sock
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.server_bind()
        self.server.server_activate()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def pending(self):
        return self.requests - self.ended

    def close(self):
        self._released.set()
        self.server.shutdown()
        self.server.server_close()


class TopologyAgent(AgentBed):
    def __init__(self, tmp):
        super().__init__(tmp, [WEB])
        self.meta_ns = Netns("metadata")
        veth(self.agent, f"{AGENT_META_SIDE}/24", self.meta_ns, f"{META}/24")
        self.agent.run("ip", "route", "add", f"{METADATA}/32", "via", META)
        self.metadata = HeldMetadata(self.meta_ns)
        self.agent.run("ip", "link", "add", "br0", "type", "bridge")
        self.agent.run("ip", "addr", "add", BRIDGE_NET, "dev", "br0")
        self.agent.run("ip", "link", "set", "br0", "up")
        self.agent.run("ip", "route", "add", "local", BRIDGED, "dev", "lo", "proto", "static",
                       "table", "local")
        self.client.run("ip", "route", "add", BRIDGE_NET.replace(".1/", ".0/"), "via",
                        AGENT_CLIENT_SIDE)

    def start(self):
        msgs = [policy(1, [ROLE])]
        for name, (front, backend, port) in SERVICES.items():
            msgs += [registered(sid(name), name, front, port,
                                **({"backend": backend} if backend else {})),
                     attach(sid(name), True)]
        super().start(transaction("t1", msgs), serving=[(sid("web"), WEB),
                                                        (sid("bridged"), BRIDGED)],
                      settings={"miscellaneous": {"public_ip_source": "aws"}})

    def container_reports(self):
        return self.received("ContainerEventsInfo")

    def close(self):
        super().close()
        self.metadata.close()
        self.meta_ns.close()


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = TopologyAgent(tmp_path_factory.mktemp("topology-agent"))
    try:
        b.start()
        yield b
    finally:
        b.stop()


def relay(bed, frontend, data=b"ping\n"):
    """A TLS session through the agent that gets its bytes back; returns its connection ID."""
    with bed.connect(frontend) as s:
        assert exchange(s, data) == data
        return bed.cid_of(s)


def test_own_container_carries_its_interception_labels_once_they_are_installed(bed):
    # The resynchronisation reports every container before Stavik's set-up arrives, with no
    # interception installed, and a scan may report the agent's own container again before the
    # set-up's services are installed. Once a report carries the lists those services brought,
    # every later report of the container carries them too.
    def own_after_resync():
        done = min(e["batch"] for e in bed.events("batch")
                   if e["conn"] == 0 and "ResyncDone" in e["types"])
        return [e for e in bed.container_reports() if (e["conn"], e["batch"]) > (0, done) and
                (e.get("labels") or {}).get(TOLLGATE_LABEL + "access_tier") == "true"]

    def installed():
        return [e for e in own_after_resync()
                if f"{WEB} --dport {FRONT_PORT}" in e["labels"].get(TOLLGATE_LABEL + "cidrs", "")]
    first = wait_for(installed, 60, "a report of the agent's own container with its lists")[0]
    relay(bed, WEB)
    later = [e for e in own_after_resync() if (e["conn"], e["batch"]) > (0, first["batch"])]
    assert all(e["labels"].get(TOLLGATE_LABEL + "cidrs") for e in later), later


@pytest.mark.parametrize("name,served", [
    # web's endpoint container is reached at chain's backend address.
    ("web", "chain"),
    # bridged's frontend is no address of a link but lies in br0's network: over's backend
    # address is local to the host, so bridged's endpoint container is over's backend.
    ("bridged", "over"),
])
def test_a_link_gives_its_container_the_service_whose_backend_it_serves(bed, name, served):
    frontend = SERVICES[name][0]

    def labelled(service):
        return {e["container_id"] for e in bed.container_reports()
                if (e.get("labels") or {}).get(SERVICE_NAME_LABEL) == service}
    endpoint = wait_for(lambda: labelled(name), 30, f"the endpoint container of {name}")
    relay(bed, frontend)
    found = f"Found match {served} for {frontend}:{FRONT_PORT}"
    bed.wait_log(lambda m: m == found, 30, "the backend match")
    # The link's container, the service's endpoint, now names the service it serves.
    container = wait_for(lambda: endpoint & labelled(served), 30,
                         f"{name}'s endpoint container labelled with {served}").pop()
    assert f"Modified service label for container {container}" in bed.messages()
    # Another connection of the same link asks nothing more: once it is filed, only a new link
    # would have started a check.
    cid = relay(bed, frontend)
    bed.wait_log(lambda m: m.startswith("recorded derived ACCEPT link ") and
                 f"/{frontend}:{FRONT_PORT} orig " in m, 10, f"{cid}'s link")
    assert sum(m == found for m in bed.messages()) == 1


def metadata_request_open(bed):
    """Whether the agent holds a connection to the metadata service open: a request of a host
    facts refresh that it has not given up yet."""
    return bool(bed.agent.output("ss", "-Htn", "state", "established", "dst",
                                 f"{METADATA}:80").strip())


@pytest.mark.parametrize("address,name", [("10.210.1.77", "web"), ("10.210.1.78", "bridged")])
def test_host_facts_held_up_by_metadata_never_hold_up_a_proxied_connection(bed, address, name):
    front, _, port = SERVICES[name]
    asked = bed.metadata.requests
    # A new address makes the next look-up of the host facts refresh them; the service's
    # re-processing looks them up, and the refresh waits on the held metadata request.
    bed.agent.run("ip", "addr", "add", f"{address}/32", "dev", bed.agent_dev)
    bed.send(registered(sid(name), name, front, port, tid=f"again-{name}"))
    wait_for(lambda: bed.metadata.requests > asked and metadata_request_open(bed), 60,
             "a metadata request held open")
    # Accepted, handshaken, decided, filed as a link, relayed and reported to Stavik while the
    # request is open: neither the connection nor the link to Stavik waited on the refresh.
    cid = relay(bed, front)
    bed.wait_access_event(cid, "authorized", 30)
    assert metadata_request_open(bed), f"the connection to {front} was relayed or reported " \
        "only after the agent gave up its metadata request"
    bed.wait_log(lambda m: m.startswith("host info: ") and
                 re.search(rf"[\[ ]{re.escape(address)}[\] ]", m), 60, f"host facts with {address}")
