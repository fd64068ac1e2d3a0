"""Network namespaces for end-to-end tests.

Every test builds its own namespaces and links and removes them afterwards, so nothing a test
does reaches the host's own network state:

    with Netns("agent") as agent, Netns("client") as client:
        veth(client, "10.203.0.1/24", agent, "10.203.0.2/24")
        agent.run("iptables-save")
        client.run("ping", "-c1", "10.203.0.2")
"""

import itertools
import secrets
import subprocess

_counter = itertools.count()
# Every e2e file runs as the init process of its own process namespace, so the pid is 1 in all
# of them while /run/netns is shared: a random token keeps the names of files running side by
# side apart.
_token = secrets.token_hex(4)


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


class Netns:
    """A fresh network namespace with its loopback up, deleted on close.

    The name is unique per process and test ("tg<token>-<n>-<label>"), so suites running side by
    side do not collide.
    """

    def __init__(self, label="ns"):
        self.name = f"tg{_token}-{next(_counter)}-{label}"[:40]
        _ip("netns", "add", self.name)
        self.run("ip", "link", "set", "lo", "up")

    def argv(self, *args):
        """The command line that runs args inside the namespace."""
        return ["ip", "netns", "exec", self.name, *map(str, args)]

    def run(self, *args, check=True, timeout=60, **kwargs):
        """Runs a command inside the namespace; text output is captured unless told otherwise."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        result = subprocess.run(self.argv(*args), timeout=timeout, **kwargs)
        if check and result.returncode != 0:
            raise AssertionError(
                f"{' '.join(map(str, args))} in {self.name} exited {result.returncode}:\n"
                f"{result.stdout}{result.stderr}")
        return result

    def output(self, *args, **kwargs):
        """Standard output of a command that must succeed."""
        return self.run(*args, **kwargs).stdout

    def popen(self, *args, **kwargs):
        """Starts a command inside the namespace without waiting for it."""
        return subprocess.Popen(self.argv(*args), **kwargs)

    def close(self):
        # Processes still inside keep the namespace alive only until they end; the name goes now.
        _ip("netns", "del", self.name, check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def veth(ns_a, addr_a, ns_b, addr_b):
    """Joins two namespaces with a veth pair; addresses are given with their prefix length."""
    n = next(_counter)
    a, b = f"va{_token[:6]}x{n}"[:15], f"vb{_token[:6]}x{n}"[:15]
    _ip("link", "add", a, "type", "veth", "peer", "name", b)
    _ip("link", "set", a, "netns", ns_a.name)
    _ip("link", "set", b, "netns", ns_b.name)
    for ns, dev, addr in ((ns_a, a, addr_a), (ns_b, b, addr_b)):
        ns.run("ip", "addr", "add", addr, "dev", dev)
        ns.run("ip", "link", "set", dev, "up")
    return a, b
