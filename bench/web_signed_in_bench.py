#!/usr/bin/python3
"""Keep-alive HTTPS requests per second of a signed-in user through the web front of the real
agent, against nginx.

    client 10.210.1.1 ---- agent (tollgate, nginx TLS proxy, identity provider) ---- backend

The bed is the sign-on scenes' (tests/e2e/signon_bed.py): the real `tollgate` fed by the Go
Stavik stand-in, as users run it (file log at info, access events on, the web access log
written), with the OIDC service "app" and its header templates. The user signs on once through
the test identity provider; then every request carries the valid trust cookie, so the agent
judges each one from the cookie (the roles cache warm, the provider out of the loop), fills the
templates and forwards over its one backend connection to an nginx on the backend answering a
fixed text. The reference is Web front II's: nginx in the agent namespace as a TLS reverse
proxy with its access log on and kept-alive upstream connections to the same backend, sent the
same cookie. Same cores, load (wrk, keep-alive connections) and rounds as bench/web_front_bench.py,
whose helpers this uses.

    bench/web_signed_in_bench.py BUILD_DIR [--seconds S] [--rounds R] [--conns N]

Prints p50, p99 and the CPU time per request of each side, and last
`RATIO web_signed_in_rps_vs_nginx <x>`; above 1.0 the agent does better.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import agent_bed as pa  # noqa: E402
import signon_bed as sb  # noqa: E402
import web_front_bench as wb  # noqa: E402
from proxy_bed import wait_port  # noqa: E402

PROXY_PORT = 9444


class BenchAgent(sb.SignOnAgent):
    def spawn(self, ns, *argv, **kwargs):
        # The agent on its one core from its start, so that it sizes its threads for it.
        if argv and argv[0] == "unshare":
            argv = ("taskset", "-c", wb.AGENT_CPU, *argv)
        return super().spawn(ns, *argv, **kwargs)

    def start(self):
        self.settings = pa.merged(self.settings, {
            "events": {"access_event_key_limiting": True, "access_event_credits_limiting": True}})
        super().start()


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
            backend_addr = f"{pa.BACKEND}:{sb.BACKEND_PORT}"
            wb.nginx(bed, bed.backend, "backend", wb.BACKEND_CPUS, backend_addr, "")
            wait_port(bed.agent, pa.BACKEND, sb.BACKEND_PORT)
            bed.start()
            crt, key = wb.p256_pair(bed)
            tls = f"ssl_certificate {crt}; ssl_certificate_key {key}; ssl_protocols TLSv1.3;"
            proxy_nginx = wb.proxy_nginx(bed, backend_addr, tls, PROXY_PORT)

            _, _, back, trust = bed.sign_on(f"https://{sb.APP_HOST}/s")
            assert trust, back.body
            # wrk names the service as browsers do, so the server name matches the service's;
            # the client namespace's hosts file resolves it.
            hosts = Path("/etc/netns") / bed.client.name
            hosts.mkdir(parents=True, exist_ok=True)
            (hosts / "hosts").write_text(f"127.0.0.1 localhost\n{sb.APP} {sb.APP_HOST}\n")
            cookie = ["-H", f"Cookie: ozk_trust={trust}"]
            check = bed.fetch(f"https://{sb.APP_HOST}/s", cookies={"ozk_trust": trust})
            assert check.status == 200, check.body
            agent_pid = bed.pid()
            sides = {"agent": (f"https://{sb.APP_HOST}/s", agent_pid),
                     "nginx": (f"https://{pa.AGENT_CLIENT_SIDE}:{PROXY_PORT}/s",
                               proxy_nginx.pid)}
            ratios = []
            for i in range(args.rounds):
                got = {name: wb.wrk(bed, url, args.seconds, args.conns, pid, cookie)
                       for name, (url, pid) in sides.items()}
                ratios.append(got["agent"][0] / got["nginx"][0])
                for name, (rps, p50, p99, cpu) in got.items():
                    print(f"round {i + 1} signed in {name}: {rps:.0f} req/s, p50 {p50:.2f} ms, "
                          f"p99 {p99:.2f} ms, {cpu:.1f} us CPU per request", flush=True)
            refused = [m for m in bed.messages() if "but all were invalid" in m]
            assert not refused, refused[:3]
        finally:
            shutil.rmtree(Path("/etc/netns") / bed.client.name, ignore_errors=True)
            bed.stop()
    print(f"RATIO web_signed_in_rps_vs_nginx {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main()
