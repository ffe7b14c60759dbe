"""DRAX commands of the simulated BMC besides the status reply: the legacy
flash pass string (0x0050, sub-operation 4) and the credential probe
(0x0124), plus the channel ping (0x0FFF)."""

import struct

HDR = struct.Struct("<HHHBB")
CMD_PING = 0x0FFF
CMD_LEGACY_FLASH = 0x0050
CMD_PELKO_INFO = 0x0124


def handle(sim, seq, cmd, plain):
    if cmd == CMD_PING:
        body = bytearray(16)
    elif cmd == CMD_LEGACY_FLASH:
        body = bytearray(189)
        sub = struct.unpack_from("<I", plain, 8)[0] if len(plain) >= 12 else 0
        if sub != 4:
            struct.pack_into("<I", body, 8, 1)
        else:
            text = str(sim.control.get("pass_string", "simpass")).encode()[:122]
            body[66:66 + len(text)] = text
    elif cmd == CMD_PELKO_INFO:
        body = bytearray(24)
    else:
        return None
    HDR.pack_into(body, 0, len(body), seq, cmd | 0x8000, 0, 0)
    return bytes(body)
