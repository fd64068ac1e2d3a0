"""A hosted web service that enables HTTP/2, forwarded by the real agent to an HTTP/2 backend.

    client 10.210.1.1 ---- agent ---- 10.210.2.2 backend (nghttpd, TLS, h2 only, on 8443)

The bed is the web front's (test_web_front.py) with one service of its own, "h2b": HTTP/2 on,
its backend target in TLS, under a permissive policy that asks for no client certificate, with
sign-on configured and every path exempted from it (load clients carry no certificate). The
backend is nghttpd, which speaks nothing but HTTP/2 and logs every session and header field it
receives. Clients are curl and h2load in the client namespace.
"""

import json
import re
import ssl
import subprocess
import threading
import time

import pytest

import agent_bed as pa
import test_web_front as wf
from proxy_bed import socket_in, wait_port

H2B = wf.H2  # the web front bed's frontend address, taken over by this file's service
SLOW = wf.WEB  # the other one: the service whose backend reads uploads slowly
TLS_PORT = 8443
SLOW_PORT = 8445
ANSWER = "hello /s\n"


def registered_tls(name, frontend, port=TLS_PORT):
    doc = {"metadata": {"name": name, "cluster": pa.CLUSTER},
           "spec": {"attributes": {
               "frontend_addresses": [{"cidr": frontend, "port": str(pa.FRONT_PORT)}],
               "host_tag_selector": [{"com.vorevivov.hosttag.site_name": "tier-*"}]},
               "backend": {"target": {"name": pa.BACKEND, "port": str(port), "tls": True,
                                      "tls_insecure": True}},
               "http_settings": {"enabled": True, "enable_http2": True,
                                 "exempted_paths": {"enabled": True, "paths": ["/*"]}}}}
    return pa.sec(pa.REGISTERED_SERVICE, {"ServiceID": f"{name}.{pa.CLUSTER}.ozk",
                                          "ServiceName": name, "ServiceSpec": json.dumps(doc),
                                          "OIDCClientSpec": json.dumps(
                                              {"client_id": "web-h2-client"})})


def backend_pair(tmp):
    key, crt = tmp / "backend.key", tmp / "backend.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", crt,
                    "-subj", "/CN=backend", "-days", "2"], check=True, capture_output=True)
    return key, crt


class SlowBackend:
    """A TLS HTTP/1.1 backend that reads request bodies at a set pace (bytes per second) and
    answers with the count of body bytes it read."""

    def __init__(self, ns, key, crt, pace):
        self.pace = pace
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(crt, key)
        self.ctx.set_alpn_protocols(["http/1.1"])
        self.sock = socket_in(ns)
        self.sock.bind((pa.BACKEND, SLOW_PORT))
        self.sock.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            s = self.ctx.wrap_socket(conn, server_side=True)
            f = s.makefile("rwb")
            while True:
                line = f.readline()
                if not line:
                    return
                headers = {}
                while (h := f.readline()) not in (b"\r\n", b""):
                    name, _, value = h.decode().partition(":")
                    headers[name.strip().lower()] = value.strip()
                n = self._body(f, headers)
                out = str(n).encode()
                f.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(out), out))
                f.flush()
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def _read(self, f, n):
        """Reads n bytes, 64 KiB at a time, at the pace."""
        got = 0
        while got < n:
            chunk = f.read(min(65536, n - got))
            if not chunk:
                raise ValueError("body cut short")
            got += len(chunk)
            time.sleep(len(chunk) / self.pace)
        return got

    def _body(self, f, headers):
        if "chunked" in headers.get("transfer-encoding", ""):
            total = 0
            while (size := int(f.readline().split(b";")[0], 16)) > 0:
                total += self._read(f, size)
                f.readline()
            while f.readline() not in (b"\r\n", b""):
                pass
            return total
        return self._read(f, int(headers.get("content-length", "0")))

    def close(self):
        self.sock.close()


class H2Agent(wf.WebAgent):
    """The web front's bed with nghttpd on the backend and the "h2b" service pointing at it."""

    def __init__(self, tmp, verbose_backend=True):
        super().__init__(tmp)
        docs = self.tmp / "htdocs"
        docs.mkdir()
        (docs / "s").write_text(ANSWER)
        (docs / "big").write_bytes(bytes(range(256)) * 8192)  # 2 MiB
        key, crt = backend_pair(self.tmp)
        self.backend_log = self.tmp / "nghttpd.log"
        argv = ["nghttpd", "-d", docs, "--echo-upload", f"--address={pa.BACKEND}", str(TLS_PORT),
                key, crt]
        if verbose_backend:
            argv = ["stdbuf", "-oL", argv[0], "-v", *argv[1:]]
        self.nghttpd = self.spawn(self.backend, *argv, stdout=open(self.backend_log, "w"))
        wait_port(self.agent, pa.BACKEND, TLS_PORT)
        self.slow = SlowBackend(self.backend, key, crt, pace=8 << 20)

    def start(self):
        setup = [wf.policy("p-h2b", "http", True, []), registered_tls("h2b", H2B),
                 wf.attach("p-h2b", "h2b", False), registered_tls("slow", SLOW, SLOW_PORT),
                 wf.attach("p-h2b", "slow", False)]
        pa.AgentBed.start(self, pa.transaction("t1", setup),
                          serving=[(f"h2b.{pa.CLUSTER}.ozk", H2B),
                                   (f"slow.{pa.CLUSTER}.ozk", SLOW)],
                          settings={"debugging": {"inactivity_timeout": wf.IDLE_S * 10**9}},
                          timers=f"listener_close={wf.LISTENER_CLOSE_S}s")

    def stop(self):
        super().stop()
        self.slow.close()

    def backend_sessions(self):
        return self.backend_log.read_text().count("The negotiated protocol: h2")

    def backend_headers(self):
        """(name, value) of every header field the backend received."""
        return re.findall(r"recv \(stream_id=\d+\) ([^:\s][^:]*|:[a-z]+): (.*)",
                          self.backend_log.read_text())


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    b = H2Agent(tmp_path_factory.mktemp("web-h2"))
    try:
        b.start()
        yield b
    finally:
        b.stop()


def test_curl_through_the_front_to_an_h2_backend(bed):
    sessions = bed.backend_sessions()
    r = bed.curl("--http2", "-w", "|%{http_version} %{http_code}", f"https://{H2B}/s",
                 cert=False)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{ANSWER}|2 200", r.stdout
    # An HTTP/1.1 client reaches the backend over HTTP/2 too, without its hop-by-hop fields.
    r = bed.curl("--http1.1", "-H", "Connection: x-hop", "-H", "X-Hop: 1", "-H", "X-Kept: 2",
                 "-w", "|%{http_version} %{http_code}", f"https://{H2B}/s?q=1", cert=False)
    assert r.stdout == f"{ANSWER}|1.1 200", r.stdout + r.stderr
    # An upload is echoed back whole.
    body = "x" * 300000
    r = bed.client.run("curl", "-sS", "-k", "--noproxy", "*", "-m", "20", "--http2",
                       "--data-binary", "@-", f"https://{H2B}/up", input=body, check=False)
    assert r.returncode == 0 and r.stdout == body, r.stderr
    headers = bed.backend_headers()
    assert (":authority", H2B) in headers, headers
    assert (":path", "/s?q=1") in headers, headers
    assert ("x-kept", "2") in headers, headers
    assert not [h for h in headers if h[0] in ("x-hop", "connection")], headers
    # Each curl run is one client connection, and so one backend session of its own.
    assert bed.backend_sessions() == sessions + 3


def test_h2load_streams_share_one_backend_session(bed):
    sessions = bed.backend_sessions()
    r = bed.client.run("h2load", "-n", "400", "-c", "1", "-m", "20", f"https://{H2B}/s",
                       f"https://{H2B}/big", check=False, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "400 succeeded, 0 failed, 0 errored" in r.stdout, r.stdout
    assert "status codes: 400 2xx" in r.stdout, r.stdout
    assert bed.backend_sessions() == sessions + 1


def kib(pid, field):
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(rf"^{field}:\s+(\d+) kB", status, re.M).group(1))


def test_an_upload_to_a_slow_backend_waits_instead_of_piling_up_in_the_agent(bed):
    """The client pushes 48 MiB over HTTP/2 far faster than the backend reads (8 MiB/s): the
    agent credits the upload's windows only as the body moves on, so its memory stays bounded."""
    size = 48 << 20
    body = bed.tmp / "upload.bin"
    body.write_bytes(b"u" * size)
    pid = bed.pid()
    # Warm up the road (sessions, buffers), then start the peak resident size from here.
    r = bed.curl("--http2", "--data-binary", "small", f"https://{SLOW}/up", cert=False)
    assert r.returncode == 0 and r.stdout == "5", r.stdout + r.stderr
    base = kib(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    r = bed.client.run("curl", "-sS", "-k", "--noproxy", "*", "-m", "120", "--http2",
                       "-w", "|%{http_version}", "--data-binary", f"@{body}",
                       f"https://{SLOW}/up", check=False, timeout=150)
    assert r.returncode == 0 and r.stdout == f"{size}|2", r.stdout + r.stderr
    grown = kib(pid, "VmHWM") - base
    assert grown < 12 * 1024, f"the agent's peak resident size grew by {grown} KiB"
