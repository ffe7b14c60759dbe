# sandbox: --bmc 6
"""The NIC module through Debian's snmpd and snmpwalk on the default host
profile: seven NICs played by veth interfaces the sandbox made from the
profile's NIC list (vmnic7, the DPU's management port, and the virtual USB
NIC are left out of the physical NICs), the profile's nicmgmt.json filling in
what a veth cannot show. Expected values are worked out by hand from the
profile's files and the frames sent."""

import json
import os
import subprocess
import sys
import time

import pytest

from zavlib import MASTER_SOCKET, Zavdv, wait_until
from testbed.snmp import Snmpd, snmpget, snmpwalk

UDP = 1171
PHYS = "1.3.6.1.4.1.232.18.2.3.1"
LOG = "1.3.6.1.4.1.232.18.2.2.1"
IF = "1.3.6.1.2.1.2.2"
IPADDR = "1.3.6.1.2.1.4.20"
IPV6 = "1.3.6.1.2.1.55.1.8"
IPADDRESS = "1.3.6.1.2.1.4.34"
ROUTE = "1.3.6.1.2.1.4.21"
MAX32 = 4294967295

# name, MAC, MTU, Mbit/s while up (vmnic7 is the services adapter's
# management port: left out, so vmnic8 is NIC 8)
NICS = [("vmnic0", "94:40:c9:10:00:00", 1500, 10000), ("vmnic1", "94:40:c9:10:00:01", 1500, 10000),
        ("vmnic2", "94:40:c9:10:00:02", 1500, 10000), ("vmnic3", "94:40:c9:10:00:03", 1500, 10000),
        ("vmnic4", "ec:0d:9a:20:00:00", 9000, 25000), ("vmnic5", "ec:0d:9a:20:00:01", 9000, 25000),
        ("vmnic6", "00:ae:cd:30:00:00", 1500, 25000), ("vmnic8", "00:10:18:50:00:00", 1500, 100),
        ("vmnic9", "00:10:18:60:00:00", 1500, 1000)]
PCI = ["0000:02:00.0", "0000:02:00.1", "0000:02:00.2", "0000:02:00.3", "0000:37:00.0",
       "0000:37:00.0", "0000:38:00.0", "0000:40:00.0", "0000:41:00.0"]
INTEL = b"ZAV Test Ethernet 4-port 10Gb"       # the test models' row for 8086:1572 1590:00a1
SFP28 = b"CVL Ethernet 10/25Gb 2-port SFP28 Adapter"   # SMBIOS type 203 of bus 0x37
# name, speed-duplex code, bit rate, duplex column (10000 and more do not fit 32 bits)
LINK = {100: (5, 100000000, 2), 1000: (8, 1000000000, 3), 10000: (9, 0, 3), 25000: (10, 0, 3)}
VNIC = 10
# Raw frames sent before the agent starts (IPv6 is off on both ends, so
# nothing else moves): seven of 114 bytes from the wire into vmnic2, which no
# protocol takes (dropped), and five of 60 bytes out of vmnic1.
RX_FRAMES, RX_SIZE = 7, 114
TX_FRAMES, TX_SIZE = 5, 60


def mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


CALLS = "/tmp/nic-calls.jsonl"

SEND = """
import socket, sys
nic, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
frame = bytes.fromhex("ffffffffffff" "0200000000aa" "88b5") + bytes(size - 14)
with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
    s.bind((nic, 0))
    for _ in range(count):
        s.send(frame)
"""


def send_frames(nic, count, size, wire=False):
    ns = ["nsenter", "--net=/run/netns/wire"] if wire else []
    subprocess.run(ns + [sys.executable, "-c", SEND, nic, str(count), str(size)], check=True)


def calls(line):
    with open(CALLS) as f:
        return sum(1 for c in map(json.loads, f) if " ".join(c["argv"]) == line)


@pytest.fixture(scope="module")
def agent():
    env = dict(os.environ, ZAV_CALLS=CALLS)
    send_frames("vmnic2", RX_FRAMES, RX_SIZE, wire=True)
    send_frames("vmnic1", TX_FRAMES, TX_SIZE)
    with Snmpd(MASTER_SOCKET, udp_port=UDP):
        a = Zavdv(env=env).start()
        a.started = time.monotonic()
        a.wait_line("ZAV AgentX subagent connected", timeout=15)
        wait_until(lambda: snmpget("1.3.6.1.4.1.232.18.1.1.0", UDP)[0].value == 1, 15,
                   "kvrNic registered")
        yield a
        a.stop()


def table(oid):
    out = {}
    for v in snmpwalk(oid, UDP):
        col, *row = v.oid[len(oid) + 3:].split(".")
        out.setdefault(".".join(row), {})[int(col)] = v.value
    return out


def test_caching_by_the_calls_log(agent):
    # The first rebuild reads the NIC list twice (its count, then the list);
    # the three per-NIC tables' first loads each ask for the vNIC once more.
    assert calls("localcli network nic list") == 5
    assert calls("localcli network ip interface ipv4 get") == 2
    snmpget("1.3.6.1.2.1.2.1.0", UDP)   # ifNumber asks for the vNIC itself
    assert calls("localcli network nic list") == 6
    for _ in range(2):
        for oid in (PHYS, LOG, IF, IPADDR, IPV6, IPADDRESS, ROUTE):
            snmpwalk(oid, UDP)
    if time.monotonic() - agent.started < 55:
        # Inside the 60 s of the first rebuild: no command ran again.
        assert calls("localcli network ip interface ipv4 get") == 2
        assert calls("localcli network nic list") == 6


def test_scalars(agent):
    got = [snmpget(o, UDP)[0].value for o in
           ("1.3.6.1.4.1.232.18.1.1.0", "1.3.6.1.4.1.232.18.1.2.0", "1.3.6.1.4.1.232.18.1.3.0",
            "1.3.6.1.4.1.232.18.2.2.2.0", "1.3.6.1.2.1.2.1.0")]
    # vmnic3 has been down since start: condition 1, which the overall
    # conditions count as 2 while its link was never up.
    assert got == [1, 45, 2, 2, VNIC]
    # The module's bytes of the status arrays: present, condition, revision.
    assert snmpget("1.3.6.1.4.1.232.11.2.10.1.0", UDP)[0].value[72:76] == bytes([1, 2, 1, 45])
    assert snmpget("1.3.6.1.4.1.232.11.2.10.7.0", UDP)[0].value[14] == 2
    missing = snmpget("1.3.6.1.4.1.232.18.1.4.0", UDP)[0]
    assert missing.value is None or "No Such" in str(missing.type)


def test_physical_adapters(agent):
    rows = table(PHYS)
    assert list(rows) == [str(n) for n in range(1, VNIC + 1)]
    for n, (name, m, mtu, speed) in enumerate(NICS, 1):
        r = rows[str(n)]
        up = name != "vmnic3"
        code, bps, duplex = LINK[speed] if up else (1, 0, 1)
        assert (r[1], r[2], r[3], r[4]) == (n, bytes([n, 0, 0, 0]), 255, mac(m)), name
        assert (r[6], r[7], r[8], r[9], r[15], r[35], r[40], r[42]) == (
            0, 0, -1, 0, 1, -1, -1, -1), name          # interrupt lines 255 read 0
        assert (r[11], r[33], r[34], r[36]) == (duplex, bps, code, speed if up else 0), name
        assert (r[12], r[13], r[14]) == ((2, 2, 2) if up else (1, 1, 1)), name
        assert r[43] == PCI[n - 1].encode(), name
        # column 16 counts the frames sent, 37 and 38 the octets in and out
        sent = TX_FRAMES if name == "vmnic1" else 0
        assert [r[c] for c in range(16, 31)] == [sent] + [0] * 14, name
        # (vmnic5: its counters above 2^32 read their low 32 bits)
        octets = {"vmnic1": (0, TX_FRAMES * TX_SIZE), "vmnic2": (RX_FRAMES * RX_SIZE, 0),
                  "vmnic5": (100, 0)}
        assert (r[37], r[38]) == octets.get(name, (0, 0)), name
    # slot, location, port, product, part number, firmware
    want = {1: (0, b"Slot 0", 1, INTEL, b"Z0A1-Z21", b""),
            2: (0, b"Slot 0", 2, INTEL, b"Z0A1-Z21", b""),
            3: (0, b"Slot 0", 3, INTEL, b"Z0A1-Z21", b""),
            4: (0, b"Slot 0", 4, INTEL, b"Z0A1-Z21", b""),
            # two ports of one function by its nmlx4 driver; SMBIOS names it
            5: (1, b"Slot 1", 1, SFP28, b"P26262-Z21", b"229.0.123.0"),
            6: (1, b"Slot 1", 2, SFP28, b"P26262-Z21", b"229.0.123.0"),
            # vendor 0x1DD8: the SMBIOS name up to its "(", the port of its
            # type 233 record (2) over the PCI cache's (1)
            7: (0, b"Slot 0", 2, b"CVL Services Adapter 2-port 25Gb ", b"UNKNOWN",
                b"1.8.0-C-64"),
            8: (0, b"Slot 0", 1, b"ZAV Test Ethernet 2-port 25Gb", b"Z0B2-Z21", b"226.0.145.0"),
            # SMBIOS says "Network Controller", no model row: the id file's name
            9: (0, b"Slot 0", 1, b"CVL Ethernet 1Gb 4-port Adapter", b"UNKNOWN", b"20.28.41")}
    for n, w in want.items():
        r = rows[str(n)]
        assert (r[5], r[31], r[10], r[39], r[32], r[41]) == w, n
    v = rows[str(VNIC)]
    assert (v[1], v[2], v[4], v[5], v[10], v[31], v[32]) == (
        VNIC, bytes([VNIC, 0, 0, 0]), mac("16:80:c9:40:00:00"), 0, 1, b"Embedded", b"N/A")
    assert (v[11], v[12], v[13], v[14], v[33], v[34], v[36]) == (3, 2, 2, 2, 100000000, 1, 100)
    assert (v[39], v[43]) == (b"CVL Vyr", b"Pseudo")


def test_logical_map(agent):
    rows = table(LOG)
    assert list(rows) == [str(n) for n in range(1, VNIC + 1)]
    ipv6 = {"vmnic0": b"fe80::9640:c9ff:fe10:0 2001:db8::10",
            "vmnic1": b"fe80::9640:c9ff:fe10:0 2001:db8::10",
            "vmnic4": b"2001:db8:1::20", "vmnic5": b"2001:db8:1::20"}
    origin6 = {"vmnic4": 1, "vmnic5": 1}   # vmk1's IPv6 address by DHCP
    for n, (name, m, _, speed) in enumerate(NICS, 1):
        r = rows[str(n)]
        up = name != "vmnic3"
        bps = LINK[speed][1] if up else 0
        assert r == {1: n, 2: bytes([n, 0, 0, 0]), 3: f"Logical Interface for {name}".encode(),
                     4: 2, 5: 1, 6: int(up), 7: bytes([n]), 8: mac(m), 9: 2,
                     10: 2 if up else 1, 11: 2 if up else 1, 12: 0, 13: b"", 14: bps, 15: 0,
                     16: b"", 17: 0, 18: 0, 19: speed if up else 0,
                     20: ipv6.get(name, b"N/A"), 21: name.encode(),
                     22: origin6.get(name, 2), 23: PCI[n - 1].encode()}, name
    v = rows[str(VNIC)]
    assert (v[3], v[6], v[7], v[10], v[11], v[14], v[19], v[20], v[21], v[23]) == (
        b"Logical Interface for vusb0", 1, bytes([VNIC]), 2, 2, 100000000, 100, b"", b"vusb0",
        b"Pseudo")


def test_interfaces(agent):
    rows = table(IF)
    assert list(rows) == [str(n) for n in range(1, VNIC + 1)]
    for n, (name, m, mtu, speed) in enumerate(NICS, 1):
        r = rows[str(n)]
        up = name != "vmnic3"
        assert (r[1], r[3], r[4], r[6]) == (n, 6, mtu, mac(m)), name
        assert r[5] == (min(speed * 1000000, MAX32) if up else 0), name
        assert (r[7], r[8], r[9]) == ((1, 1, 0) if up else (2, 2, 0)), name
        # octets, unicast, non-unicast and discards in; octets out. vmnic5's
        # counters above 2^32 read their low 32 bits.
        rx = {"vmnic2": [RX_FRAMES * RX_SIZE, RX_FRAMES, RX_FRAMES, RX_FRAMES],
              "vmnic5": [100, 1, 1, 0]}.get(name, [0] * 4)
        tx = TX_FRAMES * TX_SIZE if name == "vmnic1" else 0
        assert [r[c] for c in range(10, 22)] == rx + [0, 0, tx] + [0] * 5, name
    assert rows["1"][2] == INTEL and rows["5"][2] == SFP28
    v = rows[str(VNIC)]
    assert (v[2], v[4], v[5], v[7], v[8]) == (b"CVL Vyr", 1500, 100000000, 1, 1)


def test_ip_tables(agent):
    rows = table(IPADDR)
    got = [(r[1], r[2], r[3], r[4], r[5]) for r in rows.values()]
    # vmk1 on the distributed switch (uplinks vmnic5, vmnic4), vmk0 on
    # vSwitch0 (vmnic0, vmnic1), vmk2 on a switch without uplinks, vmk3 on
    # the virtual USB NIC's switch (index VNIC).
    assert list(rows) == ["1", "2", "3", "4", "5"]
    assert got == [("198.51.100.20", 6, "255.255.255.0", 1, 9000),
                   ("198.51.100.20", 5, "255.255.255.0", 1, 9000),
                   ("192.0.2.10", 1, "255.255.255.0", 1, 1500),
                   ("192.0.2.10", 2, "255.255.255.0", 1, 1500),
                   ("169.254.95.120", VNIC, "255.255.255.0", 1, 1500)]

    rows = table(IPV6)
    assert rows == {
        "1": {1: bytes.fromhex("fe800000000000009640c9fffe100000"), 2: 64, 3: 3,
              4: 1, 5: 1},
        "2": {1: bytes.fromhex("20010db8000000000000000000000010"), 2: 64, 3: 2, 4: 1, 5: 1},
        "3": {1: bytes.fromhex("20010db8000100000000000000000020"), 2: 64, 3: 3, 4: 1, 5: 5}}

    rows = table(IPADDRESS)
    v4 = [("1." + str(k), a, i, o) for k, (a, i, o) in enumerate(
        [(b"198.51.100.20", 6, 4), (b"198.51.100.20", 5, 4), (b"192.0.2.10", 1, 2),
         (b"192.0.2.10", 2, 2), (b"169.254.95.120", VNIC, 2)], 1)]
    v6 = [("2." + str(k), a, i, o, s) for k, (a, i, o, s) in enumerate(
        [(b"fe80::9640:c9ff:fe10:0", 1, 1, 1), (b"fe80::9640:c9ff:fe10:0", 2, 1, 1),
         (b"2001:db8::10", 1, 2, 1), (b"2001:db8::10", 2, 2, 1),
         (b"2001:db8:1::20", 6, 1, 5), (b"2001:db8:1::20", 5, 1, 5)], 6)]
    want = {k: {1: 1, 2: a, 3: i, 4: 1, 5: "0.0", 6: o, 7: 1} for k, a, i, o in v4}
    want.update({k: {1: 2, 2: a, 3: i, 4: 1, 5: "0.0", 6: o, 7: s} for k, a, i, o, s in v6})
    assert {k: {c: (str(x) if c == 5 else x) for c, x in r.items()} for k, r in rows.items()} \
        == want

    rows = table(ROUTE)
    assert {k: (r[1], r[2], r[7], r[11]) for k, r in rows.items()} == {
        "1": ("0.0.0.0", 1, "192.0.2.10", "0.0.0.0"),
        "2": ("192.0.2.0", 1, "192.0.2.10", "255.255.255.0"),
        "3": ("198.51.100.0", 6, "198.51.100.20", "255.255.255.0"),
        # vmk9 has no IPv4 record: no next hop, the virtual USB NIC's index.
        "4": ("10.9.0.0", VNIC, "0.0.0.0", "255.255.0.0")}
    assert all((r[3], r[4], r[5], r[6], r[8], r[9], r[10], r[12]) == (-1, -1, -1, -1, 1, 1, 0, -1)
               for r in rows.values())
