"""Console and file log formats, rotation at start and removal of surplus backups."""

import copy
import os
import stat
import subprocess

import agent_helpers
from agent_helpers import BACKUP_NAME, CONSOLE_LINE, FILE_LINE, STARTED, run_agent
from helmdeck import HelmdeckStandIn


def test_console_and_file_formats(configured, helmdeck):
    helmdeck.config["logging"] = {"console_log_level": "INFO", "file_log_level": "DEBUG"}
    run = run_agent(configured)
    assert run.status == STARTED, run

    # Every record starts with the prefix; messages that span lines (the indented settings
    # print, a failed program's output) continue without one.
    file_lines = configured.file_lines()
    assert FILE_LINE.match(file_lines[0])
    starts = [line for line in file_lines if line.startswith("[")]
    assert all(FILE_LINE.match(line) for line in starts), starts
    assert any(m.startswith("Common settings: ") for _, m in configured.file_messages())
    assert stat.S_IMODE(os.stat(configured.main_log).st_mode) == 0o640

    # After set-up the console carries the same records in its own form, info and up only.
    console = [line for line in run.stdout.split("\n")
               if line.startswith("[") or line.startswith("\x1b")]
    assert console and all(CONSOLE_LINE.match(line) for line in console), console
    assert any("Common settings: " in line for line in console)
    assert {m.group(1) for m in map(CONSOLE_LINE.match, console)} <= {"INFO", "WARN", "EROR"}


def test_console_default_level_shows_errors_only(configured, helmdeck):
    helmdeck.config["base"]["stavik_address"] = "10.0.0.5"
    run = run_agent(configured)
    assert run.status == 1, run
    coloured = [line for line in run.stdout.splitlines() if CONSOLE_LINE.match(line)]
    assert len(coloured) == 1, run.stdout
    assert coloured[0].startswith("\x1b[0;31m") and coloured[0].endswith("\x1b[0m")
    assert "[EROR]" in coloured[0] and "invalid format for Stavik address=10.0.0.5" in coloured[0]


def test_restart_rotates_and_surplus_backups_go(configured, helmdeck):
    helmdeck.config["logging"] = {"log_num": 2}
    assert run_agent(configured).status == STARTED
    first_run = configured.main_log.read_text()
    assert configured.backups() == [] or len(configured.backups()) == 1  # the empty first file

    assert run_agent(configured).status == STARTED
    backups = configured.backups()
    assert all(BACKUP_NAME.match(b) for b in backups)
    newest = configured.log_dir / backups[-1]
    assert newest.read_text() == first_run

    for _ in range(3):
        assert run_agent(configured).status == STARTED
    assert len(configured.backups()) == 2
    # The layer-7 access log rotates the same way.
    l7 = sorted(p.name for p in configured.log_dir.iterdir()
                if p.name.startswith("web_service_accesses-"))
    assert len(l7) == 2


def test_stop_net_does_not_rotate(configured, helmdeck):
    assert run_agent(configured).status == STARTED
    before = configured.backups()
    size = configured.main_log.stat().st_size
    run = run_agent(configured, "stop-net")
    assert run.status == 0, run
    assert configured.backups() == before
    text = configured.main_log.read_text()
    assert len(text) > size
    msgs = configured.file_messages()
    start = msgs.index(("INFO", "about to reset network configuration"))
    assert ("INFO", "network configuration reset done") in msgs[start:]
    assert not any(m.startswith("Common settings: ") for _, m in msgs[start:])


def test_log_directory_from_home_when_no_orwick_dir(configured, helmdeck):
    env = configured.env()
    del env["ORWICK_DIR"]
    run = run_agent(configured, full_env=env)
    assert run.status == STARTED, run
    assert (configured.home / ".orwick" / "tollgate.log").stat().st_size > 0


def test_plain_http_helmdeck_beyond_loopback_is_warned(install, helmdeck):
    """The API key goes to Helmdeck in every request: over plain http to a host other than
    loopback it travels in clear, and the log says so once; over loopback it says nothing."""
    def warnings():
        return [m for level, m in install.file_messages()
                if level == "WARN" and "is plain http to a host other than loopback" in m]

    install.write_config(helmdeck.url)
    assert run_agent(install, "stop-net").status == 0
    assert warnings() == []

    # This file's network namespace is the test's own.
    subprocess.run(["ip", "addr", "add", "10.99.0.1/32", "dev", "lo"], check=True)
    remote = HelmdeckStandIn(copy.deepcopy(agent_helpers.DEFAULT_CONFIG),
                             api_key=agent_helpers.API_KEY, host="10.99.0.1").start()
    try:
        install.write_config(remote.url)
        run = run_agent(install, "stop-net")
        assert run.status == 0, run
    finally:
        remote.stop()
        subprocess.run(["ip", "addr", "del", "10.99.0.1/32", "dev", "lo"], check=False)
    assert warnings() == [f"helmdeck_url {remote.url} is plain http to a host other than "
                          "loopback: the API key travels in clear"]
