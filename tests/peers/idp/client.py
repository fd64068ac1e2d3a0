"""The tests' side of the identity provider's control channel."""

import json
import socket


class IdpControl:
    def __init__(self, path):
        self.path = str(path)

    def call(self, op, **args):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(self.path)
            s.sendall((json.dumps({"op": op, **args}) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        reply = json.loads(data)
        if not reply["ok"]:
            raise RuntimeError(reply["error"])
        return reply["value"]

    def config(self, **settings):
        return self.call("config", set=settings)

    def counters(self):
        return self.call("counters")

    def count(self, name):
        return self.counters().get(name, 0)

    def sign(self, claims, forged=False):
        return self.call("sign", claims=claims, forged=forged)

    def sign_cloud(self, claims, alg="RS256", forged=False):
        return self.call("sign", provider="cloud", claims=claims, alg=alg, forged=forged)
