# sandbox: --bmc 6
"""The dual-microSD boot device through Debian's snmpd, snmpwalk and
snmptrapd: the USB port table's row from the host's device and USB lists,
and the traps of its event log (built by testbed/esxi/sdlog.py). Expected
values are worked out by hand from the events below. Time moves by
libfaketime, so the 60 s check runs when a test says."""

import os

import pytest

from zavlib import MASTER_SOCKET, TMP, FakeClock, Zavdv, host_profile, wait_until
from testbed.esxi import sdlog
from testbed.snmp import Snmpd, Snmptrapd, snmpget, snmpwalk

UDP = 1161
TRAP_PORT = 1162
ROW = "1.3.6.1.4.1.232.1.2.15.1.1"
FLAGS = "1.3.6.1.4.1.232.11.2.11.1.0"
CLOCK = "/tmp/usb-faketime"
PROFILE = "/tmp/profiles/usb"
BOOT_UNIT = "/vmfs/devices/disks/mpx.vmhba32:C0:T0:L0"
LOG_UNIT = "/vmfs/devices/disks/mpx.vmhba32:C0:T0:L1"
STAMP = TMP + "/zavusb-tstamp.txt"


def trap(n):
    return f"1.3.6.1.4.1.232.0.{n}"


def record(name, usb, size, devfs, vendor, model, boot):
    display = f"Local USB Direct-Access ({name})" if usb else f"Local ATA Disk ({name})"
    return (f"{name}\n   Display Name: {display}\n   Has Settable Display Name: false\n"
            f"   Size: {size}\n   Device Type: Direct-Access \n   Multipath Plugin: HPP\n"
            f"   Devfs Path: {devfs}\n   Vendor: {vendor}\n   Model: {model}\n"
            "   Revision: 1.00\n   SCSI Level: 2\n   Is Pseudo: false\n   Status: on\n"
            "   Is RDM Capable: false\n   Is Local: true\n   Is Removable: true\n"
            "   Is SSD: false\n   Is VVOL PE: false\n   Is Offline: false\n"
            "   Is Perennially Reserved: false\n   Queue Full Sample Size: 0\n"
            "   Queue Full Threshold: 0\n   Thin Provisioning Status: unknown\n"
            "   Attached Filters: \n   VAAI Status: unsupported\n   Other UIDs: vml.0000\n"
            f"   Is Shared Clusterwide: false\n   Is SAS: false\n   Is USB: {str(usb).lower()}\n"
            f"   Is Boot Device: {str(boot).lower()}\n   Device Max Queue Depth: 1\n"
            "   No of outstanding IOs with competing worlds: 1\n   Drive Type: unknown\n"
            "   RAID Level: unknown\n   Number of Physical Drives: unknown\n"
            "   Protection Enabled: false\n   PI Activated: false\n   PI Type: 0\n"
            "   PI Protection Mask: NO PROTECTION\n   Supported Guard Types: NO GUARD SUPPORT\n"
            "   DIX Enabled: false\n   DIX Guard Type: NO GUARD SUPPORT\n"
            "   Emulated DIX/DIF Enabled: false\n\n")


DEVICES = (record("t10.ATA_____DISK", False, 457862, "/vmfs/devices/disks/t10.ATA_____DISK",
                  "ATA     ", "ZAV Test SSD    ", False)
           + record("mpx.vmhba32:C0:T0:L0", True, 7600, BOOT_UNIT, "CVZAV   ",
                    "ZAV DualSD Boot ", True)
           + record("mpx.vmhba32:C0:T0:L1", True, 64, LOG_UNIT, "CVZAV   ",
                    "ZAV DualSD Boot ", False))

USB_DEVICES = ("T:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=01 Dev#=  3 Spd=480 MxCh= 0\n"
               "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
               "P:  Vendor=03f0 ProdID=0f51 Rev= 1.00\n"
               "S:  Manufacturer=ZAV\n"
               "S:  Product=Dual SD Boot Module\n"
               "S:  SerialNumber=ZQ0123456789\n")

STARTUP = [
    ("2026:12:20:08:00:00", 2, "Quillon part number ZQ-5001-02"),
    ("2026:12:20:08:00:01", 2, "Active Fw Version 2.10"),
    ("2026:12:20:08:00:02", 2, "Error Status SD0 (wl, rl, wc, rc) = (10, 20, 1, 2)"),
    ("2026:12:20:08:00:03", 2, "Error Status SD1 (wl, rl, wc, rc) = (11, 21, 3, 4)"),
    ("2026:12:20:08:00:04", 2, "SD0 State: Active"),
    ("2026:12:20:08:00:05", 2, "SD1 State: Active"),
]
BURST = ([("2026:12:20:08:01:%02d" % i, 2, "Card Sync Failed") for i in range(30)]
         + [("2026:12:20:08:02:00", 2, "Transfer Error on C0 Write = 5 Read = 6"),
            ("2026:12:20:08:02:01", 2, "Redundancy lost Active is SD0"),
            ("2026:12:20:08:02:02", 2, "Redundancy regained")])
EVENTS = STARTUP + BURST


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def profile():
    host_profile(PROFILE, {"localcli storage core device list": "device-list.txt"})
    write(f"{PROFILE}/device-list.txt", DEVICES)
    write("/vmfs/devices/usbdevices", USB_DEVICES)
    os.makedirs(os.path.dirname(LOG_UNIT), exist_ok=True)
    sdlog.write(LOG_UNIT, EVENTS)


def append(*events):
    EVENTS.extend(events)
    sdlog.write(LOG_UNIT, EVENTS)


CLOCK_ = None


def advance(seconds):
    CLOCK_.advance(seconds)


def env():
    return CLOCK_.env(ZAV_PROFILE=PROFILE)


def start():
    a = Zavdv(env=env()).start()
    a.wait_line("ZAV AgentX subagent connected", timeout=15)
    wait_until(lambda: row() != {}, 15, "USB port table registered")
    return a


@pytest.fixture(scope="module")
def trapd():
    with Snmptrapd(TRAP_PORT) as t:
        yield t


@pytest.fixture(scope="module")
def master(trapd):
    profile()
    if os.path.exists(STAMP):
        os.remove(STAMP)
    global CLOCK_
    CLOCK_ = FakeClock(CLOCK)
    with Snmpd(MASTER_SOCKET, udp_port=UDP, trap_port=TRAP_PORT, trap_version="1") as m:
        yield m


@pytest.fixture(scope="module")
def agent(master):
    a = start()
    yield a
    a.stop()


def row():
    out = {}
    for v in snmpwalk(ROW, UDP):
        col, index = v.oid[len(ROW) + 1:].split(".")
        assert index == "1"
        out[int(col)] = v.value
    return out


def is_usb(t):
    return t.trap_oid in [trap(n) for n in range(1010, 1015)]


def usb_traps(trapd):
    return [t for t in trapd.traps() if is_usb(t)]


def run_check(until, what):
    """Lets the run loop reach its USB job after 60 s. The table's row may be
    cached again before the job has run, so each round moves past both."""
    for _ in range(6):
        advance(61)
        for _ in range(12):
            snmpget("1.3.6.1.4.1.232.11.2.11.1.0", UDP)
        if until():
            return
    raise TimeoutError(what)


def test_first_run_reports_every_event_once_in_order(agent, trapd):
    expected = [trap(1014)] * 30 + [trap(1010), trap(1011), trap(1012), trap(1013)]
    got = trapd.wait_for(match=is_usb, count=len(expected),
                         timeout=30)
    assert [t.trap_oid for t in got] == expected
    sent_1010 = got[30]
    names = [v.oid for v in sent_1010.varbinds if v.oid.startswith(ROW)]
    assert names == [f"{ROW}.{c}.1" for c in (1, 5, 8, 9, 10, 11, 13, 15, 20)]
    assert sent_1010.value(f"{ROW}.13.1") == bytes([6, 4])
    assert sent_1010.value(f"{ROW}.15.1") == bytes([20, 21])
    assert sent_1010.value(f"{ROW}.20.1") == 1
    assert sent_1010.value(FLAGS) == 8
    sent_1011 = got[31]
    assert [v.oid for v in sent_1011.varbinds if v.oid.startswith(ROW)][-3:] == \
        [f"{ROW}.{c}.1" for c in (14, 16, 20)]
    assert sent_1011.value(f"{ROW}.14.1") == bytes([5, 3])
    lost = got[32]
    assert lost.value(f"{ROW}.19.1") == 2 and lost.value(FLAGS) == 12
    assert [v.oid for v in lost.varbinds if v.oid.startswith(ROW)][-1] == f"{ROW}.19.1"
    assert got[33].value(FLAGS) == 8
    # The USB list is read before the log, so even the first traps carry it.
    assert all(t.value(f"{ROW}.8.1") == b"ZAV Dual SD Boot Module" and
               t.value(f"{ROW}.10.1") == b"ZQ0123456789" for t in got)
    with open(STAMP) as f:
        assert f.read() == "2026:12:20:08:02:02:\n"


def test_row_columns(agent):
    advance(61)  # past a row cached while the start-up traps went out
    assert row() == {
        1: 1, 2: 2, 3: b"", 4: 3, 5: BOOT_UNIT.encode(), 6: 7600, 7: b"CVZAV",
        8: b"ZAV Dual SD Boot Module", 9: b"2.10", 10: b"ZQ0123456789", 11: b"ZQ-5001-02",
        12: 2, 13: bytes([6, 4]), 14: bytes([5, 3]), 15: bytes([20, 21]), 16: bytes([10, 11]),
        17: 2, 18: 1, 19: -1, 20: 1, 21: 3, 22: bytes([1, 1])}


def test_events_appended_while_running(agent, trapd):
    before = len(usb_traps(trapd))
    # Equal counts on card 1: no trap, but column 20 names the card.
    append(("2026:12:20:09:00:00", 2, "Transfer Error on C1 Write = 3 Read = 4"))
    run_check(lambda: row()[20] == 2, "column 20 set")
    append(("2026:12:20:09:00:01", 2, "Redundancy lost Active is SD0"))
    run_check(lambda: len(usb_traps(trapd)) > before, "trap 1012")
    r = row()
    assert (r[17], r[19]) == (3, 2)
    append(("2026:12:20:09:00:02", 2, "Redundancy regained"))
    run_check(lambda: len(usb_traps(trapd)) > before + 1, "trap 1013")
    r = row()
    assert (r[17], r[19], r[12]) == (2, -1, 2)
    assert [t.trap_oid for t in usb_traps(trapd)[before:]] == [trap(1012), trap(1013)]


def test_new_session_is_followed(agent, trapd):
    before = len(usb_traps(trapd))
    append(("2026:12:21:07:00:00", 3, "Card Sync Failed"))
    run_check(lambda: len(usb_traps(trapd)) > before, "trap 1014 of the new session")
    append(("2026:12:21:07:00:01", 3, "Card Sync Failed"))
    run_check(lambda: len(usb_traps(trapd)) > before + 1, "second trap of the new session")
    assert [t.trap_oid for t in usb_traps(trapd)[before:]] == [trap(1014)] * 2


def test_restart_reports_only_newer_events(agent, trapd):
    agent.stop()
    before = len(usb_traps(trapd))
    append(("2026:12:21:07:00:02", 3, "Redundancy lost Active is SD1"))
    again = start()
    try:
        got = trapd.wait_for(match=is_usb, count=before + 1,
                             timeout=20)
        assert [t.trap_oid for t in got[before:]] == [trap(1012)]
        assert got[-1].value(f"{ROW}.19.1") == 1
        run_check(lambda: True, "a check")
        assert len(usb_traps(trapd)) == before + 1
    finally:
        again.stop()
