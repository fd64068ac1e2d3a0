"""Tunnel DNS server benchmark, in a network namespace of its own, with dnsperf as the load:

- private-service answers (the agent's own records), the server pinned to one core;
- forwarded answers to an upstream dnsmasq, against dnsmasq itself forwarding (cache off, no
  query log: as it ships) to the same upstream, each pinned to the same one core, dnsperf on
  other cores, the same names in the same order.

Each figure is taken with the server's own log lines written to a file, as shipped, and with
them off. A round measures dnsmasq and then the server back to back; the server's rate counts
at a 99th-percentile latency no worse than dnsmasq's in that round: when its p99 is higher, the
run is repeated with fewer queries in flight (the same rate at a shorter queue) until it is not.
Prints queries per second, p99 and the CPU time per answered query of each side, then
RATIO dns_forward_vs_dnsmasq (measured / (0.8 x dnsmasq), the median of the rounds' ratios);
>= 1 meets the goal.

The cores are the least busy ones when it starts (the machine may be shared);
TUNNEL_DNS_BENCH_CPUS="SERVER,UPSTREAM,LOAD" fixes them instead, e.g. "2,3,4-5".

    python3 tunnel_dns_bench.py BUILD_DIR
"""

import os
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("build/default")
DRIVER = BUILD / "tests" / "drivers" / "tunnel_dns" / "tunnel_dns_driver"
NS = f"tgdnsbench{secrets.token_hex(3)}"
TUNNEL_IP, DNSMASQ_IP, UPSTREAM_IP, CLIENT_IP = "10.99.0.1", "10.99.0.2", "10.99.0.3", "10.99.0.9"
SECONDS = int(os.environ.get("TUNNEL_DNS_BENCH_SECONDS", "4"))
ROUNDS = int(os.environ.get("TUNNEL_DNS_BENCH_ROUNDS", "5"))
IN_FLIGHT = 200


def busy_cpus(seconds=1.0):
    """Each CPU's busy share over a short look."""
    def sample():
        out = {}
        for line in Path("/proc/stat").read_text().splitlines():
            f = line.split()
            if f[0].startswith("cpu") and f[0] != "cpu":
                v = list(map(int, f[1:]))
                out[int(f[0][3:])] = (sum(v) - v[3] - v[4], sum(v))
        return out
    a = sample()
    time.sleep(seconds)
    b = sample()
    return {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in a if c in b}


def pick_cpus():
    fixed = os.environ.get("TUNNEL_DNS_BENCH_CPUS")
    if fixed:
        server, upstream, load = fixed.split(",")
        return server, upstream, load
    busy = busy_cpus()
    idle = sorted(busy, key=busy.get)
    if len(idle) < 4:
        return "0", "0", "0"
    return str(idle[0]), str(idle[1]), f"{idle[2]},{idle[3]}"


SERVER_CPU, UPSTREAM_CPU, LOAD_CPUS = "2", "3", "4-5"


def ns(*args):
    return ["ip", "netns", "exec", NS, *map(str, args)]


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def cpu_seconds(pid):
    """User and system time of a process, all its threads."""
    f = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def dnsperf(server, names_file, pid, in_flight=IN_FLIGHT):
    """Queries per second, p99 latency (ms) and the server's CPU microseconds per answered query
    of one bounded run."""
    before = cpu_seconds(pid)
    out = subprocess.run(ns("taskset", "-c", LOAD_CPUS, "dnsperf", "-s", server, "-a", CLIENT_IP,
                            "-d", names_file, "-l", SECONDS, "-c", 8, "-q", in_flight, "-t", 2,
                            "-v"),
                         check=True, capture_output=True, text=True).stdout
    cpu = cpu_seconds(pid) - before
    latencies = []
    qps = 0.0
    completed = 0
    for line in out.splitlines():
        parts = line.split()
        if line.startswith("> NOERROR") and len(parts) >= 5:
            latencies.append(float(parts[-1]) * 1000)
        elif "Queries per second:" in line:
            qps = float(line.split(":")[1])
        elif "Queries completed:" in line:
            completed = int(line.split(":")[1].split()[0])
    return qps, percentile(latencies, 0.99), cpu * 1e6 / max(1, completed)


def at_their_p99(server, names_file, pid, their_p99):
    """The server's run at a p99 no worse than `their_p99`: fewer queries in flight until the
    p99 fits (at most three tries; the last run counts when none does)."""
    in_flight = IN_FLIGHT
    for _ in range(3):
        run_ = dnsperf(server, names_file, pid, in_flight)
        if run_[1] <= their_p99 or in_flight <= 8:
            break
        in_flight = max(8, int(in_flight * their_p99 / run_[1] * 0.9))
    return run_


def median_run(runs):
    """The run of median rate: its rate and its own p99."""
    return sorted(runs)[len(runs) // 2]


def start_driver(tmp, file_log):
    out = open(tmp / "driver.out", "w")
    args = ["--tunnel-ip", TUNNEL_IP, "--device", CLIENT_IP, "--private",
            "svc.example=203.0.113.7"]
    # With the log: dns_proxy.log through the writer start-up gives it. Without: no filter.
    args += ["--log-file", tmp / "dns_proxy.log" if file_log else "-"]
    p = subprocess.Popen(ns("taskset", "-c", SERVER_CPU, DRIVER, *map(str, args)),
                         stdin=subprocess.PIPE, stdout=out,
                         stderr=subprocess.DEVNULL, text=True)
    p.stdin.write("build\n")
    p.stdin.flush()
    end = time.monotonic() + 15
    while "@ built" not in (tmp / "driver.out").read_text():
        if time.monotonic() > end or p.poll() is not None:
            raise SystemExit("tunnel_dns_bench: the server did not start")
        time.sleep(0.05)
    return p


def stop(p):
    try:
        if p.stdin:
            p.stdin.write("quit\n")
            p.stdin.flush()
        p.wait(timeout=10)
    except Exception:
        p.kill()
        p.wait()


def dnsmasq(tmp, address, *extra):
    return subprocess.Popen(ns("taskset", "-c", UPSTREAM_CPU if address == UPSTREAM_IP
                               else SERVER_CPU, "dnsmasq", "--keep-in-foreground", "--no-hosts",
                               "--conf-file=/dev/null", f"--listen-address={address}",
                               "--bind-interfaces", "--user=root",
                               f"--pid-file={tmp}/dnsmasq-{address}.pid", *extra),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    global SERVER_CPU, UPSTREAM_CPU, LOAD_CPUS
    SERVER_CPU, UPSTREAM_CPU, LOAD_CPUS = pick_cpus()
    load_before = os.getloadavg()[0]
    run("ip", "netns", "add", NS)
    etc = Path("/etc/netns") / NS
    procs = []
    tmp = None
    try:
        run(*ns("ip", "link", "set", "lo", "up"))
        for a in (TUNNEL_IP, DNSMASQ_IP, UPSTREAM_IP, CLIENT_IP):
            run(*ns("ip", "addr", "add", f"{a}/32", "dev", "lo"))
        etc.mkdir(parents=True, exist_ok=True)
        (etc / "resolv.conf").write_text(f"nameserver {UPSTREAM_IP}\n")
        tmp = Path(tempfile.mkdtemp(prefix="tunnel-dns-bench-"))
        private = tmp / "private.txt"
        private.write_text("svc.example A\n")
        forward = tmp / "forward.txt"
        forward.write_text("".join(f"n{i}.fwd.example A\n" for i in range(50000)))
        upstream = dnsmasq(tmp, UPSTREAM_IP, "--no-resolv", "--cache-size=0",
                           "--address=/fwd.example/198.51.100.1")
        procs.append(upstream)
        time.sleep(0.3)

        # The reference forwarder runs throughout, idle while the server is measured, so that
        # its runs interleave with the server's: a drift of the machine's load then hits both.
        fwd = dnsmasq(tmp, DNSMASQ_IP, "--no-resolv", "--cache-size=0",
                      f"--server={UPSTREAM_IP}", "--dns-forward-max=1000")
        procs.append(fwd)
        time.sleep(0.3)
        results = {}
        ratios = {}
        cpu = {}
        for file_log in (True, False):
            label = "file log" if file_log else "no log"
            drv = start_driver(tmp, file_log)
            try:
                results[("private", label)] = dnsperf(TUNNEL_IP, private, drv.pid)
                ours, theirs = [], []
                for _ in range(ROUNDS):
                    theirs.append(dnsperf(DNSMASQ_IP, forward, fwd.pid))
                    ours.append(at_their_p99(TUNNEL_IP, forward, drv.pid, theirs[-1][1]))
            finally:
                stop(drv)
            results[("forward", label)] = median_run(ours)
            results[("forward", f"dnsmasq ({label} rounds)")] = median_run(theirs)
            # Each round's pair ran back to back under the same load shape; the median of the
            # rounds' ratios shrugs off one disturbed run.
            ratios[label] = statistics.median(o[0] / (0.8 * t[0]) for o, t in zip(ours, theirs))
            cpu[label] = (statistics.median(o[2] for o in ours),
                          statistics.median(t[2] for t in theirs))

        print(f"tunnel_dns cores: server {SERVER_CPU}, upstream {UPSTREAM_CPU}, load {LOAD_CPUS};"
              f" load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
        for (kind, label), (qps, p99, us) in results.items():
            print(f"tunnel_dns {kind:8s} {label:26s} {qps:10.0f} q/s  p99 {p99:7.2f} ms"
                  f"  {us:6.1f} us cpu/query")
        for label, (o, t) in cpu.items():
            print(f"tunnel_dns forward cpu per query, {label}: {o:.1f} us, dnsmasq {t:.1f} us"
                  f" (ratio {t / o:.2f})")
        print(f"RATIO dns_private_file_log_vs_20000 {results[('private', 'file log')][0] / 20000:.2f}")
        print(f"RATIO dns_forward_no_log_vs_dnsmasq {ratios['no log']:.2f}")
        print(f"RATIO dns_forward_vs_dnsmasq {ratios['file log']:.2f}")
    finally:
        for p in procs:
            p.kill()
            p.wait()
        if (etc / "resolv.conf").exists():
            (etc / "resolv.conf").unlink()
            etc.rmdir()
        subprocess.run(["ip", "netns", "del", NS], check=False)
        if tmp is not None:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
