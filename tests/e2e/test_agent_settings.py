"""Settings from config.yaml and Helmdeck: warnings, validation, defaults and the cached copy."""

import json
import os
import stat

import pytest

from agent_helpers import API_KEY, STARTED, TIER, run_agent, settings_printed


def test_extra_key_warns_and_start_goes_on(install, helmdeck):
    install.write_config(helmdeck.url, surplus_key="1")
    run = run_agent(install)
    assert run.status == STARTED, run
    warnings = [m for lvl, m in install.file_messages() if m.startswith("configuration warning: ")]
    assert len(warnings) == 1, install.file_lines()
    assert "surplus_key" in warnings[0]
    assert [lvl for lvl, m in install.file_messages()
            if m.startswith("configuration warning: ")] == ["WARN"]


@pytest.mark.parametrize("section,key,value,message", [
    ("logging", "console_log_level", "warn", "invalid console log level warn"),
    ("logging", "file_log_level", "TRACE", "invalid file log level TRACE"),
    ("base", "stavik_address", "10.0.0.5",
     "invalid format for Stavik address=10.0.0.5, correct format is 'ip_addr:port'"),
    ("base", "stavik_address", ":8443",
     "invalid format for Stavik address=:8443, correct format is 'ip_addr:port'"),
    ("base", "stavik_address", "[::1]:8443",
     "invalid format for Stavik address=[::1]:8443, correct format is 'ip_addr:port'"),
    ("base", "stavik_address", "10.0.0.5:https", "invalid Stavik port number https"),
    ("base", "stavik_address", "no-such-host.invalid:8443",
     "failed to resolve address no-such-host.invalid"),
])
def test_validation_failures(configured, helmdeck, section, key, value, message):
    configured.cached_config.write_text('{"last":"good"}')
    helmdeck.config.setdefault(section, {})[key] = value
    run = run_agent(configured)
    assert run.status == 1, run
    assert ("EROR", message) in configured.file_messages(), configured.file_lines()
    assert not any(m.startswith("Common settings: ") for _, m in configured.file_messages())
    # A reply refused by its own content never replaces the cached one; a name that does not
    # resolve here says nothing against the reply.
    kept = configured.cached_config.read_text() == '{"last":"good"}'
    assert kept == (not message.startswith("failed to resolve")), run


def test_plain_duration_given_as_text_ends_start(configured, helmdeck):
    helmdeck.config["dos_protection"] = {"sentence_time": "10m"}
    run = run_agent(configured)
    assert run.status == 1, run
    assert f"Failed to retrieve access tier config for {TIER}: " in run.stderr
    assert "sentence_time" in run.stderr


def test_flexible_duration_refuses_other_words(configured, helmdeck):
    helmdeck.config["service_discovery"] = {"service_discovery_msg_timeout": "soon"}
    run = run_agent(configured)
    assert run.status == 1, run
    assert "error occurred while parsing string to float" in run.stderr


def test_request_path_header_and_cached_copy(configured, helmdeck):
    helmdeck.config["spec"] = "opaque"
    run = run_agent(configured)
    assert run.status == STARTED, run
    # One configuration fetch; a fresh directory then asks for the agent certificate too.
    reqs = helmdeck.recorded()
    assert [r.method for r in reqs] == ["GET", "POST"]
    assert reqs[1].path == f"/api/v2/access_tier_facing/{TIER}/cert_request"
    for name in ("cacert.crt", "tollgate.crt", "tollgate.key"):
        assert (configured.dir / name).stat().st_size > 0
    assert stat.S_IMODE(os.stat(configured.dir / "tollgate.key").st_mode) == 0o600
    # With the three files in place, the next start asks for the configuration only.
    assert run_agent(configured).status == STARTED
    assert [r.method for r in helmdeck.recorded()] == ["GET", "POST", "GET"]
    assert reqs[0].path == f"/api/v2/access_tier_facing/{TIER}/config"
    assert reqs[0].headers["Authorization"] == f"Bearer {API_KEY}"

    cached = configured.cached_config
    assert stat.S_IMODE(os.stat(cached).st_mode) == 0o600
    saved = json.loads(cached.read_text())
    assert saved["base"] == helmdeck.config["base"]
    assert saved["spec"] == "opaque"
    assert saved["debugging"]["mem_profile"] is False
    assert saved["logging"]["log_num"] == 10  # defaults are part of what was fetched


def test_cached_copy_replaces_an_older_one_with_mode_0600(configured, helmdeck):
    configured.cached_config.write_text("stale")
    os.chmod(configured.cached_config, 0o644)
    assert run_agent(configured).status == STARTED
    assert stat.S_IMODE(os.stat(configured.cached_config).st_mode) == 0o600
    assert json.loads(configured.cached_config.read_text())["base"]["stavik_address"]


def test_defaults_fill_what_the_reply_leaves_out(configured, helmdeck):
    helmdeck.config.update({
        "debugging": {"mem_profile": False, "address_transparency": True, "keep_count": 7},
        "service_discovery": {"service_discovery_msg_timeout": "1m30s"},
        "events": {"access_event_key_expiration": 1000},
        "miscellaneous": {"host_tags": {"rack": "r1"}, "listen_port": None},
    })
    run = run_agent(configured)
    assert run.status == STARTED, run
    common = settings_printed(configured.file_messages(), "Common settings")
    assert common["debugging"]["address_transparency"] is False
    assert common["debugging"]["keep_count"] == 7
    assert common["debugging"]["keep_idle"] == 59 * 10**9
    assert common["service_discovery"] == {"service_discovery_enable": False,
                                           "service_discovery_msg_limit": 100,
                                           "service_discovery_msg_timeout": 90 * 10**9}
    assert common["events"]["access_event_key_expiration"] == 1000
    assert common["events"]["access_event_credits_interval"] == 60 * 10**9
    assert common["miscellaneous"]["host_tags"] == {"rack": "r1"}
    assert common["miscellaneous"]["listen_port"] == 9999  # null keeps the default
    assert common["logging"] == {
        "console_log_level": "ERR", "file_log_level": "INFO", "file_log": True, "log_num": 10,
        "log_size": 50, "statsd": False, "statsd_address": "127.0.0.1:8125",
        "enable_service_tunnel_log": True, "packet_sampling_rate": 10,
        "only_sample_rejections": True}
    assert common["infrastructure_services"]["maximum_session_timeout"] == 12 * 3600 * 10**9
    assert common["base"] == helmdeck.config["base"]
    assert "spec" not in common


def test_public_address_and_secrets(install, helmdeck):
    install.write_config(helmdeck.url + "/", access_tier_public_address="198.51.100.9",
                         https_proxy="http://proxyuser:proxysecret@127.0.0.1:9")
    # The proxy must not be used for the plain-HTTP stand-in.
    run = run_agent(install, env={"NO_PROXY": "127.0.0.1"})
    assert run.status == STARTED, run
    assert helmdeck.recorded()[0].path == f"/api/v2/access_tier_facing/{TIER}/config"
    msgs = install.file_messages()
    base = settings_printed(msgs, "Base settings")
    assert base == {"helmdeck_url": helmdeck.url, "access_tier_name": TIER,
                    "access_tier_public_address": "198.51.100.9",
                    "https_proxy": "http://xxxxx@127.0.0.1:9"}
    # Logged before logging is set up, so on the console in the early form.
    assert "local (198.51.100.9) and remote (203.0.113.7) public address don't match, " \
        "prefer local" in run.stdout
    everything = run.stdout + run.stderr + install.main_log.read_text()
    for secret in (API_KEY, "proxysecret", "proxyuser"):
        assert secret not in everything
