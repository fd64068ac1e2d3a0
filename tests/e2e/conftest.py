import copy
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
