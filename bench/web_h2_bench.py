#!/usr/bin/python3
"""HTTP/2 requests per second through the web front of the real agent, against nginx.

    client 10.210.1.1 ---- agent (tollgate, nginx TLS) ---- 10.210.2.2 backend (nghttpd, nginx)

The bed is the HTTP/2 backend scenes' (tests/e2e/test_web_h2.py): the real `tollgate` fed by the
Go Stavik stand-in and the Helmdeck stand-in, as users run it (file log at info, access events
on), its hosted web service with HTTP/2 forwarded to nghttpd over TLS, one backend session per
client connection. Beside it, in the agent namespace, nginx terminates TLS 1.3 and HTTP/2 with an
ECDSA P-256 certificate (the agent's service certificate is one too), writes its access log and
proxies over kept-alive HTTP/1.1 in TLS (its upstream cannot speak HTTP/2) to an nginx on the
backend serving the same file. The agent and that nginx each get one core of their own; the load
(h2load, several streams per connection) and the backends run on other cores. Turns alternate
over rounds; the figure is the median of the rounds' ratios of requests per second.

    bench/web_h2_bench.py BUILD_DIR [--seconds S] [--rounds R] [--conns N] [--streams M]

Prints the mean and longest request time and the CPU per request of each, then `RATIO web_h2_rps_vs_nginx <x>` last;
above 1.0 the agent does better.
"""

import argparse
import os
import re
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "peers" / "helmdeck"))
sys.path.insert(0, str(HERE))

import agent_bed as pa  # noqa: E402
import test_web_h2 as wh  # noqa: E402
import web_front_bench as wfb  # noqa: E402
from proxy_bed import wait_port  # noqa: E402

AGENT_CPU, NGINX_CPU, BACKEND_CPUS, LOAD_CPUS = "1", "2", "3", "4-5"
NGINX_TLS_PORT = 9443
NGINX_BACKEND_PORT = 8444

NGINX_PROXY_CFG = """
daemon off; master_process off; worker_processes 1; pid {dir}/nginx-proxy.pid;
error_log {dir}/nginx-proxy.err error;
events {{ worker_connections 4096; }}
http {{
  access_log {dir}/nginx-access.log; keepalive_requests 1000000; keepalive_timeout 300s;
  http2_max_concurrent_streams 128;
  upstream backend {{ server {backend}; keepalive 512; }}
  server {{
    listen {listen} ssl http2;
    ssl_certificate {crt}; ssl_certificate_key {key}; ssl_protocols TLSv1.3;
    location / {{
      proxy_pass https://backend; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host $host; proxy_ssl_session_reuse on;
    }}
  }}
}}
"""

NGINX_BACKEND_CFG = """
daemon off; master_process off; worker_processes 2; pid {dir}/nginx-backend.pid;
error_log {dir}/nginx-backend.err error;
events {{ worker_connections 4096; }}
http {{
  access_log off; keepalive_requests 1000000; keepalive_timeout 300s;
  server {{
    listen {listen} ssl;
    ssl_certificate {crt}; ssl_certificate_key {key};
    root {docs};
  }}
}}
"""


class BenchAgent(wh.H2Agent):
    def __init__(self, tmp):
        super().__init__(tmp, verbose_backend=False)

    def spawn(self, ns, *argv, **kwargs):
        # The agent on its one core from its start, so that it sizes its threads for it; the
        # backend on the backend's cores.
        if argv and argv[0] == "unshare":
            argv = ("taskset", "-c", AGENT_CPU, *argv)
        elif argv and argv[0] == "nghttpd":
            argv = ("taskset", "-c", BACKEND_CPUS, argv[0], "-n", "2", *argv[1:])
        return super().spawn(ns, *argv, **kwargs)


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def agent_pid(bed):
    """The tollgate process itself, which may run under the bed's launcher."""
    pid = bed.proc.pid
    for _ in range(3):
        if Path(f"/proc/{pid}/comm").read_text().strip() == "tollgate":
            return pid
        kids = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        if not kids:
            break
        pid = int(kids[0])
    return bed.proc.pid


def load(bed, url, seconds, conns, streams):
    r = bed.client.run("taskset", "-c", LOAD_CPUS, "h2load", "-t", "2", "-c", str(conns), "-m",
                       str(streams), "-D", str(seconds), url, timeout=seconds + 60)
    rate = re.search(r"finished in [\d.]+s, ([\d.]+) req/s", r.stdout)
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", r.stdout)
    if not rate or not done or done.group(1) != done.group(2) or "Application protocol: h2" \
            not in r.stdout:
        raise RuntimeError(f"h2load against {url}:\n{r.stdout}{r.stderr}")
    # min, max, mean
    req = re.search(r"time for request:\s+(\S+)\s+(\S+)\s+(\S+)", r.stdout)
    return float(rate.group(1)), int(done.group(1)), req.groups() if req else ("?",) * 3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--conns", type=int, default=16)
    ap.add_argument("--streams", type=int, default=10)
    args = ap.parse_args()
    os.environ.setdefault("TOLLGATE_BUILD_DIR", args.build)

    with tempfile.TemporaryDirectory() as tmp:
        bed = BenchAgent(Path(tmp))
        try:
            bed.http.close()  # the web scenes' Python backend is not used here
            bed.start()
            crt, key = wfb.p256_pair(bed)
            docs = bed.tmp / "htdocs"
            cfg = bed.tmp / "nginx-backend.conf"
            cfg.write_text(NGINX_BACKEND_CFG.format(
                dir=bed.tmp, listen=f"{pa.BACKEND}:{NGINX_BACKEND_PORT}", crt=crt, key=key,
                docs=docs))
            bed.spawn(bed.backend, "taskset", "-c", BACKEND_CPUS, "nginx", "-c", cfg, "-p", bed.tmp)
            wait_port(bed.agent, pa.BACKEND, NGINX_BACKEND_PORT)
            cfg = bed.tmp / "nginx-proxy.conf"
            cfg.write_text(NGINX_PROXY_CFG.format(
                dir=bed.tmp, listen=f"{pa.AGENT_CLIENT_SIDE}:{NGINX_TLS_PORT}",
                backend=f"{pa.BACKEND}:{NGINX_BACKEND_PORT}", crt=crt, key=key))
            proxy = bed.spawn(bed.agent, "taskset", "-c", NGINX_CPU, "nginx", "-c", cfg, "-p",
                              bed.tmp)
            wait_port(bed.client, pa.AGENT_CLIENT_SIDE, NGINX_TLS_PORT)
            targets = {"agent": (f"https://{wh.H2B}/s", agent_pid(bed)),
                       "nginx": (f"https://{pa.AGENT_CLIENT_SIDE}:{NGINX_TLS_PORT}/s", proxy.pid)}
            ratios = []
            for i in range(args.rounds):
                rates = {}
                for name, (url, pid) in targets.items():
                    cpu = cpu_seconds(pid)
                    rate, done, times = load(bed, url, args.seconds, args.conns, args.streams)
                    cpu_us = (cpu_seconds(pid) - cpu) / max(done, 1) * 1e6
                    rates[name] = rate
                    print(f"round {i + 1}: {name} {rate:.0f} req/s, {cpu_us:.1f} us CPU per "
                          f"request, request time mean {times[2]} max {times[1]}", flush=True)
                ratios.append(rates["agent"] / rates["nginx"])
                print(f"round {i + 1}: ratio {ratios[-1]:.3f}", flush=True)
        finally:
            bed.stop()
    print(f"RATIO web_h2_rps_vs_nginx {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main()
