"""The assembled agent's bed: the real `tollgate` fed by the Go Stavik and Helmdeck stand-ins.

    client 10.210.1.1 ---- 10.210.1.2 agent 10.210.2.1 ---- 10.210.2.2 backend

Three network namespaces joined by veth pairs. The services' frontend addresses are addresses of
the agent's own (on its client-side link), as on an access tier's host; the agent's interception
sends them to its proxy port. The agent, its Helmdeck stand-in and the Stavik stand-in run in the
agent namespace; an echo server listens on the backend. The stand-in answers the agent's
resynchronisation, sends the set-up messages (a CA, a transaction of policies, services and
attachments), signs every certificate request and then sends each file dropped in its outbox.

The message builders, the stand-ins' start and the agent's log and event readers serve the
end-to-end files and the agent benchmark alike.
"""

import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import agent_helpers
from netns import Netns, veth
from proxy_bed import socket_in

CLIENT = "10.210.1.1"
AGENT_CLIENT_SIDE = "10.210.1.2"
AGENT_BACKEND_SIDE = "10.210.2.1"
BACKEND = "10.210.2.2"
ECHO_PORT = 7000
FRONT_PORT = 443
CLUSTER = "c1"
ROLE = "web-client"
POLICY = "p-web"
POLICY_NAME = "web-policy"
STAVIK_PORT = 8443
HELMDECK_PORT = 8080
PROXY_LISTENING = "PROXY listening: tcp4:127.0.0.1:9999"
# Security message kinds.
POLICY_TYPE, ATTACH_POLICY, TRANSACTION, CACERT, REGISTERED_SERVICE = 1, 2, 6, 7, 10
HELMDECK = Path(__file__).resolve().parents[1] / "peers" / "helmdeck" / "helmdeck.py"
# Start-up pauses after its topology step; the bed does not need the pause.
TIMERS = "topo_wait=100ms"


def peer_bin():
    build = Path(os.environ.get("TOLLGATE_BUILD_DIR", "build"))
    return Path(os.environ.get("STAVIK_PEER", build / "tests/peers/stavik/bin/stavikpeer"))


PEER = peer_bin()


def wait_for(pred, timeout, what):
    """pred's first true value; the time-out only catches hangs."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def json_lines(path):
    """The JSON records of the file's finished lines: a writer may be half-way through the last
    one, which is left for the next read."""
    if not path.exists():
        return []
    text = path.read_text()
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]


def merged(base, extra):
    """base with extra written over it, nested tables merged."""
    out = dict(base)
    for k, v in (extra or {}).items():
        out[k] = merged(out[k], v) if isinstance(v, dict) and isinstance(out.get(k), dict) else v
    return out


# --- Stavik's messages ----------------------------------------------------------------------


def sec(kind, body, tid="t1"):
    return {"type": "SecurityMessageInfo", "security_type": kind, "tid": tid, "security": body}


def policy(version, roles, tid="t1", policy_id=POLICY, name=POLICY_NAME):
    """A policy that grants `roles`, enforced through client certificates."""
    spec = {"kind": "OrwickPolicy", "type": "USER",
            "Metadata": {"id": policy_id, "name": name},
            "Spec": {"options": {"disable_tls_client_authentication": False, "l7_protocol": ""},
                     "access": [{"roles": roles, "rules": {"l7_access": []}}],
                     "exception": {"src_addr": []}}}
    return sec(POLICY_TYPE, {"PolicyID": policy_id, "PolicyName": name,
                             "PolicySpec": json.dumps(spec), "PolicyVersion": version,
                             "Enabled": "TRUE"}, tid)


def registered(service_id, name, frontend, port, backend=BACKEND, tid="t1", health_check=None):
    """A service of the bed's cluster fronted on frontend:443, relaying to backend:port."""
    spec = {"attributes": {
        "frontend_addresses": [{"cidr": frontend, "port": str(FRONT_PORT)}],
        "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
        "backend": {"target": {"name": backend, "port": str(port)}}}
    if health_check:
        spec["http_settings"] = {"http_health_check": health_check}
    doc = {"metadata": {"name": name, "cluster": CLUSTER}, "spec": spec}
    return sec(REGISTERED_SERVICE, {"ServiceID": service_id, "ServiceName": name,
                                    "ServiceSpec": json.dumps(doc)}, tid)


def attach(service_id, enforcing, version=1, tid="t1", policy_id=POLICY):
    return sec(ATTACH_POLICY, {"PolicyID": policy_id, "PolicyVersion": version,
                               "ServiceID": service_id,
                               "Enabled": "TRUE" if enforcing else "FALSE"}, tid)


def transaction(tid, msgs):
    return [sec(TRANSACTION, {"TransactionID": tid, "TransactionType": "BEGIN"}, tid), *msgs,
            sec(TRANSACTION, {"TransactionID": tid, "TransactionType": "END"}, tid)]


def ca_cert(ca_dir):
    return sec(CACERT, {"CACertPEM": (Path(ca_dir) / "ca.crt").read_text(),
                        "ClusterName": CLUSTER})


def sign(ca_dir, out_dir, stem, san, usage, subject):
    """A key and a certificate signed by the stand-in's CA; returns (certificate, key)."""
    key, csr, crt, ext = (Path(out_dir) / f"{stem}.{s}" for s in ("key", "csr", "crt", "ext"))
    ext.write_text(f"subjectAltName={san}\nextendedKeyUsage={usage}\n")
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-subj", subject,
                    "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", Path(ca_dir) / "ca.crt",
                    "-CAkey", Path(ca_dir) / "ca.key", "-CAcreateserial", "-days", "2",
                    "-extfile", ext, "-out", crt], check=True, capture_output=True)
    return crt, key


# --- the stand-ins ----------------------------------------------------------------------------


def start_helmdeck(spawn, ns, run_dir, config, install):
    """The Helmdeck stand-in serving `config`; the install's config.yaml points at it."""
    config_file = Path(run_dir) / "helmdeck.json"
    config_file.write_text(json.dumps(config))
    proc = spawn(ns, "/usr/bin/python3", HELMDECK, "--port", str(HELMDECK_PORT), "--config",
                 config_file, "--api-key", agent_helpers.API_KEY, stdout=subprocess.PIPE,
                 text=True)
    url = proc.stdout.readline().strip()
    assert url == f"http://127.0.0.1:{HELMDECK_PORT}", url
    install.write_config(url)
    return proc


class Stavik:
    """The Go Stavik stand-in of one agent run, with its events file and outbox."""

    def __init__(self, run_dir, ca_dir):
        self.run_dir = Path(run_dir)
        self.ca = ca_dir
        self.events_file = self.run_dir / "stavik-events.jsonl"
        self.outbox = self.run_dir / "outbox"
        self.outbox.mkdir(exist_ok=True)
        self.proc = None

    def start(self, spawn, ns, connections, port=STAVIK_PORT):
        """Runs the stand-in with one script of steps per link connection; returns once it
        listens (a probe would take a scripted connection)."""
        script = self.run_dir / "stavik-script.json"
        script.write_text(json.dumps({"connections": connections}))
        self.proc = spawn(ns, peer_bin(), "-state", self.ca, "-listen", f"127.0.0.1:{port}",
                          "-script", script, "-events", self.events_file)

        def listening():
            assert self.proc.poll() is None, \
                f"the Stavik stand-in ended with {self.proc.returncode}"
            return self.events("listen")
        wait_for(listening, 30, "the Stavik stand-in")

    @staticmethod
    def connection(setup):
        """The steps of a link connection: the resynchronisation, `setup`, then the outbox."""
        return [{"op": "expect", "type": "ResyncRequest", "skip": ["*"]},
                {"op": "send", "msgs": [{"type": "ResyncAllow"}]},
                {"op": "send", "msgs": setup}]

    def serve_outbox(self):
        return {"op": "serve_dir", "dir": str(self.outbox)}

    def send(self, *msgs):
        """Has the stand-in send msgs in one batch now; returns once they went out."""
        name = f"{time.monotonic_ns()}.json"
        # Written aside and renamed in, so the stand-in's poll never reads half a file.
        part = self.outbox / (name + ".part")
        part.write_text(json.dumps(list(msgs)))
        part.replace(self.outbox / name)
        wait_for(lambda: [e for e in self.events("sent_file") if e["file"] == name], 30,
                 f"the stand-in to send {name}")

    def events(self, kind=None):
        return [e for e in json_lines(self.events_file) if kind is None or e["event"] == kind]

    def received(self, msg_type):
        return [e for e in self.events("msg") if e.get("type") == msg_type]


# --- the bed ----------------------------------------------------------------------------------


def http_server_in(ns, host, port, handler, server_class=None):
    """An HTTP server of `handler` listening on host:port inside ns, serving on a daemon
    thread; the caller shuts it down."""
    server = (server_class or http.server.ThreadingHTTPServer)((host, port), handler,
                                                                 bind_and_activate=False)
    server.socket.close()
    server.socket = socket_in(ns)
    server.server_bind()
    server.server_activate()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def listen_in(ns, host, port, serve, backlog=16):
    """A TCP listener of namespace ns on host:port that hands every connection it accepts, with
    the peer's address, to serve(conn, peer) on a thread of its own; it accepts until the
    returned socket is closed."""
    sock = socket_in(ns)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(backlog)

    def accept():
        while True:
            try:
                conn, peer = sock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, peer), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return sock


class Echo:
    """An echo server; it keeps the peer address of every connection it accepted."""

    def __init__(self, ns, host, port):
        self.peers = []
        self.sock = listen_in(ns, host, port, self._echo, backlog=64)

    def _echo(self, conn, peer):
        self.peers.append(peer)
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def close(self):
        self.sock.close()


class Namespaces:
    """The three namespaces, the frontend addresses on the agent's client-side link, and the
    processes started in them (stopped on close)."""

    def __init__(self, tmp, frontends=()):
        self.tmp = Path(tmp)
        self.procs = []
        self.client = Netns("client")
        self.agent = Netns("agent")
        self.backend = Netns("backend")
        _, self.agent_dev = veth(self.client, f"{CLIENT}/24", self.agent,
                                 f"{AGENT_CLIENT_SIDE}/24")
        veth(self.agent, f"{AGENT_BACKEND_SIDE}/24", self.backend, f"{BACKEND}/24")
        for front in frontends:
            self.agent.run("ip", "addr", "add", f"{front}/32", "dev", self.agent_dev)

    def spawn(self, ns, *argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", open(self.tmp / f"proc{len(self.procs)}.err", "w"))
        p = ns.popen(*argv, **kwargs)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        for ns in (self.client, self.agent, self.backend):
            ns.close()


class AgentBed(Namespaces):
    """One agent run in the bed. Client certificates are signed by the stand-in's CA for each
    role in `roles`: the certificate's DNS name is the role."""

    def __init__(self, tmp, frontends=(), roles=(ROLE,)):
        super().__init__(tmp, frontends)
        self.echo = Echo(self.backend, BACKEND, ECHO_PORT)
        self.install = agent_helpers.Install(self.tmp)
        self.ca = self.tmp / "ca"
        subprocess.run([peer_bin(), "-state", self.ca, "-agent-dir", self.install.dir,
                        "-gen-only"], check=True)
        self.stavik = Stavik(self.tmp, self.ca)
        self.pairs = {role: sign(self.ca, self.tmp, role, f"DNS:{role}", "clientAuth",
                                 "/CN=laptop/OU=alice") for role in roles}
        self.proc = None

    def start(self, setup, serving=(), settings=None, timers="", short_links=0):
        """Starts the stand-ins and the agent, then waits until the proxy listens and holds the
        certificate of each (service ID, frontend) in `serving`. `settings` are written over the
        bed's Helmdeck settings, `timers` added to the test timers. The stand-in ends the first
        `short_links` links of the agent soon after their set-up, while the agent still has
        reports to send and signing requests unanswered; each of them, and the link that stays,
        must open with the host facts and the resynchronisation request, each a batch of its
        own."""
        config = merged({"base": {"stavik_address": f"127.0.0.1:{STAVIK_PORT}",
                                  "site_address": AGENT_CLIENT_SIDE},
                         "debugging": {"mem_profile": False},
                         # Every decision reaches the stand-in, however alike.
                         "events": {"access_event_key_limiting": False,
                                    "access_event_credits_limiting": False}}, settings)
        start_helmdeck(self.spawn, self.agent, self.tmp, config, self.install)
        opening = Stavik.connection([ca_cert(self.ca), *setup])
        if short_links:
            opening = [{"op": "expect", "type": "HostInfo", "alone": True},
                       {"op": "expect", "type": "ResyncRequest", "alone": True}] + opening[1:]
            timers = ",".join(t for t in ("setup_pause=100ms,reconnect_unit=1ms", timers) if t)
        short = opening + [{"op": "sleep", "ms": 200}, {"op": "close"}]
        self.stavik.start(self.spawn, self.agent,
                          [short] * short_links + [opening + [self.stavik.serve_outbox()]])
        argv = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                agent_helpers.tollgate_bin(), "-d", str(self.install.dir)]
        env = self.install.env({"TOLLGATE_TEST_TIMERS": ",".join(t for t in (TIMERS, timers)
                                                                 if t)})
        self.proc = self.spawn(self.agent, *argv, env=env,
                               stdout=open(self.tmp / "agent.out", "w"), stderr=subprocess.STDOUT)
        self.wait_log(lambda m: m == PROXY_LISTENING, 90, "the proxy listener")
        wait_for(lambda: [e for e in self.events("step")
                          if e["conn"] == short_links and e["op"] == "serve_dir"], 120,
                 "the link that stays")
        for sid, front in serving:
            self.wait_log(lambda m: m == f"CCTRL service ID={sid}, IP addresses "
                          f"[{front}:{FRONT_PORT}]", 60, f"the server certificate of {sid}")

    def stop(self):
        """Stops everything; what the stand-in found wrong fails the caller."""
        self.close()
        self.echo.close()
        failures = self.stavik.events("assert_failed")
        assert not failures, failures

    # --- what the agent says ------------------------------------------------------------------

    def send(self, *msgs):
        self.stavik.send(*msgs)

    def events(self, kind=None):
        return self.stavik.events(kind)

    def received(self, msg_type):
        return self.stavik.received(msg_type)

    def access_events(self, cid, action):
        """Bodies of the access events of connection cid with the action."""
        return [json.loads(e["event_json"]) for e in self.events("msg")
                if e.get("event_type") == "access" and e.get("event_action") == action and
                json.loads(e["event_json"])["ConnectionID"] == cid]

    def wait_access_event(self, cid, action, timeout=20):
        return wait_for(lambda: self.access_events(cid, action), timeout,
                        f"the {action} access event of {cid}")[-1]

    def messages(self):
        return [m for _, m in self.install.file_messages()]

    def wait_log(self, pred, timeout, what):
        """The log messages for which pred holds, once there is one; the agent must live."""
        def seen():
            assert self.proc.poll() is None, \
                f"the agent ended with {self.proc.returncode}:\n" + \
                (self.tmp / "agent.out").read_text()[-4000:]
            return [m for m in self.messages() if pred(m)]
        return wait_for(seen, timeout, what)

    def logged_at(self, message):
        """When the agent logged the message first, by its own clock (whole seconds)."""
        found = [t for t, m in self.install.stamped_messages() if m == message]
        assert found, f"no {message!r} in the log"
        return found[0]

    def wait_recheck_close(self, cid, client, sock, timeout=30):
        """Waits until the re-check closed connection cid (from client) after a change, checks
        the client sees the end and the order of the re-check's lines; returns those lines."""
        closed = f"PROXY [{cid}] PCTRL closed OZKc {client}"
        self.wait_log(lambda m: m == closed, timeout, f"{cid}'s close by its re-check")
        assert closed_by_agent(sock)
        lines = [m for m in self.messages() if m.startswith(f"PROXY [{cid}] PCTRL ")]
        expected = [f"PROXY [{cid}] PCTRL polling found policy change {client}",
                    f"PROXY [{cid}] PCTRL unauthorized",
                    f"PROXY [{cid}] PCTRL policy change requires blocking existing "
                    f"connection from {client}", closed]
        assert [m for m in lines if m in expected] == expected, lines
        return lines

    def health(self, component):
        out = self.agent.output("curl", "-s", "--noproxy", "*", "-m", "10",
                                f"http://127.0.0.1:{agent_helpers.HEALTH_PORT}/?component="
                                f"{component}")
        return json.loads(out)

    def pid(self):
        """The agent's own process: the child of the unshare that started it."""
        pid = self.proc.pid
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
        assert len(children) == 1, children
        return int(children[0])

    # --- clients ------------------------------------------------------------------------------

    def raw(self, frontend, timeout=10):
        """A TCP connection from the client to frontend:443."""
        s = socket_in(self.client)
        s.settimeout(timeout)
        s.connect((frontend, FRONT_PORT))
        return s

    def connect(self, frontend, role=ROLE, timeout=10, server_name=None):
        """A TLS session from the client to frontend:443 with the certificate of the role (none
        for None) and server_name in its hello (none for None); the agent's certificate must
        come from the stand-in's CA (the name it carries is the service's, not the address)."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.ca / "ca.crt")
        if role is not None:
            ctx.load_cert_chain(*self.pairs[role])
        return ctx.wrap_socket(self.raw(frontend, timeout), server_hostname=server_name)

    def cid_of(self, sock):
        """The connection ID the agent gave to the client's connection."""
        port = sock.getsockname()[1]
        key = (port, id(sock))
        given = getattr(self, "_cids", None)
        if given is None:
            given = self._cids = {}
        if key in given:
            return given[key]
        # An earlier connection may have had the same port: its line is no answer for this one.
        taken = set(given.values())

        def fresh(m):
            hit = re.match(
                rf"PROXY \[(cid-\d+)\] accepted connection from {re.escape(CLIENT)}:{port}$", m)
            return hit and hit.group(1) not in taken
        found = self.wait_log(fresh, 10, f"the accepted connection from port {port}")
        given[key] = re.match(r"PROXY \[(cid-\d+)\]", found[-1]).group(1)
        return given[key]


def exchange(sock, data):
    """Sends data and reads as many bytes back."""
    sock.sendall(data)
    got = b""
    while len(got) < len(data):
        chunk = sock.recv(65536)
        assert chunk, f"the connection ended after {got!r}"
        got += chunk
    return got


def closed_by_agent(sock):
    """Whether the agent has ended the connection: a read sees its end at once."""
    sock.settimeout(5)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError):
        return True
