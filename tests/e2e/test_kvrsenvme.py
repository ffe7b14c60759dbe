# sandbox: --bmc 6
"""NVMe disks through Debian's snmpd, snmpwalk and snmptrapd: the disks of
the management-library stand-in (platform/vmkmgmt, nvme.txt), mapped to PCI
functions by the host's storage adapter list and PCI listing, one located
by SMBIOS. Expected values are worked out by hand from the profile below.
Time moves by libfaketime, so the 120 s refresh runs when a test says."""

import json
import os
import shutil
import subprocess

import pytest

from zavlib import MASTER_SOCKET, REPO, FakeClock, Zavdv, host_profile, records, wait_until
from testbed.snmp import Snmpd, Snmptrapd, snmpget, snmpwalk

UDP = 1161
TRAP_PORT = 1162
DISK = "1.3.6.1.4.1.232.1.2.23.1.1"
SCALAR = "1.3.6.1.4.1.232.1.2.23.2.2.0"
FLAGS = "1.3.6.1.4.1.232.11.2.11.1.0"
CLOCK = "/tmp/nvme-faketime"
PROFILE = "/tmp/profiles/nvme"
SMBIOS = "/vmfs/devices/char/mem/smbios"
MODEL40 = "ZAV NVMe Datacenter Drive 3.84TB U.3 E3S"  # all 40 bytes


def trap(n):
    return f"1.3.6.1.4.1.232.0.{n}"


FUNCTION = """{addr}
   Address: {addr}
   Segment: 0x0000
   Bus: 0x{bus:02x}
   Slot: 0x00
   Function: 0x0
   VMkernel Name: {vmk}
   Vendor Name: ZAV Test
   Device Name: ZAV Test NVMe Controller
   Configured Owner: VMkernel
   Current Owner: VMkernel
   Vendor ID: 0x{vid:04x}
   Device ID: 0x{did:04x}
   SubVendor ID: 0x1590
   SubDevice ID: 0x00f1
   Device Class: 0x0108
   Device Class Name: Non-Volatile memory controller
   Programming Interface: 0x02
   Revision ID: 0x00
   Interrupt Line: 0xff
   IRQ: 255
   Interrupt Vector: 0x00
   PCI Pin: 0x01
   Spawned Bus: 0x00
   Flags: 0x3201
   Module ID: -1
   Module Name: None
   Chassis: 0
   Physical Slot: 4294967295
   Slot Description: {slot}
   Passthru Capable: false
   Parent Device: PCI 0:0:0:0
   Dependent Device: PCI 0:{bus}:0:0
   Reset Method: Function reset
   FPT Sharable: true

"""

# bus, adapter, vendor, device, slot description
FUNCTIONS = [(0x81, "vmhba2", 0x144D, 0xA824, "NVMe Drive Bay 3 bdf 3:0.0"),
             (0x82, "vmhba3", 0x144D, 0xA824, "Front Cage :5.0"),
             (0x83, "vmhba4", 0x144D, 0xA824, ""),
             (0x84, "vmhba1", 0x1B4B, 0x2241, ""),
             (0x85, "vmhba5", 0x144D, 0xA824, ""),
             (0x86, "vmhba6", 0x144D, 0xA824, "")]

ADAPTERS = """HBA Name  Driver     Link State  UID                  Capabilities         Description
--------  ---------  ----------  -------------------  -------------------  -----------
vmhba1    zavboot    link-n/a    pscsi.vmhba1                              (0000:84:00.0) ZAV Boot Controller
vmhba2    nvme_pcie  link-n/a    pcie.8100                                 (0000:81:00.0) ZAV NVMe Controller
vmhba3    nvme_pcie  link-n/a    pcie.8200                                 (0000:82:00.0) ZAV NVMe Controller
vmhba4    nvme_pcie  link-n/a    pcie.8300                                 (0000:83:00.0) ZAV NVMe Controller
vmhba5    nvme_pcie  link-n/a    pcie.8500                                 (0000:85:00.0) ZAV NVMe Controller
vmhba6    nvme_pcie  link-n/a    pcie.8600                                 (0000:86:00.0) ZAV NVMe Controller
vmhba7    zavfc      link-up     fc.2000000000000001:2100000000000001      (0000:5c:00.0) ZAV FC HBA
vmhba64   iscsi_vmk  online      iqn.1998-01.com.example:host-1  Second Level Lun ID  iSCSI Software Adapter
"""

# Kelvin: 358 = 85 C, 353 = 80 C, 343 = 70 C.
DISKS = [
    {"name": "vmhba1", "status": 1, "serial": "BOOT01", "model": "ZAV Boot", "firmware": "B1",
     "nsze": 2048, "lbads": 9, "temperature": 300, "percent_used": 0},
    {"name": "vmhba2", "status": 1, "serial": "HOT0001", "model": "ZAV NVMe 1.6TB",
     "firmware": "ZF01", "nsze": 3125627568, "lbads": 9, "temperature": 358,
     "percent_used": 10, "power_on_hours": 1234},
    {"name": "vmhba3", "status": 1, "serial": "COOL0002", "model": MODEL40, "firmware": "ZF02.1",
     "nsze": 7501476528, "lbads": 9, "temperature": 343, "percent_used": 94,
     "power_on_hours": 5678},
    {"name": "vmhba4", "status": 0, "serial": "OFF0003", "model": "ZAV Offline",
     "firmware": "ZF03", "nsze": 2048, "lbads": 9, "temperature": 310, "percent_used": 1},
    {"name": "vmhba5", "status": 1, "serial": "DENSE0004", "model": "ZAV  Dense 7.68TB",
     "firmware": "ZF04", "nsze": 1875366486, "lbads": 12, "temperature": 320,
     "percent_used": 95, "power_on_hours": 42},
    # No threshold ever read: no temperature judgement.
    {"name": "vmhba6", "status": 1, "serial": "NOTH0005", "model": "ZAV NVMe 800GB",
     "firmware": "ZF05", "nsze": 1562824368, "lbads": 9, "temperature": 358,
     "percent_used": 3, "fail": "features"},
]

# A slot and its correlation record put vmhba5 (bus 0x85) in a named place.
SMBIOS_EXTRA = [
    {"type": 9, "handle": 2320, "fields": [
        ["string", "NVMe Slot 7"], ["byte", 165], ["byte", 11], ["byte", 4], ["byte", 4],
        ["word", 7], ["byte", 4], ["byte", 3], ["word", 0], ["byte", 0x85], ["byte", 0]]},
    {"type": 203, "handle": 51990, "fields": [
        ["word", 2320], ["bytes", "00000000000000000000000000000000000000"], ["byte", 1],
        ["bytes", "00000000"], ["string", "ZAV NVMe Drive"], ["string", "Box 1 Bay 7"],
        ["bytes", "0000"], ["string", ""], ["byte", 0], ["word", 0], ["byte", 0x85],
        ["byte", 0], ["byte", 0]]},
]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def set_disks(disks, fail=None):
    lines = [f"adapters={len(disks)}"] + ([f"fail={fail}"] if fail else [])
    for i, d in enumerate(disks):
        for k, v in d.items():
            lines.append(f"a{i}.{k}={v}")
        lines.append(f"a{i}.signature=nvmeMgmt-{d['name']}")
        lines.append(f"a{i}.threshold={d.get('threshold', 353)}")
    write(f"{PROFILE}/nvme.txt", "\n".join(lines) + "\n")


def profile():
    default = host_profile(PROFILE, {"localcli storage core adapter list": "adapter-list.txt"})
    write(f"{PROFILE}/adapter-list.txt", ADAPTERS)
    listing = f"{PROFILE}/hardware-pci-list.txt"
    with open(listing) as f:
        text = f.read().rstrip("\n") + "\n\n"
    for bus, vmk, vid, did, slot in FUNCTIONS:
        text += FUNCTION.format(addr=f"0000:{bus:02x}:00.0", bus=bus, vmk=vmk, vid=vid, did=did,
                                slot=slot)
    write(listing, text)
    with open(f"{default}/smbios.json") as f:
        records_ = json.load(f)
    write("/tmp/nvme-smbios.json", json.dumps(records_[:-1] + SMBIOS_EXTRA + records_[-1:])
          if records_[-1].get("type") == 127 else json.dumps(records_ + SMBIOS_EXTRA))
    subprocess.run(["/usr/bin/python3", f"{REPO}/testbed/esxi/smbios.py", "/tmp/nvme-smbios.json",
                    "/tmp/nvme-smbios.bin"], check=True)
    if os.path.exists(SMBIOS):
        os.remove(SMBIOS)
    shutil.copy("/tmp/nvme-smbios.bin", SMBIOS)
    set_disks(DISKS)


CLOCK_ = None


def advance(seconds):
    CLOCK_.advance(seconds)


@pytest.fixture(scope="module")
def trapd():
    with Snmptrapd(TRAP_PORT) as t:
        yield t


@pytest.fixture(scope="module")
def agent(trapd):
    profile()
    global CLOCK_
    CLOCK_ = FakeClock(CLOCK)
    env = CLOCK_.env(ZAV_PROFILE=PROFILE)
    with Snmpd(MASTER_SOCKET, udp_port=UDP, trap_port=TRAP_PORT, trap_version="1"):
        a = Zavdv(env=env).start()
        a.wait_line("ZAV AgentX subagent connected", timeout=15)
        wait_until(lambda: snmpget(SCALAR, UDP)[0].value in (2, 3), 15, "kvrSe registered")
        yield a
        a.stop()


def table():
    out = {}
    for v in snmpwalk(DISK, UDP):
        col, *row = v.oid[len(DISK) + 1:].split(".")
        out.setdefault(".".join(row), {})[int(col)] = v.value
    return out


def is_nvme(t):
    return t.trap_oid in [trap(n) for n in range(1015, 1019)]


def about(t, location_oid):
    return any(v.oid == location_oid for v in t.varbinds)


def nvme_traps(trapd):
    return [t for t in trapd.traps() if is_nvme(t)]


def list_calls():
    return [c for c in records.calls() if c["argv"][:2] == ["vmkmgmt", "list"]]


def refresh(until, what):
    """Lets the run loop reach its NVMe job after 120 s."""
    for _ in range(4):
        advance(121)
        for _ in range(12):
            snmpget(SCALAR, UDP)
        if until():
            return
    raise TimeoutError(what)


def test_rows_as_the_profile_gives_them(agent):
    wait_until(lambda: snmpget(SCALAR, UDP)[0].value == 3, 15, "the overall condition")
    rows = table()
    # The boot controller and the offline adapter have no row.
    assert sorted(rows) == ["0.129.0.0", "0.130.0.0", "0.133.0.0", "0.134.0.0"]
    assert (rows["0.134.0.0"][8], rows["0.134.0.0"][9], rows["0.134.0.0"][10]) == (2, 85, 0)
    assert rows["0.129.0.0"] == {
        1: 129, 2: 0, 3: 0, 4: b"ZAV NVMe 1.6TB", 5: b"ZF01", 6: b"HOT0001",
        7: 3125627568 * 512 >> 20, 8: 3, 9: 85, 10: 80, 11: b"Bay 2e", 12: b"vmhba2", 13: 2,
        14: 1234, 15: 10}
    cool = rows["0.130.0.0"]
    # The model ends within its 40 bytes; the firmware at its dot.
    assert (cool[4], cool[5], cool[6]) == (MODEL40.encode(), b"ZF02", b"COOL0002")
    assert (cool[8], cool[9], cool[10], cool[11], cool[13], cool[15]) == \
        (2, 70, 80, b"Bay 4e", 2, 94)
    dense = rows["0.133.0.0"]
    # A 4K namespace; the model cut at its double space; SMBIOS names the place.
    assert (dense[4], dense[7], dense[11], dense[13]) == \
        (b"ZAV", 1875366486 * 4096 >> 20, b"Box 1 Bay 7", 4)
    assert not [c for c in records.calls() if c["argv"][0] == "vmkmgmt" and not c["answered"]]


def test_start_traps(agent, trapd):
    got = trapd.wait_for(match=is_nvme, count=3, timeout=10)
    hot = [t for t in got if about(t, f"{DISK}.11.129.0.0")]
    assert [t.trap_oid for t in hot] == [trap(1017), trap(1015)]
    assert [v.oid for v in hot[0].varbinds if v.oid.startswith(DISK)] == \
        [f"{DISK}.{c}.129.0.0" for c in (1, 2, 3, 8, 11)]
    assert hot[0].value(FLAGS) == 12 and hot[0].value(f"{DISK}.8.129.0.0") == 3
    assert [v.oid for v in hot[1].varbinds if v.oid.startswith(DISK)] == \
        [f"{DISK}.{c}.129.0.0" for c in (1, 2, 3, 9, 10, 11)]
    assert (hot[1].value(f"{DISK}.9.129.0.0"), hot[1].value(f"{DISK}.10.129.0.0")) == (85, 80)
    dense = [t for t in got if about(t, f"{DISK}.11.133.0.0")]
    assert [t.trap_oid for t in dense] == [trap(1018)]
    assert dense[0].value(f"{DISK}.13.133.0.0") == 4
    assert not [t for t in got if about(t, f"{DISK}.11.130.0.0") or
                about(t, f"{DISK}.11.134.0.0")]


def test_cache_runs_the_pipeline_once_in_120_s(agent):
    before = len(list_calls())
    table()
    table()
    assert len(list_calls()) == before
    refresh(lambda: len(list_calls()) > before, "a refresh after 120 s")


def test_cooled_and_worn(agent, trapd):
    before = len(nvme_traps(trapd))
    disks = [dict(d) for d in DISKS]
    disks[1]["temperature"] = 353
    disks[2]["percent_used"] = 100
    set_disks(disks)
    refresh(lambda: len(nvme_traps(trapd)) >= before + 4, "cooled and worn traps")
    new = nvme_traps(trapd)[before:]
    hot = [t.trap_oid for t in new if about(t, f"{DISK}.11.129.0.0")]
    worn = [t.trap_oid for t in new if about(t, f"{DISK}.11.130.0.0")]
    assert hot == [trap(1017), trap(1016)]
    assert worn == [trap(1017), trap(1018)]
    rows = table()
    assert (rows["0.129.0.0"][8], rows["0.129.0.0"][9]) == (2, 80)
    assert (rows["0.130.0.0"][8], rows["0.130.0.0"][13], rows["0.130.0.0"][15]) == (3, 6, 100)


def test_broken_answers_keep_rows_and_send_nothing(agent, trapd):
    disks = [dict(d) for d in DISKS]
    disks[1].update(temperature=353, fail="log")
    disks[2].update(percent_used=100, fail="features")
    disks[4]["fail"] = "identify_ns"
    set_disks(disks)
    before = len(nvme_traps(trapd))
    calls = len(list_calls())
    refresh(lambda: len(list_calls()) > calls, "a refresh")
    set_disks(disks, fail="list")
    calls = len(list_calls())
    refresh(lambda: len(list_calls()) > calls, "a refresh with the list failing")
    assert len(nvme_traps(trapd)) == before
    rows = table()
    assert sorted(rows) == ["0.129.0.0", "0.130.0.0", "0.133.0.0", "0.134.0.0"]
    assert (rows["0.129.0.0"][9], rows["0.129.0.0"][15]) == (80, 10)
    assert rows["0.130.0.0"][10] == 80
    assert rows["0.133.0.0"][4] == b"ZAV"


def test_offline_adapter_keeps_its_row(agent, trapd):
    before = len(nvme_traps(trapd))
    disks = [dict(d) for d in DISKS]
    disks[1].update(status=0, temperature=300, percent_used=99)
    disks[2]["percent_used"] = 100
    set_disks(disks)
    calls = len(list_calls())
    refresh(lambda: len(list_calls()) > calls, "a refresh")
    row = table()["0.129.0.0"]
    assert (row[8], row[9], row[13], row[15]) == (2, 80, 2, 10)
    assert len(nvme_traps(trapd)) == before
    # The worn disk keeps the overall condition at 3.
    assert snmpget(SCALAR, UDP)[0].value == 3
    # The group holds object 2 alone.
    for other in ("1.3.6.1.4.1.232.1.2.23.2.1.0", "1.3.6.1.4.1.232.1.2.23.2.3.0"):
        assert snmpget(other, UDP)[0].type == "noSuchObject"


def test_two_vanish_one_row_goes(agent):
    set_disks([DISKS[0], dict(DISKS[1], temperature=353), DISKS[3]])
    calls = len(list_calls())
    refresh(lambda: len(list_calls()) > calls, "a refresh")
    rows = table()
    assert sorted(rows) == ["0.129.0.0", "0.133.0.0", "0.134.0.0"]
