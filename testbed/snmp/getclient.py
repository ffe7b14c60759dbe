"""An SNMPv2c GET client inside the caller's process, for timing round trips
without a console tool's start-up in every figure.

    c = GetClient(1161)
    var = c.get("1.3.6.1.2.1.1.3.0")     # Var(oid, type, value)
    c.close()

Types and values as in tools.py for the kinds a GET answers here: INTEGER,
Counter32, Gauge32, Timeticks, Counter64 (int), STRING (bytes), OID (str),
IpAddress (str), NULL and the three exceptions (None). An error status or a
timeout raises GetError.
"""

import itertools
import socket

from .tools import Var

_TYPES = {0x02: "INTEGER", 0x04: "STRING", 0x05: "NULL", 0x06: "OID", 0x40: "IpAddress",
          0x41: "Counter32", 0x42: "Gauge32", 0x43: "Timeticks", 0x46: "Counter64",
          0x80: "noSuchObject", 0x81: "noSuchInstance", 0x82: "endOfMibView"}


class GetError(RuntimeError):
    pass


def _tlv(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + body


def _int(value):
    return _tlv(0x02, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


def _oid(text):
    arcs = [int(a) for a in text.strip(".").split(".")]
    body = bytearray([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return _tlv(0x06, bytes(body))


def _read(data, pos):
    """(tag, body, next position) of the TLV at pos."""
    tag, n = data[pos], data[pos + 1]
    pos += 2
    if n & 0x80:
        width = n & 0x7F
        n = int.from_bytes(data[pos:pos + width], "big")
        pos += width
    if pos + n > len(data):
        raise GetError("truncated answer")
    return tag, data[pos:pos + n], pos + n


def _children(body):
    pos = 0
    while pos < len(body):
        tag, value, pos = _read(body, pos)
        yield tag, value


def _oid_text(body):
    arcs, arc = [], 0
    for b in body:
        arc = (arc << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(arc)
            arc = 0
    first = arcs[0]
    head = [min(first // 40, 2), first - 40 * min(first // 40, 2)]
    return ".".join(str(a) for a in head + arcs[1:])


def _value(tag, body):
    kind = _TYPES.get(tag, "0x%02x" % tag)
    if tag == 0x02:
        return Var("", kind, int.from_bytes(body, "big", signed=True))
    if tag in (0x41, 0x42, 0x43, 0x46):
        return Var("", kind, int.from_bytes(body, "big"))
    if tag == 0x06:
        return Var("", kind, _oid_text(body))
    if tag == 0x40:
        return Var("", kind, ".".join(str(b) for b in body))
    if tag in (0x05, 0x80, 0x81, 0x82):
        return Var("", kind, None)
    return Var("", kind, bytes(body))


class GetClient:
    def __init__(self, port, host="127.0.0.1", community="public", timeout=2.0):
        self.address = (host, port)
        self.community = community.encode()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)
        self.ids = itertools.count(1)

    def get(self, oid):
        request_id = next(self.ids)
        binding = _tlv(0x30, _oid(oid) + b"\x05\x00")
        pdu = _tlv(0xA0, _int(request_id) + _int(0) + _int(0) + _tlv(0x30, binding))
        self.sock.sendto(_tlv(0x30, _int(1) + _tlv(0x04, self.community) + pdu), self.address)
        while True:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                raise GetError("no answer from %s:%d for %s" % (*self.address, oid)) from None
            _, message, _ = _read(data, 0)
            parts = list(_children(message))    # version, community, PDU
            tag, body = parts[2] if len(parts) == 3 else (None, b"")
            fields = list(_children(body))
            if tag != 0xA2 or len(fields) != 4:
                raise GetError("not a response")
            if int.from_bytes(fields[0][1], "big", signed=True) != request_id:
                continue  # a late answer to an earlier request
            status = int.from_bytes(fields[1][1], "big")
            if status:
                raise GetError("error status %d for %s" % (status, oid))
            (_, varbind), = _children(fields[3][1])
            (_, name), (vtag, vbody) = _children(varbind)
            return _value(vtag, vbody)._replace(oid=_oid_text(name))

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
