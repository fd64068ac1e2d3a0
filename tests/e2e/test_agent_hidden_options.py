"""The four hidden command-line options: taken by the parser, ignored, never in the usage."""

from agent_helpers import STARTED, run_agent

HIDDEN = ("orwickoutdir", "orwickURL", "orwickTLSNoVerify", "tokenstore")


def test_usage_lists_only_dir_and_help(install):
    run = run_agent(install, "--help", dir_option=False)
    assert run.status == 0, run
    assert "--dir" in run.stderr and "--help" in run.stderr
    for name in HIDDEN:
        assert name not in run.stderr


def test_hidden_options_are_taken_and_change_nothing(configured, tmp_path):
    out = tmp_path / "hidden-out"
    out.mkdir()
    run = run_agent(configured, "--tokenstore", "/tmp/x", f"--orwickoutdir={out}",
                    "--orwickURL", "https://127.0.0.1:9", "--orwickTLSNoVerify")
    assert run.status == STARTED, run
    assert list(out.iterdir()) == []


def test_a_hidden_text_option_without_its_value_is_a_parse_error(configured):
    for name in ("tokenstore", "orwickURL", "orwickoutdir"):
        run = run_agent(configured, f"--{name}")
        assert run.status == 2, run
        first, rest = run.stderr.split("\n", 1)
        assert f"--{name}" in first
        assert "[OPTIONS] [stop-net]" in rest
