"""Stavik's tunnel records through the whole agent: the stand-in sends them as security messages,
the agent decides the end-user device and hands it to its tunnel task, whose wg0 lives in this
test's own network namespace. Control sockets live on a tmpfs private to this test's mount
namespace."""

import json
import subprocess
import time

import pytest

import agent_helpers
from test_agent_reports import Agent, security, timers
from test_stavik_link import HANDSHAKE, PEER, wait_listening
from wg_bed import private_sockets  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

USER, SERIAL = "user@example.com", "SN-1"
GAP_MS = 5000  # between the stand-in's steps: time for the test to look at wg0


@pytest.fixture(scope="module", autouse=True)
def uplink():
    """A default route, as on any host: the end-user side masquerades through its device."""
    for cmd in (["ip", "link", "add", "tgup0", "type", "veth", "peer", "name", "tgup1"],
                ["ip", "link", "set", "tgup1", "up"], ["ip", "link", "set", "tgup0", "up"],
                ["ip", "addr", "add", "192.0.2.1/24", "dev", "tgup0"],
                ["ip", "route", "add", "default", "via", "192.0.2.254", "dev", "tgup0"]):
        subprocess.run(cmd, check=True)
    yield
    subprocess.run(["ip", "link", "del", "tgup0"], check=False)


class PacedAgent(Agent):
    def start_paced(self, first, later):
        """The stand-in answers the resynchronisation, sends `first`, then each of `later`
        GAP_MS after the one before, and keeps the link open."""
        steps = HANDSHAKE + [{"op": "send", "msgs": [{"type": "ResyncAllow"}]},
                             {"op": "sleep", "ms": 300}]
        steps += [{"op": "send", "msgs": [m]} for m in first]
        for msg in later:
            steps += [{"op": "sleep", "ms": GAP_MS}, {"op": "send", "msgs": [msg]}]
        steps.append({"op": "sleep", "ms": 120000})
        script = self.tmp / "script.json"
        script.write_text(json.dumps({"connections": [steps]}))
        self.procs.append(subprocess.Popen(
            [PEER, "-state", self.state, "-listen", f"127.0.0.1:{self.port}", "-script", script,
             "-events", self.events_file], stdout=subprocess.DEVNULL,
            stderr=open(self.tmp / "peer.err", "w")))
        wait_listening(self.procs[-1], lambda: self.events("listen"), self.tmp / "peer.err")
        self.procs.append(subprocess.Popen(
            [agent_helpers.tollgate_bin(), "-d", str(self.install.dir)],
            env=self.install.env({"TOLLGATE_TEST_TIMERS": timers()}),
            stdout=open(self.tmp / "agent.out", "w"), stderr=subprocess.STDOUT))


@pytest.fixture
def agent(tmp_path):
    a = PacedAgent(tmp_path)
    yield a
    a.stop()


def device_key():
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout
    return subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True,
                          check=True).stdout.strip()


def records(pub):
    spec = {"kind": "OrwickPolicy", "spec": {"access": [
        {"roles": ["eng"], "rules": {"conditions": {"trust_level": "Medium"}}}]}}
    return [
        security(20, {"id": "at-1", "name": agent_helpers.TIER}),
        security(17, {"id": "tc-1", "access_tier_id": "at-1", "tunnel_peer_type": "enduser_device",
                      "udp_port_number": 51820, "tunnel_ip_address": "100.64.0.1",
                      "client_cidr_range": "100.64.0.9/11"}),
        security(1, {"PolicyID": "p-1", "PolicyName": "eng only", "PolicyVersion": 1,
                     "PolicySpec": json.dumps(spec), "Enabled": "TRUE"}),
        security(25, {"id": "st-1", "name": "st", "updated_at": 1, "spec": {"spec": {
            "peer_access_tiers": [{"cluster": "", "access_tiers": [agent_helpers.TIER],
                                   "connectors": []}]}}}),
        security(26, {"id": "sta-1", "policy_id": "p-1", "service_tunnel_id": "st-1",
                      "Attached_at": 1, "enabled": True}),
        security(12, {"TrustType": "EndUser", "TrustID": USER, "Score": 90}),
        security(18, {"id": "dev-1", "email": USER, "serial_number": SERIAL, "roles": ["eng"],
                      "tunnel_ip_address": "100.64.0.2", "wireguard_public_key": pub,
                      "expiration_time": (int(time.time()) + 3600) * 10**9,
                      "service_tunnel_id": "st-1"}),
    ]


def wg0_peers():
    out = subprocess.run(["wg", "show", "wg0", "peers"], capture_output=True, text=True)
    return out.stdout.split() if out.returncode == 0 else None


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def test_device_follows_trust_attachment_and_tunnel(agent):
    pub = device_key()
    trust_drop = security(12, {"TrustType": "Device", "TrustID": SERIAL, "Score": 10})
    permissive = security(26, {"id": "sta-1", "policy_id": "p-1", "service_tunnel_id": "st-1",
                               "Attached_at": 1, "enabled": False})
    delete_tunnel = security(5, {"DelType": 25, "ServiceTunnelID": "st-1"})
    agent.start_paced(records(pub), [trust_drop, permissive, delete_tunnel])

    # This access tier's end-user tunnel record made wg0.
    wait_for(lambda: wg0_peers() is not None, 60, "wg0")
    # Granted: trust 90 meets "Medium" under the enforced attachment.
    agent.wait_log("service tunnel: wrote client config to tunnel channel", 60)
    wait_for(lambda: pub in (wg0_peers() or []), GAP_MS / 2000, "the device as a wg0 peer")

    # The device's own score drops to 10: refused and taken off.
    agent.wait_log("removing from service tunnel", 30)
    wait_for(lambda: pub not in (wg0_peers() or []), GAP_MS / 2000, "the enforced refusal")
    # The same refusal under a permissive attachment makes it a peer again.
    agent.wait_log("adding to service tunnel", 30)
    wait_for(lambda: pub in (wg0_peers() or []), GAP_MS / 2000, "the permissive admission")
    # Deleting the service tunnel takes it off.
    agent.wait_log("removing enduser-device as peer, service tunnel st-1", 30)
    wait_for(lambda: pub not in (wg0_peers() or []), 10, "the tunnel's deletion")

    messages = agent.messages()
    order = [next(i for i, m in enumerate(messages) if text in m) for text in (
        "service tunnel: wrote client config to tunnel channel", "removing from service tunnel",
        "adding to service tunnel", "removing enduser-device as peer, service tunnel st-1")]
    assert order == sorted(order)
