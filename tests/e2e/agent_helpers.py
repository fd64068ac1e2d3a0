"""Running the real tollgate binary against a temporary install directory and reading its logs."""

import datetime
import json
import os
import re
import socket
import subprocess
import tempfile
import time
from pathlib import Path

API_KEY = "e2e-api-key-7f3c9b1d"
TIER = "tier-e2e"

LEVELS = "FNST|FINE|DEBG|TRAC|INFO|WARN|EROR|CRIT"
# tollgate.log: "[yyyy/mm/dd hh:mm:ss +zzzz] [LEVL] (function:line) message"
FILE_LINE = re.compile(
    r"^\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4}\] \[(" + LEVELS + r")\] \((\S+:\d+)\) (.*)$")
FILE_STAMP = re.compile(r"^\[(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4})\] ")
# standard output: "[hh:mm:ss yyyy/mm/dd ZONE] [LEVL] (function:line) message", coloured by level
CONSOLE_LINE = re.compile(
    r"^(?:\x1b\[[0-9;]+m)?\[\d{2}:\d{2}:\d{2} \d{4}/\d{2}/\d{2} [^\]]+\] \[(" + LEVELS +
    r")\] \((\S+:\d+)\) (.*?)(?:\x1b\[0m)?$")
# A rotated backup of tollgate.log.
BACKUP_NAME = re.compile(r"^tollgate-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log$")

# The agent runs until it is stopped. A run that gets through start-up (its health port and the
# port-80 responder listen) is stopped by the test and reported with this status.
STARTED = "started"
HEALTH_PORT = 9998
REDIRECT_PORT = 80
# Start-up pauses 5 seconds after its topology step; runs here do not need the pause.
TEST_TIMERS = "topo_wait=100ms"

# What the Helmdeck stand-in serves unless a test says otherwise. The profiling endpoint stays off
# so that agents run side by side do not compete for its port.
DEFAULT_CONFIG = {
    "base": {"stavik_address": "127.0.0.1:8443", "site_address": "203.0.113.7"},
    "debugging": {"mem_profile": False},
}


# The agent reads the namespaces of the process with ID 1 at start and ends when it cannot; the
# test machines do not let it read the host's init there. Each run gets a process-ID namespace
# of its own whose first process is a shell that waits for the agent, so the agent starts as it
# would on a host. The agent's exit status passes through; stopping the wrapper ends the agent.
PID_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--",
                 "/bin/sh", "-c", '"$@"; exit $?', "sh"]


def tollgate_bin():
    return os.environ.get("TOLLGATE_BIN") or str(
        Path(os.environ.get("TOLLGATE_BUILD_DIR", "build")) / "tollgate")


class Install:
    """An install directory with its config.yaml, a log directory and a home directory."""

    def __init__(self, root):
        self.root = Path(root)
        self.dir = self.root / "install"
        self.log_dir = self.root / "logs"
        self.home = self.root / "home"
        for d in (self.dir, self.home):
            d.mkdir(parents=True, exist_ok=True)

    @property
    def config_yaml(self):
        return self.dir / "config.yaml"

    @property
    def main_log(self):
        return self.log_dir / "tollgate.log"

    @property
    def cached_config(self):
        return self.dir / ".last_known_local_config"

    def write_config(self, url, **extra):
        keys = {"api_key_secret": API_KEY, "helmdeck_url": url,
                "access_tier_name": TIER}
        keys.update(extra)
        text = "".join(f"{k}: {v}\n" for k, v in keys.items() if v is not None)
        self.config_yaml.write_text(text)

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
               and not k.startswith("ORWICK_")}
        env["ORWICK_DIR"] = str(self.log_dir)
        env["HOME"] = str(self.home)
        env["TZ"] = env.get("TZ", "UTC")
        env["TOLLGATE_TEST_TIMERS"] = TEST_TIMERS
        if extra:
            env.update(extra)
        return env

    def backups(self):
        if not self.log_dir.exists():
            return []
        return sorted(p.name for p in self.log_dir.iterdir() if BACKUP_NAME.match(p.name))

    def file_lines(self):
        # The file may not be there yet, or be between a rotation's rename and its new file.
        try:
            return self.main_log.read_text().splitlines()
        except FileNotFoundError:
            return []

    def file_messages(self):
        """(level, message) of every record; lines without the prefix continue the last one."""
        return records(self.file_lines(), FILE_LINE)

    def stamped_messages(self):
        """(seconds since the epoch, message) of every record, by the agent's own clock, which
        writes whole seconds."""
        out = []
        for line in self.file_lines():
            m, stamp = FILE_LINE.match(line), FILE_STAMP.match(line)
            if m and stamp:
                when = datetime.datetime.strptime(stamp.group(1), "%Y/%m/%d %H:%M:%S %z")
                out.append([when.timestamp(), m.group(3)])
            elif out:
                out[-1][1] += "\n" + line
        return [tuple(r) for r in out]


def records(lines, pattern):
    out = []
    for line in lines:
        m = pattern.match(line)
        if m:
            out.append([m.group(1), m.group(3)])
        elif out:
            out[-1][1] += "\n" + line
    return [tuple(r) for r in out]


class Run:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def console_messages(self):
        return records(self.stdout.splitlines(), CONSOLE_LINE)

    def __repr__(self):
        return f"Run(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def stop(proc):
    """Ends a wrapped agent: the namespace's first process takes no termination signal, so the
    wrapper is killed and the kernel ends everything in the namespace; then waits until the
    agent's ports are free for the next run."""
    proc.kill()
    proc.wait()
    end = time.monotonic() + 10
    while time.monotonic() < end and (listening(HEALTH_PORT) or listening(REDIRECT_PORT)):
        time.sleep(0.05)


def wait_started(proc, timeout, health_port=HEALTH_PORT):
    """The exit status of an agent that ended by itself, or STARTED for one that got through
    start-up and was then stopped here."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            return proc.returncode
        if listening(health_port) and listening(REDIRECT_PORT):
            time.sleep(0.5)  # let the last start-up lines reach the log files
            if proc.poll() is not None:
                return proc.returncode
            stop(proc)
            return STARTED
        time.sleep(0.05)
    stop(proc)
    raise AssertionError(f"agent neither ended nor finished start-up within {timeout} s")


def run_agent(install, *args, dir_option=True, env=None, full_env=None, timeout=90):
    """Runs the agent until it ends or gets through start-up (see STARTED)."""
    argv = PID_NAMESPACE + [tollgate_bin()]
    if dir_option:
        argv += ["-d", str(install.dir)]
    argv += list(args)
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(argv, env=full_env or install.env(env), stdout=out, stderr=err,
                                text=True)
        status = wait_started(proc, timeout)
        out.seek(0)
        err.seek(0)
        return Run(status, out.read(), err.read())


def settings_printed(messages, title):
    """The JSON of the "Base settings: " or "Common settings: " line."""
    for _, msg in messages:
        if msg.startswith(title + ": "):
            return json.loads(msg[len(title) + 2:])
    raise AssertionError(f"no {title!r} line in {messages!r}")
