"""Service discovery at start-up: both logs are built before the tunnel provider; they run with
it and end at once when the provider cannot be built, and start-up goes on either way."""

import pytest

from agent_helpers import STARTED, run_agent


def refusing_iptables(tmp_path):
    """An iptables that refuses to make nat ORWICK_TUN, as when the chain already exists."""
    wrap = tmp_path / "bin"
    wrap.mkdir()
    (wrap / "iptables").write_text(
        '#!/bin/sh\n[ "$*" = "-w -t nat -N ORWICK_TUN" ] && '
        '{ echo "iptables: Chain already exists."; exit 1; }\nexec /usr/sbin/iptables "$@"\n')
    (wrap / "iptables").chmod(0o755)
    return wrap


@pytest.mark.parametrize("provider", [True, False])
def test_logs_follow_the_tunnel_provider(configured, helmdeck, tmp_path, provider):
    helmdeck.config["service_discovery"] = {"service_discovery_enable": True}
    env = configured.env()
    if not provider:
        env["PATH"] = f"{refusing_iptables(tmp_path)}:{env['PATH']}"
    run = run_agent(configured, full_env=env)
    assert run.status == STARTED, run
    messages = configured.file_messages()
    texts = [m for _, m in messages]
    assert "service discovery enabled, configuring dns and ct loggers" in texts
    assert texts.index("service discovery enabled, configuring dns and ct loggers") < \
        texts.index("service tunnel log: true")
    ended = ("WARN", "closing conntrack logger") in messages
    assert ended != provider, configured.file_lines()
    if not provider:
        assert ("INFO", "processing pending dns logs....") in messages
