#!/usr/bin/python3
"""New mTLS connections through the whole proxy (tests/drivers/proxy_runner: the runner's
listener, accept and intake, the TLS handshake with the client certificate the policy demands,
the decision, the access event, the own dial and the relay) against nginx stream terminating TLS
with the same certificate and CA, in the same run and the same bed (tests/e2e/proxy_bed.py:
client -> nat redirect -> agent -> backend).

Each client connection makes a full TLS 1.3 handshake with its client certificate, sends one
request line, reads the backend's reply to its end and closes; a connection counts only when the
reply is the backend's. The proxy serves one service at the frontend address under an enforcing
policy that grants the client certificate's role, so every connection is authorized, reported
(one access event each, with the events' credits and repeat filter off so that none is skipped)
and relayed; the driver drains the event queue as the agent's batcher does and the script checks
that every counted connection got its event. nginx requires the client certificate of the same
CA and proxies to the same backend. Both log errors only (--log-level sets the proxy's, to a file
as in the agent); the link records of terminated connections belong to the agent's topology and
are not part of the driver.

Both servers run on the same core (taskset) with one thread or worker, with the agent's packet
filter state in place (the jail's set and rule, the breaker's chain); the load comes from
proxy_conns_bench --client on other cores, the backend (proxy_conns_bench --backend) on yet
another. As in proxy_tls_bench.py the servers take short turns in --rounds rounds, the order
alternating, and the ratio is taken from the server's CPU time per connection (user plus system
time of its process around the turn, over the connections of the turn), nginx's over ours in the
same round, the median over the rounds: above 1.0 a connection through the proxy costs less.
Prints per server its median and best connections per second and its median CPU time per
connection, and last `RATIO proxied_conns_vs_nginx <median of nginx / ours>`. Needs root.

    bench/proxy_conns_bench.py BUILD_DIR [--seconds S] [--threads N] [--rounds R]
                               [--log-level L]
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import proxy_bed  # noqa: E402
from proxy_bed import BACKEND, FRONTEND, Bed  # noqa: E402

SERVER_CPU = "3"
BACKEND_CPUS = "2"
CLIENT_CPUS = "4-7"
BACKEND_PORT = 8080
# frontend port -> listen port in the agent namespace
FRONT = {"proxy": 443, "nginx": 444}
NGINX_PORT = 15003
SNI = "bench.example.test"

NGINX_CFG = """
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 1;
master_process off;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 4096; }}
stream {{
  server {{
    listen 0.0.0.0:{port} ssl;
    ssl_certificate {dir}/server.pem;
    ssl_certificate_key {dir}/server.key;
    ssl_protocols TLSv1.3;
    ssl_verify_client on;
    ssl_client_certificate {dir}/ca.pem;
    ssl_session_tickets off;
    proxy_pass {backend}:{backend_port};
  }}
}}
"""


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


def make_pki(d):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2", "-subj", "/CN=Bench CA")
    # The client certificate's DNS name carries its role (version 1 of "admin").
    for name, cn, san in (("server", SNI, f"DNS:{SNI}"),
                          ("client", "Orwick Client bench", "DNS:1.admin")):
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", d / f"{name}.key", "-out", d / f"{name}.csr", "-subj",
                f"/CN={cn}", "-addext", f"subjectAltName={san}")
        openssl("x509", "-req", "-in", d / f"{name}.csr", "-CA", d / "ca.pem", "-CAkey",
                d / "ca.key", "-CAcreateserial", "-out", d / f"{name}.pem", "-days", "1",
                "-copy_extensions", "copy")
    policy = {"kind": "AccessPolicy", "Metadata": {"name": "p-bench"},
              "Spec": {"options": {}, "access": [{"roles": ["admin"],
                                                  "rules": {"conditions": {}}}],
                       "exception": {"src_addr": []}}}
    (d / "policy.json").write_text(json.dumps(policy))


def prepare_agent(bed):
    # What the agent's start-up leaves for the proxy: its input chain, hooked into INPUT.
    bed.agent.run("iptables", "-w", "-N", "ORWICK_INPUT")
    bed.agent.run("iptables", "-w", "-I", "INPUT", "-j", "ORWICK_INPUT")
    # Ahead of the bed's rule, which sends every port of the frontend to the proxy.
    bed.agent.run("iptables", "-w", "-t", "nat", "-I", "PREROUTING", "1", "-p", "tcp", "-d",
                  FRONTEND, "--dport", str(FRONT["nginx"]), "-j", "REDIRECT", "--to-ports",
                  str(NGINX_PORT))


def start_servers(bed, build, d, log_level):
    bench = build / "bench" / "proxy_conns_bench"
    backend = bed.spawn(bed.backend, "taskset", "-c", BACKEND_CPUS, bench, "--backend",
                        str(BACKEND_PORT), "--threads", "32", text=True,
                        stderr=open(d / "backend.log", "w"))
    assert backend.stdout.readline().strip() == "ready"

    driver = build / "tests" / "drivers" / "proxy_runner" / "proxy_runner_driver"
    proxy = bed.spawn(
        bed.agent, "taskset", "-c", SERVER_CPU, driver, "--listen",
        f"0.0.0.0:{proxy_bed.PROXY_PORT}", "--ca", d / "ca.pem", "--cert",
        f"{FRONTEND}:{FRONT['proxy']}|{SNI}|{d}/server.pem|{d}/server.key|svc-bench",
        "--service", f"svc-bench|{BACKEND}|{BACKEND_PORT}",
        "--policy", f"p-bench|svc-bench|1|{d}/policy.json", "--event-limits", "0",
        "--threads", "1", "--log-level", log_level, "--log-file", d / "proxy.log", text=True,
        stderr=open(d / "proxy.err", "w"))
    line = proxy.stdout.readline()
    if not line.startswith("listening"):
        raise RuntimeError(f"proxy_runner_driver: {line}{(d / 'proxy.log').read_text()}")

    cfg = d / "nginx.conf"
    cfg.write_text(NGINX_CFG.format(dir=d, port=NGINX_PORT, backend=BACKEND,
                                    backend_port=BACKEND_PORT))
    nginx = bed.spawn(bed.agent, "taskset", "-c", SERVER_CPU, "nginx", "-c", cfg, "-p", d,
                      stdout=subprocess.DEVNULL, stderr=open(d / "nginx.out", "w"))
    proxy_bed.wait_port(bed.client, FRONTEND, FRONT["nginx"])
    # `ip netns exec` and taskset exec into the server, so these are the servers' own processes.
    return {"proxy": proxy, "nginx": nginx}


CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    # utime and stime are fields 14 and 15; the name (field 2) may hold spaces, so count after it.
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def events_so_far(proxy):
    proxy.send_signal(signal.SIGUSR1)
    words = proxy.stdout.readline().split()
    if len(words) != 4 or words[0] != "events":
        raise RuntimeError(f"proxy_runner_driver: {' '.join(words)}")
    return int(words[1])


def load(bed, bench, d, name, seconds, threads):
    """Connections of one turn, and the seconds they took."""
    r = bed.client.run("taskset", "-c", CLIENT_CPUS, bench, "--client",
                       f"{FRONTEND}:{FRONT[name]}", "--sni", SNI, "--ca", d / "ca.pem", "--cert",
                       d / "client.pem", "--key", d / "client.key", "--threads", str(threads),
                       "--seconds", str(seconds), timeout=seconds + 60)
    words = r.stdout.split()
    count, elapsed, failed = int(words[1]), float(words[3]), int(words[5])
    if failed > count // 100:
        raise RuntimeError(f"{name}: {failed} failed connections against {count}")
    return count, elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=2)
    ap.add_argument("--threads", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=12)
    ap.add_argument("--log-level", default="ERR")
    a = ap.parse_args()
    build = Path(a.build).resolve()
    os.environ["TOLLGATE_BUILD_DIR"] = str(build)
    bench = build / "bench" / "proxy_conns_bench"
    with tempfile.TemporaryDirectory(prefix="proxybench-") as tmp, Bed() as bed:
        d = Path(tmp)
        os.chmod(d, 0o755)
        make_pki(d)
        prepare_agent(bed)
        procs = start_servers(bed, build, d, a.log_level)
        rate = {"proxy": [], "nginx": []}
        cpu = {"proxy": [], "nginx": []}
        load(bed, bench, d, "proxy", 1, a.threads)  # warm-up of both
        load(bed, bench, d, "nginx", 1, a.threads)
        events = events_so_far(procs["proxy"])
        for r in range(a.rounds):
            for name in ("proxy", "nginx") if r % 2 == 0 else ("nginx", "proxy"):
                pid = procs[name].pid
                before = cpu_seconds(pid)
                count, elapsed = load(bed, bench, d, name, a.seconds, a.threads)
                used = cpu_seconds(pid) - before
                rate[name].append(count / elapsed)
                cpu[name].append(used / max(count, 1))
                if name == "proxy":
                    now = events_so_far(procs["proxy"])
                    if now - events < count:
                        raise RuntimeError(f"{count} connections, {now - events} access events")
                    events = now
        for name in ("proxy", "nginx"):
            print(f"{name} conns_per_s {statistics.median(rate[name]):.0f} "
                  f"(best {max(rate[name]):.0f})")
            print(f"{name} cpu_us_per_conn {statistics.median(cpu[name]) * 1e6:.0f}")
        ratio = statistics.median([n / p for n, p in zip(cpu["nginx"], cpu["proxy"])])
        print(f"RATIO proxied_conns_vs_nginx {ratio:.2f}")


if __name__ == "__main__":
    sys.exit(main())
