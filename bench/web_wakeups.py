#!/usr/bin/python3
"""Context switches, wake-ups and system calls per keep-alive request through the web front of
the real agent on its one core: counts over a fixed number of requests, which do not swing with
the machine's load as a rate does.

The beds of bench/web_front_bench.py ("frame", "forward") and bench/web_signed_in_bench.py
("signed-in"). After a warm-up the agent takes R requests over C keep-alive connections; the
script reads every agent thread's voluntary and involuntary switches before and after, names
each thread by the innermost of our own functions its stack shows at rest, and with --wakes
records which thread woke which (sched_wakeup tracepoints during another run of R); with
--syscalls counts the agent's system calls by name during another run (perf trace's summary);
with --profile samples where its CPU time went (user and kernel). --nginx counts the bench's
reference instead of the agent. The CPU time per request is printed beside, but on a shared
machine only the counts compare between runs.

    bench/web_wakeups.py BUILD_DIR frame|forward|signed-in [--requests R] [--conns C]
        [--wakes] [--syscalls] [--profile FILE] [--keep-trace FILE] [--nginx]
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "peers" / "helmdeck"))

import agent_bed as pa  # noqa: E402
import signon_bed as sb  # noqa: E402
import web_front_bench as wb  # noqa: E402
import web_signed_in_bench as ws  # noqa: E402
from web_instructions import start_scene  # noqa: E402
from proxy_bed import wait_port  # noqa: E402


def load(bed, url, requests, conns, extra):
    r = bed.client.run("taskset", "-c", wb.LOAD_CPUS, "h2load", "--h1", "-t", "2", "-c",
                       str(conns), "-n", str(requests), *extra, url, timeout=600)
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", r.stdout)
    if not done or int(done.group(2)) != requests:
        raise RuntimeError(f"h2load against {url}:\n{r.stdout}{r.stderr}")
    took = re.search(r"finished in ([\d.]+)(us|ms|s),", r.stdout)
    return float(took.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[took.group(2)]


def switches(pid):
    """{tid: (voluntary, involuntary, CPU seconds)} of every thread of pid."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            text = open(f"/proc/{pid}/task/{task}/status").read()
        except FileNotFoundError:
            continue
        v = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", text, re.M).group(1))
        n = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", text, re.M).group(1))
        try:
            f = open(f"/proc/{pid}/task/{task}/stat").read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        out[int(task)] = (v, n, (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK"))
    return out


def usage(pid):
    """(user seconds, system seconds, minor faults, major faults) of pid and its threads."""
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(f[11]) / tick, int(f[12]) / tick, int(f[7]), int(f[9])


def thread_names(pid):
    """{tid: a short name}: the outermost frame of the agent's own code on each thread's stack,
    where the thread started (the shared context's pool, a core's context, a log writer)."""
    r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                       capture_output=True, text=True, timeout=120)
    names, tid = {}, None
    for line in r.stdout.splitlines():
        m = re.match(r"Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\)", line)
        if m:
            tid = int(m.group(1))
            continue
        # A thread's start reads std::thread::_State_impl<...<tollgate::...{lambda()#2}> >.
        m = re.search(r"(tollgate::[\w:]+(?:\(\)::\{lambda\(\)#\d+\})?)", line)
        if tid is not None and line.startswith("#") and m:
            names[tid] = m.group(1).replace("tollgate::", "")[:60]
    return names


def under_perf(bed, argv, url, requests, conns, extra):
    """Runs the load while `perf argv` records, and stops perf as its user would (SIGINT)."""
    rec = subprocess.Popen(["perf", *argv], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        load(bed, url, requests, conns, extra)
    finally:
        rec.send_signal(2)
        rec.wait()


def wakes(bed, pid, url, requests, conns, extra):
    """Counter of (waker, wakee) over the agent's threads, from sched_wakeup events."""
    tids = {int(t) for t in os.listdir(f"/proc/{pid}/task")}
    data = bed.tmp / "wakes.data"
    under_perf(bed, ["record", "-q", "-a", "-e", "sched:sched_wakeup", "-o", str(data)], url,
               requests, conns, extra)
    out = subprocess.run(["perf", "script", "-i", str(data), "-F", "comm,tid,event,trace"],
                         capture_output=True, text=True).stdout
    got = collections.Counter()
    for line in out.splitlines():
        m = re.match(r"\s*(.+?)\s+(\d+)\s+sched:sched_wakeup:.*comm=(\S+) pid=(\d+)", line)
        if not m:
            continue
        waker, wakee = int(m.group(2)), int(m.group(4))
        if wakee in tids:
            got[(waker if waker in tids else f"{m.group(1)}", wakee)] += 1
    return got


def syscalls(bed, pid, url, requests, conns, extra, keep):
    """Counter of system call names of pid's threads, from perf trace's summary (copied to
    `keep` when given: it has them thread by thread)."""
    out = bed.tmp / "trace.txt"
    under_perf(bed, ["trace", "-s", "-p", str(pid), "-o", str(out)], url, requests, conns, extra)
    if keep:
        shutil.copy(out, keep)
    got = collections.Counter()
    for line in out.read_text().splitlines():
        m = re.match(r"\s+(\w+)\s+(\d+)\s+\d+\s+[\d.]+", line)
        if m:
            got[m.group(1)] += int(m.group(2))
    return got


def profile(bed, pid, url, requests, conns, extra, out, event):
    """perf's sampled report of pid's CPU time (user and kernel) over a run, into `out`; or
    with another event (page-faults, say) every one of them, with the calls that led there."""
    data = bed.tmp / "profile.data"
    how = ["-F", "5000"] if event == "cpu-clock" else ["-c", "1", "-g"]
    under_perf(bed, ["record", "-q", "-e", event, *how, "-p", str(pid), "-o", str(data)], url,
               requests, conns, extra)
    with open(out, "w") as f:
        subprocess.run(["perf", "report", "-i", str(data), "--no-children", "--sort",
                        "dso,sym", "--stdio"], stdout=f, stderr=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("scene", choices=["forward", "frame", "signed-in"])
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--conns", type=int, default=32)
    ap.add_argument("--wakes", action="store_true")
    ap.add_argument("--syscalls", action="store_true")
    ap.add_argument("--profile", help="a file for perf's report of where the CPU time went")
    ap.add_argument("--profile-event", default="cpu-clock")
    ap.add_argument("--keep-trace", help="a file for perf trace's summary, thread by thread")
    ap.add_argument("--nginx", action="store_true",
                    help="count the bench's reference (nginx) instead of the agent")
    args = ap.parse_args()
    os.environ.setdefault("TOLLGATE_BUILD_DIR", args.build)
    pa.PEER = Path(args.build) / "tests/peers/stavik/bin/stavikpeer"
    signed = args.scene == "signed-in"
    with tempfile.TemporaryDirectory() as tmp:
        bed = (ws.BenchAgent if signed else wb.BenchAgent)(Path(tmp))
        hosts = Path("/etc/netns") / bed.client.name
        try:
            backend_addr, url, extra, pid = start_scene(bed, args.scene, hosts)
            if args.nginx:
                tls = wb.reference_tls(bed)
                if args.scene == "frame":
                    proc = wb.nginx(bed, bed.agent, "tls", wb.NGINX_CPU,
                                    f"{pa.AGENT_CLIENT_SIDE}:{wb.NGINX_TLS_PORT}", tls,
                                    answer="x" * wb.ASSET_SIZE, ctype="image/svg+xml")
                    url = f"https://{pa.AGENT_CLIENT_SIDE}:{wb.NGINX_TLS_PORT}{wb.ASSET}"
                    wait_port(bed.client, pa.AGENT_CLIENT_SIDE, wb.NGINX_TLS_PORT)
                else:
                    proc = wb.proxy_nginx(bed, backend_addr, tls)
                    url = f"https://{pa.AGENT_CLIENT_SIDE}:{wb.NGINX_PROXY_PORT}/s"
                pid = proc.pid
            load(bed, url, args.requests, args.conns, extra)  # warm-up
            names = thread_names(pid)
            before, used_before = switches(pid), usage(pid)
            took = load(bed, url, args.requests, args.conns, extra)
            after, used_after = switches(pid), usage(pid)
            n = args.requests
            d = [a - b for a, b in zip(used_after, used_before)]
            print(f"per request: {d[0] / n * 1e6:.1f} us user, {d[1] / n * 1e6:.1f} us system, "
                  f"{d[2] / n:.4f} minor faults, {d[3] / n:.4f} major; {n / took:.0f} req/s, "
                  f"{(d[0] + d[1]) / took * 100:.0f}% of a core")
            total_v = total_n = 0
            print(f"{args.scene}: {n} requests over {args.conns} connections; switches per "
                  f"request (voluntary, involuntary, CPU us) by thread:")
            for tid, (v, i, c) in sorted(after.items()):
                v0, i0, c0 = before.get(tid, (0, 0, 0))
                dv, di = v - v0, i - i0
                total_v, total_n = total_v + dv, total_n + di
                if dv or di:
                    print(f"  {tid:>7} {names.get(tid, '?'):60} {dv / n:8.4f} {di / n:8.4f} {(c - c0) / n * 1e6:6.1f}")
            print(f"  all threads {total_v / n:.4f} voluntary, {total_n / n:.4f} involuntary")
            if args.profile:
                profile(bed, pid, url, n, args.conns, extra, args.profile, args.profile_event)
            if args.wakes:
                print("wake-ups of agent threads per request (waker -> wakee):")
                for (waker, wakee), c in wakes(bed, pid, url, n, args.conns, extra).most_common(20):
                    w = names.get(waker, waker) if isinstance(waker, int) else f"[{waker}]"
                    print(f"  {c / n:8.4f}  {w} -> {names.get(wakee, wakee)}")
            if args.syscalls:
                print("system calls per request:")
                got = syscalls(bed, pid, url, n, args.conns, extra, args.keep_trace)
                for name, c in got.most_common(25):
                    print(f"  {c / n:8.4f}  {name}")
                print(f"  all {sum(got.values()) / n:.3f}")
        finally:
            shutil.rmtree(hosts, ignore_errors=True)
            bed.stop()


if __name__ == "__main__":
    main()
