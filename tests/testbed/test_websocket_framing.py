"""The simulator's hand-rolled websocket framing against RFC 6455's own
examples (section 1.3 for the accept key, section 5.7 for frames)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testbed", "bmcsim"))
import websocket  # noqa: E402

MASK = bytes([0x37, 0xFA, 0x21, 0x3D])


def test_accept_key():
    assert websocket.accept_key("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


@pytest.mark.parametrize("wire, mask, opcode, fin, payload", [
    ("810548656c6c6f", None, 0x1, True, b"Hello"),
    ("818537fa213d7f9f4d5158", MASK, 0x1, True, b"Hello"),
    ("010348656c", None, 0x1, False, b"Hel"),
    ("8a0548656c6c6f", None, 0xA, True, b"Hello"),
    ("827e0100" + "00" * 256, None, 0x2, True, bytes(256)),
    ("827f0000000000010000" + "00" * 65536, None, 0x2, True, bytes(65536)),
])
def test_frames_of_the_rfc(wire, mask, opcode, fin, payload):
    wire = bytes.fromhex(wire)
    assert websocket.encode_frame(opcode, payload, fin=fin, mask=mask) == wire
    parser = websocket.FrameParser(require_mask=mask is not None, max_payload=1 << 20)
    # Byte by byte first: a frame is only given once it is whole.
    got = []
    for i in range(min(len(wire), 12)):
        got += parser.feed(wire[i:i + 1])
    got += parser.feed(wire[12:])
    assert got == [(fin, opcode, payload)]


def test_fragments_assemble_and_controls_pass_between():
    parser, assembler = websocket.FrameParser(), websocket.Assembler()
    wire = (websocket.encode_frame(0x1, b"Hel", fin=False, mask=MASK)
            + websocket.encode_frame(0x9, b"", mask=MASK)
            + websocket.encode_frame(0x0, b"lo", mask=MASK))
    out = [assembler.add(*f) for f in parser.feed(wire)]
    assert out == [None, (0x9, b""), (0x1, b"Hello")]


@pytest.mark.parametrize("wire, code", [
    ("810548656c6c6f", 1002),                   # a client frame without a mask
    ("c18537fa213d7f9f4d5158", 1002),           # a reserved bit
    ("098537fa213d7f9f4d5158", 1002),           # a fragmented control frame
    ("82ff" + "0000000000100001" + "37fa213d", 1009),  # over the message limit
])
def test_refused_frames(wire, code):
    with pytest.raises(websocket.ProtocolError) as e:
        websocket.FrameParser().feed(bytes.fromhex(wire))
    assert e.value.code == code


def test_continuation_without_a_message():
    with pytest.raises(websocket.ProtocolError):
        websocket.Assembler().add(True, 0x0, b"x")
