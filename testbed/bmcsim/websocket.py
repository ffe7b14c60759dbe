"""The BMC's vNIC websocket: the channel packets over RFC 6455 on the Redfish
TLS listener (redfish.py hands a GET of "/wss/zav" with "Upgrade: websocket"
to serve()). Framed here by hand: the host sends its binary packets in TEXT
frames, which websocket libraries refuse as bad UTF-8.

Handshake: sub-protocol "protocol-vnic" and a live "X-Auth-Token" (a session
of the Redfish model), else 401 and close; Origin and Host are logged, the
token never (only whether it was live). Each message is one channel packet
for the channel nodes' dispatcher (status, addresses, KLIX services, the BMC
link of bmclink.py), under the node name "ws<connection id>"; every reply
goes back as one TEXT frame. Log: iface "websocket" (handshake, refused,
message, close, end) and the dispatcher's channel entries with that node.

Faults (control "faults"):
  websocket: "close"      a close frame (1000) instead of the first reply
             "drop"       the connection is cut at the first message
             "silence"    messages are taken, never answered
             "coalesce"   replies and the BMC link's pushes are held until
                          two (or "websocket_batch") wait, then all go out
                          in one TLS record
"""

import base64
import hashlib
import os
import select
import socket
import struct
import threading

ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PROTOCOL = "protocol-vnic"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
MAX_MESSAGE = 64 * 1024
READ_TIMEOUT = 120


class ProtocolError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


def accept_key(key):
    """Sec-WebSocket-Accept for a client's Sec-WebSocket-Key."""
    digest = hashlib.sha1(key.strip().encode("ascii") + ACCEPT_GUID).digest()
    return base64.b64encode(digest).decode("ascii")


def encode_frame(opcode, payload=b"", fin=True, mask=None):
    """One frame; mask (4 bytes) only for the client side."""
    payload = bytes(payload)
    head = bytearray([(0x80 if fin else 0) | opcode])
    bit = 0x80 if mask is not None else 0
    n = len(payload)
    if n < 126:
        head.append(bit | n)
    elif n < 1 << 16:
        head.append(bit | 126)
        head += struct.pack(">H", n)
    else:
        head.append(bit | 127)
        head += struct.pack(">Q", n)
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes(head) + payload


class FrameParser:
    """Frames out of a byte stream: feed() gives (fin, opcode, payload) for
    each frame completed. require_mask: the server's side (clients must mask)."""

    def __init__(self, require_mask=True, max_payload=MAX_MESSAGE):
        self.buf = bytearray()
        self.require_mask = require_mask
        self.max_payload = max_payload

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            frame = self._one()
            if frame is None:
                return out
            out.append(frame)

    def _one(self):
        b = self.buf
        if len(b) < 2:
            return None
        fin, rsv, opcode = b[0] >> 7, (b[0] >> 4) & 7, b[0] & 0xF
        masked, n = b[1] >> 7, b[1] & 0x7F
        at = 2
        if n == 126:
            if len(b) < 4:
                return None
            n = struct.unpack_from(">H", b, 2)[0]
            at = 4
        elif n == 127:
            if len(b) < 10:
                return None
            n = struct.unpack_from(">Q", b, 2)[0]
            at = 10
        if rsv:
            raise ProtocolError(1002, "reserved bits set")
        if self.require_mask and not masked:
            raise ProtocolError(1002, "unmasked client frame")
        if opcode >= 0x8 and (n > 125 or not fin):
            raise ProtocolError(1002, "bad control frame")
        if n > self.max_payload:
            raise ProtocolError(1009, "frame of %d bytes" % n)
        key = b""
        if masked:
            if len(b) < at + 4:
                return None
            key = bytes(b[at:at + 4])
            at += 4
        if len(b) < at + n:
            return None
        payload = bytes(b[at:at + n])
        if masked:
            payload = bytes(x ^ key[i % 4] for i, x in enumerate(payload))
        del b[:at + n]
        return bool(fin), opcode, payload


class Assembler:
    """Whole messages out of frames: add() gives (opcode, message) when a
    message completes, ("control", frame) for control frames, else None."""

    def __init__(self, max_message=MAX_MESSAGE):
        self.parts = None
        self.opcode = None
        self.max_message = max_message

    def add(self, fin, opcode, payload):
        if opcode >= 0x8:
            return opcode, payload
        if opcode == OP_CONT:
            if self.parts is None:
                raise ProtocolError(1002, "continuation without a message")
        else:
            if self.parts is not None:
                raise ProtocolError(1002, "new message inside a fragmented one")
            self.parts, self.opcode = [], opcode
        self.parts.append(payload)
        if sum(len(p) for p in self.parts) > self.max_message:
            raise ProtocolError(1009, "message too big")
        if not fin:
            return None
        message, opcode = b"".join(self.parts), self.opcode
        self.parts = self.opcode = None
        return opcode, message


class Peer:
    """The host's end of one websocket, as the dispatcher's pushes see it
    (bmclink sends to sim.held[node].send)."""

    def __init__(self, sock, sim=None):
        self.sock = sock
        self.sim = sim
        self.lock = threading.Lock()
        self.held_lock = threading.Lock()
        self.held = []
        self.open = True

    def send(self, data):
        self.queue([encode_frame(OP_TEXT, data)])

    def queue(self, frames):
        """Sends frames, or under the "coalesce" fault holds them until a
        batch waits and sends the batch in one record."""
        sim = self.sim
        if sim is None or sim.fault("websocket") != "coalesce":
            self.send_frames(frames)
            return
        batch = sim.fault("websocket_batch") or 2
        with self.held_lock:
            self.held.extend(frames)
            if len(self.held) < batch:
                return
            frames, self.held = self.held, []
        self.send_frames(frames)

    def send_frames(self, frames):
        # One sendall is one TLS record (frames are far below 16 KiB).
        with self.lock:
            if not self.open:
                return
            try:
                self.sock.sendall(b"".join(frames))
            except OSError:
                self.open = False


def _handshake_refusal(status, reason):
    return ("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
            % (status, reason)).encode()


def _log(sim, conn, **fields):
    sim.record(iface="websocket", conn=conn.id, **fields)


def token_live(sim, token):
    redfish = getattr(sim, "redfish", None)
    return bool(token) and redfish is not None and redfish.sessions.is_live(token)


def serve(sock, headers, sim, conn):
    """Runs one websocket on an upgraded request until it ends."""
    protocols = [p.strip() for p in headers.get("sec-websocket-protocol", "").split(",")]
    live = token_live(sim, headers.get("x-auth-token"))
    key = headers.get("sec-websocket-key", "")
    _log(sim, conn, event="handshake", origin=headers.get("origin"),
                host=headers.get("host"), protocols=protocols,
                version=headers.get("sec-websocket-version"), token_live=live)
    if PROTOCOL not in protocols or not key or headers.get("sec-websocket-version") != "13":
        _log(sim, conn, event="refused", reason="handshake")
        sock.sendall(_handshake_refusal(400, "Bad Request"))
        return
    if not live:
        _log(sim, conn, event="refused", reason="token")
        sock.sendall(_handshake_refusal(401, "Unauthorized"))
        return
    sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n"
                  "Sec-WebSocket-Protocol: %s\r\n\r\n" % (accept_key(key), PROTOCOL)).encode())
    node = "ws%d" % conn.id
    peer = Peer(sock, sim)
    with sim.lock:
        sim.held[node] = peer
    try:
        _run(sock, sim, conn, node, peer)
    finally:
        peer.open = False
        with sim.lock:
            sim.held.pop(node, None)
            sim.klix.closed(node)
            sim.link.closed(node)
        _log(sim, conn, event="end", node=node)


def _recv(sock, peer):
    """Bytes from the socket, taken under the peer's lock so a push from the
    simulator's loop never meets a read of the same TLS connection."""
    while True:
        if not sock.pending():
            ready, _, _ = select.select([sock], [], [], READ_TIMEOUT)
            if not ready:
                return b""
        with peer.lock:
            try:
                return sock.recv(65536)
            except (socket.timeout, BlockingIOError):
                continue
            except OSError:
                return b""


def _run(sock, sim, conn, node, peer):
    parser, assembler = FrameParser(), Assembler()
    sock.settimeout(10)
    while True:
        data = _recv(sock, peer)
        if not data:
            return
        try:
            messages = [assembler.add(*f) for f in parser.feed(data)]
        except ProtocolError as e:
            _log(sim, conn, event="protocol_error", node=node, error=str(e))
            peer.send_frames([encode_frame(OP_CLOSE, struct.pack(">H", e.code))])
            return
        for m in messages:
            if m is None:
                continue
            opcode, payload = m
            if opcode == OP_PING:
                peer.send_frames([encode_frame(OP_PONG, payload)])
                continue
            if opcode == OP_PONG:
                continue
            if opcode == OP_CLOSE:
                _log(sim, conn, event="close", node=node, by="host")
                peer.send_frames([encode_frame(OP_CLOSE, payload[:2])])
                return
            if not _message(sim, conn, node, peer, opcode, payload):
                return


def _message(sim, conn, node, peer, opcode, payload):
    """Serves one channel packet; False when the connection ends."""
    _log(sim, conn, event="message", node=node, opcode=opcode,
                length=len(payload))
    with sim.lock:
        sim.reload_control()
        mode = sim.fault("websocket")
        replies, drop = sim.channel_packet(node, payload, iface="websocket")
    if mode == "drop" or drop:
        _log(sim, conn, event="drop", node=node)
        try:
            sock = peer.sock
            peer.open = False
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        return False
    if mode == "close":
        _log(sim, conn, event="close", node=node, by="bmc")
        peer.send_frames([encode_frame(OP_CLOSE, struct.pack(">H", 1000))])
        return False
    if mode == "silence":
        return True
    frames = [encode_frame(OP_TEXT, r) for r in replies]
    if frames:
        peer.queue(frames)
    return True


if __name__ == "__main__":
    raise SystemExit("served by bmcsim.py")
