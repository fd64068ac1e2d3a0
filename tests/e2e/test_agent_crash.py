"""A crash of the running agent leaves its stack in panic.log and ends it with the signal."""

import os
import re
import resource
import signal
import subprocess
import time
from pathlib import Path

import pytest

import agent_helpers
from agent_helpers import PID_NAMESPACE, listening, tollgate_bin


def children(pid):
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(c) for c in text.split()]


def agent_pid(wrapper):
    """The agent under the test's own process-namespace wrapper."""
    todo = [wrapper.pid]
    while todo:
        pid = todo.pop()
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip() == "tollgate":
                return pid
        except OSError:
            pass
        todo += children(pid)
    return None


def no_core_files():
    # The default action of these signals would leave a core file in the working directory.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.parametrize("sig", [signal.SIGSEGV, signal.SIGABRT], ids=lambda s: s.name)
def test_a_crash_signal_writes_the_stack_to_panic_log_and_ends_the_agent(configured, sig):
    env = configured.env()
    # The sanitizer builds would take the fault over with a report of their own; here the
    # agent's handler is the one under test.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        env[name] = env.get(name, "") + ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0" \
            ":handle_sigill=0:handle_abort=0"
    with open(configured.root / "agent.out", "w+") as out:
        proc = subprocess.Popen(PID_NAMESPACE + [tollgate_bin(), "-d", str(configured.dir)],
                                env=env, stdout=out, stderr=subprocess.STDOUT,
                                preexec_fn=no_core_files)
        try:
            end = time.monotonic() + 90
            while not listening(agent_helpers.HEALTH_PORT):
                assert proc.poll() is None and time.monotonic() < end, \
                    "the agent did not start"
                time.sleep(0.05)
            pid = agent_pid(proc)
            assert pid, "no agent process under the wrapper"
            os.kill(pid, sig)
            status = proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                agent_helpers.stop(proc)
        out.seek(0)
        console = out.read()

    # The wrapper's shell reports a process ended by a signal as 128 + its number.
    assert status == 128 + sig, console[-4000:]
    panic = (configured.log_dir / "panic.log").read_text()
    head = re.search(r"^\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4}\] \[EROR\] \(\S+:\d+\) "
                     rf"panic detected: fatal signal {sig.name} \({int(sig)}\): stack trace:$",
                     panic, re.M)
    assert head, panic
    frames = panic[head.end():].strip().splitlines()
    # The frames name the agent's binary (its main among them) and the C library.
    assert len(frames) >= 3 and all(re.search(r"\[0x[0-9a-f]+\]$", f) for f in frames), panic
    assert any("tollgate" in f for f in frames) and any("libc" in f for f in frames), panic
    # The same stack reaches standard error, for a supervisor that keeps it.
    assert f"panic detected: fatal signal {sig.name}" in console, console[-4000:]
