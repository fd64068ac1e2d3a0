#!/usr/bin/python3
"""Websocket relaying by the real agent's web front, in message mode and in duplex mode, against
nginx proxying the same websocket backend, and against a direct connection.

    client 10.210.1.1 ---- agent (tollgate, nginx TLS) ---- 10.210.2.2 backend (wsload echo)

The bed is the websocket scenes' (tests/e2e/test_web_websocket.py): the real `tollgate` fed by
the Go Stavik stand-in, as users run it (file log at info, access events on), with one more
hosted web service, "wsbench", whose backend is an echo that sends every frame back as it came
(tests/peers/wsload, Go). Beside it, in the agent namespace, nginx with an ECDSA P-256
certificate of the same CA, TLS 1.3, its access log on, proxies upgrades to the same echo. The
agent runs once per mode. The agent and nginx share one core, loaded in turns (the order flips
every round), so that neither is measured on a core that the machine's other work slows more;
the load client (wsload, TLS, the service's client certificate) and the echo run on other cores.
The direct
figures go from the agent's namespace straight to the echo, without TLS.

Per round and contender, over connections already upgraded:
  - small messages: 64-byte binary messages, 16 connections with 16 in flight each, round trips
    per second. This rate is the load client's and the echo's, not the relays': the direct
    connection reaches what either relay reaches, so it is printed but not compared;
  - paced small messages (agent and nginx): the same messages offered at a fixed rate that
    either relay keeps up with (--rate, 8000 a second over the 16 connections, 500 a second on
    each, which leaves the relay's core about half idle on a loaded machine, so that messages
    come one by one as a sparse websocket's do), and the CPU time, user and system, of
    the relay's process over the measured time per message completed. At the same offered rate
    the relays do the same work; what differs is what each spends on it. A relay whose core is
    busy throughout has batched what came meanwhile and shows only the rate: that is reported;
  - latency: one 64-byte message at a time on one connection, the median round trip; the added
    latency is that less the direct connection's;
  - large messages: 1 MiB messages, 4 connections with 2 in flight each, MB/s one way.

    bench/web_websocket_bench.py BUILD_DIR [--seconds S] [--rounds R] [--rate MSGS_PER_S]

Prints `RATIO websocket_duplex_vs_nginx <x>` and `RATIO websocket_message_mode_vs_nginx <x>` last:
per mode, the lower of the medians of the rounds' ratios of small-message CPU time per message
(nginx over agent) and of large-message MB/s (agent over nginx); above 1.0 the agent does better
in both. A relay that fell short of the offered rate, or whose core was nearly always busy,
is reported.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "peers" / "helmdeck"))

import agent_bed as pa  # noqa: E402
import test_web_websocket as tw  # noqa: E402
import web_front_bench as wfb  # noqa: E402
from proxy_bed import wait_port  # noqa: E402
from test_web_policy import attach, policy, registered  # noqa: E402

# "AGENT,NGINX,BACKEND,LOAD" cores from the environment, for a machine whose default cores are
# taken.
AGENT_CPU, NGINX_CPU, BACKEND_CPUS, LOAD_CPUS = os.environ.get(
    "WEB_WEBSOCKET_BENCH_CPUS", f"{wfb.AGENT_CPU},{wfb.AGENT_CPU},3,4-5").split(",")
BENCH = "10.210.1.33"
ECHO_PORT, NGINX_PORT = 8095, 9445

NGINX_CFG = """
daemon off; master_process off; worker_processes 1; pid {dir}/nginx-ws.pid;
error_log {dir}/nginx-ws.err error;
events {{ worker_connections 4096; }}
http {{
  access_log {dir}/nginx-ws-access.log combined;
  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  server {{
    listen {listen} ssl;
    {tls}
    location / {{
      proxy_pass http://{backend}; proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout 3600s; proxy_send_timeout 3600s;
    }}
  }}
}}
"""

LOADS = {"small": dict(conns=16, window=16, size=64),
         "paced": dict(conns=16, window=16, size=64),
         "latency": dict(conns=1, window=1, size=64),
         "large": dict(conns=4, window=2, size=1 << 20)}
# The loads of each contender; the direct connection has no relay to pace.
RELAY_LOADS = list(LOADS)
DIRECT_LOADS = [load for load in LOADS if load != "paced"]
# A relay that completes less than this share of the offered rate did not keep up; one busier
# than this share of its core at that rate was near its limit.
KEPT_UP = 0.97
BUSY = 0.9


class BenchAgent(tw.WsAgent):
    def __init__(self, tmp, settings):
        super().__init__(tmp, settings)
        self.agent.run("ip", "addr", "add", f"{BENCH}/32", "dev", self.agent_dev)

    def start(self):
        setup = [policy("p-ws"), registered("wsbench", BENCH, ECHO_PORT),
                 attach("p-ws", "wsbench", True)]
        pa.AgentBed.start(self, pa.transaction("t1", setup),
                          serving=[(f"wsbench.{pa.CLUSTER}.ozk", BENCH)],
                          # Events as users have them: repeats of one access suppressed.
                          settings=pa.merged(self.settings or {}, {
                              "events": {"access_event_key_limiting": True,
                                         "access_event_credits_limiting": True}}))

    def spawn(self, ns, *argv, **kwargs):
        # The agent on its one core from its start, so that it sizes its threads for it.
        if argv and argv[0] == "unshare":
            argv = ("taskset", "-c", AGENT_CPU, *argv)
        return super().spawn(ns, *argv, **kwargs)


def wsload(bed, ns, binary, addr, load, seconds, tls, rate=0, cpu_pid=0):
    args = ["taskset", "-c", LOAD_CPUS, binary, "load", "-addr", addr, "-path", "/bench",
            "-seconds", str(seconds), *(f"-{k}={v}" for k, v in LOADS[load].items())]
    if load == "paced":
        args += [f"-rate={rate}", f"-cpu-pid={cpu_pid}"]
    if tls:
        crt, key = bed.pairs[pa.ROLE]
        args += ["-tls", "-ca", bed.ca / "ca.crt", "-cert", crt, "-key", key]
    r = ns.run(*args, timeout=seconds + 60)
    return json.loads(r.stdout)


def prepare(build):
    """Points the bed at the build's agent and stand-in; the load client, built if missing."""
    os.environ.setdefault("TOLLGATE_BUILD_DIR", build)
    pa.PEER = Path(build) / "tests/peers/stavik/bin/stavikpeer"
    wsload_bin = Path(build).resolve() / "tests/peers/bin/wsload"
    if not wsload_bin.exists():
        subprocess.run(["cmake", "--build", build, "--target", "wsload"], check=True)
    return wsload_bin


def mode_settings(duplex):
    """The agent's settings for message mode or duplex."""
    return {"hosted_web_services": {"enable_websocket_duplex": True}} if duplex else None


def run_mode(build, wsload_bin, duplex, seconds, rounds, rate):
    """Rounds of the three loads through the agent, nginx and directly; the rounds' figures."""
    settings = mode_settings(duplex)
    mode = "duplex" if duplex else "message mode"
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        bed = BenchAgent(Path(tmp), settings)
        try:
            bed.spawn(bed.backend, "taskset", "-c", BACKEND_CPUS, wsload_bin, "echo", "-listen",
                      f"{pa.BACKEND}:{ECHO_PORT}")
            wait_port(bed.agent, pa.BACKEND, ECHO_PORT)
            bed.start()
            crt, key = wfb.p256_pair(bed)
            tls = f"ssl_certificate {crt}; ssl_certificate_key {key}; ssl_protocols TLSv1.3;"
            cfg = bed.tmp / "nginx-ws.conf"
            cfg.write_text(NGINX_CFG.format(dir=bed.tmp, tls=tls,
                                            backend=f"{pa.BACKEND}:{ECHO_PORT}",
                                            listen=f"{pa.AGENT_CLIENT_SIDE}:{NGINX_PORT}"))
            # nginx itself: `ip netns exec` and taskset run it in their own process.
            nginx = bed.spawn(bed.agent, "taskset", "-c", NGINX_CPU, "nginx", "-c", cfg, "-p",
                              bed.tmp)
            wait_port(bed.client, pa.AGENT_CLIENT_SIDE, NGINX_PORT)
            contenders = {
                "agent": (bed.client, f"{BENCH}:{pa.FRONT_PORT}", True, bed.pid(), RELAY_LOADS),
                "nginx": (bed.client, f"{pa.AGENT_CLIENT_SIDE}:{NGINX_PORT}", True, nginx.pid,
                          RELAY_LOADS),
                "direct": (bed.agent, f"{pa.BACKEND}:{ECHO_PORT}", False, 0, DIRECT_LOADS)}
            # Once through, unmeasured: the agent's start-up work and first connections are over
            # before the rounds.
            for name, (ns, addr, tls, _, _) in contenders.items():
                wsload(bed, ns, wsload_bin, addr, "small", 1, tls)
            for i in range(rounds):
                order = list(contenders) if i % 2 == 0 else list(reversed(contenders))
                got = {name: {} for name in contenders}
                for load in LOADS:
                    for name in order:
                        ns, addr, tls, pid, loads = contenders[name]
                        if load in loads:
                            got[name][load] = wsload(bed, ns, wsload_bin, addr, load, seconds, tls,
                                                     rate, pid)
                for name in contenders:
                    g = got[name]
                    paced = ""
                    if "paced" in g:
                        paced = (f", paced {g['paced']['msgs_per_s']:.0f} msg/s at "
                                 f"{g['paced']['cpu_us_per_msg']:.2f} us CPU per message "
                                 f"({g['paced']['cpu_share']:.0%} of its core)")
                    print(f"{mode} round {i + 1} {name}: small {g['small']['msgs_per_s']:.0f} "
                          f"msg/s{paced}, latency p50 {g['latency']['p50_us']:.0f} us, large "
                          f"{g['large']['mb_per_s']:.0f} MB/s", flush=True)
                out.append(got)
        finally:
            bed.stop()
    return out


def summary(mode, rounds, rate):
    def med(name, load, key):
        return statistics.median(r[name][load][key] for r in rounds)

    small = statistics.median(
        r["nginx"]["paced"]["cpu_us_per_msg"] / r["agent"]["paced"]["cpu_us_per_msg"]
        for r in rounds)
    for name in ("agent", "nginx"):
        if med(name, "paced", "msgs_per_s") < KEPT_UP * rate:
            print(f"{mode}: {name} did not keep up with {rate} msg/s offered: "
                  f"{med(name, 'paced', 'msgs_per_s'):.0f}", flush=True)
        if med(name, "paced", "cpu_share") > BUSY:
            print(f"{mode}: {name} kept its core {med(name, 'paced', 'cpu_share'):.0%} busy at "
                  f"{rate} msg/s offered: its CPU per message is that of its limit", flush=True)
    large = statistics.median(r["agent"]["large"]["mb_per_s"] / r["nginx"]["large"]["mb_per_s"]
                              for r in rounds)
    direct = med("direct", "latency", "p50_us")
    print(f"{mode}: small messages {med('agent', 'small', 'msgs_per_s'):.0f} msg/s "
          f"(nginx {med('nginx', 'small', 'msgs_per_s'):.0f}, direct "
          f"{med('direct', 'small', 'msgs_per_s'):.0f}); at {rate} msg/s offered "
          f"{med('agent', 'paced', 'cpu_us_per_msg'):.2f} us CPU per message (nginx "
          f"{med('nginx', 'paced', 'cpu_us_per_msg'):.2f}), ratio {small:.3f}; added latency "
          f"{med('agent', 'latency', 'p50_us') - direct:.0f} us (nginx "
          f"{med('nginx', 'latency', 'p50_us') - direct:.0f} us); 1 MiB messages "
          f"{med('agent', 'large', 'mb_per_s'):.0f} MB/s (nginx "
          f"{med('nginx', 'large', 'mb_per_s'):.0f}, direct "
          f"{med('direct', 'large', 'mb_per_s'):.0f}), ratio {large:.3f}", flush=True)
    return min(small, large)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rate", type=int, default=8000,
                    help="small messages offered per second in the CPU comparison")
    args = ap.parse_args()
    wsload_bin = prepare(args.build)

    message = summary("message mode", run_mode(args.build, wsload_bin, False, args.seconds,
                                               args.rounds, args.rate), args.rate)
    duplex = summary("duplex", run_mode(args.build, wsload_bin, True, args.seconds, args.rounds,
                                        args.rate), args.rate)
    print(f"RATIO websocket_duplex_vs_nginx {duplex:.3f}")
    print(f"RATIO websocket_message_mode_vs_nginx {message:.3f}")


if __name__ == "__main__":
    main()
