"""What the tunnel tests and benchmarks share: a private directory of WireGuard control sockets,
user-space devices in namespaces, and waiting for a condition."""

import subprocess
import time
from pathlib import Path

import pytest

# wireguard-go's control sockets live here for every network namespace alike: each test module
# mounts its own, so that devices of different modules never meet.
SOCKETS = Path("/var/run/wireguard")


@pytest.fixture(scope="module", autouse=True)
def private_sockets():
    SOCKETS.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(SOCKETS)], check=True)
    yield
    subprocess.run(["umount", "-l", str(SOCKETS)], check=False)


def wait_for(pred, timeout, what, interval=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def keypair(ns=None):
    """A WireGuard private key and its public key."""
    gen = ns.output("wg", "genkey") if ns else subprocess.run(
        ["wg", "genkey"], capture_output=True, text=True, check=True).stdout
    priv = gen.strip()
    pub = subprocess.run(["wg", "pubkey"], input=priv + "\n", capture_output=True, text=True,
                         check=True).stdout.strip()
    return priv, pub


def wireguard_go(ns, name, priv, tmp, *wg_args, address, port=None, mtu=None):
    """A user-space device `name` in `ns` with the key, the `wg set` arguments and the address,
    raised."""
    proc = ns.popen("wireguard-go", "-f", name, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    wait_for(lambda: (SOCKETS / f"{name}.sock").exists(), 10, f"{name}'s socket")
    key = tmp / f"{name}.key"
    key.write_text(priv)
    args = ["wg", "set", name, "private-key", key]
    if port:
        args += ["listen-port", port]
    ns.run(*args, *wg_args)
    if mtu:
        ns.run("ip", "link", "set", name, "mtu", mtu)
    ns.run("ip", "address", "add", address, "dev", name)
    ns.run("ip", "link", "set", name, "up")
    return proc
