# sandbox: --bmc 6
"""The Fibre Channel module through Debian's snmpd, snmpwalk and snmptrapd,
with vendor libraries built from tests/kvrFca/fakeHbaLibrary.cpp listed in
hba.conf. Expected values are worked out by hand from the library states
below and the default host profile (the adapter at 0000:21:00.0 sits in the
slot the profile's PCI listing gives it); time moves by libfaketime, so the
module's 120 s check runs when a test says."""

import os
import shutil
import time

import pytest

from zavlib import BUILD, MASTER_SOCKET, FakeClock, Zavdv, host_profile, wait_until
from testbed.snmp import Snmpd, SnmpToolError, Snmptrapd, snmpget, snmpwalk

UDP = 1161
TRAP_PORT = 1162
TABLE = "1.3.6.1.4.1.232.16.2.7.1.1"
FCA_TRAP = "1.3.6.1.4.1.232.0.16028"
LIBS = "/opt/zavdv/lib"
STATE = "/tmp/fakehba"
CLOCK = "/tmp/fca-faketime"
PROFILE = "/tmp/profiles/fca"

ADAPTER_A = """adapters=1
a0.name=zfc-0
a0.manufacturer=ZAV  Test   HBA Maker ~~
a0.serial=ZSN0001
a0.model=ZF01
a0.modeldesc=Vendor text
a0.node=2000001b32a1b2c3
a0.hw=HW 1.0
a0.driverversion=1.2.3
a0.optionrom=3.64
a0.firmware=9.10.1
a0.driver=zfcdrv
a0.ports=2
a0.p0.wwn=2100001b32a1b2c3
a0.p0.state={p0}
a0.p1.wwn=2101001b32a1b2c3
a0.p1.state={p1}
a0.ext.subsys=0x00F11590
a0.ext.bus=0x21
a0.ext.devfn=0x00
a0.ext.segment=0
"""

ADAPTER_B = """adapters=1
a0.name=zfc-9
a0.serial=ZSN0009
a0.node=2000001b32ffffff
a0.optionrom=1.0
a0.firmware=2.0
a0.driver=zfcdrv
a0.ports=1
a0.p0.wwn=2100001b32ffffff
a0.p0.state=2
"""

LIST_HEAD = ("HBA Name  Driver  Link State  UID                                    "
             "Capabilities         Description\n"
             "--------  ------  ----------  -------------------------------------  "
             "-------------------  -----------\n")


def host_list(p1_link, b_link="link-up"):
    return (LIST_HEAD +
            "vmhba3    zfcdrv  link-up     fc.2000001b32a1b2c3:2100001b32a1b2c3  "
            "Second Level Lun ID  (0000:21:00.0) ZAV Test FC HBA\n"
            f"vmhba4    zfcdrv  {p1_link:<10}  fc.2000001b32a1b2c3:2101001b32a1b2c3  "
            "Second Level Lun ID  (0000:21:00.1) ZAV Test FC HBA\n"
            f"vmhba5    zfcdrv  {b_link:<10}  fc.2000001b32ffffff:2100001b32ffffff  "
            "Second Level Lun ID  (0000:22:00.0) ZAV Test FC HBA\n")


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def set_host(p0=2, p1=6, p1_link="link-down", b_link="link-up"):
    write(f"{STATE}/fakehba.state", ADAPTER_A.format(p0=p0, p1=p1))
    write(f"{STATE}/fakehba_noext.state", ADAPTER_B)
    write(f"{PROFILE}/adapter-list.txt", host_list(p1_link, b_link))


FC_FUNCTION = """{addr}
   Address: {addr}
   Segment: 0x0000
   Bus: 0x{bus}
   Slot: 0x00
   Function: 0x{fn}
   VMkernel Name: {vmk}
   Vendor Name: ZAV Test
   Device Name: ZAV Test FC HBA
   Configured Owner: VMkernel
   Current Owner: VMkernel
   Vendor ID: 0x1077
   Device ID: 0x2261
   SubVendor ID: 0x1590
   SubDevice ID: 0x00f1
   Device Class: 0x0c04
   Device Class Name: Fibre Channel
   Programming Interface: 0x00
   Revision ID: 0x01
   Interrupt Line: 0x0a
   IRQ: 255
   Interrupt Vector: 0x00
   PCI Pin: 0x01
   Spawned Bus: 0x00
   Flags: 0x3201
   Module ID: -1
   Module Name: None
   Chassis: 0
   Physical Slot: 4
   Slot Description:
   Passthru Capable: false
   Parent Device: PCI 0:0:3:0
   Dependent Device: PCI 0:{busdec}:0:{fn}
   Reset Method: Function reset
   FPT Sharable: true

"""


def profile():
    """The default profile with two Fibre Channel functions in physical slot 4
    and the storage adapter list answered."""
    host_profile(PROFILE, {"localcli storage core adapter list": "adapter-list.txt"})
    listing = f"{PROFILE}/hardware-pci-list.txt"
    with open(listing) as f:
        text = f.read().rstrip("\n") + "\n\n"
    for fn, vmk in ((0, "vmhba3"), (1, "vmhba4")):
        text += FC_FUNCTION.format(addr=f"0000:21:00.{fn}", bus="21", busdec=33, fn=fn, vmk=vmk)
    with open(listing, "w") as f:
        f.write(text)


clock = None


def advance(seconds):
    clock.advance(seconds)


@pytest.fixture(scope="module")
def trapd():
    with Snmptrapd(TRAP_PORT) as t:
        yield t


@pytest.fixture(scope="module")
def agent(trapd):
    os.makedirs(LIBS, exist_ok=True)
    os.makedirs(STATE, exist_ok=True)
    for lib in ("libfakehba.so", "libfakehba_noext.so"):
        shutil.copy(os.path.join(BUILD, "testlib/hba", lib), LIBS)
        os.chmod(os.path.join(LIBS, lib), 0o755)
    write("/opt/zavdv/tmp/hba.conf",
          f"# vendor libraries\nvendorA\t{LIBS}/libfakehba.so\nvendorB {LIBS}/libfakehba_noext.so\n")
    profile()
    set_host()
    global clock
    clock = FakeClock(CLOCK)
    env = clock.env(ZAV_PROFILE=PROFILE)
    with Snmpd(MASTER_SOCKET, udp_port=UDP, trap_port=TRAP_PORT, trap_version="1"):
        a = Zavdv(env=env).start()
        a.wait_line("ZAV AgentX subagent connected", timeout=15)
        wait_until(lambda: snmpget("1.3.6.1.4.1.232.16.1.1.0", UDP)[0].value == 1, 10,
                   "kvrFca registered")
        yield a
        a.stop()


def rows(**kw):
    out = {}
    for v in snmpwalk(TABLE, UDP, **kw):
        col, row = v.oid[len(TABLE) + 1:].split(".")
        out.setdefault(int(row), {})[int(col)] = v.value
    return out


def run_check(seconds=121, **kw):
    """Lets the run loop reach its Fibre Channel job after 120 s."""
    advance(seconds)
    for _ in range(12):
        snmpget("1.3.6.1.4.1.232.16.1.3.0", UDP, **kw)


def test_scalars(agent):
    assert snmpget("1.3.6.1.4.1.232.16.1.2.0", UDP)[0].value == 34
    assert snmpget("1.3.6.1.4.1.232.16.1.3.0", UDP)[0].value == 2


def test_rows_at_start(agent, trapd):
    r = rows()
    assert sorted(r) == [1, 2, 3]
    a0, a1, b = r[1], r[2], r[3]
    # Both ports of adapter A share node WWN, serial and slot.
    for row in (a0, a1):
        assert row[6] == b"2000001b32a1b2c3"
        assert row[10] == b"ZSN0001"
        assert row[3] == 42      # the fictional model row of subsystem 0x00F1:0x1590
        assert row[13] == b"9.10.1"
        assert row[14] == b"3.64"
        assert row[15] == b"0000:21:00.0"
        assert row[7] == b"" and row[9] == b""
    assert a0[12] == b"2100001b32a1b2c3" and a1[12] == b"2101001b32a1b2c3"
    assert (a0[4], a0[5], a0[8]) == (2, 2, 2)
    # Down since start-up: unknown, not failed.
    assert (a1[4], a1[5], a1[8]) == (1, 1, 1)
    # No extension: slot 0, the generic model, address zero.
    assert (b[2], b[3], b[11], b[15]) == (0, 18, b"Slot 0", b"0000:00:00.0")
    assert b[12] == b"2100001b32ffffff" and (b[4], b[5]) == (2, 2)
    assert a0[2] == a1[2] == 4 and a0[11] == b"Slot 4"
    assert not [t for t in trapd.traps() if t.trap_oid == FCA_TRAP]


def fca_traps(trapd):
    return [t for t in trapd.traps() if t.trap_oid == FCA_TRAP]


def test_port_online_then_down_again(agent, trapd):
    slot = rows()[2][2]
    set_host(p1=2, p1_link="link-up")
    run_check()
    t = trapd.wait_for(FCA_TRAP, count=1, timeout=10)[-1]
    assert t.value("1.3.6.1.4.1.232.11.2.11.1.0") == 8       # condition 2 x 4
    names = [v.oid for v in t.varbinds if v.oid.startswith(TABLE)]
    assert names == [f"{TABLE}.{c}.2" for c in (11, 1, 4, 3, 10, 6, 12)]
    assert t.value(f"{TABLE}.4.2") == 2
    assert t.value(f"{TABLE}.11.2") == b"Slot %d" % slot
    assert t.value(f"{TABLE}.12.2") == b"2101001b32a1b2c3"
    assert (rows()[2][4], rows()[2][5]) == (2, 2)

    set_host(p1=6, p1_link="link-down")
    run_check()
    t = trapd.wait_for(FCA_TRAP, count=2, timeout=10)[-1]
    assert t.value(f"{TABLE}.4.2") == 7
    assert t.value("1.3.6.1.4.1.232.11.2.11.1.0") == 12      # condition 3 x 4
    assert (rows()[2][4], rows()[2][5], rows()[2][8]) == (7, 3, 3)
    assert snmpget("1.3.6.1.4.1.232.16.1.3.0", UDP)[0].value == 3


def test_host_list_overrules_an_online_port(agent, trapd):
    before = len(fca_traps(trapd))
    set_host(p1=6, p1_link="link-down", b_link="link-down")
    run_check()
    t = trapd.wait_for(FCA_TRAP, count=before + 1, timeout=10)[-1]
    assert t.value(f"{TABLE}.1.3") == 3
    assert (rows()[3][4], rows()[3][5]) == (7, 3)


def test_reentered_load_gives_up_and_the_agent_keeps_answering(agent, trapd):
    """A status change found while port calls are slow: the trap's event pass
    serves GETs that reach the expired cache; the load they start gives up
    on the held lock instead of waiting for itself."""
    import threading
    before = len(fca_traps(trapd))
    set_host(p1=2, p1_link="link-up", b_link="link-down")
    with open(f"{STATE}/fakehba.state", "a") as f:
        f.write("hold=1\n")
    slow = dict(timeout=30, retries=0)
    done = []

    def walk():
        try:
            rows(**slow)
        except Exception:  # the master may give up on a slow sub-agent: not a hang
            pass
        done.append(1)
    threads = [threading.Thread(target=walk) for _ in range(3)]
    advance(301)                       # cache expired and the 120 s check due
    for t in threads:
        t.start()
    for _ in range(12):                # wake the run loop
        try:
            snmpget("1.3.6.1.4.1.232.16.1.3.0", UDP, **slow)
        except SnmpToolError:          # the master gives up on a sub-agent busy in the pass
            pass
    for t in threads:
        t.join(timeout=90)
    assert len(done) == 3
    trapd.wait_for(FCA_TRAP, count=before + 1, timeout=30)
    set_host(p1=2, p1_link="link-up", b_link="link-down")   # hold off again
    assert snmpget("1.3.6.1.4.1.232.16.1.1.0", UDP)[0].value == 1
    assert rows()[2][4] == 2
