import copy
import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "peers" / "helmdeck"))

import agent_helpers  # noqa: E402
from helmdeck import HelmdeckStandIn  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes tens of seconds; still part of every run")


# Sanitizer builds write each report to a file of their own under the directory the options name
# (one file per process that reports), so a report of any agent or driver a test starts fails
# that test, whatever became of the process's output. A release build never writes one.
LSAN_SUPPRESSIONS = HERE.parent / "sanitizers" / "lsan.supp"
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
_reported = set()


def sanitizer_env(directory):
    """The sanitizer options that send every report into directory."""
    d = Path(directory)
    return {
        "ASAN_OPTIONS": f"log_path={d}/asan:halt_on_error=1:detect_leaks=1:"
                        "check_initialization_order=1",
        "LSAN_OPTIONS": f"suppressions={LSAN_SUPPRESSIONS}:print_suppressions=0",
        "UBSAN_OPTIONS": f"log_path={d}/ubsan:halt_on_error=1:print_stacktrace=1",
        "TSAN_OPTIONS": f"log_path={d}/tsan:halt_on_error=0:second_deadlock_stack=1",
    }


def sanitizer_reports(directory):
    """Text of every report file under directory not yet shown by an earlier check."""
    out = []
    for path in sorted(Path(directory).glob("*")) if Path(directory).is_dir() else []:
        if path in _reported or not path.is_file():
            continue
        _reported.add(path)
        text = path.read_text(errors="replace")
        if len(text) > 30000:
            text = text[:30000] + "\n[... cut]"
        out.append(f"--- {path}\n{text}")
    return out


def fail_on_sanitizer_reports(*directories):
    found = [r for d in directories for r in sanitizer_reports(d)]
    if found:
        pytest.fail("sanitizer reports:\n" + "\n".join(found), pytrace=False)


@pytest.fixture(scope="session", autouse=True)
def session_sanitizer_logs(tmp_path_factory):
    """Processes started by fixtures wider than one test report here; whatever they leave after
    the last check fails the session's last test."""
    directory = tmp_path_factory.mktemp("sanitizer")
    saved = {k: os.environ.get(k) for k in SANITIZER_VARIABLES}
    os.environ.update(sanitizer_env(directory))
    yield directory
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v
    fail_on_sanitizer_reports(directory)


@pytest.fixture(autouse=True)
def sanitizer_logs(session_sanitizer_logs, tmp_path, monkeypatch):
    """Every process a test starts reports into the test's own temporary directory; a report
    there, or one of a shared fixture's process meanwhile, fails the test."""
    directory = tmp_path / "sanitizer"
    directory.mkdir()
    for k, v in sanitizer_env(directory).items():
        monkeypatch.setenv(k, v)
    yield directory
    fail_on_sanitizer_reports(directory, session_sanitizer_logs)


@pytest.fixture
def install(tmp_path):
    return agent_helpers.Install(tmp_path)


@pytest.fixture
def helmdeck():
    stand_in = HelmdeckStandIn(copy.deepcopy(agent_helpers.DEFAULT_CONFIG),
                               api_key=agent_helpers.API_KEY).start()
    yield stand_in
    stand_in.stop()


@pytest.fixture
def configured(install, helmdeck):
    """An install whose config.yaml points at the stand-in."""
    install.write_config(helmdeck.url)
    return install
