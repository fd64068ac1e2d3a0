"""A name server stand-in that notes the EDNS0 payload size of every query it gets, one line
"udp SIZE NAME" or "tcp SIZE NAME" (SIZE 0 without EDNS0, NAME the question's name) in the file
given, and answers REFUSED.

    python3 dns_recorder.py ADDRESS NOTES_FILE
"""

import socket
import struct
import sys
import threading


def edns_size(msg):
    qd, an, ns, ar = struct.unpack("!4H", msg[4:12])
    i = 12
    for _ in range(qd):
        while msg[i] != 0:
            i += msg[i] + 1
        i += 5
    for n in range(an + ns + ar):
        if msg[i] & 0xC0 == 0xC0:
            i += 2
        else:
            while msg[i] != 0:
                i += msg[i] + 1
            i += 1
        rtype, rclass, _ttl, rdlen = struct.unpack("!HHIH", msg[i:i + 10])
        if rtype == 41 and n >= an + ns:
            return rclass
        i += 10 + rdlen
    return 0


def qname(msg):
    labels, i = [], 12
    while i < len(msg) and msg[i] != 0:
        labels.append(msg[i + 1:i + 1 + msg[i]].decode(errors="replace"))
        i += msg[i] + 1
    return ".".join(labels)


def refused(msg):
    flags = struct.unpack("!H", msg[2:4])[0]
    out = bytearray(msg)
    struct.pack_into("!H", out, 2, 0x8000 | (flags & 0x7900) | 5)
    return bytes(out)


def main():
    addr, notes = sys.argv[1], sys.argv[2]
    lock = threading.Lock()

    def note(net, msg):
        with lock, open(notes, "a") as f:
            f.write(f"{net} {edns_size(msg)} {qname(msg)}\n")

    def serve_tcp():
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind((addr, 53))
        t.listen()
        while True:
            c, _ = t.accept()
            with c:
                head = c.recv(2, socket.MSG_WAITALL)
                if len(head) < 2:
                    continue
                msg = c.recv(struct.unpack("!H", head)[0], socket.MSG_WAITALL)
                note("tcp", msg)
                reply = refused(msg)
                c.sendall(struct.pack("!H", len(reply)) + reply)

    threading.Thread(target=serve_tcp, daemon=True).start()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((addr, 53))
    print("ready", flush=True)
    while True:
        msg, peer = u.recvfrom(4096)
        note("udp", msg)
        u.sendto(refused(msg), peer)


if __name__ == "__main__":
    main()
