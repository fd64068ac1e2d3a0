"""End-user and connector peers through the tunnel driver, against the real iptables, ipset, ip
and wireguard-go: an end-user namespace (wgpeer0), the agent (default route over a veth to an
"uplink" namespace) and a connector namespace (wgconn0, a server on a private network behind
it). Control sockets live on a tmpfs private to this test's mount namespace."""

import json
import subprocess
import time

from netns import Netns, veth
from test_tunnel import Driver, uplink, wait_for
from wg_bed import keypair, private_sockets, wireguard_go  # noqa: F401 (a fixture)

AGENT_IP, USER_IP = "10.77.0.1", "10.77.0.2"
CONN_AGENT_IP, CONN_IP = "10.79.0.1", "10.79.0.2"
PEER_IP = "100.64.0.2"
FAR = 4_000_000_000 * 10**9  # an expiry long after the test
ENDUSER = {"id": "at-tunnel-1", "access_tier_id": "at-1", "tunnel_peer_type": "enduser_device",
           "udp_port_number": 51820, "tunnel_ip_address": "100.64.0.1",
           "client_cidr_range": "100.64.0.0/11", "cidrs": ["10.50.0.0/24"]}
CONNECTOR_SIDE = {"id": "at-sat", "access_tier_id": "at-1", "tunnel_peer_type": "satellite",
                  "udp_port_number": 51821, "tunnel_ip_address": "100.127.0.1"}
PORT = 8080


def serve(ns, address):
    """A server that answers every connection with "hi"."""
    return ns.popen("socat", f"TCP-LISTEN:{PORT},bind={address},fork,reuseaddr",
                    "SYSTEM:echo hi", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


CONNECT = ("import socket,sys\n"
           "try:\n"
           "  s=socket.create_connection((sys.argv[1],%d),timeout=2)\n"
           "  print(s.recv(10).decode().strip())\n"
           "except OSError:\n"
           "  print('unreachable')\n" % PORT)


def reach(ns, address):
    return ns.output("/usr/bin/python3", "-c", CONNECT, address).strip()


def peers(ns, dev):
    """The device's peers as {public key: (allowed ips, keepalive)}."""
    out = {}
    for line in ns.output("wg", "show", dev, "dump").splitlines()[1:]:
        f = line.split("\t")
        out[f[0]] = (f[3], f[7])
    return out


def rules(ns, table, chain):
    return ns.output("iptables", "-t", table, "-S", chain).splitlines()[1:]


class Bed:
    def __init__(self, agent, user, tmp):
        self.agent, self.user, self.tmp = agent, user, tmp
        self.procs = []
        self.d = Driver(agent, "--user-space", "--log-dir", tmp / "devlogs", "--gre-wait-ms", "200")
        self.procs.append(self.d.proc)
        assert self.d.answer() == "provider ok"
        # What the tunnel access policy would hold: the admitted peer is accepted unless its
        # traffic carries the reject mark.
        agent.run("iptables", "-A", "ORWICK_TUN_ATT", "-m", "mark", "--mark",
                  "0x01000000/0xff000000", "-j", "RETURN")
        agent.run("iptables", "-A", "ORWICK_TUN_ATT", "-s", PEER_IP, "-j", "ACCEPT")
        assert self.d.ask("tier " + json.dumps({"id": "at-1"})) == "tier"
        word, priv, self.agent_pub = self.d.ask("record " + json.dumps(ENDUSER)).split()
        assert word == "record"
        self.enduser = dict(ENDUSER, wireguard_private_key=priv)
        self.peer_priv, self.peer_pub = keypair(user)
        self.procs.append(wireguard_go(
            user, "wgpeer0", self.peer_priv, tmp, "peer", self.agent_pub, "endpoint",
            f"{AGENT_IP}:51820", "allowed-ips", "0.0.0.0/0", "persistent-keepalive", "1",
            address=f"{PEER_IP}/32"))
        for net in ("100.64.0.1/32", "10.0.0.0/8", "172.16.0.0/12", "198.51.100.0/24"):
            user.run("ip", "route", "add", net, "dev", "wgpeer0")

    def devices(self, *records):
        assert self.d.ask("devices " + json.dumps(list(records))) == "devices"

    def close(self):
        self.d.close()
        for p in self.procs[1:]:
            p.terminate()
            p.wait(timeout=10)


def device(id_, serial, key, ip, expires=FAR):
    return {"id": id_, "email": "ann@example.com", "serial_number": serial,
            "wireguard_public_key": key, "tunnel_ip_address": ip, "expiration_time": expires}


def test_enduser_peer_filter_rules_and_peer_cases(tmp_path):
    with Netns("agent") as agent, Netns("user") as user, uplink(agent) as up:
        veth(user, f"{USER_IP}/24", agent, f"{AGENT_IP}/24")
        for addr in ("10.50.0.1", "172.20.0.1", "198.51.100.1", "198.51.100.2"):
            up.run("ip", "address", "add", f"{addr}/32", "dev", "lo")
        servers = [serve(up, "0.0.0.0")]
        bed = Bed(agent, user, tmp_path)
        try:
            bed.devices(device("d-peer", "peer", bed.peer_pub, PEER_IP))
            # A service tunnel's chain would mark this destination for rejection.
            agent.run("iptables", "-t", "mangle", "-A", "ORWICK_TUN", "-d", "198.51.100.1",
                      "-j", "ORWICK_MARK_REJECT")
            wait_for(lambda: reach(user, "10.50.0.1") == "hi", 20, "the configured range")
            assert reach(user, "198.51.100.2") == "hi"  # the general jump, accepted by policy
            assert reach(user, "172.20.0.1") == "unreachable"  # another private range
            assert reach(user, "198.51.100.1") == "unreachable"  # reject-marked

            assert rules(agent, "filter", "ORWICK_TUN") == [
                "-A ORWICK_TUN -m conntrack --ctorigdst 10.50.0.0/24 -j ORWICK_TUN_ATT",
                "-A ORWICK_TUN -m mark --mark 0x10000000/0xff000000 -j ORWICK_TUN_ATT",
                "-A ORWICK_TUN -m conntrack --ctorigdst 10.0.0.0/8 -j DROP",
                "-A ORWICK_TUN -m conntrack --ctorigdst 192.168.0.0/16 -j DROP",
                "-A ORWICK_TUN -m conntrack --ctorigdst 172.16.0.0/12 -j DROP",
                "-A ORWICK_TUN -m conntrack --ctorigdst 100.64.0.0/10 -j DROP",
                "-A ORWICK_TUN -j ORWICK_TUN_ATT",
                "-A ORWICK_TUN -m mark --mark 0x1000000/0xff000000 -j DROP",
                "-A ORWICK_TUN -j DROP"]
            assert rules(agent, "mangle", "ORWICK_TUN_CIDRS") == [
                "-A ORWICK_TUN_CIDRS -d 10.50.0.0/24 -j ACCEPT"]
            # Applying the record again leaves one masquerade per default-route device.
            uplink_dev = agent.output("ip", "-j", "route", "show", "default")
            uplink_dev = json.loads(uplink_dev)[0]["dev"]
            for _ in range(2):
                assert bed.d.ask("record " + json.dumps(bed.enduser)).startswith("record ")
            assert rules(agent, "nat", "ORWICK_POST").count(
                f"-A ORWICK_POST -o {uplink_dev} -j MASQUERADE") == 1

            # Peer cases, as the device shows them.
            k = [keypair(user)[1] for _ in range(4)]
            now = time.time_ns()
            bed.devices(device("d1", "s1", k[0], "100.64.0.3"),
                        device("d2", "s2", k[1], "100.64.0.4"),  # the same user, another device
                        device("dx", "sx", k[2], "100.64.0.5", now - 10**9),  # expired
                        device("dsoon", "ss", k[3], "100.64.0.6", now + 3 * 10**9))
            shown = peers(agent, "wg0")
            assert {k[0], k[1], k[3], bed.peer_pub} == set(shown)
            assert shown[k[0]][0] == "100.64.0.3/32"
            new = keypair(user)[1]
            bed.devices(device("d1", "s1", new, "100.64.0.3"))  # a new key in one push
            assert set(peers(agent, "wg0")) == {new, k[1], k[3], bed.peer_pub}
            assert bed.d.ask("delete EnduserDevice nobody") == "deleted"
            assert set(peers(agent, "wg0")) == {new, k[1], k[3], bed.peer_pub}
            wait_for(lambda: time.time_ns() > now + 3 * 10**9, 10, "the expiry")
            assert bed.d.ask("expire") == "expire ok"
            assert set(peers(agent, "wg0")) == {new, k[1], bed.peer_pub}
            # Applying the record replaced the device's peers: the live one handshakes again.
            wait_for(lambda: reach(user, "10.50.0.1") == "hi", 30, "the peer after the changes")
        finally:
            bed.close()
            for s in servers:
                s.terminate()


def test_nat_connector_end_to_end_and_connector_side(tmp_path):
    with (Netns("agent") as agent, Netns("user") as user, Netns("conn") as conn,
          uplink(agent)):
        veth(user, f"{USER_IP}/24", agent, f"{AGENT_IP}/24")
        veth(conn, f"{CONN_IP}/24", agent, f"{CONN_AGENT_IP}/24")
        conn.run("ip", "address", "add", "10.60.0.5/32", "dev", "lo")
        server = serve(conn, "10.60.0.5")
        # The connector's end undoes the translation of its networks (index 2: 10 -> 4).
        conn.run("iptables", "-t", "nat", "-A", "PREROUTING", "-i", "wgconn0", "-d",
                 "4.0.0.0/8", "-j", "NETMAP", "--to", "10.0.0.0/8")
        bed = Bed(agent, user, tmp_path)
        try:
            bed.devices(device("d-peer", "peer", bed.peer_pub, PEER_IP))
            agent.run("ipset", "create", "orwicktunnel_s7", "hash:ip")
            agent.run("ipset", "add", "orwicktunnel_s7", PEER_IP)
            assert bed.d.ask("stunnel st-7 7 c1") == "stunnel"
            word, at_priv, at_pub = bed.d.ask("record " + json.dumps(CONNECTOR_SIDE)).split()
            assert word == "record"
            keyed = dict(CONNECTOR_SIDE, wireguard_private_key=at_priv)
            conn_priv, conn_pub = keypair(conn)
            bed.procs.append(wireguard_go(
                conn, "wgconn0", conn_priv, tmp_path, "peer", at_pub, "endpoint",
                f"{CONN_AGENT_IP}:51821", "allowed-ips", "100.127.0.1/32",
                "persistent-keepalive", "1", address="100.127.0.2/32"))
            conn.run("ip", "route", "add", "100.127.0.1/32", "dev", "wgconn0")
            record = {"id": "id-c1", "name": "c1", "tunnel_ip_address": "100.127.0.2",
                      "wireguard_public_key": conn_pub, "nat_index": 2,
                      "cidrs": ["10.60.0.0/24"], "domains": ["corp.example"], "spec": "{}"}
            assert bed.d.ask("satellites " + json.dumps([record])) == "satellites"

            assert peers(agent, "wg1")[conn_pub] == (
                "100.127.0.2/32,4.0.0.0/8,5.0.0.0/8", "20")
            assert bed.d.ask("natindex c1") == "natindex 2"
            assert bed.d.ask("fqdn db.corp.example") == "fqdn 100.127.0.2"
            assert "-A ORWICK_TUN_s7 -d 10.60.0.0/24 -j NETMAP --to 4.60.0.0/24" in rules(
                agent, "nat", "ORWICK_TUN_s7")
            # device -> wg0 -> wg1 -> connector -> server, and back.
            wait_for(lambda: reach(user, "10.60.0.5") == "hi", 30, "the server behind c1")
            # Index allocation: a second connector without an index gets the lowest free one.
            other = dict(record, id="id-c2", name="c2", tunnel_ip_address="100.127.0.3",
                         wireguard_public_key=keypair(conn)[1], nat_index=0)
            assert bed.d.ask("satellites " + json.dumps([other])) == "satellites"
            assert bed.d.ask("natindex c2") == "natindex 1"

            # Source NAT towards connectors switches both ways, one copy of each rule.
            def post():
                return rules(agent, "nat", "ORWICK_POST")
            masq = ["-A ORWICK_POST -o wg1 -j MASQUERADE", "-A ORWICK_POST -o mgre1 -j MASQUERADE"]
            jumps = ["-A ORWICK_POST -o wg1 -j ORWICK_TUN_POST",
                     "-A ORWICK_POST -o mgre1 -j ORWICK_TUN_POST"]
            for disable in (True, False, True):
                bed.d.ask("tier " + json.dumps({"id": "at-1", "disable_snat": disable,
                                                "src_nat_cidr_range": "10.192.0.0/11"}))
                bed.d.ask("record " + json.dumps(keyed))
                have, gone = (jumps, masq) if disable else (masq, jumps)
                assert [post().count(r) for r in have] == [1, 1], post()
                assert not any(r in post() for r in gone)
                if disable:
                    assert rules(agent, "nat", "ORWICK_TUN_POST") == [
                        "-A ORWICK_TUN_POST -s 100.64.0.0/11 -j NETMAP --to 10.192.0.0/11"]

            # The connector mark's route follows wg1 up and down.
            mark_rule = "fwmark 0x10000000/0x10000000 lookup 200"
            assert mark_rule in agent.output("ip", "rule")
            assert bed.d.ask("delete AccessTierTunnel at-sat") == "deleted"
            assert mark_rule not in agent.output("ip", "rule")
            bed.d.ask("record " + json.dumps(keyed))
            assert agent.output("ip", "rule").count(mark_rule) == 1
            assert "default dev wg1" in agent.output("ip", "route", "show", "table", "200")
        finally:
            bed.close()
            server.terminate()
