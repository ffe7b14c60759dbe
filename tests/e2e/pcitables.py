"""Shared by the PCI table scenarios: the rows of the default host profile
worked out by hand (testbed/esxi/hosts/default: hardware-pci-list.json,
smbios.json, pciids/, with the fictional model rows of the agent's test build
in tests/support/pciTestModels.cpp), walks and GETs through snmpd."""

import os

from zavlib import REPO, Zavdv, records, wait_until
from testbed.snmp import snmpget, snmpwalk

UDP = 1171
SLOT = "1.3.6.1.4.1.232.1.2.13.1.1"
FUNC = "1.3.6.1.4.1.232.1.2.13.2.1"
PROFILES = os.path.join(REPO, "testbed/esxi/hosts")
RAID_E4 = b"Embedded Software RAID SATA Controller"
RAID_OTHER = b"Embedded Software RAID Controller"

# (bus, device, function, class word, prog-if, vendor, device id, subvendor,
#  subdevice, revision, irq, slot, SMBIOS slot type, product name)
FUNCTIONS = [
    (0x00, 0x11, 5, 0x0104, 0x00, 0x103C, 0x193F, 0x1590, 0x00E5, 9, 11, 0, 1,
     b"Embedded SATA controller"),
    (0x00, 0x14, 0, 0x0C03, 0x30, 0x8086, 0xA1AF, 0x1590, 0x00E4, 9, 16, 0, 1,
     b"C620 Series USB 3.0 xHCI"),
    (0x00, 0x17, 0, 0x0106, 0x01, 0x8086, 0xA182, 0x1590, 0x00E4, 9, 11, 0, 1,
     b"C620 Series Chipset Family SATA Controller [AHCI mode]"),
    (0x00, 0x1B, 0, 0x0104, 0x00, 0x103C, 0x193F, 0x1590, 0x00E4, 9, 11, 0, 1,
     b"Embedded SATA controller"),
    (0x01, 0, 0, 0x0880, 0, 0x103C, 0x3306, 0x1590, 0x00E4, 1, 255, 0, 1,
     b"CV Management Processor"),
    (0x01, 0, 1, 0x0300, 0, 0x102B, 0x0538, 0x1590, 0x00E4, 2, 255, 0, 1, b"MGA G200eH3"),
    (0x01, 0, 2, 0x0880, 0, 0x103C, 0x3307, 0x1590, 0x00E4, 1, 255, 0, 1,
     b"CV Management Processor Channel"),
    (0x02, 0, 0, 0x0200, 0, 0x8086, 0x1572, 0x1590, 0x00A1, 2, 255, 0, 1,
     b"ZAV Test Ethernet 4-port 10Gb"),
] + [
    (0x02, 0, f, 0x0200, 0, 0x8086, 0x1572, 0x1590, 0x0000, 2, 255, 0, 1,
     b"Ethernet Controller X710 for 10GbE SFP+") for f in (1, 2, 3)
] + [
    (0x37, 0, f, 0x0200, 0, 0x15B3, 0x1017, 0x1590, 0x00D0, 0, 255, 1, 0xB6,
     b"CVL Ethernet 10/25Gb 2-port SFP28 Adapter") for f in (0, 1)
] + [
    (0x38, 0, 0, 0x0200, 0, 0x1DD8, 0x1004, 0x1DD8, 0x5007, 0, 255, 0, 1,
     b"CVL Services Adapter 2-port 25Gb "),
    (0x40, 0, 0, 0x0200, 0, 0x14E4, 0x16D7, 0x1590, 0x00B2, 1, 255, 0, 1,
     b"ZAV Test Ethernet 2-port 25Gb"),
    (0x41, 0, 0, 0x0200, 0, 0x14E4, 0x1657, 0x103C, 0x00C5, 1, 255, 0, 1,
     b"CVL Ethernet 1Gb 4-port Adapter"),
] + [
    (0x5C, 0, f, 0x0C04, 0, 0x10DF, 0xF400, 0x1590, 0x00F1, 1, 255, 4, 0xA5,
     b"ZAV Test 32Gb 2-port Fibre Channel HBA") for f in (0, 1)
] + [
    (0x5D, 0, 0, 0x0107, 0, 0x9005, 0x028F, 0x1590, 0x00C8, 1, 255, 12, 0xAA,
     b"Smart Storage PQI SAS"),
    (0x5E, 0, 0, 0x0104, 0, 0x1000, 0x10E2, 0x1590, 0x3381, 0, 255, 0, 1,
     b"MegaRAID 12GSAS/PCIe Secure SAS39xx (CVL Storage Controller 3381)"),
    (0xC1, 0, 0, 0x0108, 0x02, 0x144D, 0xA824, 0x1590, 0x00F7, 0, 255, 0, 1,
     b"PM173X NVMe SSD"),
    (0xC2, 0, 0, 0x0B40, 0, 0x8086, 0x37C8, 0x1590, 0x00E4, 4, 255, 3, 1,
     b"C62x Chipset QuickAssist Technology"),
]

CLASS_TEXT = {0x0104: b"RAID Controller", 0x0C03: b"USB Controller", 0x0106: b"SATA Contrller",
              0x0880: b"Base System Peripheral", 0x0300: b"VGA/8514 Compatible Controller",
              0x0200: b"Ethernet Controller", 0x0C04: b"Serial Bus Controller",
              0x0107: b"SAS Controller", 0x0108: b"SSD Controller", 0x0B40: b"Other"}
# SMBIOS data bus width - 2 of the slot records by slot id (PCI, OCP, Storage).
BUS_WIDTH = {1: 11, 4: 9, 10: 10, 12: 9}
PCIE_TYPES = {0xB6: 6, 0xA5: 6, 0xAA: 6, 1: 2}


def expected_functions():
    rows = {}
    for (bus, dev, fn, cls, pi, ven, did, sven, sdid, rev, irq, *_rest) in FUNCTIONS:
        board = cls >> 8 == 2 and sven in (0x103C, 0x0E11)
        rows[f"0.{bus}.{dev}.{fn}"] = {
            1: bus, 2: dev, 3: fn, 4: bytes([pi, cls & 0xFF, cls >> 8]),
            5: CLASS_TEXT[cls], 6: sdid if board else did, 7: sven if board else ven,
            8: rev, 9: irq, 10: 2}
    return rows


def expected_slots():
    rows = {}
    for (bus, dev, fn, cls, _pi, ven, did, _sv, sdid, _r, _i, slot, stype, name) in FUNCTIONS:
        if fn != 0 and (ven, did) != (0x103C, 0x193F) and cls & 0xFF != 6:
            continue
        if (ven, did) == (0x103C, 0x193F):
            name = RAID_E4 if sdid == 0x00E4 else RAID_OTHER
        rows[f"0.{bus}.{dev}.{fn}.{slot}"] = {
            1: bus, 2: dev, 3: slot, 4: b"%04X%04X" % (ven, did), 5: name,
            6: BUS_WIDTH.get(slot, 2), 8: 0, 9: PCIE_TYPES[stype], 10: 1, 11: 0, 12: -1, 13: 0}
    # The available PCI and Mezzanine slots without a device (the OCP one is
    # not listed).
    empty = {"0.112.0.0.5": (5, 3, 2), "0.113.1.0.6": (6, 4, 6)}
    for index, (slot, width, kind) in empty.items():
        rows[index] = {1: int(index.split(".")[1]), 2: int(index.split(".")[2]), 3: slot,
                       4: b"\xff" * 8, 5: b"(Empty)", 6: width, 8: 2, 9: kind, 10: 2,
                       11: 0, 12: -1, 13: 0}
    return rows


def walk(table):
    """{index: {column: value}} of a walk under the table's entry OID."""
    rows = {}
    for v in snmpwalk(table, UDP):
        column, _, index = v.oid[len(table) + 1:].partition(".")
        rows.setdefault(index, {})[int(column)] = v.value
    return rows


def check_gets(table, rows):
    """A GET of every walked OID answers the walked value."""
    oids = [(f"{table}.{c}.{i}", value) for i, cols in rows.items() for c, value in cols.items()]
    for start in range(0, len(oids), 30):
        chunk = oids[start:start + 30]
        got = snmpget([o for o, _ in chunk], UDP)
        assert [(v.oid, v.value) for v in got] == chunk


def start_agent(env=None):
    agent = Zavdv(env=env).start()
    agent.wait_line("ZAV AgentX subagent connected", timeout=15)
    wait_until(lambda: snmpget(f"{FUNC}.1.0.0.0.0", UDP)[0].type != "noSuchObject", 10,
               "kvrSe PCI tables registered")
    return agent


def listing_calls():
    return [c for c in records.calls() if c["argv"] == ["localcli", "hardware", "pci", "list"]]


