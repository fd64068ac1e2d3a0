"""The Helmdeck stand-in for the demo: serves the access-tier configuration on the given
address and signs the agent's certificate request with Stavik's test CA, so that the stand-in
Stavik accepts the certificate the agent fetched. Prints one line per request it answers.

    /usr/bin/python3 helmdeck_for_demo.py ADDRESS PORT CONFIG_JSON CA_DIR API_KEY
"""

import http.server
import json
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers" / "helmdeck"))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

from helmdeck import HelmdeckStandIn  # noqa: E402


def main():
    address, port, config_path, ca_dir, api_key = sys.argv[1:6]
    config = json.loads(Path(config_path).read_text())
    stand_in = HelmdeckStandIn(config, api_key=api_key)
    ca_cert = x509.load_pem_x509_certificate((Path(ca_dir) / "ca.crt").read_bytes())
    ca_key = serialization.load_pem_private_key((Path(ca_dir) / "ca.key").read_bytes(), None)
    stand_in._ca = (ca_key, ca_cert)
    # The stand-in listens on loopback; the demo's agent reaches it across namespaces.
    server = http.server.ThreadingHTTPServer((address, int(port)),
                                             stand_in.server.RequestHandlerClass)
    server.daemon_threads = True
    stand_in.server.server_close()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"helmdeck: listening on http://{address}:{port}", flush=True)
    seen = 0
    while True:
        requests = stand_in.recorded()
        for r in requests[seen:]:
            print(f"helmdeck: answered {r.method} {r.path}", flush=True)
        seen = len(requests)
        time.sleep(0.1)


if __name__ == "__main__":
    main()
