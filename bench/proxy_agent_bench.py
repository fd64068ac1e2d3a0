#!/usr/bin/python3
"""The access proxy of the real agent against HAProxy and nginx stream, in one run.

    client 10.210.1.1 ---- 10.210.1.2 agent 10.210.2.1 ---- 10.210.2.2 backend

The real `tollgate` runs in the agent namespace as users run it: fed by the Go Stavik stand-in
(a CA, two registered services fronted on agent addresses, a policy that grants the client
certificate's role and its attachments, every certificate request signed) and the Helmdeck
stand-in, with its interception, file log at info, access events with their default limits and
statsd on (a listener drains it). HAProxy and nginx run beside it in the same namespace.

Three figures, each printed with its RATIO line last (above 1.0 the agent does better):

1. idle_conn_memory_vs_haproxy (and _vs_nginx): resident memory per idle relayed plain
   connection. N clients connect to the permissive service's frontend (and to HAProxy's and
   nginx's ports), pass one byte to a holding backend and stay open; the growth of each relay's
   resident memory over N. Every relay on the same one core.
2. mtls_handshakes_vs_nginx: full TLS 1.3 mTLS handshakes, one request and its reply each
   (proxy_conns_bench --client), against the enforcing service and against nginx stream
   terminating TLS with a certificate of the same CA and demanding the client's. Agent and nginx
   (one worker) on the same one core, the load on four others; turns alternate over rounds, and
   the figure is the median of each round's ratio of the servers' processor time per connection,
   which holds on a machine busy with other work. Rates and processor shares are printed.
3. proxied_conns_8cores_vs_nginx: the same connections with the agent on all cores (started
   anew, so that it sizes its threads for them) against nginx with one worker per core, and the
   load and the backend on the same cores; the median of each round's ratio of connections per
   second.

Needs root, nginx, HAProxy and the built stand-in. Stops by itself; everything it starts lives
in the namespaces it creates.

    bench/proxy_agent_bench.py BUILD_DIR [--conns N] [--seconds S] [--rounds R]
                               [--before TOLLGATE_BINARY] [--cpus LIST]

--cpus keeps everything on the listed cores (e.g. 2-7 on a machine shared with other work): the
first serves the backend of the one-core phase, the second the relays, the rest the load; the
every-core phase uses them all.

With --before, an earlier build of the agent goes through the same measurements first, in the
same bed and beside the same peers, and its figures are printed before the RATIO lines.
"""

import argparse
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
sys.path.insert(0, str(HERE))

import agent_helpers  # noqa: E402
from agent_bed import (AGENT_CLIENT_SIDE, BACKEND, CLUSTER, FRONT_PORT,  # noqa: E402
                       PROXY_LISTENING, ROLE, Namespaces, Stavik, attach, ca_cert, policy,
                       registered, sign, start_helmdeck, transaction)
from proxy_bed import socket_in, wait_port  # noqa: E402
from proxy_relay_bench import HOLDER, rss_kib  # noqa: E402

POLICY = "p-bench"
MTLS_PORT = 8080     # proxy_conns_bench --backend
HOLD_PORT = 5201     # the relay benchmark's holding backend
# service ID: (name, frontend, backend port, enforcing)
SERVICES = {
    "mtls.c1.ozk": ("mtls", "10.210.1.20", MTLS_PORT, True),
    "plain.c1.ozk": ("plain", "10.210.1.21", HOLD_PORT, False),
}
MTLS_FRONT, PLAIN_FRONT = "10.210.1.20", "10.210.1.21"
HAPROXY_PORT, NGINX_PLAIN_PORT, NGINX_TLS_PORT = 15002, 15004, 15003
ONE_CORE = "3"
BACKEND_CPUS_1 = "2"
CLIENT_CPUS_1 = "4-7"
ALL_CPUS = f"0-{os.cpu_count() - 1}"
ALL_COUNT = os.cpu_count()
CLK_TCK = os.sysconf("SC_CLK_TCK")

HAPROXY_CFG = """
global
  maxconn {maxconn}
  nbthread 1
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
listen relay
  bind 0.0.0.0:{port}
  server b1 {backend}:{backend_port}
"""

NGINX_CFG = """
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes {workers};
master_process {master};
daemon off;
pid {dir}/nginx-{tag}.pid;
error_log {dir}/nginx-{tag}-error.log;
events {{ worker_connections {maxconn}; }}
stream {{
  server {{
    listen 0.0.0.0:{plain_port};
    proxy_pass {backend}:{hold_port};
  }}
  server {{
    listen 0.0.0.0:{tls_port} ssl;
    ssl_certificate {dir}/nginx.crt;
    ssl_certificate_key {dir}/nginx.key;
    ssl_protocols TLSv1.3;
    ssl_verify_client on;
    ssl_client_certificate {ca};
    ssl_session_tickets off;
    proxy_pass {backend}:{mtls_port};
  }}
}}
"""


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK


def children(pid):
    out = []
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except FileNotFoundError:  # a short-lived helper (the agent runs commands) ended meanwhile
        return out
    for task in tasks:
        try:
            text = (task / "children").read_text().split()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        out += [int(t) for t in text]
    return out


def parent_pid(pid):
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
    except (FileNotFoundError, ProcessLookupError):  # it ended meanwhile
        return None


class Bed(Namespaces):
    def __init__(self, tmp, build):
        super().__init__(tmp, [s[1] for s in SERVICES.values()])
        self.build = build
        self.peer = build / "tests/peers/stavik/bin/stavikpeer"
        self.ca = tmp / "ca"
        self.install = agent_helpers.Install(tmp)
        subprocess.run([self.peer, "-state", self.ca, "-agent-dir", self.install.dir,
                        "-gen-only"], check=True, capture_output=True)
        self.client_pair = sign(self.ca, tmp, "client", f"DNS:{ROLE}", "clientAuth",
                                "/CN=client/OU=bench")
        sign(self.ca, tmp, "nginx", "DNS:mtls.c1.ozk", "serverAuth", "/CN=nginx/OU=bench")
        self.statsd = socket_in(self.agent, kind=socket.SOCK_DGRAM)
        self.statsd.bind(("127.0.0.1", 8125))
        threading.Thread(target=self._drain_statsd, daemon=True).start()
        self.agent_proc = None
        self.wrapper = []

    def _drain_statsd(self):
        while True:
            try:
                self.statsd.recv(65536)
            except OSError:
                return

    def start_agent(self, binary, cpus, tag):
        """The stand-ins and the agent, on `cpus`; returns the agent's own process ID."""
        run = self.tmp / tag
        run.mkdir()
        self.install = agent_helpers.Install(run)
        for f in (self.tmp / "install").iterdir():
            (self.install.dir / f.name).write_bytes(f.read_bytes())
        config = {"base": {"stavik_address": "127.0.0.1:8443", "site_address": AGENT_CLIENT_SIDE},
                  "debugging": {"mem_profile": False},
                  "logging": {"statsd": True}}
        helmdeck = start_helmdeck(self.spawn, self.agent, run, config, self.install)
        setup = [policy(1, [ROLE], policy_id=POLICY, name="bench-policy")]
        for sid, (name, front, port, enforcing) in SERVICES.items():
            setup += [registered(sid, name, front, port),
                      attach(sid, enforcing, policy_id=POLICY)]
        stavik = Stavik(run, self.ca)
        stavik.start(self.spawn, self.agent, [
            Stavik.connection([ca_cert(self.ca), *transaction("t1", setup)]) +
            [stavik.serve_outbox()]])
        self.binary = binary
        argv = ["taskset", "-c", cpus, "unshare", "--pid", "--fork", "--mount-proc",
                "--kill-child", *self.wrapper, binary, "-d", str(self.install.dir)]
        env = self.install.env()
        self.agent_proc = self.spawn(self.agent, *argv, env=env,
                                     stdout=open(run / "agent.out", "w"),
                                     stderr=subprocess.STDOUT)
        self.helpers = [helmdeck, stavik.proc]
        want = {PROXY_LISTENING} | {
            f"CCTRL service ID={name}.{CLUSTER}.ozk, IP addresses [{front}:{FRONT_PORT}]"
            for name, front, _, _ in SERVICES.values()}
        deadline = time.monotonic() + 120
        while want and time.monotonic() < deadline:
            if self.agent_proc.poll() is not None:
                raise RuntimeError("the agent ended:\n" + (run / "agent.out").read_text()[-4000:])
            want -= {m for _, m in self.install.file_messages()}
            time.sleep(0.5)
        if want:
            tail = "\n".join(f"{lvl} {m}" for lvl, m in self.install.file_messages()[-60:])
            raise RuntimeError(f"the agent did not get ready: {want}\n{tail}")
        # The agent is the process in the wrapper's tree that runs the binary (a wrapper
        # program may run it among helpers of its own).
        todo, found = [self.agent_proc.pid], []
        while todo:
            pid = todo.pop()
            kids = children(pid)
            todo += kids
            for k in kids:
                try:
                    if Path(f"/proc/{k}/exe").resolve() == Path(binary).resolve():
                        found.append(k)
                except OSError:
                    pass
        # A child the agent forked to run a command shows the same program until it execs; one
        # that ended meanwhile has no parent to read.
        found = [p for p in found if parent_pid(p) not in [None, *found]]
        if len(found) != 1:
            raise RuntimeError(f"agent processes: {found}")
        return found[0]

    def stop_agent(self):
        self.agent_proc.kill()
        self.agent_proc.wait()
        # What users run after stopping the agent, so the next one starts on a clean host.
        self.agent.run(self.binary, "-d", self.install.dir, "stop-net", check=False,
                       env=self.install.env())
        for p in self.helpers:
            p.terminate()
            p.wait(10)



def start_peers(bed, cpus, workers, conns, tag):
    """nginx (plain and TLS servers) and, for the one-core phase, HAProxy: name -> processes."""
    tmp = bed.tmp
    cfg = tmp / f"nginx-{tag}.conf"
    cfg.write_text(NGINX_CFG.format(
        dir=tmp, tag=tag, workers=workers, master="on" if workers > 1 else "off",
        maxconn=2 * conns + 4096, plain_port=NGINX_PLAIN_PORT, tls_port=NGINX_TLS_PORT,
        backend=BACKEND, hold_port=HOLD_PORT, mtls_port=MTLS_PORT, ca=bed.ca / "ca.crt"))
    nginx = bed.spawn(bed.agent, "taskset", "-c", cpus, "nginx", "-c", cfg, "-p", tmp)
    wait_port(bed.client, AGENT_CLIENT_SIDE, NGINX_TLS_PORT)
    out = {"nginx": nginx}
    if workers == 1:
        cfg = tmp / "haproxy.cfg"
        cfg.write_text(HAPROXY_CFG.format(port=HAPROXY_PORT, backend=BACKEND,
                                          backend_port=HOLD_PORT, maxconn=conns + 50))
        out["haproxy"] = bed.spawn(bed.agent, "taskset", "-c", cpus, "haproxy", "-db", "-f", cfg)
        wait_port(bed.client, AGENT_CLIENT_SIDE, HAPROXY_PORT)
    return out


def nginx_pids(proc):
    """The processes that serve: the master's workers, or the lone process."""
    kids = children(proc.pid)
    return kids or [proc.pid]


def idle_memory(bed, targets, conns):
    holder = bed.spawn(bed.backend, "python3", "-c", HOLDER, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "ready"
    arrived = [0]

    def count():
        for _ in holder.stdout:
            arrived[0] += 1

    threading.Thread(target=count, daemon=True).start()
    out = {}
    for name, (pid, host, port) in targets.items():
        before = rss_kib(pid)
        start = arrived[0]
        socks = []
        for _ in range(conns):
            s = socket_in(bed.client)
            s.connect((host, port))
            s.send(b"x")
            socks.append(s)
        deadline = time.time() + 120
        while arrived[0] - start < conns and time.time() < deadline:
            time.sleep(0.2)
        time.sleep(2)
        after = rss_kib(pid)
        got = arrived[0] - start
        for s in socks:
            s.close()
        if got < conns:
            raise RuntimeError(f"{name} relayed {got} of {conns} connections")
        out[name] = (after - before) * 1024 / conns
        print(f"idle_conn_memory {name}: {out[name]:.0f} bytes/conn "
              f"(rss {before} -> {after} KiB over {conns} connections)", flush=True)
        time.sleep(3)
    holder.kill()
    return out


def load(bed, host, port, seconds, threads, cpus):
    bench = bed.build / "bench" / "proxy_conns_bench"
    key = bed.client_pair[1]
    r = bed.client.run("taskset", "-c", cpus, bench, "--client", f"{host}:{port}", "--sni",
                       "mtls.c1.ozk", "--ca", bed.ca / "ca.crt", "--cert", bed.client_pair[0],
                       "--key", key, "--threads", str(threads), "--seconds", str(seconds),
                       timeout=seconds + 60)
    words = r.stdout.split()
    count, elapsed, failed = int(words[1]), float(words[3]), int(words[5])
    if failed > count // 100:
        raise RuntimeError(f"{host}:{port}: {failed} failed connections against {count}")
    return count, elapsed


def machine_ticks():
    """(idle, all) clock ticks of the whole machine so far, every core together."""
    fields = [int(f) for f in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    return fields[3] + fields[4], sum(fields)


def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def turns(bed, servers, rounds, seconds, threads, cpus):
    """Alternating turns; name -> list of (conns per second, cpu seconds per conn, cpu share,
    idle share of the machine, load generator's cpu seconds per conn)."""
    out = {name: [] for name in servers}
    for name, (pids, host, port) in servers.items():
        load(bed, host, port, 1, threads, cpus)  # warm-up
    for r in range(rounds):
        order = list(servers) if r % 2 == 0 else list(reversed(servers))
        for name in order:
            pids, host, port = servers[name]
            before = cpu_seconds(pids())
            idle0, all0 = machine_ticks()
            client0 = children_cpu()
            count, elapsed = load(bed, host, port, seconds, threads, cpus)
            used = cpu_seconds(pids()) - before
            idle1, all1 = machine_ticks()
            client = children_cpu() - client0
            out[name].append((count / elapsed, used / max(count, 1), used / elapsed,
                              (idle1 - idle0) / max(all1 - all0, 1), client / max(count, 1)))
    return out


def report(kind, runs):
    # Idle is the whole machine's, whoever else runs on it: a relay that leaves cores idle while
    # the load waits shows there, one that is short of processor time does not.
    for name, rs in runs.items():
        print(f"{kind} {name}: {statistics.median(r[0] for r in rs):.0f} conns/s "
              f"(best {max(r[0] for r in rs):.0f}), "
              f"{statistics.median(r[1] for r in rs) * 1e6:.0f} us cpu/conn, "
              f"{statistics.median(r[2] for r in rs) * 100:.0f} % of a core; "
              f"machine {statistics.median(r[3] for r in rs) * 100:.0f} % idle, "
              f"load {statistics.median(r[4] for r in rs) * 1e6:.0f} us cpu/conn", flush=True)


def parse_cpus(text):
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return out


def main():
    global ONE_CORE, BACKEND_CPUS_1, CLIENT_CPUS_1, ALL_CPUS, ALL_COUNT
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--conns", type=int, default=5000)
    ap.add_argument("--seconds", type=float, default=2)
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--before", help="another tollgate binary measured the same way first")
    ap.add_argument("--agent-wrapper", default="",
                    help="a program (with its options) that runs the agent, e.g. a heap profiler")
    ap.add_argument("--memory-only", action="store_true", help="only the idle-memory figure")
    ap.add_argument("--all-cores-only", action="store_true",
                    help="only the every-core figure, without its RATIO line")
    ap.add_argument("--cpus", help="the cores every process runs on (at least three)")
    a = ap.parse_args()
    if a.cpus:
        cpus = parse_cpus(a.cpus)
        if len(cpus) < 3:
            ap.error("--cpus needs at least three cores")
        BACKEND_CPUS_1, ONE_CORE = str(cpus[0]), str(cpus[1])
        CLIENT_CPUS_1 = ",".join(map(str, cpus[2:]))
        ALL_CPUS, ALL_COUNT = ",".join(map(str, cpus)), len(cpus)
    build = Path(a.build).resolve()
    os.environ["TOLLGATE_BUILD_DIR"] = str(build)
    if not (build / "tests/peers/stavik/bin/stavikpeer").exists():
        print("proxy_agent_bench: the Stavik stand-in is not built")
        return 1
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    conns = min(a.conns, (hard - 2500) // 2)
    with tempfile.TemporaryDirectory(prefix="agentbench-") as tmp_name:
        tmp = Path(tmp_name)
        os.chmod(tmp, 0o755)
        bed = Bed(tmp, build)
        bed.wrapper = a.agent_wrapper.split()
        try:
            backend = bed.spawn(bed.backend, "taskset", "-c", ALL_CPUS,
                                build / "bench" / "proxy_conns_bench", "--backend",
                                str(MTLS_PORT), "--threads", "64", stdout=subprocess.PIPE,
                                text=True)
            assert backend.stdout.readline().strip() == "ready"

            variants = ([("before", Path(a.before).resolve())] if a.before else []) + [
                ("agent", Path(agent_helpers.tollgate_bin()).resolve())]
            # One core: memory of idle relayed connections, then mTLS handshakes; each agent in
            # turn beside the same peers.
            mem, one = {}, {}
            peers = {} if a.all_cores_only else start_peers(bed, ONE_CORE, 1, conns, "one")
            for name, binary in [] if a.all_cores_only else variants:
                agent = bed.start_agent(binary, ONE_CORE, f"{name}-one-core")
                # A peer's first connections are the measure: later ones reuse what the first
                # left in its pools, so each peer is measured once, with the first agent.
                targets = {name: (agent, PLAIN_FRONT, FRONT_PORT)}
                if not mem:
                    targets["haproxy"] = (peers["haproxy"].pid, AGENT_CLIENT_SIDE, HAPROXY_PORT)
                    targets["nginx"] = (peers["nginx"].pid, AGENT_CLIENT_SIDE, NGINX_PLAIN_PORT)
                got = idle_memory(bed, targets, conns)
                if not mem:
                    peer_mem = {k: got[k] for k in ("haproxy", "nginx")}
                mem[name] = {**got, **peer_mem}
                if a.memory_only:
                    bed.stop_agent()
                    continue
                one[name] = turns(bed, {
                    name: (lambda: [agent], MTLS_FRONT, FRONT_PORT),
                    "nginx": (lambda: [peers["nginx"].pid], AGENT_CLIENT_SIDE, NGINX_TLS_PORT),
                }, a.rounds, a.seconds, 16, CLIENT_CPUS_1)
                report("mtls_1core", one[name])
                bed.stop_agent()
            for p in peers.values():
                p.kill()
                p.wait()

            if a.memory_only:
                for name, _ in variants:
                    m = mem[name]
                    print(f"{name}: idle_conn_memory_vs_haproxy "
                          f"{m['haproxy'] / max(m[name], 1):.2f}")
                return 0
            # Every core: the agent sized for them, nginx with a worker per core.
            peers = start_peers(bed, ALL_CPUS, ALL_COUNT, conns, "all")
            many = {}
            try:
                for name, binary in variants:
                    agent = bed.start_agent(binary, ALL_CPUS, f"{name}-all-cores")
                    many[name] = turns(bed, {
                        name: (lambda: [agent], MTLS_FRONT, FRONT_PORT),
                        "nginx": (lambda: nginx_pids(peers["nginx"]), AGENT_CLIENT_SIDE,
                                  NGINX_TLS_PORT),
                    }, max(a.rounds // 2, 2), a.seconds, 64, ALL_CPUS)
                    report(f"mtls_{ALL_COUNT}cores", many[name])
                    bed.stop_agent()
            finally:
                # Asked to stop, the master stops its workers; killed, it would leave them
                # running after the bed is gone, one set for every run.
                peers["nginx"].terminate()
                peers["nginx"].wait(30)
        finally:
            bed.close()

    def paired(runs, name, index, invert):
        ratios = [(n[index] / p[index]) if invert else (p[index] / n[index])
                  for p, n in zip(runs[name], runs["nginx"])]
        return statistics.median(ratios)

    if a.all_cores_only:
        for name, _ in variants:
            print(f"{name}: proxied_conns_{ALL_COUNT}cores_vs_nginx "
                  f"{paired(many[name], name, 0, False):.2f}")
        return 0

    # The figures of the agent before the change, for comparison, then the goals.
    for name, _ in variants:
        prefix = "RATIO " if name == "agent" else f"{name}: "
        m = mem[name]
        print(f"{prefix}idle_conn_memory_vs_nginx {m['nginx'] / max(m[name], 1):.2f}")
        print(f"{prefix}proxied_conns_8cores_vs_nginx {paired(many[name], name, 0, False):.2f}")
        print(f"{prefix}idle_conn_memory_vs_haproxy {m['haproxy'] / max(m[name], 1):.2f}")
        print(f"{prefix}mtls_handshakes_vs_nginx {paired(one[name], name, 1, True):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
