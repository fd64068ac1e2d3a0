#!/usr/bin/python3
"""Full mTLS handshakes through the proxy's TLS termination (tests/drivers/proxy_tls) against
nginx stream, in the same run, each server on one core (taskset, the same core for both, so that
what else runs on the machine weighs on both alike) with one worker,
the same ECDSA P-256 server certificate, a client certificate of the same CA required by both,
TLS 1.3. The load comes from proxy_tls_bench --client on other cores over loopback.

The servers take short turns in --rounds rounds, each round both of them in turn (the order
alternating from round to round). Two figures per turn: handshakes per second, and the server's
CPU time per handshake (user plus system time of its process from /proc/<pid>/stat around the
turn, over the handshakes of the turn). The ratio is taken from CPU time per handshake, nginx's
over ours in the same round (above 1.0: our handshake costs less), the median over the rounds:
  - CPU time counts only the server's own work; handshakes per second also loses every slice
    of the core that other processes take when the machine has more work than cores.
  - Even with its core to itself, a server's cost per handshake moves by a quarter from one
    second to the next on a shared machine (with what the host runs beside it). Turns of the
    same round meet nearly the same conditions, so their ratio cancels most of that, and the
    median drops the rounds where the conditions changed within the round. Best turns of each
    server would pair a quiet second of one with a busy second of the other.
Prints per server its best handshakes per second and its median CPU time per handshake, and
last `RATIO mtls_handshakes_vs_nginx <median of nginx CPU time per handshake / ours>`.

    bench/proxy_tls_bench.py BUILD_DIR [--seconds S] [--threads N] [--rounds R]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SERVER_CPU = {"proxy": "3", "nginx": "3"}
CLIENT_CPUS = "4-7"
PORTS = {"proxy": 16443, "nginx": 16444}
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
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {dir}/server.pem;
    ssl_certificate_key {dir}/server.key;
    ssl_protocols TLSv1.3;
    ssl_verify_client on;
    ssl_client_certificate {dir}/ca.pem;
    ssl_session_tickets off;
    return "ok\\n";
  }}
}}
"""


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


def make_pki(d):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2", "-subj", "/CN=Bench CA")
    for name, cn in (("server", SNI), ("client", "Orwick Client bench")):
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", d / f"{name}.key", "-out", d / f"{name}.csr", "-subj",
                f"/CN={cn}", "-addext", f"subjectAltName=DNS:{SNI}")
        openssl("x509", "-req", "-in", d / f"{name}.csr", "-CA", d / "ca.pem", "-CAkey",
                d / "ca.key", "-CAcreateserial", "-out", d / f"{name}.pem", "-days", "1",
                "-copy_extensions", "copy")


def wait_listening(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True)
        if r.stdout.strip():
            return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def start_servers(build, d):
    procs = {}
    driver = build / "tests" / "drivers" / "proxy_tls" / "proxy_tls_driver"
    port = PORTS["proxy"]
    procs["proxy"] = subprocess.Popen(
        ["taskset", "-c", SERVER_CPU["proxy"], driver, "--listen", f"127.0.0.1:{port}",
         "--ca", d / "ca.pem", "--cert", f"127.0.0.1:{port}|{SNI}|{d}/server.pem|{d}/server.key|svc",
         "--threads", "1", "--quiet", "1", "--log-level", "ERR"],
        stdout=subprocess.PIPE, stderr=open(d / "proxy.log", "w"), text=True)
    line = procs["proxy"].stdout.readline()
    if not line.startswith("listening"):
        raise RuntimeError(f"proxy_tls_driver: {line}{(d / 'proxy.log').read_text()}")
    cfg = d / "nginx.conf"
    cfg.write_text(NGINX_CFG.format(dir=d, port=PORTS["nginx"]))
    procs["nginx"] = subprocess.Popen(["taskset", "-c", SERVER_CPU["nginx"], "nginx", "-c", cfg,
                                       "-p", d], stdout=subprocess.DEVNULL,
                                      stderr=open(d / "nginx.out", "w"))
    wait_listening(PORTS["nginx"])
    return procs


CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    # utime and stime are fields 14 and 15; the name (field 2) may hold spaces, so count after it.
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def load(bench, d, name, seconds, threads):
    """Handshakes of one turn, and the seconds they took."""
    r = subprocess.run(["taskset", "-c", CLIENT_CPUS, bench, "--client",
                        f"127.0.0.1:{PORTS[name]}", "--sni", SNI, "--ca", d / "ca.pem", "--cert",
                        d / "client.pem", "--key", d / "client.key", "--threads", str(threads),
                        "--seconds", str(seconds)], capture_output=True, text=True, check=True)
    words = r.stdout.split()
    count, elapsed, failed = int(words[1]), float(words[3]), int(words[5])
    if failed > count // 100:
        raise RuntimeError(f"{name}: {failed} failed handshakes against {count}")
    return count, elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=1.5)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=12)
    a = ap.parse_args()
    build = Path(a.build).resolve()
    bench = build / "bench" / "proxy_tls_bench"
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        make_pki(d)
        procs = start_servers(build, d)
        try:
            rate = {"proxy": [], "nginx": []}
            cpu = {"proxy": [], "nginx": []}
            load(bench, d, "proxy", 1, a.threads)  # warm-up of both
            load(bench, d, "nginx", 1, a.threads)
            for r in range(a.rounds):
                for name in ("proxy", "nginx") if r % 2 == 0 else ("nginx", "proxy"):
                    pid = procs[name].pid
                    before = cpu_seconds(pid)
                    count, elapsed = load(bench, d, name, a.seconds, a.threads)
                    used = cpu_seconds(pid) - before
                    rate[name].append(count / elapsed)
                    cpu[name].append(used / max(count, 1))
            for name in ("proxy", "nginx"):
                print(f"{name} mtls_handshakes_per_s {max(rate[name]):.0f}")
                per_handshake = statistics.median(cpu[name])
                print(f"{name} mtls_cpu_us_per_handshake {per_handshake * 1e6:.0f}")
            ratio = statistics.median([n / p for n, p in zip(cpu["nginx"], cpu["proxy"])])
            print(f"RATIO mtls_handshakes_vs_nginx {ratio:.2f}")
        finally:
            for p in procs.values():
                p.terminate()
                p.wait(5)


if __name__ == "__main__":
    sys.exit(main())
