"""Certificates for the access proxy, end to end against the Go Stavik stand-in: the agent asks
Stavik's CA to sign its client containers' certificates and the server certificate of a
registered service it fronts, and each signed answer is installed in its side of the proxy (the
client TLS registry, the server TLS store), as the control-state dump shows."""

import json
import re
import subprocess

import pytest

import agent_helpers
from test_agent_reports import (CACERT, PEER, REGISTERED_SERVICE, Agent, complete_dumps,
                                security, timers)
from test_stavik_link import HANDSHAKE, wait_for, wait_listening

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")


class SigningAgent(Agent):
    def start_signing(self, msgs, signed):
        """After the resynchronisation the stand-in sends `msgs`, then signs `signed` requests."""
        steps = HANDSHAKE + [{"op": "send", "msgs": [{"type": "ResyncAllow"}]},
                             {"op": "send", "msgs": msgs},
                             {"op": "sign_csr", "count": signed, "timeout_ms": 30000}]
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


@pytest.fixture
def agent(tmp_path):
    a = SigningAgent(tmp_path)
    yield a
    a.stop()


def test_signed_certificates_are_installed_in_the_proxy(agent):
    # Fronted on a host address, so that the service's endpoint container has an address for
    # its server certificate at the proxy.
    service = {"metadata": {"name": "web", "cluster": "c1"},
               "spec": {"attributes": {
                   "frontend_addresses": [{"cidr": "127.0.0.1", "port": "8443"}],
                   "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
                   "backend": {"target": {"name": "127.0.0.1", "port": "8080"}}}}
    ca = (agent.state / "ca.crt").read_text()
    # The new CA asks for the "Unidentified" container's client certificate twice (when the
    # container is made and among all containers), then the service asks for its server one.
    agent.start_signing([
        security(CACERT, {"CACertPEM": ca, "ClusterName": "c1"}),
        security(REGISTERED_SERVICE, {"ServiceID": "svc-1", "ServiceName": "web",
                                      "ServiceSpec": json.dumps(service)}),
    ], 3)
    agent.wait_log("CCTRL service ID=web.c1.ozk, IP addresses [127.0.0.1:8443]", 60)

    log = agent.install.log_dir / "ctrl-tollgate.log"
    installed = "     127.0.0.1:8443 serviceID 127.0.0.1:8443:web.c1.ozk"
    dumps = wait_for(lambda: log.exists() and [
        d for d in complete_dumps(log.read_text())
        if any(m.startswith(installed) for m in d)], 30, "a dump with the server certificate")
    dump = dumps[-1]
    assert "Server proxy has TLS configs for IPs:" in dump
    assert "     container Unidentified has client TLS config" in dump
    # The certificate map files it for the service's endpoint container, the one the proxy
    # holds it for.
    line = [m for m in dump if m.startswith(installed)][0]
    endpoint = re.search(r"containerID 127\.0\.0\.1:8443:(\S+) ", line).group(1)
    assert f"Servers with certs: [{endpoint}]" in dump, dump

    signed = agent.events("signed_csr")
    assert sorted(e["cn"] for e in signed) == \
        ["Orwick Client Unidentified", "Orwick Client Unidentified", "web"]
    assert [e["dns"] for e in signed if e["cn"] == "web"] == [["OrwickService"]]
    messages = agent.messages()
    assert [m for m in messages if m.startswith("CCTRL received cert for CSR ") and m.endswith(
        ", service ID=web.c1.ozk, service name=web, DNS names [OrwickService]")]
    # Private keys never reach a log.
    assert not [m for m in messages if "PRIVATE KEY" in m]
