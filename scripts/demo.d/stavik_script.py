"""Prints the Stavik stand-in's script for the demo: allow the agent's resynchronisation, then
one transaction holding a policy and its attachment to a service."""

import json

TID = "demo-transaction-1"
POLICY_ID = "demo-web-policy"

spec = {
    "kind": "OrwickPolicy",
    "type": "USER",
    "Metadata": {"id": POLICY_ID, "name": "demo-web"},
    "Spec": {
        "options": {"disable_tls_client_authentication": False, "l7_protocol": "http"},
        "access": [{"roles": ["ANY"],
                    "rules": {"l7_access": [{"resources": ["*"], "actions": ["*"]}]}}],
        "exception": {"src_addr": []},
    },
}
policy = {"PolicyID": POLICY_ID, "PolicyName": "demo-web", "PolicySpec": json.dumps(spec),
          "PolicyVersion": 1, "Enabled": "TRUE"}
attachment = {"PolicyID": POLICY_ID, "PolicyVersion": 1, "ServiceID": "demo-web.demo-tier",
              "Enabled": "TRUE"}


def security(kind, body):
    return {"type": "SecurityMessageInfo", "security_type": kind, "tid": TID, "security": body}


script = [
    {"op": "expect", "type": "ResyncRequest", "skip": ["*"]},
    {"op": "send", "msgs": [{"type": "ResyncAllow"}]},
    {"op": "sleep", "ms": 1000},
    {"op": "send", "msgs": [
        security(6, {"TransactionID": TID, "TransactionType": "BEGIN"}),
        security(1, policy),
        security(2, attachment),
        security(6, {"TransactionID": TID, "TransactionType": "END"}),
    ]},
]
print(json.dumps({"connections": [script]}, indent=1))
