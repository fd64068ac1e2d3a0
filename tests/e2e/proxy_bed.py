"""The proxy's test bed: three network namespaces joined by veth pairs.

    client 10.210.1.1 ---- 10.210.1.2 agent 10.210.2.1 ---- 10.210.2.2 backend

The client reaches the frontend address 10.210.9.9 through the agent, whose nat rule sends every
TCP connection for it to the proxy port; the proxy reads the frontend back with SO_ORIGINAL_DST.
Sockets of the test itself are made inside a namespace with `socket_in`, so the test talks to
the bed directly without leaving its own network.
"""

import ctypes
import os
import socket
import subprocess
import threading
import time
from pathlib import Path

from netns import Netns, veth

CLIENT = "10.210.1.1"
AGENT_CLIENT_SIDE = "10.210.1.2"
AGENT_BACKEND_SIDE = "10.210.2.1"
BACKEND = "10.210.2.2"
FRONTEND = "10.210.9.9"
PROXY_PORT = 15001

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def build_dir():
    return Path(os.environ.get("TOLLGATE_BUILD_DIR", "build/default"))


def sockets_in(ns, n, family=socket.AF_INET, kind=socket.SOCK_STREAM):
    """n sockets of namespace ns, made by one thread that enters it; they stay there whichever
    thread uses them afterwards."""
    out = {}

    def make():
        fd = os.open(f"/run/netns/{ns.name}", os.O_RDONLY)
        try:
            if _libc.setns(fd, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            out["socks"] = [socket.socket(family, kind) for _ in range(n)]
        except BaseException as e:  # handed to the caller's thread
            out["error"] = e
        finally:
            os.close(fd)

    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["socks"]


def socket_in(ns, family=socket.AF_INET, kind=socket.SOCK_STREAM):
    """A socket of namespace ns; it stays there whichever thread uses it afterwards."""
    return sockets_in(ns, 1, family, kind)[0]


def read_all(sock, limit=1 << 30):
    data = bytearray()
    while len(data) < limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return bytes(data)


def wait_port(ns, host, port, timeout=10):
    """Waits until something accepts connections at host:port inside ns."""
    deadline = time.time() + timeout
    while True:
        s = socket_in(ns)
        s.settimeout(1)
        try:
            s.connect((host, port))
            return
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
        finally:
            s.close()


class Bed:
    def __init__(self):
        self.client = Netns("client")
        self.agent = Netns("agent")
        self.backend = Netns("backend")
        self.procs = []
        veth(self.client, f"{CLIENT}/24", self.agent, f"{AGENT_CLIENT_SIDE}/24")
        veth(self.agent, f"{AGENT_BACKEND_SIDE}/24", self.backend, f"{BACKEND}/24")
        self.client.run("ip", "route", "add", f"{FRONTEND}/32", "via", AGENT_CLIENT_SIDE)
        self.agent.run("iptables", "-w", "-t", "nat", "-A", "PREROUTING", "-p", "tcp", "-d",
                       FRONTEND, "-j", "REDIRECT", "--to-ports", str(PROXY_PORT))

    def spawn(self, ns, *args, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        p = ns.popen(*args, **kwargs)
        self.procs.append(p)
        return p

    def start_proxy(self, backend_port, *extra, logfile=None):
        """The relay driver on the proxy port, relaying to the backend; returns its process."""
        driver = build_dir() / "tests" / "drivers" / "proxy" / "proxy_driver"
        stderr = open(logfile, "w") if logfile else subprocess.DEVNULL
        p = self.spawn(self.agent, driver, "--listen", f"0.0.0.0:{PROXY_PORT}", "--backend",
                       f"{BACKEND}:{backend_port}", *extra, stderr=stderr, text=True)
        line = p.stdout.readline()
        assert line.startswith("listening"), line
        return p

    def connect_frontend(self, port, timeout=10):
        s = socket_in(self.client)
        s.settimeout(timeout)
        s.connect((FRONTEND, port))
        return s

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for ns in (self.client, self.agent, self.backend):
            ns.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
