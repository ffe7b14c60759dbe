# sandbox: --bmc 6
"""NIC link traps through snmpd and snmptrapd: cables pulled and plugged on
the veth peers in the namespace "wire"; time moves by libfaketime so each
30 s check runs when a test says. Expected varbinds are worked out by hand
from the default host profile."""

import json
import os
import shutil
import subprocess

import pytest

from zavlib import MASTER_SOCKET, REPO, RUNNING_MARKER, ReverseListener, Zavdv, wait_until
from testbed.snmp import Snmpd, Snmptrapd, snmpget, snmpwalk

UDP = 1181
TRAP_PORT = 1182
RESTORED = "1.3.6.1.4.1.232.0.18011"
LOST = "1.3.6.1.4.1.232.0.18012"
PHYS = "1.3.6.1.4.1.232.18.2.3.1.1"
IF = "1.3.6.1.2.1.2.2.1"
CLOCK = "/tmp/nic-faketime"
PROFILE = "/tmp/profiles/nic-traps"
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
CALLS = "/tmp/nic-trap-calls.jsonl"
INTEL = b"ZAV Test Ethernet 4-port 10Gb"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def advance(seconds):
    with open(CLOCK) as f:
        now = int(f.read().strip().lstrip("+"))
    write(CLOCK, f"+{now + seconds}\n")


def cable(nic, state):
    subprocess.run(["ip", "-n", "wire", "link", "set", nic, state], check=True)


def run_check():
    """Lets the run loop reach the link check, 31 s after the last one."""
    advance(31)
    for _ in range(12):
        snmpget("1.3.6.1.4.1.232.18.1.1.0", UDP)


def property_calls():
    with open(CALLS) as f:
        calls = [json.loads(line) for line in f]
    return [c["argv"][2] for c in calls if c["argv"][:2] == ["NicMgmtCall", "1"]]


@pytest.fixture(scope="module")
def trapd():
    with Snmptrapd(TRAP_PORT) as t:
        yield t


@pytest.fixture(scope="module")
def agent(trapd):
    shutil.rmtree(PROFILE, ignore_errors=True)
    shutil.copytree(os.path.join(REPO, "testbed/esxi/hosts/default"), PROFILE)
    write(CLOCK, "+0\n")
    open(RUNNING_MARKER, "a").close()  # the reverse proxy runs: traps are copied to it
    env = dict(os.environ, ZAV_PROFILE=PROFILE, ZAV_CALLS=CALLS, LD_PRELOAD=FAKETIME,
               FAKETIME_TIMESTAMP_FILE=CLOCK, FAKETIME_NO_CACHE="1",
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    with ReverseListener() as reverse, \
            Snmpd(MASTER_SOCKET, udp_port=UDP, trap_port=TRAP_PORT, trap_version="1"):
        a = Zavdv(env=env).start()
        a.reverse = reverse
        a.wait_line("ZAV AgentX subagent connected", timeout=15)
        wait_until(lambda: snmpget("1.3.6.1.4.1.232.18.1.1.0", UDP)[0].value == 1, 15,
                   "kvrNic registered")
        yield a
        a.stop()


def nic_traps(trapd):
    return [t for t in trapd.traps() if t.trap_oid in (RESTORED, LOST)]


def varbinds(trap):
    return [(v.oid, v.value) for v in trap.varbinds]


def expected(n, bus, devfunc, state, flags, slot, port, product, part, ipv4, ipv6):
    return [("1.3.6.1.4.1.232.11.2.11.1.0", flags),
            (f"{PHYS}.5.{n}", slot), (f"{PHYS}.10.{n}", port),
            ("1.3.6.1.4.1.232.2.2.4.17.0", b"$0E11095A"),   # SMBIOS type 195
            (f"{PHYS}.14.{n}", state),
            (f"1.3.6.1.4.1.232.1.2.13.1.1.5.{bus}.{devfunc}", product),
            (f"{PHYS}.32.{n}", part),
            (f"1.3.6.1.2.1.4.20.1.1.{ipv4}", ipv4),
            (f"1.3.6.1.4.1.232.18.2.2.1.1.20.{n}", ipv6)]


def without_name(vbs):
    # sysName.0 first; its text is the sandbox's host name
    assert vbs[0][0] == "1.3.6.1.2.1.1.5.0"
    # snmptrapd adds snmpTrapEnterprise.0 to a v1 trap
    return [v for v in vbs[1:] if v[0] != "1.3.6.1.6.3.1.1.4.3.0"]


def test_quiet_checks_read_two_properties_per_nic(agent, trapd):
    before = len(property_calls())
    run_check()
    wait_until(lambda: len(property_calls()) >= before + 18, 10, "a check")
    calls = property_calls()[before:]
    assert sorted(calls) == sorted([f"vmnic{k}" for k in (0, 1, 2, 3, 4, 5, 6, 8, 9)] * 2)
    assert nic_traps(trapd) == []


def test_down_at_start_then_up_raises_restored(agent, trapd):
    assert [snmpget(f"{PHYS}.{c}.4", UDP)[0].value for c in (12, 13, 14)] == [1, 1, 1]
    cable("vmnic3", "up")
    run_check()
    t = trapd.wait_for(RESTORED, count=1, timeout=10)[-1]
    # vmnic3 serves no vmkernel interface.
    assert without_name(varbinds(t)) == expected(4, 2, 3, 2, 8, 0, 4, INTEL, b"Z0A1-Z21",
                                                  "0.0.0.0", b"N/A")
    wait_until(lambda: INTEL in bytes(agent.reverse.received()), 10, "the reverse copy")


def test_pulled_raises_lost_and_the_columns_follow(agent, trapd):
    cable("vmnic3", "down")
    run_check()
    t = trapd.wait_for(LOST, count=1, timeout=10)[-1]
    assert without_name(varbinds(t)) == expected(4, 2, 3, 4, 16, 0, 4, INTEL, b"Z0A1-Z21",
                                                  "0.0.0.0", b"N/A")
    advance(61)  # past the tables' cache
    assert [snmpget(f"{PHYS}.{c}.4", UDP)[0].value for c in (12, 13, 14)] == [4, 4, 4]
    assert snmpget(f"{IF}.8.4", UDP)[0].value == 2
    assert snmpget(f"{IF}.9.4", UDP)[0].value > 0


def test_two_pulled_between_checks_raise_two(agent, trapd):
    cable("vmnic0", "down")
    cable("vmnic1", "down")
    run_check()
    lost = trapd.wait_for(LOST, count=3, timeout=10)[1:]
    ipv6 = b"fe80::9640:c9ff:fe10:0 2001:db8::10"
    assert [without_name(varbinds(t)) for t in lost] == [
        expected(1, 2, 0, 4, 16, 0, 1, INTEL, b"Z0A1-Z21", "192.0.2.10", ipv6),
        expected(2, 2, 1, 4, 16, 0, 2, INTEL, b"Z0A1-Z21", "192.0.2.10", ipv6)]


def test_properties_failure_raises_none(agent, trapd):
    before = len(nic_traps(trapd))
    with open(f"{PROFILE}/nicmgmt.json") as f:
        nics = json.load(f)
    nics["vmnic2"] = {"fail": [1]}
    write(f"{PROFILE}/nicmgmt.json", json.dumps(nics))
    cable("vmnic0", "up")   # a change, so the check forces a rebuild
    run_check()
    t = trapd.wait_for(RESTORED, count=2, timeout=10)[-1]
    assert dict(varbinds(t))[f"{PHYS}.14.1"] == 2
    assert [x.trap_oid for x in nic_traps(trapd)[before:]] == [RESTORED]


def test_vnic_gone_leaves_its_rows(agent, trapd):
    assert snmpget("1.3.6.1.2.1.2.1.0", UDP)[0].value == 10
    with open(f"{PROFILE}/network-nic-list.txt") as f:
        lines = [line for line in f if not line.startswith("vusb0")]
    write(f"{PROFILE}/network-nic-list.txt", "".join(lines))
    assert snmpget("1.3.6.1.2.1.2.1.0", UDP)[0].value == 9
    advance(61)  # past the tables' cache
    for table in (PHYS, "1.3.6.1.4.1.232.18.2.2.1.1", IF):
        rows = {v.oid.rsplit(".", 1)[1] for v in snmpwalk(f"{table}.1", UDP)}
        assert rows == {str(n) for n in range(1, 10)}, table
