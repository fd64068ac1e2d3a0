#!/usr/bin/python3
"""Instructions the agent runs per keep-alive request through the web front, counted by
callgrind (machines without hardware counters, and figures that do not swing with the load).

The beds of bench/web_front_bench.py ("forward": the plain service's forwarded requests; "frame":
the error-page asset the front answers itself) and of bench/web_signed_in_bench.py ("signed-in":
the signed-on user's requests with the trust cookie), with the agent under callgrind. After a warm-up, the agent takes R requests over C keep-alive
connections, then 4R over C more; callgrind dumps its counts after each, so that the difference
(3R requests) leaves start-up and the C handshakes out. "nginx" counts the bench's reference
proxy (for "frame": its nginx answering a fixed body of the asset's size) the same way.

    unshare --net --pid --fork --mount-proc -- tests/e2e/isolated.sh \\
        /usr/bin/python3 bench/web_instructions.py BUILD_DIR forward|frame|signed-in [--nginx]
        [--requests R] [--conns C] [--top N]

Prints the instructions per request and, with --top, the functions whose own instructions
per request grew most between the dumps.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "peers" / "helmdeck"))

import agent_bed as pa  # noqa: E402
import signon_bed as sb  # noqa: E402
import web_front_bench as wb  # noqa: E402
import web_signed_in_bench as ws  # noqa: E402
from proxy_bed import wait_port  # noqa: E402

CPU = "2"


def callgrind(out):
    # Control pipes under the run's own directory: two runs at once in different namespaces
    # both count a PID 1, and under the default names each would reach the other's process.
    return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}/cg.%p",
            f"--vgdb-prefix={out}/vgdb", "--collect-atstart=yes", "--dump-instr=no"]


def wrap(bed_class):
    class Wrapped(bed_class):
        def spawn(self, ns, *argv, **kwargs):
            if argv and argv[0] == "unshare":
                argv = list(argv)
                at = next(i for i, a in enumerate(argv) if str(a).endswith("tollgate"))
                argv[at:at] = callgrind(self.tmp)
                # Pinned here: the bench's own pinning looks for the bare command.
                argv = ["taskset", "-c", CPU, *argv]
            return super().spawn(ns, *argv, **kwargs)
    return Wrapped


def load(bed, url, requests, conns, extra):
    r = bed.client.run("h2load", "--h1", "-t", "1", "-c", str(conns), "-n", str(requests),
                       *extra, url, timeout=3600)
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", r.stdout)
    status = re.search(r"status codes: (\d+) 2xx", r.stdout)
    if not done or int(done.group(2)) != requests or int(status.group(1)) != requests:
        raise RuntimeError(f"h2load against {url}:\n{r.stdout}{r.stderr}")


def control(host_pid, tmp, flag, poke):
    """Runs callgrind_control with `flag`. Valgrind reads the command only while the process
    runs code: a process idle in its poll wait is woken with `poke` (one request)."""
    proc = subprocess.Popen(["nsenter", "-t", str(host_pid), "-p", "-m", "callgrind_control",
                             f"--vgdb-prefix={tmp}/vgdb", flag],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(60):
        try:
            if proc.wait(timeout=5) != 0:
                raise RuntimeError(f"callgrind_control {flag} failed")
            return
        except subprocess.TimeoutExpired:
            poke()
    proc.kill()
    raise RuntimeError(f"callgrind_control {flag} got no answer")


def dump(host_pid, tmp, before, poke):
    """Makes the process dump its counts (zeroing them); returns the new dump's path."""
    control(host_pid, tmp, "-d", poke)
    for _ in range(600):
        now = set(glob.glob(f"{tmp}/cg.*.*")) - before
        if now:
            time.sleep(1)
            return now.pop()
        time.sleep(0.5)
    raise RuntimeError("no callgrind dump")


def self_costs(path, inclusive):
    """(total, {function: instructions}) of a dump, the functions' own or with their callees'."""
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no",
                          f"--inclusive={'yes' if inclusive else 'no'}", path],
                         check=True, capture_output=True, text=True).stdout
    total = int(re.search(r"^([\d,]+) .*PROGRAM TOTALS", out, re.M).group(1).replace(",", ""))
    funcs = {}
    for line in out.splitlines():
        m = re.match(r"^\s*([\d,]+) (?:\([^)]*\)\s+)?(\S.*)$", line)
        if m and "PROGRAM TOTALS" not in line and ":" in m.group(2):
            funcs[m.group(2)] = funcs.get(m.group(2), 0) + int(m.group(1).replace(",", ""))
    return total, funcs


def measure(bed, host_pid, url, extra, args):
    def poke():
        bed.client.run("curl", "-sS", "-k", "--noproxy", "*", "-o", "/dev/null",
                       *(a for h in extra[1::2] for a in ("-H", h)), url)

    load(bed, url, args.requests, args.conns, extra)  # warm-up
    control(host_pid, bed.tmp, "-z", poke)
    seen = set(glob.glob(f"{bed.tmp}/cg.*"))
    load(bed, url, args.requests, args.conns, extra)
    small = dump(host_pid, bed.tmp, seen, poke)
    seen.add(small)
    load(bed, url, 4 * args.requests, args.conns, extra)
    large = dump(host_pid, bed.tmp, seen, poke)
    if args.keep:
        shutil.copy(small, Path(args.keep) / "small.cg")
        shutil.copy(large, Path(args.keep) / "large.cg")
    (t1, f1), (t4, f4) = self_costs(small, args.inclusive), self_costs(large, args.inclusive)
    n = 3 * args.requests
    print(f"instructions per request: {(t4 - t1) / n:.0f} ({t1} for {args.requests}, {t4} for "
          f"{4 * args.requests})", flush=True)
    if args.top:
        grown = sorted(((f4.get(k, 0) - f1.get(k, 0)) / n, k) for k in set(f1) | set(f4))
        for per, name in reversed(grown[-args.top:]):
            print(f"{per:9.0f}  {name[:150]}")


def start_scene(bed, scene, hosts):
    """Starts the scene's backend and the agent, signed on for the signed-in scene (its name
    put in the client namespace's `hosts` file); returns the backend's address, the URL to load,
    curl's extra arguments and the agent's pid."""
    signed = scene == "signed-in"
    bed.http.close()
    port = sb.BACKEND_PORT if signed else wb.wf.HTTP_PORT
    backend_addr = f"{pa.BACKEND}:{port}"
    wb.nginx(bed, bed.backend, "backend", wb.BACKEND_CPUS, backend_addr, "")
    wait_port(bed.agent, pa.BACKEND, port)
    bed.start()
    if signed:
        _, _, back, trust = bed.sign_on(f"https://{sb.APP_HOST}/s")
        assert trust, back.body
        hosts.mkdir(parents=True, exist_ok=True)
        (hosts / "hosts").write_text(f"127.0.0.1 localhost\n{sb.APP} {sb.APP_HOST}\n")
        return (backend_addr, f"https://{sb.APP_HOST}/s", ["-H", f"Cookie: ozk_trust={trust}"],
                bed.pid())
    path = wb.ASSET if scene == "frame" else "/s"
    return backend_addr, f"https://{wb.PLAIN}{path}", [], bed.pid()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("scene", choices=["forward", "frame", "signed-in"])
    ap.add_argument("--nginx", action="store_true", help="count the reference proxy instead")
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--conns", type=int, default=8)
    ap.add_argument("--top", type=int, default=0)
    ap.add_argument("--inclusive", action="store_true", help="rank functions with their callees")
    ap.add_argument("--keep", help="a directory to copy the two dumps to")
    args = ap.parse_args()
    os.environ.setdefault("TOLLGATE_BUILD_DIR", args.build)
    pa.PEER = Path(args.build) / "tests/peers/stavik/bin/stavikpeer"
    signed = args.scene == "signed-in"
    base = ws.BenchAgent if signed else wb.BenchAgent
    with tempfile.TemporaryDirectory() as tmp:
        bed = (base if args.nginx else wrap(base))(Path(tmp))
        if signed:
            # The token exchange of the sign-on takes the agent under callgrind some seconds.
            bed.settings = pa.merged(bed.settings, {"hosted_web_services": {
                "identity_provider_timeout": 60 * 10**9}})
        hosts = Path("/etc/netns") / bed.client.name
        try:
            backend_addr, url, extra, pid = start_scene(bed, args.scene, hosts)
            if args.nginx:
                tls = wb.reference_tls(bed)
                listen = f"{pa.AGENT_CLIENT_SIDE}:{wb.NGINX_PROXY_PORT}"
                cfg = bed.tmp / "nginx-proxy.conf"
                if args.scene == "frame":
                    cfg.write_text(wb.NGINX_CFG.format(
                        dir=bed.tmp, tag="tls", listen=listen, ssl="ssl", tls=tls,
                        ctype="image/svg+xml", answer="x" * wb.ASSET_SIZE))
                else:
                    cfg.write_text(wb.NGINX_PROXY_CFG.format(
                        dir=bed.tmp, backend=backend_addr, tls=tls, listen=listen))
                proc = bed.spawn(bed.agent, "unshare", "--pid", "--fork", "--mount-proc",
                                 "--kill-child", *callgrind(bed.tmp), "nginx", "-c", cfg, "-p",
                                 bed.tmp)
                wait_port(bed.client, pa.AGENT_CLIENT_SIDE, wb.NGINX_PROXY_PORT)
                children = open(f"/proc/{proc.pid}/task/{proc.pid}/children").read().split()
                pid = int(children[0])
                url = f"https://{pa.AGENT_CLIENT_SIDE}:{wb.NGINX_PROXY_PORT}"
                url += wb.ASSET if args.scene == "frame" else "/s"
            measure(bed, pid, url, extra, args)
        finally:
            shutil.rmtree(hosts, ignore_errors=True)
            bed.stop()


if __name__ == "__main__":
    main()
