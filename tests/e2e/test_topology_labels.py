"""The agent's own process container as Stavik receives it: the labels its environment declares
(scheduler variables included, secrets redacted) beside the agent's own labels and host tags."""

import json
import subprocess

import pytest

import agent_helpers
from test_agent_reports import Agent, timers
from test_stavik_link import HANDSHAKE, PEER, wait_listening

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")

SECRET = "hunter2-do-not-log"
LABEL_ENV = {
    "com.vorevivov.team": "core",
    "com_vorevivov_tier": "edge",
    "orwick_app": "gate",
    "com.vorevivov.odd": "a=b",  # a value holding "=" is ignored
    "MESOS_TASK_ID": "task-1",
    "MESOS_DB_PASSWORD": SECRET,
    "MARATHON_API_Token": SECRET,
}


class LabelledAgent(Agent):
    def start_with(self, env):
        steps = HANDSHAKE + [{"op": "send", "msgs": [{"type": "ResyncAllow"}]},
                             {"op": "sleep", "ms": 300}]
        script = self.tmp / "script.json"
        script.write_text(json.dumps({"connections": [steps]}))
        self.procs.append(subprocess.Popen(
            [PEER, "-state", self.state, "-listen", f"127.0.0.1:{self.port}", "-script", script,
             "-events", self.events_file], stdout=subprocess.DEVNULL,
            stderr=open(self.tmp / "peer.err", "w")))
        wait_listening(self.procs[-1], lambda: self.events("listen"), self.tmp / "peer.err")
        extra = {"TOLLGATE_TEST_TIMERS": timers(), **env}
        self.agent = subprocess.Popen(
            [agent_helpers.tollgate_bin(), "-d", str(self.install.dir)],
            env=self.install.env(extra), stdout=open(self.tmp / "agent.out", "w"),
            stderr=subprocess.STDOUT)
        self.procs.append(self.agent)


@pytest.fixture
def agent(tmp_path):
    a = LabelledAgent(tmp_path)
    yield a
    a.stop()


def test_own_container_reaches_stavik_with_its_labels(agent):
    agent.start_with(LABEL_ENV)
    ev = agent.wait_event(
        lambda e: e["event"] == "msg" and e["type"] == "ContainerEventsInfo"
        and (e.get("labels") or {}).get("com.vorevivov.tollgate.access_tier") == "true",
        90, "the agent's own container")
    labels = ev[0]["labels"]
    want = {
        "com.vorevivov.team": "core",
        "com.vorevivov.tier": "edge",
        "orwick.app": "gate",
        "ENV:MESOS_TASK_ID": "task-1",
        "ENV:MESOS_DB_PASSWORD": "<REDACTED>",
        "ENV:MARATHON_API_Token": "<REDACTED>",
        "com.vorevivov.pid": str(agent.agent.pid),
        "com.vorevivov.nodetype": "Process",
        "com.vorevivov.hosttag.site_name": agent_helpers.TIER,
    }
    assert {k: labels.get(k) for k in want} == want, labels
    assert "com.vorevivov.odd" not in labels
    assert labels["com.vorevivov.exe"].endswith("tollgate")
    assert labels["com.vorevivov.starttime"]
    assert labels["com.vorevivov.tollgate.uname"].startswith("Sysname Linux")
    assert "com.vorevivov.tollgate.version" in labels
    # The ID is the process's identity text followed by the host name in hexadecimal.
    host_info = [e for e in agent.events("msg") if e.get("hostname")]
    assert host_info, agent.events("msg")
    assert ev[0]["container_id"].endswith(host_info[0]["hostname"].encode().hex())
    # The secret is in no report and no log line.
    assert SECRET not in agent.events_file.read_text()
    assert not [m for m in agent.messages() if SECRET in m]
