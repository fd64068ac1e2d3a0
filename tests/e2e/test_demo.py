"""The README's demo runs start to finish against this build and cleans up after itself."""

import os
import pathlib
import subprocess

SOURCE = pathlib.Path(os.environ.get("TOLLGATE_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))


def netns_names():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    # Other e2e files run beside this one and make namespaces of their own.
    return {line.split()[0] for line in out.splitlines() if line.startswith("tgdemo-")}


def test_demo_runs_and_cleans_up():
    before = netns_names()
    env = dict(os.environ, TOLLGATE_BUILD_DIR=os.environ["TOLLGATE_BUILD_DIR"])
    run = subprocess.run([str(SOURCE / "scripts" / "demo")], env=env, capture_output=True,
                         text=True, timeout=600)
    out = run.stdout + run.stderr
    assert run.returncode == 0, out[-4000:]
    for shown in ("Connected to Stavik", "end transaction: all done",
                  "enabling proxy listen", "stavik_connection",
                  # the proxied connection, end to end
                  "CN = Stavik Test CA", "Verify return code: 0 (ok)",
                  "Hello from the demo backend", "PCTRL TLS handshake success",
                  "has roles: [{demo-client 0 }]", "dial server backend success",
                  "access authorized: cid-"):
        assert shown in out, shown
    assert netns_names() == before
    assert not list(pathlib.Path("/tmp").glob("tollgate-demo.*"))
