"""The topology task's watchdog, run by tests/drivers/topology/topology_driver: a pass held on a
full Stavik send queue ends the process with status 1 after every thread's stack."""

import glob
import os
import re
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def driver_path():
    build = os.environ.get("TOLLGATE_BUILD_DIR")
    path = os.path.join(build or "", "tests", "drivers", "topology", "topology_driver")
    if build and os.path.exists(path):
        return path
    found = sorted(glob.glob(os.path.join(REPO, "build*", "**", "tests", "drivers", "topology",
                                          "topology_driver"), recursive=True),
                   key=os.path.getmtime)
    if not found:
        pytest.fail("topology_driver not built")
    return found[-1]


def test_a_stalled_pass_logs_every_threads_stack_and_exits_1():
    run = subprocess.run([driver_path(), "stall", "500"], capture_output=True, text=True,
                         timeout=60, check=False)
    assert run.returncode == 1, run
    lines = run.stdout.splitlines()
    threads = int(next(l for l in lines if l.startswith("threads ")).split()[1])

    fired = next(i for i, l in enumerate(lines) if "topology watchdog fired! exiting tollgate" in l)
    dump = lines[fired + 1:]
    assert dump[-1].endswith("EOF"), dump[-3:]
    headers = [i for i, l in enumerate(dump) if re.search(r"EROR .* thread \d+ \[.*\]:$", l)]
    # The io threads the driver counted, the log writer and the blocking pool, each with frames.
    assert len(headers) >= threads, run.stdout
    for i in headers:
        assert re.search(r"  #0 ", dump[i + 1]), dump[i:i + 2]
    assert not any("did not answer" in l or "blocks the dump signal" in l for l in dump)
    # The stalled pass shows where it waits, and the live tasks are named.
    assert any("topology" in l and "#" in l for l in dump)
    tasks = dump.index(next(l for l in dump if l.endswith("live tasks:")))
    names = [l.split("   ", 1)[-1].strip() for l in dump[tasks + 1:-1]]
    assert "topology" in names and "topology watchdog" in names, names
