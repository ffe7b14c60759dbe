# sandbox: --bmc 6
"""The IDE/SATA module through Debian's snmpd, snmpwalk and snmptrapd, its
disks played by fixture files that the SG_IO interposer answers
(tests/kvrIde/sgioInterposer.cpp, testbed/esxi/atadisk.py); Debian's smartctl
reads the same fixtures as an independent check. Expected values are worked
out by hand from the disk specs below. Time moves by libfaketime, so the
module's 60 s check runs when a test says."""

import json
import os
import subprocess

import pytest

from zavlib import BUILD, MASTER_SOCKET, REPO, FakeClock, Zavdv, host_profile, records, wait_until
from testbed.snmp import Snmpd, Snmptrapd, snmpget, snmpwalk

UDP = 1161
TRAP_PORT = 1162
CNTLR = "1.3.6.1.4.1.232.14.2.3.1.1"
DISK = "1.3.6.1.4.1.232.14.2.4.1.1"
STATUS_TRAP = "1.3.6.1.4.1.232.0.14004"
WEAR_TRAP = "1.3.6.1.4.1.232.0.14006"
LOCATED_STATUS_TRAP = "1.3.6.1.4.1.232.0.14008"
LOCATED_WEAR_TRAP = "1.3.6.1.4.1.232.0.14009"
FLAGS = "1.3.6.1.4.1.232.11.2.11.1.0"
DISKS = "/vmfs/devices/disks"
CLOCK = "/tmp/ide-faketime"
PROFILE = "/tmp/profiles/ide"
INTERPOSER = os.path.join(BUILD, "testlib/libzavsgio.so")
UNKNOWN = 4294967295

SSD = {"model": "ZAV Test SSD 480GB", "serial": "ZSSD0001", "firmware": "ZF10",
       "sectors": 937703088, "ssd": True, "temp": 35, "max_temp": 70, "over_limit": 75,
       "hours": 20000, "endurance": 10}
HDD = {"model": "ZAV Test HDD 2TB", "serial": "ZHDD0002", "firmware": " ZH2 ",
       "sectors": 488378646, "logical_sector": 4096, "ssd": False, "temp": 41,
       "max_temp": 0, "over_limit": 0, "hours": 300}


def t10(spec):
    model = spec["model"].replace(" ", "_")
    return f"t10.ATA_____{model}{'_' * (40 - len(model))}{spec['serial']}"


def device_record(spec, size_mb):
    name = t10(spec)
    return (f"{name}\n"
            f"   Display Name: Local ATA Disk ({name})\n"
            f"   Has Settable Display Name: true\n"
            f"   Size: {size_mb}\n"
            f"   Device Type: Direct-Access \n"
            f"   Multipath Plugin: HPP\n"
            f"   Devfs Path: {DISKS}/{name}\n"
            f"   Vendor: ATA     \n"
            f"   Model: {spec['model']:<16}\n"
            f"   Revision: {spec['firmware'].strip()} \n"
            f"   SCSI Level: 5\n"
            f"   Is Pseudo: false\n"
            f"   Status: on\n"
            f"   Is Local: true\n"
            f"   Is SSD: {'true' if spec['ssd'] else 'false'}\n"
            f"   Queue Full Sample Size: 0\n"
            f"   Device Max Queue Depth: 31\n\n")


def path_record(spec, target, state="active"):
    name = t10(spec)
    uid = f"sata.vmhba0-sata.{target}-{name}"
    return (f"{uid}\n"
            f"   UID: {uid}\n"
            f"   Runtime Name: vmhba0:C0:T{target[-1]}:L0\n"
            f"   Device: {name}\n"
            f"   Device Display Name: Local ATA Disk ({name})\n"
            f"   Adapter: vmhba0\n"
            f"   Channel: 0\n"
            f"   Target: {target[-1]}\n"
            f"   LUN: 0\n"
            f"   Plugin: HPP\n"
            f"   State: {state}\n"
            f"   Transport: sata\n"
            f"   Adapter Identifier: sata.vmhba0\n"
            f"   Target Identifier: sata.{target}\n"
            f"   Adapter Transport Details: Unavailable or path is unclaimed\n"
            f"   Target Transport Details: Unavailable or path is unclaimed\n"
            f"   Maximum I/O Size: 33553920\n\n")


SATA_FUNCTION = """{addr}
   Address: {addr}
   Segment: 0x0000
   Bus: 0x00
   Slot: 0x{dev:02x}
   Function: 0x0
   VMkernel Name: {vmk}
   Vendor Name: ZAV Test
   Device Name: ZAV Test SATA Controller
   Configured Owner: VMkernel
   Current Owner: VMkernel
   Vendor ID: 0x8086
   Device ID: 0xa182
   SubVendor ID: 0x1590
   SubDevice ID: 0x00e4
   Device Class: 0x0106
   Device Class Name: SATA controller
   Programming Interface: 0x01
   Revision ID: 0x09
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
   Slot Description:
   Passthru Capable: false
   Parent Device: PCI 0:0:0:0
   Dependent Device: PCI 0:0:{dev}:0
   Reset Method: Function reset
   FPT Sharable: true

"""


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def set_disks(ssd=SSD, hdd=HDD, hdd_present=True):
    os.makedirs(DISKS, exist_ok=True)
    for spec in (ssd, hdd):
        with open("/tmp/disk.json", "w") as f:
            json.dump(spec, f)
        target = f"{DISKS}/{t10(spec)}"
        if spec is hdd and not hdd_present:
            if os.path.exists(target):
                os.remove(target)
            continue
        subprocess.run(["/usr/bin/python3", f"{REPO}/testbed/esxi/atadisk.py", "/tmp/disk.json",
                        target], check=True)
    devices = device_record(ssd, 457862) + (device_record(hdd, 1907729) if hdd_present else "")
    paths = path_record(ssd, "0:0") + (path_record(hdd, "0:1") if hdd_present else "")
    write(f"{PROFILE}/device-list.txt", devices)
    write(f"{PROFILE}/path-list.txt", paths)


def profile():
    host_profile(PROFILE, {"localcli storage core device list": "device-list.txt",
                           "localcli storage core path list": "path-list.txt"})
    listing = f"{PROFILE}/hardware-pci-list.txt"
    with open(listing) as f:
        text = f.read().rstrip("\n") + "\n\n"
    # Two embedded SATA controllers in slot 0: only the first is listed.
    for dev, vmk in ((0x17, "vmhba0"), (0x18, "vmhba1")):
        text += SATA_FUNCTION.format(addr=f"0000:00:{dev:02x}.0", dev=dev, vmk=vmk)
    write(listing, text)


clock = None


SMBIOS = "/vmfs/devices/char/mem/smbios"


def smbios_with_drive_record():
    """The default profile's SMBIOS table plus a drive record for the SSD: its
    model and the location text of a drive box bay."""
    spec_path = os.path.join(os.environ["ZAV_TESTBED"], "esxi/hosts/default/smbios.json")
    with open(spec_path) as f:
        spec = json.load(f)
    spec.insert(-1, {"type": 242, "handle": 61953,
                     "fields": [["bytes", "00" * 35], ["string", SSD["serial"]],
                                ["string", "ZAV SMBIOS SSD Model"], ["byte", 0],
                                ["string", "SATA Drive Box 1 Bay 3"]]})
    with open("/tmp/smbios-ide.json", "w") as f:
        json.dump(spec, f)
    if os.path.exists(SMBIOS):
        os.chmod(SMBIOS, 0o644)
    subprocess.run(["/usr/bin/python3", f"{REPO}/testbed/esxi/smbios.py", "/tmp/smbios-ide.json",
                    SMBIOS], check=True)


def advance(seconds):
    clock.advance(seconds)


@pytest.fixture(scope="module")
def trapd():
    with Snmptrapd(TRAP_PORT) as t:
        yield t


@pytest.fixture(scope="module")
def agent(trapd):
    profile()
    set_disks()
    smbios_with_drive_record()
    global clock
    clock = FakeClock(CLOCK)
    env = clock.env(preload=[INTERPOSER], ZAV_PROFILE=PROFILE)
    with Snmpd(MASTER_SOCKET, udp_port=UDP, trap_port=TRAP_PORT, trap_version="1"):
        a = Zavdv(env=env).start()
        a.wait_line("ZAV AgentX subagent connected", timeout=15)
        wait_until(lambda: snmpget("1.3.6.1.4.1.232.14.1.1.0", UDP)[0].value == 1, 10,
                   "kvrIde registered")
        yield a
        a.stop()


def table(oid):
    out = {}
    for v in snmpwalk(oid, UDP):
        col, *row = v.oid[len(oid) + 1:].split(".")
        out.setdefault(".".join(row), {})[int(col)] = v.value
    return out


def run_check():
    """Lets the run loop reach its IDE job after 60 s."""
    advance(61)
    for _ in range(12):
        snmpget("1.3.6.1.4.1.232.14.1.3.0", UDP)


def smartctl(spec):
    out = subprocess.run(["smartctl", "-d", "sat", "-i", "-H", "-l", "scttempsts", "-l",
                          "scttemphist", "-l", "devstat", f"{DISKS}/{t10(spec)}"],
                         env=dict(os.environ, LD_PRELOAD=INTERPOSER),
                         capture_output=True, text=True).stdout
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
        parts = line.split()
        if len(parts) >= 4 and parts[0] in ("0x01", "0x07") and parts[1] in ("0x010", "0x008"):
            fields[f"devstat {parts[0]} {parts[1]}"] = int(parts[3])
    return fields


def test_scalars_and_controller(agent):
    assert snmpget("1.3.6.1.4.1.232.14.1.2.0", UDP)[0].value == 25
    rows = table(CNTLR)
    # The default profile's SMBIOS names the function at 0:0:17.0.
    assert list(rows) == ["1"]
    assert rows["1"] == {1: 1, 2: 2, 3: b"Embedded SATA Controller", 4: b"", 5: 0, 6: 2, 7: 2,
                         8: b"", 9: b"Slot 0", 10: b"0000:00:17.0"}


def test_disks_as_the_disks_answer(agent):
    rows = table(DISK)
    assert sorted(rows) == ["1.1", "1.2"]
    ssd, hdd = rows["1.1"], rows["1.2"]
    # The SMBIOS drive record names the SSD and places it in box 1, bay 3.
    assert ssd[3] == b"ZAV SMBIOS SSD Model" and ssd[5] == b"ZSSD0001" and ssd[4] == b"ZF10"
    assert (ssd[6], ssd[7], ssd[9]) == (2, 2, 2)
    assert ssd[8] == 937703088 * 512 >> 20
    assert (ssd[28], ssd[29]) == divmod(937703088 * 512, 1 << 32)
    assert (ssd[18], ssd[19], ssd[20], ssd[21]) == (3, 2, 20000, 10)
    assert ssd[22] == 19980000          # 20000 / 0.001 - 20000
    assert (ssd[23], ssd[24], ssd[25], ssd[26]) == (35, 70, 70, 75)
    assert ssd[15] == f"{DISKS}/{t10(SSD)}".encode()
    assert (ssd[10], ssd[11], ssd[12], ssd[13], ssd[14], ssd[16], ssd[17]) == (1, 4, 23, 1, 1, 3, 3)
    assert ssd[27] == b"SATA Drive Box 1 Bay 3"
    assert hdd[3] == b"ZAV Test HDD 2TB" and hdd[27] == b""
    # A 4K-formatted rotating disk; the firmware trimmed to its letters.
    assert hdd[4] == b"ZH2" and hdd[8] == 488378646 * 4096 >> 20
    assert (hdd[18], hdd[19], hdd[20], hdd[21], hdd[22]) == (2, 1, UNKNOWN, UNKNOWN, UNKNOWN)
    assert (hdd[23], hdd[24], hdd[26], hdd[12]) == (41, 65, 70, 22)


def test_interposer_saw_the_command_blocks(agent):
    """Every command of the agent's disk read, as the interposer logged it
    (before smartctl has touched the fixtures)."""
    seen = {tuple(c["argv"][2:]) for c in records.calls() if c["argv"][0] == "sgio"}
    for request in (("85090e00000001000400010000002f00", "from", "512", "60000"),
                    ("85090e00000001000400070000002f00", "from", "512", "60000"),
                    ("85080e0000000100000000000000ec00", "from", "512", "60000"),
                    ("850a0600d6000100e0004f00c200b000", "to", "512", "20000"),
                    ("85080e00d5000100e1004f00c200b000", "from", "512", "20000"),
                    ("85080e00d5000100e0004f00c200b000", "from", "512", "20000"),
                    ("85062c00da00000000004f00c200b000", "none", "0", "20000")):
        assert request in seen


def test_smartctl_agrees(agent):
    rows = table(DISK)
    for spec, row in ((SSD, rows["1.1"]), (HDD, rows["1.2"])):
        s = smartctl(spec)
        assert s["Firmware Version"] == row[4].decode()
        assert s["User Capacity"].split()[0].replace(",", "") == str(row[28] << 32 | row[29])
        assert s["SMART overall-health self-assessment test result"] == "PASSED"
        assert s["Current Temperature"].split()[0] == str(row[23])
        assert s["devstat 0x01 0x010"] == spec["hours"]
    s = smartctl(SSD)
    assert s["devstat 0x07 0x008"] == rows["1.1"][21]
    assert s["Min/Max Temperature Limit"].split("/")[1].split()[0] == str(rows["1.1"][26])


def storage_calls():
    return [c for c in records.calls()
            if c["argv"][:3] == ["localcli", "storage", "core"] or c["argv"][0] == "sgio"]


def test_walks_within_the_cache_time_ask_the_host_nothing(agent):
    table(DISK)
    before = len(storage_calls())
    table(DISK)
    table(DISK)
    assert len(storage_calls()) == before


def test_a_load_inside_the_refresh_throttle_only_counts(agent):
    """Right after the 60 s check refreshed the disks, a walk finds the 60 s
    cache expired: its load counts the disks and goes no further."""
    table(DISK)
    run_check()                      # the check refreshes; the disk cache is older
    before = len(storage_calls())
    table(DISK)
    new = [" ".join(c["argv"]) for c in storage_calls()[before:]]
    assert new == ["localcli storage core device list"]


def test_smart_threshold_breach(agent, trapd):
    set_disks(hdd=dict(HDD, health="exceeded"))
    run_check()
    t = trapd.wait_for(STATUS_TRAP, count=1, timeout=10)[-1]
    assert t.value(FLAGS) == 12
    names = [v.oid for v in t.varbinds if v.oid.startswith(DISK)]
    assert names == [f"{DISK}.{c}.1.2" for c in (1, 2, 3, 4, 5, 6, 11, 12)]
    assert t.value(f"{DISK}.6.1.2") == 3
    assert (table(DISK)["1.2"][6], table(DISK)["1.2"][7]) == (3, 3)


def test_endurance_debounce_then_wear_out(agent, trapd):
    set_disks(ssd=dict(SSD, endurance=100), hdd=dict(HDD, health="exceeded"))
    for n in range(4):
        run_check()
        assert table(DISK)["1.1"][21] == 10, n
    run_check()
    row = table(DISK)["1.1"]
    assert (row[21], row[19], row[6], row[7]) == (100, 6, 5, 4)
    # The SSD has a location text: 14009 and 14008, ending in that text.
    wear = trapd.wait_for(LOCATED_WEAR_TRAP, count=1, timeout=10)[-1]
    status = trapd.wait_for(LOCATED_STATUS_TRAP, count=1, timeout=10)[-1]
    names = [v.oid for v in status.varbinds if v.oid.startswith(DISK)]
    assert names == [f"{DISK}.{c}.1.1" for c in (1, 2, 3, 4, 5, 6, 11, 27)]
    assert status.value(f"{DISK}.27.1.1") == b"SATA Drive Box 1 Bay 3"
    assert not [t for t in trapd.traps() if t.trap_oid == WEAR_TRAP]
    assert wear.value(f"{DISK}.19.1.1") == 6 and status.value(f"{DISK}.6.1.1") == 5
    assert wear.value(FLAGS) == 16


def test_vanished_disk_turns_dead(agent, trapd):
    before = len([t for t in trapd.traps() if t.trap_oid == STATUS_TRAP])
    set_disks(ssd=dict(SSD, endurance=100), hdd_present=False)
    run_check()
    t = trapd.wait_for(STATUS_TRAP, count=before + 1, timeout=10)[-1]
    assert t.value(f"{DISK}.6.1.2") == 4
    assert (table(DISK)["1.2"][6], table(DISK)["1.2"][7]) == (4, 4)


def test_slow_disk_keeps_the_agent_deaf_for_its_commands_only(agent):
    """Each ATA command waits on the agent's one thread: a disk that takes 1 s
    per command leaves the agent deaf (the master answers genError) for its
    eight commands, then it answers again."""
    import time
    from testbed.snmp.tools import SnmpToolError
    # Last: the master may drop a sub-agent that stayed silent this long.
    set_disks(ssd=dict(SSD, endurance=100, delay=1), hdd_present=False)
    try:
        advance(61)
        t0 = time.monotonic()
        failed_at = None
        while time.monotonic() - t0 < 60:
            try:
                snmpget("1.3.6.1.4.1.232.14.1.3.0", UDP, timeout=30, retries=0)
                if failed_at is not None:
                    break
            except SnmpToolError:
                if failed_at is None:
                    failed_at = time.monotonic()
                time.sleep(0.2)
        assert failed_at is not None, "the refresh never made the agent deaf"
        deaf = time.monotonic() - t0  # from the request that starts the refresh
        print(f"agent deaf for {deaf:.1f} s with 1 s per ATA command")
        assert deaf < 20.0
    finally:
        set_disks(ssd=dict(SSD, endurance=100), hdd_present=False)
