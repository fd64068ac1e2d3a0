#!/usr/bin/python3
"""Keep-alive HTTPS requests per second on the API-key road of the real agent, against nginx.

    client 10.210.1.1 ---- agent (tollgate, nginx TLS proxy) ---- 10.210.2.2 backend (nginx)

The bed and the reference are the web front's keep-alive figure (bench/web_front_bench.py): the
real `tollgate` fed by the Go Stavik stand-in as users run it (file log at info, access events
on, the web access log written), nginx as a TLS reverse proxy with its access log on beside it on
a core of its own, wrk as the load. Two more hosted web services take their token from the
Authorization header under an enforcing policy whose role names the service accounts: "one"
with one API-key account, "many" with 1000 (the request's key is the last account's, so the
whole list is tried; the key's digest is computed once per request). Turns alternate over
rounds; each figure is the median of the rounds' ratios of requests per second.

    bench/web_apikey_bench.py BUILD_DIR [--seconds S] [--rounds R] [--conns N]

Prints `RATIO web_apikey_1000_accounts_vs_nginx <x>` last; above 1.0 the agent does better.
"""

import argparse
import hashlib
import json
import os
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "peers" / "helmdeck"))
sys.path.insert(0, str(HERE))

import agent_bed as pa  # noqa: E402
import test_web_front as wf  # noqa: E402
import web_front_bench as wfb  # noqa: E402
from proxy_bed import wait_port  # noqa: E402

ONE, MANY = "10.210.1.24", "10.210.1.25"
ROLE_TYPE, SERVICE_ACCOUNT_TYPE = 3, 27
MANY_ACCOUNTS = 1000
KEY_ONE = "bench-key-one"


def key_of(i):
    return f"bench-key-{i:04d}"


def account(name, key):
    return {"id": f"id-{name}", "name": name, "service_account_type": "orwickkey",
            "api_key": hashlib.sha256(key.encode()).hexdigest()}


def role(name, accounts):
    doc = {"kind": "Role", "apiVersion": "rbac.example/v1", "type": "attribute-based",
           "metadata": {"name": name}, "spec": {"service_account": accounts}}
    return pa.sec(ROLE_TYPE, {"RoleID": f"r-{name}", "RoleName": name, "RoleVersion": 1,
                              "RoleSpec": json.dumps(doc)})


def policy(pid, role_name):
    rule = {"l7_access": [{"resources": ["/*"], "actions": ["*"]}], "conditions": {}}
    spec = {"kind": "OrwickPolicy", "type": "USER", "Metadata": {"id": pid, "name": pid},
            "Spec": {"options": {"disable_tls_client_authentication": True,
                                 "l7_protocol": "http"},
                     "access": [{"roles": [role_name], "rules": rule}],
                     "exception": {"src_addr": []}}}
    return pa.sec(pa.POLICY_TYPE, {"PolicyID": pid, "PolicyName": pid,
                                   "PolicySpec": json.dumps(spec), "PolicyVersion": 1,
                                   "Enabled": "TRUE"})


def keyed_service(name, frontend):
    msg = wf.registered(name, frontend)
    doc = json.loads(msg["security"]["ServiceSpec"])
    doc["spec"]["http_settings"]["token_loc"] = {"authorization_header": True}
    msg["security"]["ServiceSpec"] = json.dumps(doc)
    return msg


class ApiKeyAgent(wfb.BenchAgent):
    def __init__(self, tmp):
        super().__init__(tmp)
        for front in (ONE, MANY):
            self.agent.run("ip", "addr", "add", f"{front}/32", "dev", self.agent_dev)

    def start(self):
        many = [f"acct-{i:04d}" for i in range(MANY_ACCOUNTS)]
        setup = [wf.policy("p-web", "http", False, []), wf.policy("p-h2", "http", True, []),
                 wf.policy("p-plain", "http", True, []),
                 wf.registered("web", wf.WEB), wf.attach("p-web", "web", True),
                 wf.registered("h2", wf.H2, http2=True, oidc=True),
                 wf.attach("p-h2", "h2", False),
                 wf.registered("plain", wfb.PLAIN), wf.attach("p-plain", "plain", False),
                 wfb.events_service(), wf.attach("p-plain", "events", False),
                 role("one-bot", ["bot-one"]), role("many-bots", many),
                 policy("p-one", "one-bot"), policy("p-many", "many-bots"),
                 keyed_service("one", ONE), wf.attach("p-one", "one", True),
                 keyed_service("many", MANY), wf.attach("p-many", "many", True),
                 pa.sec(SERVICE_ACCOUNT_TYPE, account("bot-one", KEY_ONE)),
                 *(pa.sec(SERVICE_ACCOUNT_TYPE, account(n, key_of(i)))
                   for i, n in enumerate(many))]
        pa.AgentBed.start(self, pa.transaction("t1", setup),
                          serving=[(f"{name}.{pa.CLUSTER}.ozk", front) for name, front in
                                   (("plain", wfb.PLAIN), ("one", ONE), ("many", MANY))],
                          settings={"events": {"access_event_key_limiting": True,
                                               "access_event_credits_limiting": True}})


def wrk_with_key(bed, url, key, seconds, conns, pid):
    """wfb.wrk with the key in every request's Authorization header."""
    return wfb.wrk(bed, url, seconds, conns, pid, extra=("-H", f"Authorization: Bearer {key}"))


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
        bed = ApiKeyAgent(Path(tmp))
        try:
            bed.http.close()
            backend_addr = f"{pa.BACKEND}:{wf.HTTP_PORT}"
            wfb.nginx(bed, bed.backend, "backend", wfb.BACKEND_CPUS, backend_addr, "")
            wait_port(bed.agent, pa.BACKEND, wf.HTTP_PORT)
            bed.start()
            tls = wfb.reference_tls(bed)
            proxy_nginx = wfb.proxy_nginx(bed, backend_addr, tls)
            agent_pid = bed.pid()
            nginx_url = f"https://{pa.AGENT_CLIENT_SIDE}:{wfb.NGINX_PROXY_PORT}/s"
            ratios_one, ratios_many = [], []
            for i in range(args.rounds):
                ref = wfb.wrk(bed, nginx_url, args.seconds, args.conns, proxy_nginx.pid)
                one = wrk_with_key(bed, f"https://{ONE}/s", KEY_ONE, args.seconds, args.conns,
                                   agent_pid)
                many = wrk_with_key(bed, f"https://{MANY}/s", key_of(MANY_ACCOUNTS - 1),
                                    args.seconds, args.conns, agent_pid)
                ratios_one.append(one[0] / ref[0])
                ratios_many.append(many[0] / ref[0])
                for name, (rps, p50, p99, cpu) in (("nginx", ref), ("agent, 1 account", one),
                                                   (f"agent, {MANY_ACCOUNTS} accounts", many)):
                    print(f"round {i + 1} {name}: {rps:.0f} req/s, p50 {p50:.2f} ms, "
                          f"p99 {p99:.2f} ms, {cpu:.1f} us CPU per request", flush=True)
        finally:
            bed.stop()
    print(f"api-key road with 1 account: {statistics.median(ratios_one):.3f} of nginx")
    print(f"RATIO web_apikey_1000_accounts_vs_nginx {statistics.median(ratios_many):.3f}")


if __name__ == "__main__":
    main()
