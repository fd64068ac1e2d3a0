#!/usr/bin/python3
"""Keep-alive HTTPS requests per second through the web front of the real agent, against nginx.

    client 10.210.1.1 ---- agent (tollgate, nginx TLS) ---- 10.210.2.2 backend (nginx plain)

The bed is the web front scenes' (tests/e2e/test_web_front.py): the real `tollgate` fed by the Go
Stavik stand-in and the Helmdeck stand-in, as users run it (file log at info, access events on,
the web access log written), with one more hosted web service, "plain": HTTP/1.1, a permissive
policy without client certificates, sign-on configured with every path exempted from it (so that
each request takes the front's road and the load clients need no certificate), forwarded by the
policy handler over its one backend connection to an nginx on the backend answering a fixed
text.

The frame: requests for one of the error pages' assets, which the front answers itself from
memory for any user, before sign-on, rules and backend (the nearest the agent has to a stub
handler: the one-connection server, TLS, the handler's dispatch and a fixed answer), against
nginx answering a fixed body of the same size and type. The forwarding: the same service's
ordinary requests, which go to the backend, against nginx as a reverse proxy with its access log
on and kept-alive connections to the same backend. Both nginx run in the agent namespace with
the same ECDSA P-256 certificate of the same CA, TLS 1.3 only. The agent and that nginx each get
one core of their own; the load (h2load over HTTP/1.1 for the frame, wrk for the forwarding,
keep-alive connections) and the backend run on other cores. Turns alternate over rounds; each
figure is the median of the rounds' ratios of requests per second.
The agent's CPU time per request, the latencies wrk sees and the time to the first event of an
event stream through the front are reported beside.

    bench/web_front_bench.py BUILD_DIR [--seconds S] [--rounds R] [--conns N]

Prints `RATIO web_frame_rps_vs_nginx <x>` and `RATIO web_keepalive_rps_vs_nginx <x>` last;
above 1.0 the agent does better.
"""

import argparse
import json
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

import agent_bed as pa  # noqa: E402
import test_web_front as wf  # noqa: E402
from proxy_bed import wait_port  # noqa: E402

AGENT_CPU, NGINX_CPU, BACKEND_CPUS, LOAD_CPUS = "1", "2", "3", "4-5"
NGINX_TLS_PORT, NGINX_PROXY_PORT = 9443, 9444
SSE_PORT = 8081
PLAIN, EVENTS = "10.210.1.22", "10.210.1.23"
ANSWER = "hello /s\n"
# The asset the front answers itself, and its size for nginx's answer.
ASSET = "/ozk_errors/images/error.svg"
ASSET_SIZE = (HERE.parent / "src/web/assets" / ASSET.lstrip("/")).stat().st_size

NGINX_CFG = """
daemon off; master_process off; worker_processes 1; pid {dir}/nginx-{tag}.pid;
error_log {dir}/nginx-{tag}.err error;
events {{ worker_connections 4096; }}
http {{
  access_log off; keepalive_requests 1000000; keepalive_timeout 300s;
  server {{
    listen {listen} {ssl};
    {tls}
    location / {{ default_type {ctype}; return 200 "{answer}"; }}
  }}
}}
"""

# The forwarding's reference: a TLS reverse proxy as sites run one, access log on, upstream
# connections kept alive.
NGINX_PROXY_CFG = """
daemon off; master_process off; worker_processes 1; pid {dir}/nginx-proxy.pid;
error_log {dir}/nginx-proxy.err error;
events {{ worker_connections 4096; }}
http {{
  access_log {dir}/nginx-proxy-access.log combined;
  keepalive_requests 1000000; keepalive_timeout 300s;
  upstream backend {{ server {backend}; keepalive 64; keepalive_requests 1000000; }}
  server {{
    listen {listen} ssl;
    {tls}
    location / {{
      proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection "";
    }}
  }}
}}
"""

# An event stream: the first event at once, the end a moment later.
SSE_SERVER = """
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        self.wfile.write(b"data: first\\n\\n")
        self.wfile.flush()
        time.sleep(0.2)
    def log_message(self, *a):
        pass
ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()
"""


class BenchAgent(wf.WebAgent):
    def __init__(self, tmp):
        super().__init__(tmp)
        for front in (PLAIN, EVENTS):
            self.agent.run("ip", "addr", "add", f"{front}/32", "dev", self.agent_dev)

    def start(self):
        """The scenes' services and "plain"."""
        setup = [wf.policy("p-web", "http", False, []), wf.policy("p-h2", "http", True, []),
                 wf.policy("p-plain", "http", True, []),
                 wf.registered("web", wf.WEB), wf.attach("p-web", "web", True),
                 wf.registered("h2", wf.H2, http2=True, oidc=True),
                 wf.attach("p-h2", "h2", False),
                 plain_service(), wf.attach("p-plain", "plain", False),
                 events_service(), wf.attach("p-plain", "events", False)]
        pa.AgentBed.start(self, pa.transaction("t1", setup),
                          serving=[(f"{name}.{pa.CLUSTER}.ozk", front) for name, front in
                                   (("web", wf.WEB), ("h2", wf.H2), ("plain", PLAIN),
                                    ("events", EVENTS))],
                          # Events as users have them: repeats of one access suppressed.
                          settings={"events": {"access_event_key_limiting": True,
                                               "access_event_credits_limiting": True}})

    def spawn(self, ns, *argv, **kwargs):
        # The agent on its one core from its start, so that it sizes its threads for it.
        if argv and argv[0] == "unshare":
            argv = ("taskset", "-c", AGENT_CPU, *argv)
        return super().spawn(ns, *argv, **kwargs)


def nginx(bed, ns, tag, cpus, listen, tls, answer=ANSWER, ctype="text/plain"):
    cfg = bed.tmp / f"nginx-{tag}.conf"
    cfg.write_text(NGINX_CFG.format(dir=bed.tmp, tag=tag, listen=listen,
                                    ssl="ssl" if tls else "", tls=tls, ctype=ctype,
                                    answer=answer.replace("\n", "\\n")))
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


def reference_tls(bed):
    """nginx's TLS directives for the reference servers: that certificate, TLS 1.3 only."""
    crt, key = p256_pair(bed)
    return f"ssl_certificate {crt}; ssl_certificate_key {key}; ssl_protocols TLSv1.3;"


def plain_service(name="plain", front=PLAIN, port=wf.HTTP_PORT):
    """A hosted web service whose every request goes through the front: sign-on configured (a
    client without a certificate has no rules of its own, and the access proxy would relay its
    connection as it is) with every path exempted from it, so that the load clients need none."""
    msg = wf.registered(name, front, oidc=True)
    doc = json.loads(msg["security"]["ServiceSpec"])
    doc["spec"]["backend"]["target"]["port"] = str(port)
    doc["spec"]["http_settings"]["exempted_paths"] = {"enabled": True, "paths": ["/*"]}
    msg["security"]["ServiceSpec"] = json.dumps(doc)
    return msg


def proxy_nginx(bed, backend_addr, tls, port=NGINX_PROXY_PORT):
    """nginx on the agent's client side, ending TLS and forwarding to backend_addr: the
    reference for the agent's forwarding. Returns its process once it listens."""
    cfg = bed.tmp / "nginx-proxy.conf"
    cfg.write_text(NGINX_PROXY_CFG.format(dir=bed.tmp, backend=backend_addr, tls=tls,
                                          listen=f"{pa.AGENT_CLIENT_SIDE}:{port}"))
    proc = bed.spawn(bed.agent, "taskset", "-c", NGINX_CPU, "nginx", "-c", cfg, "-p", bed.tmp)
    wait_port(bed.client, pa.AGENT_CLIENT_SIDE, port)
    return proc


def events_service():
    """"plain" again, on its own front-end address, forwarding to the event stream."""
    return plain_service("events", EVENTS, SSE_PORT)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(bed, url, seconds, conns, pid, extra=()):
    """(req/s, p50 ms, p99 ms, CPU microseconds per request of the process pid); `extra` are
    more wrk arguments."""
    before = cpu_seconds(pid)
    r = bed.client.run("taskset", "-c", LOAD_CPUS, "wrk", "-t", "2", "-c", str(conns), "-d",
                       f"{seconds}s", "--latency", *extra, url, timeout=seconds + 60)
    used = cpu_seconds(pid) - before
    rate = re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)
    total = re.search(r"(\d+) requests in", r.stdout)
    if not rate or not total or "Non-2xx" in r.stdout or "Socket errors" in r.stdout:
        raise RuntimeError(f"wrk against {url}:\n{r.stdout}{r.stderr}")

    def ms(p):
        m = re.search(rf"\s{p}%\s+([\d.]+)(us|ms|s)\b", r.stdout)
        return float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return float(rate.group(1)), ms(50), ms(99), used / int(total.group(1)) * 1e6


def first_event(bed, url):
    """Seconds from the request to the first event of a stream, median of 5."""
    times = []
    for _ in range(5):
        r = bed.client.run("curl", "-sS", "-N", "-k", "--noproxy", "*", "--http1.1", "-o",
                           "/dev/null", "-w", "%{time_starttransfer}", url)
        times.append(float(r.stdout))
    return statistics.median(times)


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
    ap.add_argument("--frame-only", action="store_true", help="skip the forwarding's figures")
    args = ap.parse_args()
    os.environ.setdefault("TOLLGATE_BUILD_DIR", args.build)
    pa.PEER = Path(args.build) / "tests/peers/stavik/bin/stavikpeer"

    with tempfile.TemporaryDirectory() as tmp:
        bed = BenchAgent(Path(tmp))
        try:
            bed.http.close()  # the scenes' Python backend gives way to nginx
            backend_addr = f"{pa.BACKEND}:{wf.HTTP_PORT}"
            nginx(bed, bed.backend, "backend", BACKEND_CPUS, backend_addr, "")
            wait_port(bed.agent, pa.BACKEND, wf.HTTP_PORT)
            bed.spawn(bed.backend, "taskset", "-c", BACKEND_CPUS, "/usr/bin/python3", "-c",
                      SSE_SERVER, pa.BACKEND, str(SSE_PORT))
            bed.start()
            tls = reference_tls(bed)
            nginx(bed, bed.agent, "tls", NGINX_CPU, f"{pa.AGENT_CLIENT_SIDE}:{NGINX_TLS_PORT}",
                  tls, answer="x" * ASSET_SIZE, ctype="image/svg+xml")
            reference = proxy_nginx(bed, backend_addr, tls)
            wait_port(bed.client, pa.AGENT_CLIENT_SIDE, NGINX_TLS_PORT)
            agent_pid = bed.pid()
            frame = {"agent": f"https://{PLAIN}{ASSET}",
                     "nginx": f"https://{pa.AGENT_CLIENT_SIDE}:{NGINX_TLS_PORT}{ASSET}"}
            forwarding = {"agent": (f"https://{PLAIN}/s", agent_pid),
                          "nginx": (f"https://{pa.AGENT_CLIENT_SIDE}:{NGINX_PROXY_PORT}/s",
                                    reference.pid)}
            for name, url in frame.items():
                r = bed.client.run("curl", "-sS", "-k", "--noproxy", "*", "-o", "/dev/null", "-w",
                                   "%{http_code} %{size_download} %{content_type}", url)
                print(f"frame answer of {name}: {r.stdout}", flush=True)
            frame_ratios, keep_ratios = [], []
            for i in range(args.rounds):
                rates = {name: load(bed, url, args.seconds, args.conns)
                         for name, url in frame.items()}
                frame_ratios.append(rates["agent"] / rates["nginx"])
                print(f"round {i + 1} frame: agent {rates['agent']:.0f} req/s, nginx "
                      f"{rates['nginx']:.0f} req/s, ratio {frame_ratios[-1]:.3f}", flush=True)
                if args.frame_only:
                    continue
                got = {name: wrk(bed, url, args.seconds, args.conns, pid)
                       for name, (url, pid) in forwarding.items()}
                keep_ratios.append(got["agent"][0] / got["nginx"][0])
                for name, (rps, p50, p99, cpu) in got.items():
                    print(f"round {i + 1} forwarding {name}: {rps:.0f} req/s, p50 {p50:.2f} ms, "
                          f"p99 {p99:.2f} ms, {cpu:.1f} us CPU per request", flush=True)
            if not args.frame_only:
                # Reported beside the goals: every request on a TLS connection of its own.
                for name, (url, pid) in forwarding.items():
                    try:
                        rps, _, p99, cpu = wrk(bed, url, args.seconds, args.conns, pid,
                                               ("-H", "Connection: close"))
                    except RuntimeError as e:
                        print(f"new connections through {name}: failed: {e}", flush=True)
                        continue
                    print(f"new connections through {name}: {rps:.0f} conns/s (one request "
                          f"each), p99 {p99:.2f} ms, {cpu:.0f} us CPU per connection", flush=True)
                print(f"time to first event through the front: "
                      f"{first_event(bed, f'https://{EVENTS}/events') * 1e3:.1f} ms", flush=True)
        finally:
            bed.stop()
    print(f"RATIO web_frame_rps_vs_nginx {statistics.median(frame_ratios):.3f}")
    if keep_ratios:
        print(f"RATIO web_keepalive_rps_vs_nginx {statistics.median(keep_ratios):.3f}")


if __name__ == "__main__":
    main()
