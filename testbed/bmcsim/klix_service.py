"""The KLIX channel service of the simulated BMC beyond the base status and
address replies: per-node security sessions, DRAX commands, the BLOB store
and the channel faults of a test. A request whose PktLen, Flags or fixed
fields differ from the protocol is logged with event "refused" and its reason,
and answered with an error reply.

Faults (control "faults"):
  drop: {"command": C, "count": N}     close the node when a request with
                                       command C arrives, N times (default 1)
  refuse: {"command": C, "code": X}    error reply with code X for command C
  command_status: {"command": C, "status": S}  u32 status S in C's reply
                                       ({"count": N}: the first N replies only)
  wrong_sequence: N                    N replies with a wrong Sequence before
                                       the right one (or {"command": C,
                                       "replies": N} for one command)
  reply_command: {"command": C, "reply": R}  C is answered with Command R
  bad_tag: true                        the next protected reply has a bad tag
  same_iv: true                        the BMC's IV repeats the host's
  bad_key_signature, cert_length, refuse_login: see klix_security.py
"""

import struct

import blob
import drax
import klix_security

HDR = struct.Struct("<HHHBB")
ERROR_UNKNOWN_COMMAND = 0xFFFF0001

# The requests the host sends with ServiceId 0: command -> (PktLen, Flags) of
# the plain request. Anything else about them is refused and logged as such.
REQUESTS = {
    0x0002: (8, 0),      # BMC status
    0x0032: (8, 0),      # IPv4 address
    0x0120: (8, 0),      # IPv6 addresses
    0x0050: (12, 0),     # legacy flash pass string
    0x0124: (8, 0),      # credential probe
    0x011C: (4016, 0),   # BLOB store
    0x0108: (80, 0),     # BLOB name list
    0x0FFF: (16, 0),     # ping
    klix_security.CMD_GET_CERTIFICATE: (10, 1),
    klix_security.CMD_KEY_AGREEMENT: (901, 1),
    klix_security.CMD_SESSION: (268, 1),
    klix_security.CMD_CERT_LOGIN: (3600, 1),
}


def malformed(packet, plain, encrypted):
    """Why the request breaks the protocol, or None."""
    pktlen, _, cmd, service, flags = HDR.unpack_from(packet)
    if pktlen & 0x3FFF != len(packet):
        return "PktLen %d for %d bytes" % (pktlen, len(packet))
    if encrypted and not flags & 1:
        return "encrypted without Flags bit 0"
    expected = REQUESTS.get(cmd) if service == 0 else None
    if expected is None:
        return None
    length, _, _, _, plain_flags = HDR.unpack_from(plain)
    want_flags = expected[1] | (1 if encrypted else 0)
    if length != expected[0]:
        return "PktLen %d, not %d" % (length, expected[0])
    if plain_flags != want_flags:
        return "Flags %d, not %d" % (plain_flags, want_flags)
    if cmd == klix_security.CMD_KEY_AGREEMENT:
        if struct.unpack_from("<H", plain, 282)[0] != 0:
            return "key agreement: length field at 282 not 0"
        if plain[900] != 1:
            return "key agreement: byte 900 not 1"
    return None


class KlixService:
    def __init__(self, sim):
        self.sim = sim
        self.security = klix_security.Security(sim)
        self.blobs = blob.BlobService(sim)
        self.sessions = {}
        self.drops = {}

    def opened(self, node):
        self.sessions[node] = klix_security.Session()

    def closed(self, node):
        self.sessions.pop(node, None)

    def serve(self, node, packet, base_reply):
        """(replies to send, extra log fields, drop the node)."""
        state = self.sessions.setdefault(node, klix_security.Session())
        pktlen, seq, cmd, service, flags = HDR.unpack_from(packet)
        drop = self.sim.fault("drop")
        if isinstance(drop, dict) and drop.get("command") == cmd:
            key = (drop.get("command"), drop.get("count", 1))
            if self.drops.get(key, 0) < drop.get("count", 1):
                self.drops[key] = self.drops.get(key, 0) + 1
                return [], {"dropped": True}, True
        plain, notes = self.security.unwrap(state, packet)
        if plain is None:
            return [self.security.wrap(state, self.sim.error_reply(seq, klix_security.ACCESS_DENIED))], notes, False
        notes["plain"] = self.masked(plain, cmd)
        why = malformed(packet, plain, bool(notes.get("encrypted")))
        if why is not None:
            notes.update(event="refused", reason=why)
            reply = self.sim.error_reply(seq, ERROR_UNKNOWN_COMMAND)
            return [self.security.wrap(state, reply)], notes, False
        reply = self.answer(state, seq, cmd, service, plain)
        if reply is None:
            reply = base_reply(seq, cmd)
        status = self.sim.fault("command_status")
        if isinstance(status, dict) and status.get("command") == cmd and len(reply) >= 12 and \
                self.counted("command_status", status):
            reply = bytearray(reply)
            struct.pack_into("<I", reply, 8, status.get("status", 0))
            reply = bytes(reply)
        other = self.sim.fault("reply_command")
        if isinstance(other, dict) and other.get("command") == cmd:
            reply = bytearray(reply)
            struct.pack_into("<H", reply, 4, other.get("reply", 0x8002))
            reply = bytes(reply)
        replies = []
        wrong = self.sim.fault("wrong_sequence")
        if isinstance(wrong, dict):
            wrong = wrong.get("replies", 1) if wrong.get("command") == cmd else 0
        if isinstance(wrong, int) and not isinstance(wrong, bool):
            for i in range(wrong):
                bad = bytearray(reply)
                struct.pack_into("<H", bad, 2, (seq + 1 + i) & 0xFFFF)
                replies.append(self.security.wrap(state, bytes(bad)))
        replies.append(self.security.wrap(state, reply))
        return replies, notes, False

    def counted(self, name, fault):
        """Whether a fault with an optional "count" applies once more."""
        if "count" not in fault:
            return True
        key = (name, fault.get("command"), fault["count"])
        if self.drops.get(key, 0) >= fault["count"]:
            return False
        self.drops[key] = self.drops.get(key, 0) + 1
        return True

    @staticmethod
    def masked(plain, cmd):
        """The plain request for the log, a login's password blanked."""
        if cmd == klix_security.CMD_SESSION and len(plain) >= 268:
            plain = plain[:140] + b"\x2a" * 128 + plain[268:]
        return bytes(plain).hex()

    def answer(self, state, seq, cmd, service, plain):
        refuse = self.sim.fault("refuse")
        if isinstance(refuse, dict) and refuse.get("command") == cmd:
            return self.sim.error_reply(seq, refuse.get("code", ERROR_UNKNOWN_COMMAND))
        code = self.sim.fault("error_reply")
        if code is not None:
            return self.sim.error_reply(seq, code)
        reply = self.security.handle(state, seq, cmd, plain)
        if reply is None and not self.security.may_serve(state, cmd, service):
            return self.sim.error_reply(seq, klix_security.ACCESS_DENIED)
        if reply is None and service == 17:
            reply = self.sim.blackbox.serve(plain, "channel")
        if reply is None:
            reply = drax.handle(self.sim, seq, cmd, plain)
        if reply is None:
            reply = self.blobs.handle(seq, cmd, plain, state.key is not None, state)
        return reply
