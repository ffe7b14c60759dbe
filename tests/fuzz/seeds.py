#!/usr/bin/python3
"""Writes the fuzz targets' seed corpus from the test bed's host profiles.

    tests/fuzz/seeds.py        (from the top of the tree)

Each target's folder corpus/<target>/ gets a few seeds named after the fixture
they come from; run again after a profile changes. Inputs that libFuzzer
finds worth keeping can be added beside them; crash inputs go to
crashes/<target>/ and replay in `make test` until the fault is mended.
"""
import os
import pathlib

top = pathlib.Path(__file__).resolve().parents[2]
hosts = top / "testbed/esxi/hosts"
corpus = top / "tests/fuzz/corpus"


def seed(target, name, data):
    d = corpus / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


for profile in sorted(p.name for p in hosts.iterdir() if p.is_dir()):
    base = hosts / profile
    smbios = base / "smbios.bin"
    if smbios.exists():
        image = smbios.read_bytes()
        seed("smbios_reader", profile, image)
        seed("smbios_table", profile, image[0x1F:])
    # The host-command target's first byte picks the parser.
    for pick, fixture in ((0, "df.txt"), (1, "ps-cCu.txt"), (4, "vsish-memory-comprehensive.txt"),
                          (5, "system-version-get.txt")):
        f = base / fixture
        if f.exists():
            seed("host_commands", f"{profile}-{fixture}", bytes([pick]) + f.read_bytes())

seed("host_commands", "release-date", bytes([2]) + b"2023-05-17T10:20:30.123456+00:00")
seed("host_commands", "software", bytes([3]) + b"Maker\nmaker-smx-provider")
seed("text_codecs", "base64", b"SGVsbG8sIHdvcmxkIQ==")
seed("text_codecs", "empty", b"")
seed("credential_file", "plain", b"# comment\ncredfmt=plain\nuser=admin\npassword=secret\n")
seed("credential_file", "encoded", b"credfmt=encoded\nuser = abc\n;x\npassword=  \n")
# A reply of the channel-security test's vector (key bytes 0..31, receive IV
# 0x40..0x4B), a destination of 64 bytes, then a plain packet of service 13.
seed("klix_security_recv", "gcm-reply", bytes([4]) + bytes.fromhex(
    "2400020150800001e2b9ae23677ec4478882507e4c5bd979ef54a18490a93d3a55e26937"))
seed("klix_security_recv", "plain", bytes([2]) + bytes.fromhex("1000020094000d00") + bytes(8))
# NVRAM replies: flags, value size, then completion code and the variable reply.
seed("nvram_reply", "found", bytes.fromhex("0004" "00" "00" "00" "0400" "100e0000"))
seed("nvram_reply", "not-found", bytes.fromhex("0004" "00" "00" "88" "0000"))
seed("nvram_reply", "completion-error", bytes.fromhex("0004" "c1"))


def agentx(ptype, payload, network=False, packet_id=7):
    import struct
    order = ">" if network else "<"
    flags = 0x10 if network else 0
    return struct.pack(order + "BBBBIIII", 1, ptype, flags, 0, 1, 2, packet_id, len(payload)) + payload


def link(cmd, word8, word12, data=b"", seq=1):
    import struct
    return struct.pack("<HHHHII", 16 + len(data), seq, cmd, 13, word8, word12) + data


def framed(*packets):
    import struct
    return b"".join(struct.pack("<H", len(p)) + p for p in packets)


# AgentX stream: the first byte is the piece size of each receive.
two = agentx(18, bytes(8)) + agentx(18, bytes(4), network=True)
seed("agentx_stream", "two-whole", bytes([0]) + two)
seed("agentx_stream", "two-split", bytes([7]) + two)
seed("agentx_stream", "oversized", bytes([0]) + agentx(18, b"")[:16] + (9000).to_bytes(4, "little") + bytes(64))

# BMC-link packets: AgentX data, its response form, log text, shutdown, hello answer.
pdu = agentx(18, bytes(8))
seed("link_recv", "agentx", framed(link(0x0094, 0, len(pdu), pdu), link(0x8094, 0, len(pdu), pdu)))
seed("link_recv", "event-log", framed(link(0x0095, 0, 11, b"BMC log txt")))
seed("link_recv", "shutdown", framed(link(0x0195, 1, 30, b"power button\0")))
seed("link_recv", "hello-answer", framed(link(0x8093, 0, 0), link(0x8093, 5, 0)))

# The reverse-mode proxy's parsers: the first byte picks one.
def oid(prefix, subs, network=False):
    import struct
    order = ">" if network else "<"
    return bytes([len(subs), prefix, 0, 0]) + b"".join(struct.pack(order + "I", s) for s in subs)


def varbind(vtype, name, value, network=False):
    import struct
    order = ">" if network else "<"
    return struct.pack(order + "HH", vtype, 0) + name + value


for network in (False, True):
    import struct
    o = ">" if network else "<"
    notify = (varbind(67, oid(2, (1, 1, 3, 0), network), struct.pack(o + "I", 12345), network)
              + varbind(6, oid(6, (3, 1, 1, 4, 1, 0), network),
                        oid(4, (1, 232, 0, 11003), network), network)
              + varbind(4, oid(4, (1, 232, 3), network), struct.pack(o + "I", 3) + b"a\0b\0", network)
              + varbind(70, oid(4, (1, 232, 2), network), bytes(8), network))
    seed("rev_parsers", "notify-network" if network else "notify", bytes([0]) + agentx(12, notify, network))
for profile in sorted(p.name for p in hosts.iterdir() if p.is_dir()):
    for pick, fixture in ((1, "snmp.xml"), (2, "network-ip-interface-ipv4-get.txt")):
        f = hosts / profile / fixture
        if f.exists():
            seed("rev_parsers", f"{profile}-{fixture}", bytes([pick]) + f.read_bytes())

# The Redfish client's parsers: a tunnel answer, a URL, and the type 42
# record of each vNIC profile (taken from its SMBIOS image).
seed("redfish_parsers", "answer",
     b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nLocation: /redfish/v1/"
     b"SessionService/Sessions/1\r\nX-Auth-Token: 0123\r\n\r\n{\"Id\": \"1\"}")
seed("redfish_parsers", "url", b"https://root:pw@169.254.95.118:8443/redfish/v1?$top=1#f")
for profile in sorted(p.name for p in hosts.iterdir() if p.is_dir()):
    smbios = hosts / profile / "smbios.bin"
    if not smbios.exists():
        continue
    image = smbios.read_bytes()[0x1F:]
    at = 0
    while at + 4 <= len(image):
        rtype, length = image[at], image[at + 1]
        if rtype == 42:
            seed("redfish_parsers", f"{profile}-type42", image[at:at + length])
        end = image.find(b"\0\0", at + length)
        if rtype == 127 or end < 0:
            break
        at = end + 2
