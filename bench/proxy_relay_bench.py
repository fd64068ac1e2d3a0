#!/usr/bin/python3
"""Plain relay benchmark of the proxy against HAProxy (with splice) and nginx stream, in the same
run and the same three namespaces as the e2e bed (tests/e2e/proxy_bed.py).

Each relay runs on one core (taskset) with one thread, behind the same nat redirect from a
frontend port. HAProxy splices every transfer (not only those it judges worth it). Measures
iperf3 throughput with 1 and 8 streams (the median of a few rounds) and the relay's resident memory
per idle relayed connection (10,000 connections, each with one byte passed, or as many as the
descriptor limit allows): the growth of its resident memory while it holds them, over their
number, every relay measured the same way in turn. Prints one line per
figure and the RATIO lines (proxy / HAProxy for throughput, the median of each round's own
ratio; HAProxy / proxy for memory; so that above 1.0 is better for the proxy in every line). Needs root.

    bench/proxy_relay_bench.py BUILD_DIR [--conns N] [--seconds S] [--rounds R] [--cpus LIST]

--cpus keeps everything on the listed cores (e.g. 2-7 on a machine shared with other work): the
first serves every relay, the first half of the rest the load (iperf3's client), the other half
its backend (iperf3's server). Each round's own ratio is printed beside the median.
"""

import argparse
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import proxy_bed  # noqa: E402
from proxy_bed import AGENT_CLIENT_SIDE, BACKEND, FRONTEND, Bed, socket_in  # noqa: E402

BACKEND_PORT = 5201
RELAY_CPU = "2"
CLIENT_CPUS = "4,5"
BACKEND_CPUS = "6,7"

# frontend port -> (name, listen port in the agent namespace)
RELAYS = {
    80: ("proxy", proxy_bed.PROXY_PORT),
    81: ("haproxy", 15002),
    82: ("nginx", 15003),
}

HAPROXY_CFG = """
global
  maxconn {maxconn}
  maxpipes 1000
  nbthread 1
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
  option splice-request
  option splice-response
listen relay
  bind 0.0.0.0:{port}
  server b1 {backend}:{backend_port}
"""

NGINX_CFG = """
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 1;
master_process off;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections {maxconn}; }}
stream {{
  server {{
    listen {port};
    proxy_pass {backend}:{backend_port};
    proxy_buffer_size 64k;
  }}
}}
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib_or_none(pid):
    try:
        return rss_kib(pid)
    except (OSError, RuntimeError):
        return None


def start_relays(bed, tmp, conns):
    for fport, (_, lport) in RELAYS.items():
        if lport != proxy_bed.PROXY_PORT:
            # Ahead of the bed's rule, which sends every port of the frontend to the proxy.
            bed.agent.run("iptables", "-w", "-t", "nat", "-I", "PREROUTING", "1", "-p", "tcp", "-d",
                          FRONTEND, "--dport", str(fport), "-j", "REDIRECT", "--to-ports",
                          str(lport))
    procs = {}
    driver = proxy_bed.build_dir() / "tests" / "drivers" / "proxy" / "proxy_driver"
    p = bed.spawn(bed.agent, "taskset", "-c", RELAY_CPU, driver, "--listen",
                  f"0.0.0.0:{proxy_bed.PROXY_PORT}", "--backend", f"{BACKEND}:{BACKEND_PORT}",
                  "--threads", "1", "--log-level", "ERR", stderr=open(Path(tmp) / "proxy.log", "w"),
                  text=True)
    assert p.stdout.readline().startswith("listening")
    # The driver prints one line per connection; keep its pipe drained.
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    procs["proxy"] = p.pid

    cfg = Path(tmp) / "haproxy.cfg"
    cfg.write_text(HAPROXY_CFG.format(port=15002, backend=BACKEND, backend_port=BACKEND_PORT,
                                      maxconn=conns + 50))
    p = bed.spawn(bed.agent, "taskset", "-c", RELAY_CPU, "haproxy", "-db", "-f", cfg,
                  stdout=subprocess.DEVNULL, stderr=open(Path(tmp) / "haproxy.log", "w"))
    procs["haproxy"] = p.pid

    cfg = Path(tmp) / "nginx.conf"
    cfg.write_text(NGINX_CFG.format(dir=tmp, port=15003, backend=BACKEND,
                                    backend_port=BACKEND_PORT, maxconn=2 * conns + 100))
    p = bed.spawn(bed.agent, "taskset", "-c", RELAY_CPU, "nginx", "-c", cfg, "-p", tmp,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs["nginx"] = p.pid
    procs["tmp"] = tmp
    time.sleep(0.5)
    # taskset execs the relay, so the process we started is the relay itself.
    return {name: pid for name, pid in procs.items()}


def relay_pid(pid):
    """The relay's own process: `ip netns exec` and taskset exec into it."""
    return pid


def iperf(bed, fport, streams, seconds):
    # One stream is one thread at each end: each on a core of its own, so that no round's figure
    # depends on where the scheduler moved it.
    client_cpus, backend_cpus = CLIENT_CPUS, BACKEND_CPUS
    if streams == 1:
        client_cpus, backend_cpus = CLIENT_CPUS.split(",")[0], BACKEND_CPUS.split(",")[0]
    srv = bed.spawn(bed.backend, "taskset", "-c", backend_cpus, "iperf3", "-s", "-1", "-p",
                    str(BACKEND_PORT), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proxy_bed.wait_port(bed.backend, BACKEND, BACKEND_PORT)
    # wait_port's probe was the one test iperf3 -1 allows when it got through; start afresh.
    srv.wait(10)
    srv = bed.spawn(bed.backend, "taskset", "-c", backend_cpus, "iperf3", "-s", "-1", "-p",
                    str(BACKEND_PORT), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    r = bed.client.run("taskset", "-c", client_cpus, "iperf3", "-c", FRONTEND, "-p", str(fport),
                       "-t", str(seconds), "-P", str(streams), "-l", "128K", "-J",
                       timeout=seconds + 60, check=False)
    srv.wait(30)
    if r.returncode != 0:
        raise RuntimeError(f"iperf3 through port {fport}: {r.stdout[-2000:]}{r.stderr}")
    return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1e9


HOLDER = r"""
import selectors, socket, sys
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("0.0.0.0", %d)); srv.listen(65535); srv.setblocking(False)
sel = selectors.DefaultSelector(); sel.register(srv, selectors.EVENT_READ)
print("ready", flush=True)
while True:
    for key, _ in sel.select():
        if key.fileobj is srv:
            while True:
                try:
                    c, _ = srv.accept()
                except BlockingIOError:
                    break
                c.setblocking(False); sel.register(c, selectors.EVENT_READ)
        else:
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
            else:
                sys.stdout.write("b\n"); sys.stdout.flush()
""" % BACKEND_PORT


def idle_memory(bed, procs, conns):
    holder = bed.spawn(bed.backend, "python3", "-c", HOLDER, text=True)
    assert holder.stdout.readline().strip() == "ready"
    arrived = [0]

    def count():
        for _ in holder.stdout:
            arrived[0] += 1

    threading.Thread(target=count, daemon=True).start()
    out = {}
    for fport, (name, _) in RELAYS.items():
        pid = relay_pid(procs[name])
        if rss_kib_or_none(pid) is None:
            print("exit status", [p.poll() for p in bed.procs], flush=True)
            log = Path(procs["tmp"]) / f"{name}.log"
            raise RuntimeError(f"{name} is gone: {log.read_text() if log.exists() else ''}")
        before = rss_kib(pid)
        fds_before = len(os.listdir(f"/proc/{pid}/fd"))
        start = arrived[0]
        socks = []
        for _ in range(conns):
            s = socket_in(bed.client)
            s.connect((FRONTEND, fport))
            s.send(b"x")
            socks.append(s)
        deadline = time.time() + 120
        while arrived[0] - start < conns and time.time() < deadline:
            time.sleep(0.2)
        time.sleep(1)
        after = rss_kib(pid)
        # Both sockets of every connection are the measured relay's, not another's.
        held = (len(os.listdir(f"/proc/{pid}/fd")) - fds_before) // 2
        got = arrived[0] - start
        for s in socks:
            s.close()
        if got < conns or held < conns:
            raise RuntimeError(f"{name} relayed {got} and holds {held} of {conns} connections")
        out[name] = (after - before) * 1024 / conns
        print(f"idle_conn_memory {name}: {out[name]:.0f} bytes/conn "
              f"(rss {before} -> {after} KiB over {conns} connections)", flush=True)
        time.sleep(2)
    holder.terminate()
    return out


def parse_cpus(text):
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--conns", type=int, default=10000,
                    help="idle connections; lowered to what the descriptor limit allows")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", help="the cores every process runs on (at least three)")
    args = ap.parse_args()
    if args.cpus:
        global RELAY_CPU, CLIENT_CPUS, BACKEND_CPUS
        cpus = parse_cpus(args.cpus)
        if len(cpus) < 3:
            ap.error("--cpus needs at least three cores")
        rest = cpus[1:]
        half = len(rest) // 2
        RELAY_CPU = str(cpus[0])
        CLIENT_CPUS = ",".join(map(str, rest[:half]))
        BACKEND_CPUS = ",".join(map(str, rest[half:]))
    print(f"cores: relays {RELAY_CPU}, load {CLIENT_CPUS}, backend {BACKEND_CPUS}", flush=True)
    os.environ["TOLLGATE_BUILD_DIR"] = args.build_dir
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Every relay holds two sockets per connection, HAProxy also its pipes.
    conns = min(args.conns, (hard - 2500) // 2)
    if conns < args.conns:
        print(f"idle connections: {conns} (descriptor limit {hard})", flush=True)

    with tempfile.TemporaryDirectory() as tmp, Bed() as bed:
        procs = start_relays(bed, tmp, conns)
        # Rounds go through the relays in turn, so a change in the machine's load over the run
        # falls on all of them alike; each figure is the median of its rounds.
        # The relay's processor time per GB moved tells whether a figure was bounded by the
        # relay or by a machine busy with other work.
        runs, cpu = {}, {}
        for _ in range(args.rounds):
            for streams in (1, 8):
                for fport, (name, _) in RELAYS.items():
                    before = cpu_seconds(procs[name])
                    gbps = iperf(bed, fport, streams, args.seconds)
                    runs.setdefault((name, streams), []).append(gbps)
                    cpu.setdefault((name, streams), []).append(
                        (cpu_seconds(procs[name]) - before) / (gbps * args.seconds / 8))
        tput = {}
        for (name, streams), gbps in runs.items():
            tput[(name, streams)] = statistics.median(gbps)
            print(f"relay_{streams}stream {name}: {tput[(name, streams)]:.2f} Gbit/s "
                  f"(rounds: {' '.join(f'{g:.2f}' for g in gbps)}; relay cpu "
                  f"{statistics.median(cpu[(name, streams)]):.3f} s/GB)", flush=True)
        mem = idle_memory(bed, procs, conns)

        # Each round's relays ran seconds apart, while the machine's load drifts over the run:
        # a ratio is the median of the rounds' own ratios, not a ratio of two medians.
        def rounds(streams, peer):
            return [p / q for p, q in zip(runs[("proxy", streams)], runs[(peer, streams)])]

        def paired(streams, peer):
            return statistics.median(rounds(streams, peer))

        for streams in (1, 8):
            for peer in ("haproxy", "nginx"):
                print(f"relay_{streams}stream proxy / {peer} by round: "
                      f"{' '.join(f'{r:.2f}' for r in rounds(streams, peer))}", flush=True)

        print(f"RATIO relay_1stream_vs_haproxy {paired(1, 'haproxy'):.2f}")
        print(f"RATIO relay_8streams_vs_haproxy {paired(8, 'haproxy'):.2f}")
        print(f"RATIO idle_conn_memory_vs_haproxy {mem['haproxy'] / max(mem['proxy'], 1):.2f}")
        print(f"RATIO relay_1stream_vs_nginx {paired(1, 'nginx'):.2f}")
        print(f"RATIO idle_conn_memory_vs_nginx {mem['nginx'] / max(mem['proxy'], 1):.2f}")


if __name__ == "__main__":
    main()
