#!/usr/bin/python3
"""Keep-alive HTTPS requests per second through the web front of the real agent, against nginx.

    client 10.210.1.1 ---- agent (tollgate, nginx TLS) ---- 10.210.2.2 backend (nginx plain)

The bed is the web front scenes' (tests/e2e/test_web_front.py): the real `tollgate` fed by the Go
Stavik stand-in and the Helmdeck stand-in, as users run it (file log at info, access events on),
its hosted web service "h2" served by the front's stub handler, which forwards each request over
its one backend connection to an nginx on the backend answering a fixed text. Beside it, in the
agent namespace, nginx answers the same fixed text itself over TLS 1.3 with an ECDSA P-256
certificate of the same CA. The agent and that nginx each get one core of their own; the load
(h2load over HTTP/1.1, keep-alive connections) and the backend run on other cores. Turns
alternate over rounds; the figure is the median of the rounds' ratios of requests per second.

    bench/web_front_bench.py BUILD_DIR [--seconds S] [--rounds R] [--conns N]

Prints `RATIO web_frame_rps_vs_nginx <x>` last; above 1.0 the agent does better.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "peers" / "helmdeck"))

import test_proxy_agent as pa  # noqa: E402
import test_web_front as wf  # noqa: E402
from proxy_bed import wait_port  # noqa: E402

AGENT_CPU, NGINX_CPU, BACKEND_CPUS, LOAD_CPUS = "1", "2", "3", "4-5"
NGINX_TLS_PORT = 9443
ANSWER = "hello /s\n"

NGINX_CFG = """
daemon off; master_process off; worker_processes 1; pid {dir}/nginx-{tag}.pid;
error_log {dir}/nginx-{tag}.err error;
events {{ worker_connections 4096; }}
http {{
  access_log off; keepalive_requests 1000000; keepalive_timeout 300s;
  server {{
    listen {listen} {ssl};
    {tls}
    location / {{ default_type text/plain; return 200 "{answer}"; }}
  }}
}}
"""


class BenchAgent(wf.WebAgent):
    def spawn(self, ns, *argv, **kwargs):
        # The agent on its one core from its start, so that it sizes its threads for it.
        if argv and argv[0] == "unshare":
            argv = ("taskset", "-c", AGENT_CPU, *argv)
        return super().spawn(ns, *argv, **kwargs)


def nginx(bed, ns, tag, cpus, listen, tls):
    cfg = bed.tmp / f"nginx-{tag}.conf"
    cfg.write_text(NGINX_CFG.format(dir=bed.tmp, tag=tag, listen=listen,
                                    ssl="ssl" if tls else "", tls=tls, answer=ANSWER.replace(
                                        "\n", "\\n")))
    return bed.spawn(ns, "taskset", "-c", cpus, "nginx", "-c", cfg, "-p", bed.tmp)


def p256_pair(bed):
    """An ECDSA P-256 server certificate of the stand-in's CA."""
    key, crt, csr = bed.tmp / "nginx.key", bed.tmp / "nginx.crt", bed.tmp / "nginx.csr"
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-subj",
                    "/CN=nginx", "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", bed.ca / "ca.crt", "-CAkey",
                    bed.ca / "ca.key", "-CAcreateserial", "-days", "2", "-out", crt],
                   check=True, capture_output=True)
    return crt, key


def load(bed, url, seconds, conns):
    r = bed.client.run("taskset", "-c", LOAD_CPUS, "h2load", "--h1", "-t", "2", "-c", str(conns),
                       "-D", str(seconds), url, timeout=seconds + 60)
    rate = re.search(r"finished in [\d.]+s, ([\d.]+) req/s", r.stdout)
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", r.stdout)
    if not rate or not done or done.group(1) != done.group(2):
        raise RuntimeError(f"h2load against {url}:\n{r.stdout}{r.stderr}")
    return float(rate.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--conns", type=int, default=32)
    args = ap.parse_args()
    os.environ.setdefault("TOLLGATE_BUILD_DIR", args.build)
    pa.PEER = Path(args.build) / "tests/peers/stavik/bin/stavikpeer"

    with tempfile.TemporaryDirectory() as tmp:
        bed = BenchAgent(Path(tmp))
        try:
            bed.http.close()  # the scenes' Python backend gives way to nginx
            nginx(bed, bed.backend, "backend", BACKEND_CPUS, f"{pa.BACKEND}:{wf.HTTP_PORT}", "")
            wait_port(bed.agent, pa.BACKEND, wf.HTTP_PORT)
            bed.start()
            crt, key = p256_pair(bed)
            nginx(bed, bed.agent, "tls", NGINX_CPU, f"{pa.AGENT_CLIENT_SIDE}:{NGINX_TLS_PORT}",
                  f"ssl_certificate {crt}; ssl_certificate_key {key}; ssl_protocols TLSv1.3;")
            wait_port(bed.client, pa.AGENT_CLIENT_SIDE, NGINX_TLS_PORT)
            targets = {"agent": f"https://{wf.H2}/s",
                       "nginx": f"https://{pa.AGENT_CLIENT_SIDE}:{NGINX_TLS_PORT}/s"}
            ratios = []
            for i in range(args.rounds):
                rates = {name: load(bed, url, args.seconds, args.conns)
                         for name, url in targets.items()}
                ratios.append(rates["agent"] / rates["nginx"])
                print(f"round {i + 1}: agent {rates['agent']:.0f} req/s, nginx "
                      f"{rates['nginx']:.0f} req/s, ratio {ratios[-1]:.3f}", flush=True)
        finally:
            bed.stop()
    print(f"RATIO web_frame_rps_vs_nginx {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main()
