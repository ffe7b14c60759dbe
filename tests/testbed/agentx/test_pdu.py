"""AgentX codec against bytes laid out by hand from RFC 2741's field tables
and against PDUs captured from net-snmp 5.9.3 on the wire."""

import pytest

from testbed.agentx import pdu as ax
from testbed.agentx.pdu import VarBind, VarType as T


def h(*chunks):
    return bytes.fromhex("".join(chunks).replace(" ", ""))


# ------------------------------------------------------------- header

@pytest.mark.parametrize("raw", [
    # version type flags res | sessionID | transactionID | packetID | length
    h("01 0c 10 00", "00000007", "0000002a", "00000100", "00000000"),
    h("01 0c 00 00", "07000000", "2a000000", "00010000", "00000000"),
], ids=["network-order", "little-endian"])
def test_header_fields_follow_byte_order_flag(raw):
    hd = ax.decode_header(raw)
    assert (hd.version, hd.type, hd.session_id, hd.transaction_id,
            hd.packet_id, hd.payload_length) == (1, ax.PduType.NOTIFY, 7, 42,
                                                 256, 0)
    assert hd.big_endian == bool(raw[2] & 0x10)
    p = ax.decode(raw)
    assert p.body == ax.Notify([], None)
    assert ax.encode(p) == raw


# ------------------------------------------------------------- OIDs

@pytest.mark.parametrize("raw,oid,include", [
    (h("00 00 00 00"), (), False),                            # null OID
    (h("04 02 00 00 00000001 00000001 00000001 00000000"),
     (1, 3, 6, 1, 2, 1, 1, 1, 0), False),                     # prefix 2
    (h("09 00 00 00 00000001 00000003 00000006 00000001 00000002"
       "00000001 00000001 00000001 00000000"),
     (1, 3, 6, 1, 2, 1, 1, 1, 0), False),                     # not compressed
    (h("00 04 00 00"), (1, 3, 6, 1, 4), False),               # prefix only
    (h("03 00 01 00 00000001 00000002 00000003"), (1, 2, 3), True),
    (h("02 04 01 00 000000e8 ffffffff"),
     (1, 3, 6, 1, 4, 232, 0xFFFFFFFF), True),
])
def test_oid_layouts_in_a_search_range(raw, oid, include):
    # a GetNext carrying the OID as start, null OID as end
    payload = raw + h("00 00 00 00")
    pkt = h("01 06 10 00 00000001 00000002 00000003", "%08x" % len(payload)) \
        + payload
    (rng,) = ax.decode(pkt).body.ranges
    assert (rng.start, rng.include, rng.end) == (oid, include, ())


@pytest.mark.parametrize("oid,raw", [
    ((1, 3, 6, 1, 2, 1, 1, 1, 0),
     h("04 02 00 00 00000001 00000001 00000001 00000000")),
    ((1, 3, 6, 1, 4), h("00 04 00 00")),
    # prefix 0 means "no prefix", and a prefix is one byte
    ((1, 3, 6, 1, 0, 5), h("06 00 00 00 00000001 00000003 00000006 00000001"
                            "00000000 00000005")),
    ((1, 3, 6, 1, 256), h("05 00 00 00 00000001 00000003 00000006 00000001"
                          "00000100")),
    ((1, 3, 6), h("03 00 00 00 00000001 00000003 00000006")),
])
def test_encoder_uses_prefix_only_where_allowed(oid, raw):
    enc = ax.encode(ax.Pdu(ax.RemoveAgentCaps(oid), 1, 2, 3))
    assert enc[ax.HEADER_LEN:] == raw


def test_oid_over_128_subids_is_refused():
    with pytest.raises(ValueError):
        ax.encode(ax.Pdu(ax.RemoveAgentCaps(tuple(range(129)))))


# ------------------------------------------------------------- varbinds

ENT = "00000001 000000e8"  # 1.232 after prefix 4
# one varbind of every type, names 1.3.6.1.4.1.232.<n>.0 (prefix 4)
NOTIFY_ALL_TYPES_BE = h(
    "01 0c 10 00 00000001 00000002 00000003 00000184",
    "0002 0000 04040000", ENT, "00000001 00000000", "fffffffb",
    "0004 0000 04040000", ENT, "00000002 00000000", "00000005 6162636465 000000",
    "0005 0000 04040000", ENT, "00000003 00000000",
    "0006 0000 04040000", ENT, "00000004 00000000",
    "05060000 00000003 00000001 00000001 00000005 00000001",
    "0040 0000 04040000", ENT, "00000005 00000000", "00000004 c0000201",
    "0041 0000 04040000", ENT, "00000006 00000000", "ffffffff",
    "0042 0000 04040000", ENT, "00000007 00000000", "00000007",
    "0043 0000 04040000", ENT, "00000008 00000000", "00000064",
    "0044 0000 04040000", ENT, "00000009 00000000", "00000003 9f7804 00",
    "0046 0000 04040000", ENT, "0000000a 00000000", "0102030405060708",
    "0080 0000 04040000", ENT, "0000000b 00000000",
    "0081 0000 04040000", ENT, "0000000c 00000000",
    "0082 0000 04040000", ENT, "0000000d 00000000",
)


def _n(i):
    return (1, 3, 6, 1, 4, 1, 232, i, 0)


ALL_TYPES = [
    VarBind(_n(1), T.INTEGER, -5),
    VarBind(_n(2), T.OCTET_STRING, b"abcde"),
    VarBind(_n(3), T.NULL, None),
    VarBind(_n(4), T.OBJECT_IDENTIFIER, (1, 3, 6, 1, 6, 3, 1, 1, 5, 1)),
    VarBind(_n(5), T.IP_ADDRESS, bytes([192, 0, 2, 1])),
    VarBind(_n(6), T.COUNTER32, 0xFFFFFFFF),
    VarBind(_n(7), T.GAUGE32, 7),
    VarBind(_n(8), T.TIME_TICKS, 100),
    VarBind(_n(9), T.OPAQUE, b"\x9f\x78\x04"),
    VarBind(_n(10), T.COUNTER64, 0x0102030405060708),
    VarBind(_n(11), T.NO_SUCH_OBJECT, None),
    VarBind(_n(12), T.NO_SUCH_INSTANCE, None),
    VarBind(_n(13), T.END_OF_MIB_VIEW, None),
]


def test_notify_with_every_varbind_type():
    p = ax.decode(NOTIFY_ALL_TYPES_BE)
    assert (p.session_id, p.transaction_id, p.packet_id) == (1, 2, 3)
    assert p.body.varbinds == ALL_TYPES
    assert ax.encode(p) == NOTIFY_ALL_TYPES_BE


def test_json_view_of_varbinds():
    d = ax.describe(ax.decode(NOTIFY_ALL_TYPES_BE))["varbinds"]
    assert [(x["type"], x["value"]) for x in d] == [
        ("Integer", -5), ("OctetString", "6162636465"), ("Null", None),
        ("ObjectIdentifier", "1.3.6.1.6.3.1.1.5.1"), ("IpAddress", "192.0.2.1"),
        ("Counter32", 4294967295), ("Gauge32", 7), ("TimeTicks", 100),
        ("Opaque", "9f7804"), ("Counter64", 0x0102030405060708),
        ("noSuchObject", None), ("noSuchInstance", None),
        ("endOfMibView", None)]
    assert d[0]["oid"] == "1.3.6.1.4.1.232.1.0"
    assert d[1]["text"] == "abcde"


@pytest.mark.parametrize("s,pad", [(b"", ""), (b"a", "000000"),
                                   (b"abc", "00"), (b"abcd", ""),
                                   (b"abcde", "000000")])
def test_octet_string_padding(s, pad):
    raw = h("00000000 0000 0000", "0004 0000 00000000",
            "%08x" % len(s), s.hex(), pad)
    pkt = h("01 12 10 00 00000000 00000000 00000000", "%08x" % len(raw)) + raw
    assert ax.decode(pkt).body.varbinds == [VarBind((), T.OCTET_STRING, s)]
    assert ax.encode(ax.decode(pkt)) == pkt


def test_little_endian_response_with_64_bit_and_negative_values():
    pkt = h("01 12 00 00 05000000 06000000 07000000 3c000000",
            "e8030000 0000 0000",
            "4600 0000 03040000 01000000 e8000000 01000000",
            "0807060504030201",
            "0200 0000 03040000 01000000 e8000000 02000000", "feffffff")
    b = ax.decode(pkt).body
    assert (b.sys_uptime, b.error, b.index, b.context) == (1000, 0, 0, None)
    assert b.varbinds == [
        VarBind((1, 3, 6, 1, 4, 1, 232, 1), T.COUNTER64, 0x0102030405060708),
        VarBind((1, 3, 6, 1, 4, 1, 232, 2), T.INTEGER, -2)]
    assert ax.encode(ax.decode(pkt)) == pkt


# ------------------------------------------------------------- PDU bodies

BODIES_BE = [
    ("Open", h("01 01 10 00 00000000 00000000 00000001 0000001c",
               "05 000000", "02 04 00 00", ENT, "00000005 7a61766476 000000"),
     ax.Open(5, (1, 3, 6, 1, 4, 1, 232), b"zavdv")),
    ("Close", h("01 02 10 00 00000009 00000000 00000002 00000004",
                "05 000000"), ax.Close(ax.CloseReason.SHUTDOWN)),
    ("Register range", h("01 03 10 00 00000009 00000000 00000003 00000028",
                         "00 7f 0b 00",
                         "07 02 00 00 00000001 00000002 00000002 00000001"
                         "00000001 00000001 00000001", "00000016"),
     ax.Register((1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 1, 1), 0, 127, 11, 22)),
    ("Register context", h("01 03 18 00 00000009 00000000 00000004 00000018",
                           "00000002 6330 0000", "1e 64 00 00",
                           "02 04 00 00", ENT),
     ax.Register((1, 3, 6, 1, 4, 1, 232), 30, 100, 0, None, b"c0")),
    ("Unregister", h("01 04 10 00 00000009 00000000 00000005 00000008",
                     "00 7f 00 00", "00 04 00 00"),
     ax.Unregister((1, 3, 6, 1, 4), 127)),
    ("GetBulk", h("01 07 10 00 00000009 00000011 00000006 0000002c",
                  "0001 000a",
                  "03 04 01 00", ENT, "00000001", "03 04 00 00", ENT,
                  "00000002",
                  "00 00 00 00", "00 00 00 00"),
     ax.GetBulk(1, 10, [ax.SearchRange((1, 3, 6, 1, 4, 1, 232, 1),
                                       (1, 3, 6, 1, 4, 1, 232, 2), True),
                        ax.SearchRange((), (), False)])),
    ("TestSet", h("01 08 10 00 00000009 00000012 00000007 0000001c",
                  "0002 0000 04040000", ENT, "00000001 00000000", "0000002a"),
     ax.TestSet([VarBind(_n(1), T.INTEGER, 42)])),
    ("CommitSet", h("01 09 10 00 00000009 00000012 00000008 00000000"),
     ax.CommitSet()),
    ("Ping context", h("01 0d 18 00 00000009 00000000 00000009 00000008",
                       "00000003 637478 00"), ax.Ping(b"ctx")),
    ("AddAgentCaps", h("01 10 10 00 00000009 00000000 0000000a 00000014",
                       "02 04 00 00", ENT, "00000003 616263 00"),
     ax.AddAgentCaps((1, 3, 6, 1, 4, 1, 232), b"abc")),
    ("IndexAllocate", h("01 0e 10 00 00000009 00000000 0000000b 00000018",
                        "0002 0000 03040000", ENT, "00000001", "00000000"),
     ax.IndexAllocate([VarBind((1, 3, 6, 1, 4, 1, 232, 1), T.INTEGER, 0)])),
    ("Response error", h("01 12 10 00 00000009 00000000 0000000c 00000008",
                         "00000064 0107 0000"),
     ax.Response(100, ax.ResError.DUPLICATE_REGISTRATION, 0, [])),
]


@pytest.mark.parametrize("name,raw,body", BODIES_BE,
                         ids=[b[0] for b in BODIES_BE])
def test_pdu_bodies_from_field_tables(name, raw, body):
    p = ax.decode(raw)
    assert p.body == body
    assert ax.encode(p) == raw


# Captured between net-snmp 5.9.3's snmpd master and an snmpd -X sub-agent
# (host order, so little-endian; note the empty default context it sends).
NETSNMP_OPEN = h("010100000000000000000000ba7f282f3c000000010000000504000001"
                 "000000881f000003000000020000000a000000190000004e65742d534e"
                 "4d50204167656e7458207375622d6167656e74000000")
NETSNMP_REGISTER = h("010308000600000000000000bb7f282f1c00000000000000ff7f0000"
                     "0402000001000000190000000100000001000000")
NETSNMP_GET = h("010508000600000002000000030000003c00000000000000050200000100"
                "0000190000000100000001000000000000000000000005020000010000"
                "001900000001000000020000000000000000000000")
# net-snmp echoes the request's flags in its Response and writes a context
NETSNMP_RESPONSE = h(
    "01120800060000000200000003000000580000000000000000000000000000004300"
    "0000050200000100000019000000010000000100000000000000281701000400000005"
    "02000001000000190000000100000002000000000000000b00000007ea0c150b201b00"
    "2b000000")


def test_net_snmp_captures():
    o = ax.decode(NETSNMP_OPEN)
    assert o.flags & ax.NETWORK_BYTE_ORDER == 0
    assert o.body == ax.Open(1, (1, 3, 6, 1, 4, 1, 8072, 3, 2, 10),
                             b"Net-SNMP AgentX sub-agent")
    r = ax.decode(NETSNMP_REGISTER)
    assert (r.session_id, r.body) == (6, ax.Register(
        (1, 3, 6, 1, 2, 1, 25, 1, 1), 255, 127, 0, None, b""))
    g = ax.decode(NETSNMP_GET)
    assert [x.start for x in g.body.ranges] == [
        (1, 3, 6, 1, 2, 1, 25, 1, 1, 0), (1, 3, 6, 1, 2, 1, 25, 1, 2, 0)]
    assert g.body.context == b""
    resp = ax.decode(NETSNMP_RESPONSE)
    assert (resp.transaction_id, resp.packet_id) == (2, 3)
    assert resp.body.varbinds == [
        VarBind((1, 3, 6, 1, 2, 1, 25, 1, 1, 0), T.TIME_TICKS, 0x011728),
        VarBind((1, 3, 6, 1, 2, 1, 25, 1, 2, 0), T.OCTET_STRING,
                h("07ea0c150b201b002b0000"))]
    for raw in (NETSNMP_OPEN, NETSNMP_REGISTER, NETSNMP_GET, NETSNMP_RESPONSE):
        assert ax.encode(ax.decode(raw)) == raw


def test_response_with_context_flag_but_rfc_layout():
    raw = h("01 12 08 00 01000000 00000000 01000000 08000000",
            "10000000 0000 0000")
    b = ax.decode(raw).body
    assert (b.sys_uptime, b.varbinds, b.context) == (16, [], None)


@pytest.mark.parametrize("body", [b for _, _, b in BODIES_BE] + [
    ax.Notify(ALL_TYPES, b"ctx"), ax.GetNext([ax.SearchRange((1, 3), (1, 4))]),
    ax.Get([ax.SearchRange(_n(1))], b""), ax.UndoSet(), ax.CleanupSet(),
    ax.IndexDeallocate(ALL_TYPES[:2]), ax.RemoveAgentCaps((1, 2), b"x"),
    ax.Response(1, 0, 0, ALL_TYPES), ax.Raw(99, b"\1\2\3\4")])
@pytest.mark.parametrize("flags", [0x10, 0x00])
def test_round_trip_both_byte_orders(body, flags):
    raw = ax.encode(ax.Pdu(body, 0x01020304, 5, 0xA0B0C0D0, flags))
    p = ax.decode(raw)
    assert p.body == body
    assert (p.session_id, p.transaction_id, p.packet_id) == (
        0x01020304, 5, 0xA0B0C0D0)
    assert bool(p.flags & ax.NON_DEFAULT_CONTEXT) == (
        getattr(body, "context", None) is not None)


@pytest.mark.parametrize("raw,msg", [
    (h("01 0c 10 00 00000000 00000000 00000000"), "header"),
    (h("02 0d 10 00 00000000 00000000 00000000 00000000"), "version"),
    (h("01 0d 10 00 00000000 00000000 00000000 00000004"), "payload_length"),
    (h("01 02 10 00 00000000 00000000 00000000 00000008 05000000 00000000"),
     "left over"),
    (h("01 01 10 00 00000000 00000000 00000000 0000000c",
       "05000000 00000000 00000009"), "truncated"),
    (h("01 01 10 00 00000000 00000000 00000000 00000008",
       "05000000 02000000"), "truncated"),
    (h("01 0c 10 00 00000000 00000000 00000000 00000008",
       "0007 0000 00000000"), "varbind type"),
])
def test_malformed_pdus_are_refused(raw, msg):
    with pytest.raises(ax.DecodeError, match=msg):
        ax.decode(raw)


# ------------------------------------------------------------- framer

STREAM = [NETSNMP_OPEN, BODIES_BE[1][1], NETSNMP_RESPONSE,
          BODIES_BE[7][1], NOTIFY_ALL_TYPES_BE]


def test_framer_glued_stream():
    f = ax.Framer()
    assert f.feed(b"".join(STREAM)) == STREAM
    assert f.pending == b""


def test_framer_byte_by_byte_keeps_partial_data():
    f = ax.Framer()
    data = b"".join(STREAM)
    out = []
    for i in range(len(data)):
        out += f.feed(data[i:i + 1])
        assert f.pending == data[sum(map(len, out)):i + 1]
    assert out == STREAM


@pytest.mark.parametrize("cut", range(1, len(NETSNMP_OPEN) + 20))
def test_framer_split_anywhere(cut):
    # the little-endian length must not be read as network order
    data = NETSNMP_OPEN + NOTIFY_ALL_TYPES_BE
    f = ax.Framer()
    out = f.feed(data[:cut])
    out += f.feed(data[cut:])
    assert out == [NETSNMP_OPEN, NOTIFY_ALL_TYPES_BE]


def test_framer_refuses_absurd_length():
    f = ax.Framer(max_payload=1024)
    with pytest.raises(ax.DecodeError):
        f.feed(h("01 01 10 00 00000000 00000000 00000000 00001004"))
