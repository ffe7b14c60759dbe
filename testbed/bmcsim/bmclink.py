"""The BMC-link service of the simulated BMC: service 13 packets on a channel
node (16-byte header: pktsize, seqno, cmdno, svc, u32 errcode, u32
agentx_resp_len, little-endian).

- SNMP_HELLO (0x0093) subtype 1 is answered (0x8093, 12 bytes, seqno echoed)
  and opens a new connection to the AgentX master (control "agentx_master":
  the path of a real snmpd's AgentX socket); subtype 2 (bye) is answered and
  closes it. QRN_HELLO_REV (0x0193), the reverse session: hello (subtype 1),
  connect (3) and goodbye (2) each get a 32-byte answer 0x8193 (seqno
  echoed, idx 0, more 0); the log entry names it ("rev": "hello", "connect"
  or "bye", and for hellos "rev_hello", their count). A hello or connect makes
  the node the one pushes go to; a goodbye ends that.
- AgentX data from the host (0x0094, 0x8094) goes to the master as the PDU of
  agentx_resp_len bytes; every PDU the master sends comes back as 0x8094 (a
  Response-PDU) or 0x0094, whole, whatever its size.
- Acknowledgements (0x8095, 0x8195) are only logged.

Faults (control "faults"):
  link_hello: "refuse" (errcode 1) | "silence" (no answer) | "stale" (an
              answer with another seqno first, then the matching one, sent
              together)
  link_bye: "silence"
  rev_more: N           a reverse hello gets N answers with more 1, then one
                        with more 0 (idx 0, 1, ...)
  rev_silent_after: N   reverse hellos after the N-th get no answer

Pushes: a JSON datagram on the socket "bmclink.sock" in the state folder
(see push() below) sends a packet to the node of the latest accepted hello:
  {"kind": "event_log", "text": T, ["length": N]}
  {"kind": "shutdown", "action": A, "delay": D, "reason": R, ["seqno": S]}
  {"kind": "agentx", "pdu": HEX, ["command": C], ["status": S]}
  {"kind": "runt"}                      16 bytes of AgentX data header
  {"kind": "pdu_too_long", "pdu": HEX}  agentx_resp_len 4081, 4096 bytes
  {"kind": "pktsize_over", "pdu": HEX}  pktsize larger than the packet
  {"kind": "raw", "data": HEX}
"""

import json
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from agentx import pdu as agentx  # noqa: E402

LINK = struct.Struct("<HHHHII")
assert LINK.size == 16
SVC = 13
SNMP_HELLO, QRN_HELLO_REV = 0x0093, 0x0193
AGENTX, AGENTX_RESPONSE = 0x0094, 0x8094
EVENT_LOG, SHUTDOWN = 0x0095, 0x0195
EVENT_LOG_ACK, SHUTDOWN_ACK = 0x8095, 0x8195
CLAIMED = {SNMP_HELLO, QRN_HELLO_REV, AGENTX, AGENTX_RESPONSE, 0x0194, 0x8194,
           EVENT_LOG_ACK, SHUTDOWN_ACK}
RESPONSE_TYPE = 18


def packet(cmd, seqno, word8=0, word12=0, data=b"", pktsize=None):
    size = pktsize if pktsize is not None else 16 + len(data)
    return LINK.pack(size & 0xFFFF, seqno & 0xFFFF, cmd, SVC, word8 & 0xFFFFFFFF,
                     word12 & 0xFFFFFFFF) + data


def agentx_packet(pdu, seqno, cmd=None, status=0):
    if cmd is None:
        cmd = AGENTX_RESPONSE if len(pdu) > 1 and pdu[1] == RESPONSE_TYPE else AGENTX
    size = (len(pdu) + 16 + 15) & ~15
    body = pdu + bytes(size - 16 - len(pdu))
    return packet(cmd, seqno, status, len(pdu), body, pktsize=size)


def push(state_dir, **command):
    """Test side: asks the simulator to send one packet (see the kinds above)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.sendto(json.dumps(command).encode(), os.path.join(state_dir, "bmclink.sock"))
    finally:
        s.close()


class Master:
    """One connection to the AgentX master, for one accepted hello."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.setblocking(False)
        self.framer = agentx.Framer()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class BmcLink:
    def __init__(self, sim):
        self.sim = sim
        self.masters = {}     # node -> Master
        self.link_node = None
        self.seqno = 0
        self.rev_hellos = 0       # reverse hellos since the simulator started
        path = os.path.join(sim.state_dir, "bmclink.sock")
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        self.commands = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.commands.bind(path)
        self.commands.setblocking(False)
        sim.sel.register(self.commands, 1, ("bmclink", None))

    @staticmethod
    def claims(packet):
        if len(packet) < 8 or packet[6] != SVC:
            return False
        return struct.unpack_from("<H", packet, 4)[0] in CLAIMED

    def next_seqno(self):
        self.seqno = (self.seqno + 1) & 0xFFFF
        return self.seqno

    # ---------------------------------------------------------------- host side

    def serve(self, node, data):
        """(replies for the node, extra log fields)."""
        data = bytes(data)
        head = data[:16].ljust(16, b"\0")
        pktsize, seqno, cmd, svc, word8, word12 = LINK.unpack(head)
        subtype = word8 & 0xFFFF
        notes = {"link": True}
        fault = self.sim.fault
        if cmd == SNMP_HELLO:
            notes["subtype"] = subtype
            if subtype == 1:
                mode = fault("link_hello")
                notes["hello"] = mode or "accepted"
                if mode == "silence":
                    return [], notes
                if mode == "refuse":
                    return [packet(0x8093, seqno, 1)[:12]], notes
                self.open_master(node, notes)
                self.link_node = node
                answer = [packet(0x8093, seqno, 0)[:12]]
                if mode == "stale":
                    answer.insert(0, packet(0x8093, seqno + 1, 0)[:12])
                return answer, notes
            self.close_master(node)
            if fault("link_bye") == "silence":
                return [], notes
            return [packet(0x8093, seqno, 0)[:12]], notes
        if cmd == QRN_HELLO_REV:
            return self.serve_reverse(node, subtype, seqno, notes)
        if cmd in (AGENTX, AGENTX_RESPONSE, 0x0194, 0x8194):
            pdu = data[16:16 + word12]
            notes["pdu_type"] = pdu[1] if len(pdu) > 1 else None
            master = self.masters.get(node)
            if master is None:
                notes["relayed"] = False
                return [], notes
            try:
                master.sock.sendall(pdu)
                notes["relayed"] = True
            except OSError:
                notes["relayed"] = False
            return [], notes
        return [], notes   # acknowledgements: logged only

    def serve_reverse(self, node, subtype, seqno, notes):
        """The reverse session of qrndvrev: hello, connect and goodbye."""
        fault = self.sim.fault
        notes["subtype"] = subtype
        notes["rev"] = {1: "hello", 2: "bye", 3: "connect"}.get(subtype, "other")
        if subtype == 1:
            self.rev_hellos += 1
            notes["rev_hello"] = self.rev_hellos
            after = fault("rev_silent_after")
            if after is not None and self.rev_hellos > after:
                notes["answer"] = "silence"
                return [], notes
        if fault("link_hello") == "silence":
            notes["answer"] = "silence"
            return [], notes
        code = 1 if fault("link_hello") == "refuse" else 0
        notes["answer"] = "refused" if code else "accepted"
        if subtype == 2:
            if self.link_node == node:
                self.link_node = None
            return [self.reverse_answer(seqno, 0, 0)], notes
        if subtype in (1, 3) and not code:
            self.link_node = node
        # More answers on request: "more" 1 on each but the last.
        more = int(fault("rev_more") or 0) if subtype == 1 and not code else 0
        return [self.reverse_answer(seqno, code, 1 if i < more else 0, i)
                for i in range(more + 1)], notes

    @staticmethod
    def reverse_answer(seqno, code, more, idx=0):
        # 32 bytes: errcode at 8, idx at 12, more at 14.
        return LINK.pack(32, seqno, 0x8193, SVC, code, idx | more << 16) + bytes(16)

    def open_master(self, node, notes):
        self.close_master(node)
        path = self.sim.control.get("agentx_master")
        if not path:
            return
        try:
            master = Master(path)
        except OSError as e:
            notes["master_error"] = str(e)
            return
        self.masters[node] = master
        self.sim.sel.register(master.sock, 1, ("bmclink", node))

    def close_master(self, node):
        master = self.masters.pop(node, None)
        if master is not None:
            self.sim.sel.unregister(master.sock)
            master.close()

    def closed(self, node):
        self.close_master(node)
        if self.link_node == node:
            self.link_node = None

    # ---------------------------------------------------------------- events

    def ready(self, node):
        if node is None:
            self.command()
            return
        master = self.masters.get(node)
        if master is None:
            return
        try:
            data = master.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.sim.record(iface="bmclink", device=node, event="master_closed")
            self.close_master(node)
            return
        for whole in master.framer.feed(data):
            self.send(node, agentx_packet(whole, self.next_seqno()), "agentx")

    def send(self, node, data, kind):
        conn = self.sim.held.get(node)
        if conn is None:
            self.sim.record(iface="bmclink", event="push_lost", kind=kind)
            return
        self.sim.record(iface="bmclink", device=node, event="push", kind=kind,
                        length=len(data), data=data.hex())
        try:
            conn.send(data)
        except OSError:
            pass

    def command(self):
        try:
            msg = json.loads(self.commands.recv(65536))
        except (OSError, ValueError):
            return
        self.sim.reload_control()
        node = msg.get("node", self.link_node)
        kind = msg.get("kind")
        seqno = msg.get("seqno")
        seqno = self.next_seqno() if seqno is None else seqno
        pdu = bytes.fromhex(msg.get("pdu", ""))
        if kind == "event_log":
            text = msg.get("text", "").encode()
            data = packet(EVENT_LOG, seqno, msg.get("length", len(text)), 0, text)
        elif kind == "shutdown":
            reason = msg.get("reason", "").encode()
            data = packet(SHUTDOWN, seqno, msg.get("action", 0), msg.get("delay", 0), reason)
        elif kind == "agentx":
            data = agentx_packet(pdu, seqno, msg.get("command"), msg.get("status", 0))
        elif kind == "runt":
            data = packet(AGENTX, seqno, 0, 0)
        elif kind == "pdu_too_long":
            body = (pdu + bytes(4080))[:4080]
            data = packet(AGENTX, seqno, 0, 4081, body, pktsize=4096)
        elif kind == "pktsize_over":
            data = agentx_packet(pdu, seqno)
            data = struct.pack("<H", len(data) + 16) + data[2:]
        elif kind == "raw":
            data = bytes.fromhex(msg.get("data", ""))
        else:
            self.sim.record(iface="bmclink", event="bad_push", command=msg)
            return
        if node is None:
            self.sim.record(iface="bmclink", event="push_lost", kind=kind)
            return
        self.send(node, data, kind)
