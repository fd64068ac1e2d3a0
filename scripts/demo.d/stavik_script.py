"""Prints the Stavik stand-in's script for the demo: allow the agent's resynchronisation, send
Stavik's CA and one transaction holding a registered service, a policy that grants the role
"demo-client" and its attachment, then hold the link, signing every certificate request of the
agent (among them the service's server certificate).

    /usr/bin/python3 stavik_script.py CA_CERT FRONTEND BACKEND TIER OUTBOX
"""

import json
import sys
from pathlib import Path

ca_path, frontend, backend, tier, outbox = sys.argv[1:6]
TID = "demo-transaction-1"
POLICY_ID = "demo-web-policy"
CLUSTER = "demo-cluster"
NAME = "demo-web"
# The agent files a service's certificate under its name, cluster and ".ozk".
SERVICE_ID = f"{NAME}.{CLUSTER}.ozk"
front_ip, front_port = frontend.rsplit(":", 1)
back_ip, back_port = backend.rsplit(":", 1)

service = {"metadata": {"name": NAME, "cluster": CLUSTER},
           "spec": {"attributes": {
               "frontend_addresses": [{"cidr": front_ip, "port": front_port}],
               "host_tag_selector": [{"com.vorevivov.hosttag.site_name": tier}]},
               "backend": {"target": {"name": back_ip, "port": back_port}}}}
spec = {
    "kind": "OrwickPolicy",
    "type": "USER",
    "Metadata": {"id": POLICY_ID, "name": "demo-web"},
    "Spec": {
        "options": {"disable_tls_client_authentication": False, "l7_protocol": ""},
        "access": [{"roles": ["demo-client"], "rules": {"l7_access": []}}],
        "exception": {"src_addr": []},
    },
}
policy = {"PolicyID": POLICY_ID, "PolicyName": "demo-web", "PolicySpec": json.dumps(spec),
          "PolicyVersion": 1, "Enabled": "TRUE"}
attachment = {"PolicyID": POLICY_ID, "PolicyVersion": 1, "ServiceID": SERVICE_ID,
              "Enabled": "TRUE"}


def security(kind, body):
    return {"type": "SecurityMessageInfo", "security_type": kind, "tid": TID, "security": body}


script = [
    {"op": "expect", "type": "ResyncRequest", "skip": ["*"]},
    {"op": "send", "msgs": [{"type": "ResyncAllow"}]},
    {"op": "sleep", "ms": 1000},
    {"op": "send", "msgs": [
        security(7, {"CACertPEM": Path(ca_path).read_text(), "ClusterName": CLUSTER}),
        security(6, {"TransactionID": TID, "TransactionType": "BEGIN"}),
        security(10, {"ServiceID": SERVICE_ID, "ServiceName": NAME,
                      "ServiceSpec": json.dumps(service)}),
        security(1, policy),
        security(2, attachment),
        security(6, {"TransactionID": TID, "TransactionType": "END"}),
    ]},
    {"op": "serve_dir", "dir": outbox},
]
print(json.dumps({"connections": [script]}, indent=1))
