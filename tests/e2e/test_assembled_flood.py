"""Memory of the assembled agent under floods of half-open TLS connections.

    client 10.210.1.1 ---- 10.210.1.2 agent 10.210.2.1 ---- 10.210.2.2 backend

The bed of test_proxy_agent.py: the real agent, fed by the Stavik stand-in, serving a TLS
service. Each round opens 3,000 connections to the service and sends the first 11 bytes of a
ClientHello on each, never the rest; the agent's handshake limit (short here) closes them all.
The agent's RSS must settle after the first round: later rounds add next to nothing, because
the threads hand their allocator caches back, the blocks the shared lists keep in batches go back
to their pages, and the free pages go to the system once the burst has passed (and stay there:
nothing refills the heap's huge pages the allocator gave back in part). After the last round RSS
is back near where it was before the first. A client with a proper certificate is served during
every round, and the failed handshakes jail nobody (the jail is off by default).
"""

import os
import resource
import select
import threading
import time

import pytest

from agent_bed import FRONT_PORT, PEER, exchange
from proxy_bed import sockets_in
from test_proxy_agent import WEB, ProxyAgent

ROUNDS = 10
PER_ROUND = 3000
# A TLS record header announcing a ClientHello, the handshake header and the client version.
HALF_HELLO = bytes.fromhex("16030100c8010000c40303")

pytestmark = pytest.mark.skipif(not PEER.exists(), reason="Stavik stand-in not built")


def flood(bed, n):
    """Opens n connections to the service, sends each the start of a ClientHello and waits until
    the agent has closed every one. Returns how many the agent closed."""
    socks = sockets_in(bed.client, n)
    pending = {}
    for s in socks:
        s.setblocking(False)
        s.connect_ex((WEB, FRONT_PORT))
        pending[s.fileno()] = s
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLOUT)
    deadline = time.monotonic() + 60
    open_ = {}
    while pending and time.monotonic() < deadline:
        for fd, ev in poller.poll(1000):
            s = pending.pop(fd)
            poller.unregister(fd)
            if ev & (select.POLLERR | select.POLLHUP):
                s.close()
                continue
            s.send(HALF_HELLO)
            open_[fd] = s
    assert not pending, f"{len(pending)} connections never came up"
    poller = select.poll()
    for fd in open_:
        poller.register(fd, select.POLLIN)
    closed = 0
    deadline = time.monotonic() + 120
    while open_ and time.monotonic() < deadline:
        for fd, _ in poller.poll(1000):
            s = open_.pop(fd)
            poller.unregister(fd)
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            assert not data, f"the agent answered a half ClientHello with {data[:40]!r}"
            s.close()
            closed += 1
    assert not open_, f"{len(open_)} half-open connections still open after two minutes"
    return closed


def settled_rss_mb(pid):
    """RSS once a round's aftermath has passed: its access events have gone to Stavik, its log
    lines to disk and the allocator's free pages back to the system (every second here). Taken
    when ten readings half a second apart, five heap releases, stay within 1 MB of each other."""
    samples = []
    end = time.monotonic() + 300
    while time.monotonic() < end:
        samples.append(rss_mb(pid))
        last = samples[-10:]
        if len(last) == 10 and max(last) - min(last) <= 1:
            return min(last)
        time.sleep(0.5)
    raise AssertionError(f"RSS never settled: {samples[-20:]}")


def sanitized(pid):
    """Whether the agent runs with a sanitizer's runtime: built into the sanitized preset's
    binary by clang, a library of its own under GCC."""
    if os.environ.get("TOLLGATE_SANITIZE", "OFF") != "OFF":
        return True
    maps = open(f"/proc/{pid}/maps").read()
    return any(lib in maps for lib in ("libasan", "libtsan", "libubsan"))


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def allocator_report(bed):
    return bed.agent.output("curl", "-s", "--noproxy", "*", "-m", "10",
                            "http://127.0.0.1:6060/debug/pprof/heap", check=False)


def served(bed):
    """A client with a proper certificate gets its bytes echoed by the backend. The flood keeps
    the agent's threads busy, so a loaded machine may take a while: the wait is generous."""
    with bed.connect(WEB, timeout=60) as s:
        return exchange(s, b"still served\n") == b"still served\n"


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, PER_ROUND + 1024)), hard))
    b = ProxyAgent(tmp_path_factory.mktemp("flood"))
    try:
        # The profiling endpoint's heap report says where the memory sits when a check fails.
        b.start(timers="heap_release=1s,tls_handshake=3s", debugging={"mem_profile": True})
        yield b
    finally:
        b.stop()


def test_floods_of_half_open_tls_leave_no_memory_behind(bed):
    pid = bed.pid()
    assert served(bed)
    before = settled_rss_mb(pid)
    after = []
    for i in range(ROUNDS):
        result = {}
        t = threading.Thread(target=lambda: result.update(closed=flood(bed, PER_ROUND)))
        t.start()
        # A proper client is served while the flood is on.
        assert served(bed), f"round {i + 1}"
        t.join()
        assert result.get("closed") == PER_ROUND, result
        if i in (0, ROUNDS - 1):
            after.append(settled_rss_mb(pid))
            print(f"RSS MB after round {i + 1}: {after[-1]:.0f} (before: {before:.0f})",
                  flush=True)
    assert served(bed)
    # The jail is off by default: the flood's failed handshakes put nobody there.
    assert not [m for m in bed.messages() if "is a badactor" in m or "is jailed" in m]
    figures = f"RSS MB before {before:.0f}, after the first and the last round " \
        f"{[round(x) for x in after]}"
    print(figures)
    print(*[m for m in bed.messages() if m.startswith("released ")][-2:], sep="\n")
    if sanitized(pid):
        # Their own allocator and shadow memory: the figures say nothing of the agent's.
        pytest.skip("RSS of a sanitizer build is the sanitizer's; serving was checked")
    assert after[-1] <= after[0] * 1.2, f"{figures}\n{allocator_report(bed)}"
    assert after[-1] <= before * 1.2, f"{figures}\n{allocator_report(bed)}"
