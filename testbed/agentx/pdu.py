"""AgentX (RFC 2741) PDU codec and stream framer.

Plain data in, plain data out: no sockets here, so the tap and the BMC
simulator can share it.  OIDs are tuples of ints; octet strings are bytes.
"""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass, field
from typing import Any, Optional, Union

VERSION = 1
HEADER_LEN = 20
MAX_SUBIDS = 128
INTERNET = (1, 3, 6, 1)

# h.flags
INSTANCE_REGISTRATION = 0x01
NEW_INDEX = 0x02
ANY_INDEX = 0x04
NON_DEFAULT_CONTEXT = 0x08
NETWORK_BYTE_ORDER = 0x10


class DecodeError(ValueError):
    """Bytes that are not a well-formed AgentX PDU."""


class PduType(enum.IntEnum):
    OPEN = 1
    CLOSE = 2
    REGISTER = 3
    UNREGISTER = 4
    GET = 5
    GETNEXT = 6
    GETBULK = 7
    TESTSET = 8
    COMMITSET = 9
    UNDOSET = 10
    CLEANUPSET = 11
    NOTIFY = 12
    PING = 13
    INDEXALLOCATE = 14
    INDEXDEALLOCATE = 15
    ADDAGENTCAPS = 16
    REMOVEAGENTCAPS = 17
    RESPONSE = 18


TYPE_NAMES = {
    PduType.OPEN: "Open", PduType.CLOSE: "Close",
    PduType.REGISTER: "Register", PduType.UNREGISTER: "Unregister",
    PduType.GET: "Get", PduType.GETNEXT: "GetNext", PduType.GETBULK: "GetBulk",
    PduType.TESTSET: "TestSet", PduType.COMMITSET: "CommitSet",
    PduType.UNDOSET: "UndoSet", PduType.CLEANUPSET: "CleanupSet",
    PduType.NOTIFY: "Notify", PduType.PING: "Ping",
    PduType.INDEXALLOCATE: "IndexAllocate",
    PduType.INDEXDEALLOCATE: "IndexDeallocate",
    PduType.ADDAGENTCAPS: "AddAgentCaps",
    PduType.REMOVEAGENTCAPS: "RemoveAgentCaps",
    PduType.RESPONSE: "Response",
}


def type_name(t: int) -> str:
    return TYPE_NAMES.get(t, "Unknown(%d)" % t)


class VarType(enum.IntEnum):
    INTEGER = 2
    OCTET_STRING = 4
    NULL = 5
    OBJECT_IDENTIFIER = 6
    IP_ADDRESS = 64
    COUNTER32 = 65
    GAUGE32 = 66
    TIME_TICKS = 67
    OPAQUE = 68
    COUNTER64 = 70
    NO_SUCH_OBJECT = 128
    NO_SUCH_INSTANCE = 129
    END_OF_MIB_VIEW = 130


VAR_TYPE_NAMES = {
    VarType.INTEGER: "Integer", VarType.OCTET_STRING: "OctetString",
    VarType.NULL: "Null", VarType.OBJECT_IDENTIFIER: "ObjectIdentifier",
    VarType.IP_ADDRESS: "IpAddress", VarType.COUNTER32: "Counter32",
    VarType.GAUGE32: "Gauge32", VarType.TIME_TICKS: "TimeTicks",
    VarType.OPAQUE: "Opaque", VarType.COUNTER64: "Counter64",
    VarType.NO_SUCH_OBJECT: "noSuchObject",
    VarType.NO_SUCH_INSTANCE: "noSuchInstance",
    VarType.END_OF_MIB_VIEW: "endOfMibView",
}

_U32_TYPES = (VarType.COUNTER32, VarType.GAUGE32, VarType.TIME_TICKS)
_STRING_TYPES = (VarType.OCTET_STRING, VarType.IP_ADDRESS, VarType.OPAQUE)
_EMPTY_TYPES = (VarType.NULL, VarType.NO_SUCH_OBJECT,
                VarType.NO_SUCH_INSTANCE, VarType.END_OF_MIB_VIEW)


def var_type_name(t: int) -> str:
    return VAR_TYPE_NAMES.get(t, "Unknown(%d)" % t)


class CloseReason(enum.IntEnum):
    OTHER = 1
    PARSE_ERROR = 2
    PROTOCOL_ERROR = 3
    TIMEOUTS = 4
    SHUTDOWN = 5
    BY_MANAGER = 6


class ResError(enum.IntEnum):
    NO_ERROR = 0
    # SNMP error-status values pass through unchanged
    TOO_BIG = 1
    NO_SUCH_NAME = 2
    BAD_VALUE = 3
    READ_ONLY = 4
    GEN_ERR = 5
    NO_ACCESS = 6
    WRONG_TYPE = 7
    WRONG_LENGTH = 8
    WRONG_ENCODING = 9
    WRONG_VALUE = 10
    NO_CREATION = 11
    INCONSISTENT_VALUE = 12
    RESOURCE_UNAVAILABLE = 13
    COMMIT_FAILED = 14
    UNDO_FAILED = 15
    AUTHORIZATION_ERROR = 16
    NOT_WRITABLE = 17
    INCONSISTENT_NAME = 18
    # AgentX administrative errors
    OPEN_FAILED = 256
    NOT_OPEN = 257
    INDEX_WRONG_TYPE = 258
    INDEX_ALREADY_ALLOCATED = 259
    INDEX_NONE_AVAILABLE = 260
    INDEX_NOT_ALLOCATED = 261
    UNSUPPORTED_CONTEXT = 262
    DUPLICATE_REGISTRATION = 263
    UNKNOWN_REGISTRATION = 264
    UNKNOWN_AGENT_CAPS = 265
    PARSE_ERROR = 266
    REQUEST_DENIED = 267
    PROCESSING_ERROR = 268


# ---------------------------------------------------------------- OIDs

Oid = tuple


def parse_oid(text: Union[str, tuple, list]) -> tuple:
    """'1.3.6.1' or '.1.3.6.1' (or a sequence) -> (1, 3, 6, 1)."""
    if not isinstance(text, str):
        return tuple(int(x) for x in text)
    text = text.strip().lstrip(".")
    if not text:
        return ()
    return tuple(int(x) for x in text.split("."))


def oid_str(oid) -> str:
    return ".".join(str(x) for x in oid)


# ---------------------------------------------------------------- data

@dataclass
class VarBind:
    name: tuple
    type: int
    # int for the numeric types, bytes for OctetString/IpAddress/Opaque,
    # tuple for ObjectIdentifier, None for Null and the exceptions
    value: Any = None


@dataclass
class SearchRange:
    start: tuple
    end: tuple = ()
    include: bool = False


@dataclass
class Header:
    version: int
    type: int
    flags: int
    session_id: int
    transaction_id: int
    packet_id: int
    payload_length: int

    @property
    def big_endian(self) -> bool:
        return bool(self.flags & NETWORK_BYTE_ORDER)


@dataclass
class Open:
    timeout: int = 0
    id: tuple = ()
    descr: bytes = b""


@dataclass
class Close:
    reason: int = CloseReason.SHUTDOWN


@dataclass
class Register:
    subtree: tuple = ()
    timeout: int = 0
    priority: int = 127
    range_subid: int = 0
    upper_bound: Optional[int] = None
    context: Optional[bytes] = None


@dataclass
class Unregister:
    subtree: tuple = ()
    priority: int = 127
    range_subid: int = 0
    upper_bound: Optional[int] = None
    context: Optional[bytes] = None


@dataclass
class _RangesBody:
    """The body of Get and GetNext: search ranges after the context."""
    ranges: list = field(default_factory=list)
    context: Optional[bytes] = None


class Get(_RangesBody):
    pass


class GetNext(_RangesBody):
    pass


@dataclass
class GetBulk:
    non_repeaters: int = 0
    max_repetitions: int = 0
    ranges: list = field(default_factory=list)
    context: Optional[bytes] = None


@dataclass
class _VarBindsBody:
    """The body of TestSet, Notify, IndexAllocate and IndexDeallocate:
    varbinds after the context."""
    varbinds: list = field(default_factory=list)
    context: Optional[bytes] = None


@dataclass
class _EmptyBody:
    """CommitSet, UndoSet and CleanupSet carry no body."""


class TestSet(_VarBindsBody):
    pass


class CommitSet(_EmptyBody):
    pass


class UndoSet(_EmptyBody):
    pass


class CleanupSet(_EmptyBody):
    pass


class Notify(_VarBindsBody):
    pass


@dataclass
class Ping:
    context: Optional[bytes] = None


class IndexAllocate(_VarBindsBody):
    pass


class IndexDeallocate(_VarBindsBody):
    pass


@dataclass
class AddAgentCaps:
    id: tuple = ()
    descr: bytes = b""
    context: Optional[bytes] = None


@dataclass
class RemoveAgentCaps:
    id: tuple = ()
    context: Optional[bytes] = None


@dataclass
class Response:
    sys_uptime: int = 0
    error: int = 0
    index: int = 0
    varbinds: list = field(default_factory=list)
    # Not in the RFC's layout, but net-snmp copies the request's flags into
    # its Response and then writes a context first; None is the RFC form.
    context: Optional[bytes] = None


@dataclass
class Raw:
    """Body of a PDU type this codec does not know; kept verbatim."""
    type: int
    payload: bytes = b""


BODY_TYPES = {
    Open: PduType.OPEN, Close: PduType.CLOSE, Register: PduType.REGISTER,
    Unregister: PduType.UNREGISTER, Get: PduType.GET,
    GetNext: PduType.GETNEXT, GetBulk: PduType.GETBULK,
    TestSet: PduType.TESTSET, CommitSet: PduType.COMMITSET,
    UndoSet: PduType.UNDOSET, CleanupSet: PduType.CLEANUPSET,
    Notify: PduType.NOTIFY, Ping: PduType.PING,
    IndexAllocate: PduType.INDEXALLOCATE,
    IndexDeallocate: PduType.INDEXDEALLOCATE,
    AddAgentCaps: PduType.ADDAGENTCAPS,
    RemoveAgentCaps: PduType.REMOVEAGENTCAPS, Response: PduType.RESPONSE,
}
_BODY_BY_TYPE = {v: k for k, v in BODY_TYPES.items()}


@dataclass
class Pdu:
    body: Any
    session_id: int = 0
    transaction_id: int = 0
    packet_id: int = 0
    # NON_DEFAULT_CONTEXT is derived from body.context when encoding
    flags: int = NETWORK_BYTE_ORDER

    @property
    def type(self) -> int:
        if isinstance(self.body, Raw):
            return self.body.type
        return BODY_TYPES[type(self.body)]

    @property
    def type_name(self) -> str:
        return type_name(self.type)


# ---------------------------------------------------------------- encoding

class _Writer:
    def __init__(self, big: bool):
        self.bo = ">" if big else "<"
        self.parts: list = []

    def raw(self, b: bytes):
        self.parts.append(bytes(b))

    def u8(self, *vals):
        self.parts.append(bytes(vals))

    def u16(self, v):
        self.parts.append(struct.pack(self.bo + "H", v))

    def u32(self, v):
        self.parts.append(struct.pack(self.bo + "I", v & 0xFFFFFFFF))

    def u64(self, v):
        self.parts.append(struct.pack(self.bo + "Q", v))

    def octets(self, b: bytes):
        b = bytes(b)
        self.u32(len(b))
        self.parts.append(b + b"\0" * (-len(b) % 4))

    def oid(self, oid, include=False, compress=True):
        oid = tuple(oid)
        prefix = 0
        if (compress and len(oid) >= 5 and oid[:4] == INTERNET
                and 0 < oid[4] < 256):
            prefix, oid = oid[4], oid[5:]
        if len(oid) > MAX_SUBIDS:
            raise ValueError("OID longer than %d sub-identifiers" % MAX_SUBIDS)
        self.u8(len(oid), prefix, 1 if include else 0, 0)
        for s in oid:
            self.u32(s)

    def context(self, ctx):
        if ctx is not None:
            self.octets(ctx)

    def varbind(self, vb: VarBind):
        t = int(vb.type)
        self.u16(t)
        self.u16(0)
        self.oid(vb.name)
        if t == VarType.INTEGER:
            self.parts.append(struct.pack(self.bo + "i", vb.value))
        elif t in _U32_TYPES:
            self.u32(vb.value)
        elif t == VarType.COUNTER64:
            self.u64(vb.value)
        elif t in _STRING_TYPES:
            self.octets(vb.value)
        elif t == VarType.OBJECT_IDENTIFIER:
            self.oid(vb.value)
        elif t in _EMPTY_TYPES:
            pass
        else:
            raise ValueError("unknown varbind type %d" % t)

    def ranges(self, ranges):
        for r in ranges:
            self.oid(r.start, include=r.include)
            self.oid(r.end)

    def getvalue(self) -> bytes:
        return b"".join(self.parts)


def encode_header(h: Header) -> bytes:
    bo = ">" if h.flags & NETWORK_BYTE_ORDER else "<"
    return struct.pack(bo + "BBBBIIII", h.version, h.type, h.flags, 0,
                       h.session_id, h.transaction_id, h.packet_id,
                       h.payload_length)


def encode(pdu: Pdu) -> bytes:
    b = pdu.body
    flags = pdu.flags
    if hasattr(b, "context"):
        flags &= ~NON_DEFAULT_CONTEXT
        if b.context is not None:
            flags |= NON_DEFAULT_CONTEXT
    w = _Writer(bool(flags & NETWORK_BYTE_ORDER))
    if isinstance(b, Open):
        w.u8(b.timeout, 0, 0, 0)
        w.oid(b.id)
        w.octets(b.descr)
    elif isinstance(b, Close):
        w.u8(b.reason, 0, 0, 0)
    elif isinstance(b, (Register, Unregister)):
        w.context(b.context)
        w.u8(b.timeout if isinstance(b, Register) else 0,
             b.priority, b.range_subid, 0)
        w.oid(b.subtree)
        if b.range_subid:
            w.u32(b.upper_bound or 0)
    elif isinstance(b, _RangesBody):
        w.context(b.context)
        w.ranges(b.ranges)
    elif isinstance(b, GetBulk):
        w.context(b.context)
        w.u16(b.non_repeaters)
        w.u16(b.max_repetitions)
        w.ranges(b.ranges)
    elif isinstance(b, _VarBindsBody):
        w.context(b.context)
        for vb in b.varbinds:
            w.varbind(vb)
    elif isinstance(b, _EmptyBody):
        pass
    elif isinstance(b, Ping):
        w.context(b.context)
    elif isinstance(b, AddAgentCaps):
        w.context(b.context)
        w.oid(b.id)
        w.octets(b.descr)
    elif isinstance(b, RemoveAgentCaps):
        w.context(b.context)
        w.oid(b.id)
    elif isinstance(b, Response):
        w.context(b.context)
        w.u32(b.sys_uptime)
        w.u16(b.error)
        w.u16(b.index)
        for vb in b.varbinds:
            w.varbind(vb)
    elif isinstance(b, Raw):
        w.raw(b.payload)
    else:
        raise TypeError("not an AgentX PDU body: %r" % (b,))
    payload = w.getvalue()
    return encode_header(Header(VERSION, pdu.type, flags, pdu.session_id,
                                pdu.transaction_id, pdu.packet_id,
                                len(payload))) + payload


# ---------------------------------------------------------------- decoding

class _Reader:
    def __init__(self, data: bytes, big: bool):
        self.data = memoryview(data)
        self.pos = 0
        self.bo = ">" if big else "<"

    def left(self) -> int:
        return len(self.data) - self.pos

    def take(self, n: int) -> bytes:
        if n > self.left():
            raise DecodeError("truncated at offset %d: need %d bytes, have %d"
                              % (self.pos, n, self.left()))
        b = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return b

    def u8(self) -> int:
        return self.take(1)[0]

    def u16(self) -> int:
        return struct.unpack(self.bo + "H", self.take(2))[0]

    def u32(self) -> int:
        return struct.unpack(self.bo + "I", self.take(4))[0]

    def i32(self) -> int:
        return struct.unpack(self.bo + "i", self.take(4))[0]

    def u64(self) -> int:
        return struct.unpack(self.bo + "Q", self.take(8))[0]

    def octets(self) -> bytes:
        n = self.u32()
        b = self.take(n)
        self.take(-n % 4)
        return b

    def oid_incl(self):
        n_subid, prefix, include, _ = self.take(4)
        subids = tuple(self.u32() for _ in range(n_subid))
        if prefix:
            subids = INTERNET + (prefix,) + subids
        return subids, bool(include)

    def oid(self) -> tuple:
        return self.oid_incl()[0]

    def varbind(self) -> VarBind:
        t = self.u16()
        self.take(2)
        name = self.oid()
        if t == VarType.INTEGER:
            v = self.i32()
        elif t in _U32_TYPES:
            v = self.u32()
        elif t == VarType.COUNTER64:
            v = self.u64()
        elif t in _STRING_TYPES:
            v = self.octets()
        elif t == VarType.OBJECT_IDENTIFIER:
            v = self.oid()
        elif t in _EMPTY_TYPES:
            v = None
        else:
            raise DecodeError("unknown varbind type %d" % t)
        return VarBind(name, t, v)

    def varbinds(self) -> list:
        out = []
        while self.left():
            out.append(self.varbind())
        return out

    def ranges(self) -> list:
        out = []
        while self.left():
            start, include = self.oid_incl()
            end = self.oid()
            out.append(SearchRange(start, end, include))
        return out


def decode_header(data: bytes) -> Header:
    if len(data) < HEADER_LEN:
        raise DecodeError("header needs %d bytes, have %d"
                          % (HEADER_LEN, len(data)))
    flags = data[2]
    bo = ">" if flags & NETWORK_BYTE_ORDER else "<"
    v, t, f, _, sid, tid, pid, plen = struct.unpack(bo + "BBBBIIII",
                                                    bytes(data[:HEADER_LEN]))
    return Header(v, t, f, sid, tid, pid, plen)


def _decode_response(r: _Reader, has_ctx: bool) -> Response:
    start = r.pos
    if has_ctx:
        try:
            c = r.octets()
            return Response(r.u32(), r.u16(), r.u16(), r.varbinds(), c)
        except DecodeError:
            # flag set but laid out as the RFC has it
            r.pos = start
    return Response(r.u32(), r.u16(), r.u16(), r.varbinds())


def decode(data: bytes) -> Pdu:
    """Decode exactly one whole PDU."""
    h = decode_header(data)
    if h.version != VERSION:
        raise DecodeError("unsupported AgentX version %d" % h.version)
    if len(data) != HEADER_LEN + h.payload_length:
        raise DecodeError("payload_length %d but %d payload bytes"
                          % (h.payload_length, len(data) - HEADER_LEN))
    r = _Reader(bytes(data[HEADER_LEN:]), h.big_endian)
    has_ctx = bool(h.flags & NON_DEFAULT_CONTEXT)

    def ctx():
        return r.octets() if has_ctx else None

    cls = _BODY_BY_TYPE.get(h.type)
    if cls is None:
        body = Raw(h.type, r.take(r.left()))
    elif cls is Open:
        timeout = r.u8()
        r.take(3)
        body = Open(timeout, r.oid(), r.octets())
    elif cls is Close:
        reason = r.u8()
        r.take(3)
        body = Close(reason)
    elif cls in (Register, Unregister):
        c = ctx()
        timeout, priority, range_subid, _ = r.take(4)
        subtree = r.oid()
        upper = r.u32() if range_subid else None
        if cls is Register:
            body = Register(subtree, timeout, priority, range_subid, upper, c)
        else:
            body = Unregister(subtree, priority, range_subid, upper, c)
    elif issubclass(cls, _RangesBody):
        c = ctx()
        body = cls(r.ranges(), c)
    elif cls is GetBulk:
        c = ctx()
        nr = r.u16()
        mr = r.u16()
        body = GetBulk(nr, mr, r.ranges(), c)
    elif issubclass(cls, _VarBindsBody):
        c = ctx()
        body = cls(r.varbinds(), c)
    elif issubclass(cls, _EmptyBody):
        body = cls()
    elif cls is Ping:
        body = Ping(ctx())
    elif cls is AddAgentCaps:
        c = ctx()
        body = AddAgentCaps(r.oid(), r.octets(), c)
    elif cls is RemoveAgentCaps:
        c = ctx()
        body = RemoveAgentCaps(r.oid(), c)
    else:  # Response
        body = _decode_response(r, has_ctx)
    if r.left():
        raise DecodeError("%d bytes left over after %s body"
                          % (r.left(), type_name(h.type)))
    return Pdu(body, h.session_id, h.transaction_id, h.packet_id, h.flags)


# ---------------------------------------------------------------- framing

class Framer:
    """Cuts a byte stream into whole PDUs (20-byte header + payload_length),
    keeping any partial PDU until the rest arrives."""

    def __init__(self, max_payload: int = 1 << 24):
        self._buf = bytearray()
        self.max_payload = max_payload

    def feed(self, data: bytes) -> list:
        self._buf += data
        out = []
        while len(self._buf) >= HEADER_LEN:
            h = decode_header(self._buf)
            if h.payload_length > self.max_payload:
                raise DecodeError("payload_length %d exceeds %d"
                                  % (h.payload_length, self.max_payload))
            total = HEADER_LEN + h.payload_length
            if len(self._buf) < total:
                break
            out.append(bytes(self._buf[:total]))
            del self._buf[:total]
        return out

    @property
    def pending(self) -> bytes:
        return bytes(self._buf)


# ---------------------------------------------------------------- JSON view

def _text(b: bytes) -> str:
    return b.decode("utf-8", errors="replace")


def describe_value(t: int, v):
    if t in (VarType.OCTET_STRING, VarType.OPAQUE):
        return v.hex()
    if t == VarType.IP_ADDRESS:
        return ".".join(str(x) for x in v) if len(v) == 4 else v.hex()
    if t == VarType.OBJECT_IDENTIFIER:
        return oid_str(v)
    return v


def describe_varbind(vb: VarBind) -> dict:
    d = {"oid": oid_str(vb.name), "type": var_type_name(vb.type),
         "value": describe_value(vb.type, vb.value)}
    if vb.type == VarType.OCTET_STRING:
        d["text"] = _text(vb.value)
    return d


def describe(pdu: Pdu) -> dict:
    """JSON-ready view of a PDU body (octet strings as hex, OIDs dotted)."""
    b = pdu.body
    d: dict = {}
    if getattr(b, "context", None) is not None:
        d["context"] = _text(b.context)
    if isinstance(b, (Open, AddAgentCaps)):
        if isinstance(b, Open):
            d["timeout"] = b.timeout
        d["id"] = oid_str(b.id)
        d["descr"] = _text(b.descr)
        d["descr_hex"] = b.descr.hex()
    elif isinstance(b, RemoveAgentCaps):
        d["id"] = oid_str(b.id)
    elif isinstance(b, Close):
        d["reason"] = b.reason
    elif isinstance(b, (Register, Unregister)):
        d.update(subtree=oid_str(b.subtree), priority=b.priority,
                 range_subid=b.range_subid, upper_bound=b.upper_bound)
        if isinstance(b, Register):
            d["timeout"] = b.timeout
    elif isinstance(b, (Get, GetNext, GetBulk)):
        if isinstance(b, GetBulk):
            d["non_repeaters"] = b.non_repeaters
            d["max_repetitions"] = b.max_repetitions
        d["ranges"] = [{"start": oid_str(r.start), "end": oid_str(r.end),
                        "include": r.include} for r in b.ranges]
    elif isinstance(b, Response):
        d.update(sys_uptime=b.sys_uptime, error=b.error, index=b.index)
        try:
            d["error_name"] = ResError(b.error).name
        except ValueError:
            pass
    elif isinstance(b, Raw):
        d["payload_hex"] = b.payload.hex()
    if hasattr(b, "varbinds"):
        d["varbinds"] = [describe_varbind(vb) for vb in b.varbinds]
    return d
