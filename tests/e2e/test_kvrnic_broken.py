# sandbox: --bmc 6 --profile broken
"""The NIC module on the broken host through snmpd, snmpwalk and snmptrapd:
a NIC list that fails, then prints only its headers, then lists two NICs
while the agent runs; IP commands that fail, then work; a NIC whose
properties cannot be read. The NICs exist only in the profile's
nicmgmt.json (this host has no veths), its PCI listing fails (no PCI ids,
slots or ports) and its SMBIOS table is cut (no names, no type 195). Time
moves by libfaketime; expected values are worked out by hand from the
profile's files."""

import json
import os
import shutil

import pytest

from zavlib import MASTER_SOCKET, REPO, FakeClock, Zavdv, host_profile, wait_until
from testbed.lib.records import read_jsonl
from testbed.snmp import Snmpd, Snmptrapd, snmpget, snmpwalk

UDP = 1191
TRAP_PORT = 1192
PROFILE = "/tmp/profiles/nic-broken"
CALLS = "/tmp/nic-broken-calls.jsonl"
RESTORED = "1.3.6.1.4.1.232.0.18011"
LOST = "1.3.6.1.4.1.232.0.18012"
PHYS = "1.3.6.1.4.1.232.18.2.3.1"
LOG = "1.3.6.1.4.1.232.18.2.2.1"
IF = "1.3.6.1.2.1.2.2"
IP_TABLES = ("1.3.6.1.2.1.4.20", "1.3.6.1.2.1.55.1.8", "1.3.6.1.2.1.4.34", "1.3.6.1.2.1.4.21")
TABLES = (PHYS, LOG, IF) + IP_TABLES
IFNUMBER = "1.3.6.1.2.1.2.1.0"
STATUS = "1.3.6.1.4.1.232.11.2.10.1.0"
MAC0 = bytes.fromhex("001018700000")
MAC1 = bytes.fromhex("001018700001")


def replace_json(path, data):
    """Writes a whole new file in one step: the agent's commands may read it
    at any moment."""
    with open(path + ".tmp", "w") as f:
        json.dump(data, f)
    os.replace(path + ".tmp", path)


def answer(line, **entry):
    path = os.path.join(PROFILE, "commands.json")
    with open(path) as f:
        commands = json.load(f)
    commands[line] = entry
    replace_json(path, commands)


def nics(**failing):
    """The profile's two NICs, each failing the commands given for it."""
    with open(os.path.join(REPO, "testbed/esxi/hosts/broken/nicmgmt.json")) as f:
        entries = json.load(f)
    for name, entry in entries.items():
        entry["fail"] = failing.get(name, [])
    replace_json(os.path.join(PROFILE, "nicmgmt.json"), entries)


def calls(line):
    return sum(1 for c in read_jsonl(CALLS) if " ".join(c["argv"]) == line)


def table(oid):
    out = {}
    for v in snmpwalk(oid, UDP):
        col, *row = v.oid[len(oid) + 3:].split(".")
        out.setdefault(".".join(row), {})[int(col)] = v.value
    return out


def get(oid):
    return snmpget(oid, UDP)[0].value


@pytest.fixture(scope="module")
def trapd():
    with Snmptrapd(TRAP_PORT) as t:
        yield t


@pytest.fixture(scope="module")
def agent(trapd):
    host_profile(PROFILE, {}, base="broken")
    clock = FakeClock("/tmp/nic-broken-faketime")
    env = clock.env(ZAV_PROFILE=PROFILE, ZAV_CALLS=CALLS)
    with Snmpd(MASTER_SOCKET, udp_port=UDP, trap_port=TRAP_PORT, trap_version="1"):
        a = Zavdv(env=env).start()
        a.clock = clock
        a.wait_line("ZAV AgentX subagent connected", timeout=15)
        wait_until(lambda: snmpget("1.3.6.1.4.1.232.18.1.1.0", UDP)[0].value == 1, 15,
                   "kvrNic registered")
        # the status arrays, registered by a later module
        wait_until(lambda: snmpget(STATUS, UDP)[0].value is not None, 15, "kvrHost registered")
        yield a
        assert a.proc.poll() is None
        a.stop()


def next_rebuild(agent):
    """Past the records' 60 s and the tables' cache."""
    agent.clock.advance(61)


def run_check(agent):
    """Lets the run loop reach the link check, 31 s after the last one."""
    agent.clock.advance(31)
    for _ in range(12):
        get("1.3.6.1.4.1.232.18.1.1.0")


def nic_traps(trapd):
    return [t for t in trapd.traps() if t.trap_oid in (RESTORED, LOST)]


def no_nics():
    assert [get(o) for o in ("1.3.6.1.4.1.232.18.1.3.0", "1.3.6.1.4.1.232.18.2.2.2.0",
                             IFNUMBER)] == [2, 2, 0]
    assert get(STATUS)[72:76] == bytes([1, 2, 1, 45])
    assert get("1.3.6.1.4.1.232.11.2.10.7.0")[14] == 2
    for oid in TABLES:
        assert table(oid) == {}, oid


def test_failing_list(agent, trapd):
    # The first rebuild ran the list twice (its count, then the list); each
    # per-NIC table's first load and this ifNumber asked for the vNIC.
    no_nics()
    assert calls("localcli network nic list") >= 5
    assert nic_traps(trapd) == []


def test_headers_only_and_the_list_read_again(agent, trapd):
    # (counted from before the clock moves: the link check may run the
    # rebuild before this GET does)
    before = calls("localcli network nic list")
    answer("localcli network nic list", stdout="network-nic-list-headers.txt")
    next_rebuild(agent)
    assert get(IFNUMBER) == 0
    # No NIC yet: the full load is still pending, so the list is read again.
    assert calls("localcli network nic list") >= before + 3
    no_nics()


def phys_row(n, mac, up, pci, firmware, stats):
    """A row of the physical-adapter table without PCI ids, slot or port."""
    s8, s136, s16, s24 = stats
    row = {1: n, 2: bytes([n, 0, 0, 0]), 3: 255, 4: mac, 5: -1, 6: 0, 7: 0, 8: -1, 9: 0,
           10: -1, 11: 3 if up else 1, 12: 2 if up else 1, 13: 2 if up else 1,
           14: 2 if up else 1, 15: 1, 31: b"", 32: b"UNKNOWN",
           33: 1000000000 if up else 0, 34: 8 if up else 1, 35: -1, 36: 1000 if up else 0,
           37: s16, 38: s24, 39: b"EMPTY", 40: -1, 41: firmware, 42: -1, 43: pci}
    row.update({c: 0 for c in range(16, 31)})
    row.update({16: s8, 18: s136, 27: s136})
    return row


# vmnic0's counters in nicmgmt.json: S8 11, S16 5000, S24 7000, S40 3, S56 40, S136 2
STATS0 = (11, 2, 5000, 7000)


def test_list_fixed_while_running(agent, trapd):
    nics(vmnic1=[1])
    answer("localcli network nic list", stdout="network-nic-list-fixed.txt")
    next_rebuild(agent)
    assert get(IFNUMBER) == 2
    # vmnic1's properties fail in the first load: no MAC, no PCI address, its
    # link counted down; the MIB condition counts a NIC never up as 2.
    assert [get(o) for o in ("1.3.6.1.4.1.232.18.1.3.0", "1.3.6.1.4.1.232.18.2.2.2.0")] == [2, 2]
    assert table(PHYS) == {
        "1": phys_row(1, MAC0, True, b"0000:03:00.0", b"20.28.41", STATS0),
        "2": phys_row(2, bytes(6), False, b"", b"", (0, 0, 0, 0))}
    assert table(IF) == {
        "1": {1: 1, 2: b"EMPTY", 3: 6, 4: 1500, 5: 1000000000, 6: MAC0, 7: 1, 8: 1, 9: 0,
              10: 5000, 11: 40, 12: 40, 13: 3, 14: 0, 15: 0, 16: 7000, 17: 0, 18: 0, 19: 0,
              20: 2, 21: 0},
        "2": {1: 2, 2: b"EMPTY", 3: 6, 4: 9000, 5: 0, 6: bytes(6), 7: 2, 8: 2, 9: 0,
              **{c: 0 for c in range(10, 22)}}}
    log = table(LOG)
    for n, name, mac, up, pci in ((1, "vmnic0", MAC0, True, b"0000:03:00.0"),
                                  (2, "vmnic1", bytes(6), False, b"")):
        assert log[str(n)] == {
            1: n, 2: bytes([n, 0, 0, 0]), 3: f"Logical Interface for {name}".encode(), 4: 2,
            5: 1, 6: int(up), 7: bytes([n]), 8: mac, 9: 2, 10: 2 if up else 1,
            11: 2 if up else 1, 12: 0, 13: b"", 14: 1000000000 if up else 0, 15: 0, 16: b"",
            17: 0, 18: 0, 19: 1000 if up else 0, 20: b"N/A", 21: name.encode(), 22: 2,
            23: pci}, name
    for oid in IP_TABLES:   # every IP command fails
        assert table(oid) == {}, oid
    assert nic_traps(trapd) == []


def test_properties_failure_raises_no_trap(agent, trapd):
    # vmnic0's properties fail, vmnic1's are read at last: the check sees
    # vmnic1 come up and forces a remap, in which vmnic0 keeps its state.
    nics(vmnic0=[1])
    run_check(agent)
    t = trapd.wait_for(RESTORED, count=1, timeout=10)[-1]
    vbs = [(v.oid, v.value) for v in t.varbinds if v.oid != "1.3.6.1.6.3.1.1.4.3.0"]
    assert vbs[0][0] == "1.3.6.1.2.1.1.5.0"
    assert vbs[1:] == [
        ("1.3.6.1.4.1.232.11.2.11.1.0", 8), (f"{PHYS}.1.5.2", -1), (f"{PHYS}.1.10.2", -1),
        ("1.3.6.1.4.1.232.2.2.4.17.0", b"Not Available"), (f"{PHYS}.1.14.2", 2),
        ("1.3.6.1.4.1.232.1.2.13.1.1.5.3.1", b"EMPTY"), (f"{PHYS}.1.32.2", b"UNKNOWN"),
        ("1.3.6.1.2.1.4.20.1.1.0.0.0.0", "0.0.0.0"), (f"{LOG}.1.20.2", b"N/A")]
    next_rebuild(agent)
    assert [t.trap_oid for t in nic_traps(trapd)] == [RESTORED]
    rows = table(PHYS)
    assert rows["2"] == phys_row(2, MAC1, True, b"0000:03:00.1", b"20.28.41", (0, 0, 0, 0))
    # vmnic0 unread: still up, its MAC and address kept, no speed or firmware
    want = phys_row(1, MAC0, True, b"0000:03:00.0", b"", STATS0)
    want.update({33: 0, 34: 1, 36: 0})
    assert rows["1"] == want
    interfaces = table(IF)
    assert (interfaces["1"][5], interfaces["1"][8], interfaces["1"][9]) == (0, 1, 0)
    assert (interfaces["2"][6], interfaces["2"][7], interfaces["2"][8]) == (MAC1, 1, 1)
    assert interfaces["2"][9] > 0 and table(LOG)["2"][17] == interfaces["2"][9]

    # Read again: no change, no trap; its speed and firmware come back.
    nics()
    run_check(agent)
    next_rebuild(agent)
    assert table(PHYS)["1"] == phys_row(1, MAC0, True, b"0000:03:00.0", b"20.28.41", STATS0)
    assert [t.trap_oid for t in nic_traps(trapd)] == [RESTORED]


def test_ip_commands_working_again(agent, trapd):
    default = os.path.join(REPO, "testbed/esxi/hosts/default")
    for line in ("ip interface ipv4 get", "ip interface ipv6 address list",
                 "ip interface list", "vswitch standard list", "vswitch dvs vmware list",
                 "ip route ipv4 list"):
        name = "network-" + line.replace(" ", "-") + ".txt"
        shutil.copy(os.path.join(default, name), PROFILE)
        answer("localcli network " + line, stdout=name)
    next_rebuild(agent)
    # The default host's interfaces over these two NICs: vmk0's uplinks are
    # vmnic0 and vmnic1; every other uplink is no NIC here and reads n + 1.
    rows = table("1.3.6.1.2.1.4.20")
    assert [(r[1], r[2], r[5]) for r in rows.values()] == [
        ("198.51.100.20", 3, 9000), ("198.51.100.20", 3, 9000), ("192.0.2.10", 1, 1500),
        ("192.0.2.10", 2, 1500), ("169.254.95.120", 3, 1500)]
    rows = table("1.3.6.1.2.1.4.21")
    assert [(r[1], r[2], r[7]) for r in rows.values()] == [
        ("0.0.0.0", 1, "192.0.2.10"), ("192.0.2.0", 1, "192.0.2.10"),
        ("198.51.100.0", 3, "198.51.100.20"), ("10.9.0.0", 3, "0.0.0.0")]
    assert len(table("1.3.6.1.2.1.55.1.8")) == 3
    assert table(LOG)["1"][20] == b"fe80::9640:c9ff:fe10:0 2001:db8::10"
