"""Command line and config.yaml: texts on the right stream and exit statuses."""

import pytest

from agent_helpers import API_KEY, STARTED, TIER, run_agent

USAGE_TAIL = "\nConfig File:\n Must specify a value for the 'stavik_address' parameter.\n\n"


def assert_usage(text, program):
    assert text.startswith("\nOrwick Tollgate ")
    assert f"\n\n{program} [OPTIONS] [stop-net]\n\nOptions:\n" in text
    assert "-d, --dir=" in text and "Orwick directory containing config.yaml and other " \
        "installed files" in text and "/opt/orwick" in text
    assert "-h, --help" in text and "Print command usage" in text
    assert text.endswith(USAGE_TAIL)


def test_help_prints_usage_and_exits_zero(install):
    for flag in ("--help", "-h"):
        run = run_agent(install, flag, dir_option=False)
        assert run.status == 0, run
        assert_usage(run.stderr, run_program())
        assert run.stdout == ""


def run_program():
    from agent_helpers import tollgate_bin
    return tollgate_bin()


def test_unknown_option_prints_complaint_and_usage_status_2(install):
    run = run_agent(install, "--bogus", dir_option=False)
    assert run.status == 2, run
    first, rest = run.stderr.split("\n", 1)
    assert "bogus" in first
    assert_usage(rest, run_program())

    run = run_agent(install, "-d", dir_option=False)
    assert run.status == 2, run
    assert "--dir" in run.stderr.split("\n", 1)[0]


def test_missing_install_directory(install):
    run = run_agent(install, "-d", str(install.root / "nowhere"), dir_option=False)
    assert run.status == 1, run
    assert run.stdout == "config file not found\n"


def test_config_yaml_that_is_not_yaml(install):
    install.config_yaml.write_text("api_key_secret: [unclosed\n")
    run = run_agent(install)
    assert run.status == 1, run
    assert run.stdout.startswith("Fatal error config file: ")


def test_stray_word_prints_usage_status_1(configured):
    for words in (["restart"], ["stop-net", "now"]):
        run = run_agent(configured, *words)
        assert run.status == 1, run
        assert_usage(run.stderr, run_program())


@pytest.mark.parametrize("missing", ["api_key_secret", "helmdeck_url", "access_tier_name"])
def test_missing_required_key(install, missing):
    install.write_config("http://127.0.0.1:9", **{missing: None})
    run = run_agent(install)
    assert run.status == 1, run
    path = f"{install.dir}/config.yaml"
    want = f'Failed to validate {path}: Config file {path} does not specify valid value for ' \
           f'"{missing}".\n'
    assert run.stderr.endswith(want), run
    # The plain logger's date and time prefix.
    assert run.stderr[:20].count("/") == 2 and run.stderr[10] == " "


def test_key_that_is_not_text_cannot_be_parsed(install):
    install.config_yaml.write_text(
        f"api_key_secret: {API_KEY}\nhelmdeck_url: {{nested: map}}\naccess_tier_name: {TIER}\n")
    run = run_agent(install)
    assert run.status == 1, run
    assert f"Failed to parse {install.dir}/config.yaml: " in run.stderr


def test_trailing_slash_on_dir_reads_the_same_file(configured, helmdeck):
    run = run_agent(configured, "-d", str(configured.dir) + "/", dir_option=False)
    assert run.status == STARTED, run
    # One configuration fetch (the certificate request follows it on a fresh directory).
    assert [r.method for r in helmdeck.recorded()][:1] == ["GET"]
    assert sum(r.method == "GET" for r in helmdeck.recorded()) == 1
