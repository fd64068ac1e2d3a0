"""The configuration fetch from Helmdeck: failing answers, retries and what ends the start."""

import time

import pytest

from agent_helpers import TIER, run_agent

FAILED = f"Failed to retrieve access tier config for {TIER}: "


def test_401_ends_the_run_after_one_request(configured, helmdeck):
    helmdeck.mode = "status"
    helmdeck.status_code = 401
    helmdeck.status_body = '{"error_description":"bad key"}'
    run = run_agent(configured)
    assert run.status == 1, run
    assert len(helmdeck.recorded()) == 1
    assert run.stderr.rstrip("\n").endswith(
        FAILED + 'got failing status: 401, response: {"error_description":"bad key"}')
    assert not configured.cached_config.exists()


def test_reply_that_is_not_json(configured, helmdeck):
    helmdeck.mode = "badjson"
    run = run_agent(configured)
    assert run.status == 1, run
    assert FAILED in run.stderr
    assert len(helmdeck.recorded()) == 1


@pytest.mark.slow
def test_unanswered_requests_are_tried_five_times(configured, helmdeck):
    # Each request is read and the connection closed without an answer: a transport error.
    helmdeck.mode = "hangup"
    started = time.monotonic()
    run = run_agent(configured, timeout=120)
    elapsed = time.monotonic() - started
    assert run.status == 1, run
    assert len(helmdeck.recorded()) == 5
    assert FAILED + "reached max retries (5) with error: " in run.stderr
    attempts = [line for line in run.stdout.splitlines()
                if "http request failed w/ err: " in line]
    assert [a.split("attempt: ")[1].split(",")[0] for a in attempts] == ["1", "2", "3", "4", "5"]
    # The back-off windows add up to between 22 and 31 seconds.
    assert 20 < elapsed < 40
