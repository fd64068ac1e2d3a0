"""Service discovery at start-up: without a tunnel provider both logs are built and end at once,
and start-up goes on."""

from agent_helpers import STARTED, run_agent


def test_logs_built_and_ended_without_a_tunnel_provider(configured, helmdeck):
    helmdeck.config["service_discovery"] = {"service_discovery_enable": True}
    run = run_agent(configured)
    assert run.status == STARTED, run
    messages = configured.file_messages()
    assert ("INFO", "service discovery enabled, configuring dns and ct loggers") in messages
    assert ("WARN", "closing conntrack logger") in messages, configured.file_lines()
    assert ("INFO", "processing pending dns logs....") in messages
    texts = [m for _, m in messages]
    assert texts.index("service discovery enabled, configuring dns and ct loggers") < \
        texts.index("service tunnel log: true")
