# sandbox: --bmc 6
"""The iSCSI module of the agent daemon through Debian's snmpd, snmpwalk,
snmpset and snmptrapd, on a copy of the default host profile that the cases
change while the agent runs. The agent runs under libfaketime, so a case
moves its clock past the 120 s refresh by rewriting a timestamp file.
Expected values are worked out by hand from testbed/esxi/hosts/default."""

import json
import os
import shutil
import threading

import pytest

from zavlib import MASTER_SOCKET, REPO, Zavdv, records, wait_until
from testbed.snmp import Snmpd, SnmpToolError, Snmptrapd, snmpget, snmpwalk
from testbed.snmp.tools import run_tool

UDP = 1161
TRAP_PORT = 1162
ISCSI = "1.3.6.1.4.1.232.169"
INSTANCE = ISCSI + ".2.2.1"
PORTAL = ISCSI + ".2.3.1"
SESSION = ISCSI + ".2.11.1"
CONNECTION = ISCSI + ".2.12.1"
HEALTH = "1.3.6.1.4.1.232.11.2.10.7.0"
TRAP_UP = "1.3.6.1.4.1.232.0.169001"
TRAP_GONE = "1.3.6.1.4.1.232.0.169002"
TRAP_FLAGS = "1.3.6.1.4.1.232.11.2.11.1.0"
TRAP_DESCRIPTION = INSTANCE + ".1.2"
HOST = "/tmp/iscsi-host"
FAKETIME = "/tmp/iscsi-faketime"
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
DEBUG_SWITCHES = ("/tmp/zavdebug.text", "/tmp/iscsi.text")

HW = b"Zorvan ZQ-10G iSCSI Offload Adapter"
SW = b"iSCSI Software Adapter"
LUN0 = b"iqn.2005-03.net.example:tank.lun0"
LUN1 = b"iqn.2005-03.net.example:tank.lun1"
VAULT = b"iqn.2005-03.net.example:vault.lun0"
EMPTY_OID = "0.0"  # a zero-length OID value as snmpd puts it on the wire

# Row index -> columns from 1 on.
INSTANCE_ROWS = {
    "1": [1, HW, 0, 0, b"Zorvan Networks", b"", 0, 0, 0, 0, EMPTY_OID, b""],
    "2": [2, SW, 0, 0, b"VMware", b"", 0, 0, 0, 0, EMPTY_OID, b""],
}
PORTAL_ROWS = {
    "2.1": [2, 1, 1, b"", 1, b"192.0.2.20", 6, 0, 0, 0, 3, 3, 2],
    "2.2": [2, 2, 1, b"", 1, b"192.0.2.21", 6, 0, 0, 0, 3, 3, 2],
    "1.3": [1, 3, 1, b"", 2, b"2001:db8::20", 6, 0, 0, 0, 3, 3, 2],
}
# Sessions: line 16 (TSIH) is column 7, line 12 (InitialR2T) 11, line 11
# (ImmediateData) 12, line 15 14, line 13 16, line 6 19, line 5 20, line 9 21.
SESSION_ROWS = {
    "2.1.1": [2, 1, 1, 0, b"vmhba64", LUN0, 14, b"00023d000001", b"", b"", 2, 1, 0, 1, 0,
              262144, 0, EMPTY_OID, 2, 1, 0],
    "2.1.2": [2, 1, 2, 0, b"vmhba64", LUN1, 15, b"00023d000001", b"", b"", 1, 2, 0, 2, 0,
              524288, 0, EMPTY_OID, 1, 2, 1],
    "1.1.3": [1, 1, 3, 0, b"vmhba6", VAULT, 9, b"400001370000", b"", b"", 1, 1, 0, 3, 0,
              1048576, 0, EMPTY_OID, 1, 1, 2],
}


# Connections: line 3 (CID) is column 5, 18 (State) 6, 14 (LocalAddress) 7/8,
# 13 (RemoteAddress) 11/12, 8 and 9 14/15, 5 (HeaderDigest) 16, 4 (DataDigest)
# 17, 6 (IFMarker) 18, 10 (OFMarker) 19.
def connection_row(index, cid, state, local, remote, recv, xmit, header, data, ifm, ofm):
    kind = lambda a: 1 if b"." in a else 2
    return [*(int(i) for i in index.split(".")), cid, state, kind(local), local, 6, 0,
            kind(remote), remote, 0, recv, xmit, header, data, ifm, ofm, 0]


CONNECTION_ROWS = {
    "2.1.1.1": connection_row("2.1.1.1", 0, 2, b"192.0.2.101", b"192.0.2.20", 131072, 32768,
                              4, 1, 2, 1),
    # Same ISID as the first, its own target: the second session's.
    "2.1.2.2": connection_row("2.1.2.2", 0, 2, b"192.0.2.101", b"192.0.2.21", 262144, 65536,
                              1, 4, 1, 2),
    "1.1.3.3": connection_row("1.1.3.3", 0, 2, b"2001:db8::65", b"2001:db8::20", 65536, 16384,
                              1, 1, 2, 2),
    "1.1.3.4": connection_row("1.1.3.4", 1, 0, b"2001:db8::66", b"2001:db8::20", 8192, 8192,
                              4, 4, 1, 1),
}

# A fifth connection of the profile's kind: a second one in the first session.
NEW_CONNECTION = """vmhba64,iqn.2005-03.net.example:tank.lun0,00023d000001,1
   Adapter: vmhba64
   Target: iqn.2005-03.net.example:tank.lun0
   ISID: 00023d000001
   CID: 1
   DataDigest: NONE
   HeaderDigest: NONE
   IFMarker: false
   IFMarkerInterval: 0
   MaxRecvDataSegmentLength: 131072
   MaxTransmitDataSegmentLength: 32768
   OFMarker: false
   OFMarkerInterval: 0
   ConnectionAddress: 192.0.2.20
   RemoteAddress: 192.0.2.20
   LocalAddress: 192.0.2.102
   SessionCreateTime: 12/14/26 18:59:57
   ConnectionCreateTime: 12/16/26 09:00:00
   ConnectionStartTime: 12/16/26 09:00:00
   State: logged_in
"""


def rows_of(table):
    """{row index: [column values]} of a walk of the table's entry."""
    rows = {}
    for v in snmpwalk(table + ".1", UDP, timeout=10, retries=0):
        column, _, index = v.oid[len(table) + 3:].partition(".")
        rows.setdefault(index, {})[int(column)] = v.value
    return {i: [c[k] for k in sorted(c)] for i, c in rows.items()}


def get(oid):
    return snmpget(oid, UDP, timeout=10, retries=0)[0]


def health_byte(n):
    return get(HEALTH).value[n]


def listing_calls(line):
    return sum(1 for c in records.calls() if " ".join(c["argv"]) == line)


def set_answer(line, answer):
    path = os.path.join(HOST, "commands.json")
    with open(path) as f:
        commands = json.load(f)
    commands[line] = answer
    with open(path + ".new", "w") as f:
        json.dump(commands, f)
    os.replace(path + ".new", path)


def write_connections(text):
    set_answer("localcli iscsi session connection list", {"stdout": "connections.txt"})
    with open(os.path.join(HOST, "connections.txt"), "w") as f:
        f.write(text)


def default_connections():
    with open(os.path.join(REPO, "testbed/esxi/hosts/default/iscsi-connection-list.txt")) as f:
        return f.read()


class Clock:
    """The agent's clock offset, in the timestamp file libfaketime reads."""

    def __init__(self):
        self.offset = 0
        self.write()

    def write(self):
        with open(FAKETIME, "w") as f:
            f.write("+%d\n" % self.offset)

    def jump(self, seconds=121):
        self.offset += seconds
        self.write()


def start_agent(clock):
    env = dict(os.environ, ZAV_PROFILE=HOST, LD_PRELOAD=LIBFAKETIME,
               FAKETIME_TIMESTAMP_FILE=FAKETIME, FAKETIME_NO_CACHE="1")
    agent = Zavdv(binary="zavdv", env=env).start()
    agent.wait_line("ZAV AgentX subagent connected", timeout=15)
    wait_until(lambda: get(ISCSI + ".1.1.0").value == 1, 15, "kvriScsi registered")
    return agent


def iscsi_traps(trapd):
    return [t for t in trapd.traps() if t.trap_oid in (TRAP_UP, TRAP_GONE)]


@pytest.fixture(scope="module")
def trapd():
    with Snmptrapd(TRAP_PORT) as t:
        yield t


@pytest.fixture(scope="module")
def master(trapd):
    # A long AgentX timeout: a refresh runs nine fake host commands.
    with Snmpd(MASTER_SOCKET, udp_port=UDP, trap_port=TRAP_PORT, trap_version="1",
               extra_config="rwcommunity private 127.0.0.1\nagentxTimeout 20\n") as s:
        yield s


@pytest.fixture(scope="module")
def clock():
    return Clock()


@pytest.fixture(scope="module")
def agent(master, clock):
    shutil.rmtree(HOST, ignore_errors=True)
    shutil.copytree(os.path.join(REPO, "testbed/esxi/hosts/default"), HOST)
    for switch in DEBUG_SWITCHES:
        open(switch, "a").close()
    a = start_agent(clock)
    yield a
    a.stop()
    for switch in DEBUG_SWITCHES:
        os.unlink(switch)


# ------------------------------------------------------------------ the cases, in order

def test_tables_and_scalars(agent, trapd):
    assert get(ISCSI + ".1.2.0").value == 2
    assert get(ISCSI + ".1.3.0").value == 2
    assert rows_of(INSTANCE) == INSTANCE_ROWS
    assert rows_of(PORTAL) == PORTAL_ROWS
    assert rows_of(SESSION) == SESSION_ROWS
    assert rows_of(CONNECTION) == CONNECTION_ROWS
    types = {v.oid: v.type for v in snmpwalk(INSTANCE + ".1", UDP)}
    assert types[INSTANCE + ".1.1.1"] == "Gauge32"
    assert types[INSTANCE + ".1.10.1"] == "Counter32"
    assert types[INSTANCE + ".1.11.1"] == "OID"
    assert {v.type for v in snmpwalk(CONNECTION + ".1.4", UDP)} == {"Gauge32"}
    # The first load sends no trap and leaves the connection byte alone.
    assert iscsi_traps(trapd) == []
    assert health_byte(10) == 0
    assert health_byte(18) == 2


def test_one_refresh_per_period(agent, clock):
    lines = ["localcli iscsi adapter list", "localcli iscsi adapter target portal list",
             "localcli iscsi session list", "localcli iscsi session connection list",
             "localcli iscsi adapter get -A vmhba6", "localcli iscsi adapter get -A vmhba64"]
    before = [listing_calls(line) for line in lines]
    clock.jump()
    for _ in range(2):
        for table in (INSTANCE, PORTAL, SESSION, CONNECTION):
            rows_of(table)
    # One refresh: the adapter list, each other listing with its count
    # pipeline (the fakes see only the localcli line), no details again.
    assert [listing_calls(line) - n for line, n in zip(lines, before)] == [1, 2, 2, 2, 0, 0]
    clock.jump()
    rows_of(PORTAL)
    assert [listing_calls(line) - n for line, n in zip(lines, before)] == [2, 4, 4, 4, 0, 0]
    # Only the listing lines reached the fakes, never a pipeline.
    assert not [c for c in records.calls() if "wc" in c["argv"] or "|" in c["argv"]]


@pytest.mark.parametrize("oid, kind, value", [
    (PORTAL + ".1.6.2.1", "s", "198.51.100.1"),
    (CONNECTION + ".1.5.2.1.1.1", "i", "7"),
    (SESSION + ".1.7.2.1.1", "i", "7"),
])
def test_set_is_not_writable(agent, oid, kind, value):
    old = get(oid).value
    with pytest.raises(SnmpToolError) as error:
        run_tool("snmpset", [oid, kind, value], UDP, community="private", timeout=10, retries=0)
    assert "notWritable" in error.value.stdout + error.value.stderr
    assert get(oid).value == old


def test_one_gone_one_new(agent, trapd, clock):
    text = default_connections()
    fourth = text.index("vmhba6,iqn.2005-03.net.example:vault.lun0,400001370000,1")
    write_connections(text[:fourth] + NEW_CONNECTION)
    clock.jump()
    rows = rows_of(CONNECTION)
    expected = {k: v for k, v in CONNECTION_ROWS.items() if k != "1.1.3.4"}
    expected["2.1.1.4"] = connection_row("2.1.1.4", 1, 2, b"192.0.2.102", b"192.0.2.20",
                                         131072, 32768, 1, 1, 2, 2)
    assert rows == expected
    traps = trapd.wait_for(count=2, match=lambda t: t.trap_oid in (TRAP_UP, TRAP_GONE))
    assert [(t.trap_oid, t.value(TRAP_FLAGS), t.value(TRAP_DESCRIPTION)) for t in traps] == [
        (TRAP_GONE, 16, HW), (TRAP_UP, 4, SW)]
    # (snmpd adds snmpTrapEnterprise.0 after the agent's three.)
    assert [v.oid for v in traps[0].varbinds][:3] == ["1.3.6.1.2.1.1.5.0", TRAP_FLAGS,
                                                      TRAP_DESCRIPTION]
    assert health_byte(10) == 2
    assert get(ISCSI + ".1.3.0").value == 2


def test_failing_listing_keeps_the_rows(agent, trapd, clock):
    held = rows_of(CONNECTION)
    sent = len(iscsi_traps(trapd))
    set_answer("localcli iscsi session connection list", {"rc": 1})
    clock.jump()
    assert rows_of(CONNECTION) == held
    # The portals and sessions still list; a failing session list empties
    # its table.
    set_answer("localcli iscsi session list", {"rc": 1})
    clock.jump()
    assert rows_of(SESSION) == {}
    assert rows_of(CONNECTION) == held
    assert rows_of(INSTANCE) == INSTANCE_ROWS
    assert len(iscsi_traps(trapd)) == sent
    assert health_byte(10) == 2
    set_answer("localcli iscsi session list", {"stdout": "iscsi-session-list.txt"})


def test_all_connections_gone(agent, trapd, clock):
    sent = len(iscsi_traps(trapd))
    write_connections("")
    clock.jump()
    assert rows_of(CONNECTION) == {}
    traps = trapd.wait_for(count=sent + 4, match=lambda t: t.trap_oid in (TRAP_UP, TRAP_GONE))
    # One per row, in row order.
    assert [(t.trap_oid, t.value(TRAP_DESCRIPTION)) for t in traps[sent:]] == [
        (TRAP_GONE, HW), (TRAP_GONE, SW), (TRAP_GONE, SW), (TRAP_GONE, SW)]
    assert health_byte(10) == 4


def test_first_connection_after_none(agent, trapd, clock):
    sent = len(iscsi_traps(trapd))
    write_connections(NEW_CONNECTION)
    clock.jump()
    assert list(rows_of(CONNECTION)) == ["2.1.1.1"]
    traps = trapd.wait_for(count=sent + 1, match=lambda t: t.trap_oid in (TRAP_UP, TRAP_GONE))
    assert [(t.trap_oid, t.value(TRAP_DESCRIPTION)) for t in traps[sent:]] == [(TRAP_UP, SW)]
    assert health_byte(10) == 2


SLOW_LIST = """import os, time
def run(argv, folder):
    open("/tmp/iscsi-listing", "w").close()
    time.sleep(3)
    with open(os.path.join(folder, "connections.txt")) as f:
        return f.read(), "", 0
"""


def test_portal_request_during_a_trap(agent, trapd, clock):
    # A connection comes up while the agent is inside the connection load;
    # a portal request arriving then is answered during the trap's event
    # pass, where the portal load cannot take the module lock.
    with open(os.path.join(HOST, "slow.py"), "w") as f:
        f.write(SLOW_LIST)
    with open(os.path.join(HOST, "connections.txt"), "w") as f:
        f.write(default_connections())
    set_answer("localcli iscsi session connection list", {"handler": "slow.py"})
    if os.path.exists("/tmp/iscsi-listing"):
        os.unlink("/tmp/iscsi-listing")
    sent = len(iscsi_traps(trapd))
    clock.jump()
    walked = {}
    walker = threading.Thread(target=lambda: walked.update(rows=rows_of(CONNECTION)))
    walker.start()
    wait_until(lambda: os.path.exists("/tmp/iscsi-listing"), 20, "connection listing")
    during = snmpget(PORTAL + ".1.6.2.1", UDP, timeout=15, retries=0)[0]
    walker.join(30)
    assert not walker.is_alive()
    assert during.type in ("noSuchInstance", "STRING")
    agent.wait_line("iscsi: iscsiPortal:container:load: lock_iscsi_mutex() returned ERROR.")
    assert get(PORTAL + ".1.6.2.1").value == b"192.0.2.20"
    assert rows_of(PORTAL) == PORTAL_ROWS
    assert len(walked["rows"]) == 4
    assert len(trapd.wait_for(count=sent + 4,
                              match=lambda t: t.trap_oid in (TRAP_UP, TRAP_GONE))) >= sent + 4


# ------------------------------------------------------------------ a host without adapters

def test_no_adapter_at_start_stays_empty(agent, master, clock):
    agent.stop()  # the master serves one agent at a time
    shutil.rmtree(HOST, ignore_errors=True)
    shutil.copytree(os.path.join(REPO, "testbed/esxi/hosts/default"), HOST)
    with open(os.path.join(HOST, "iscsi-adapter-list.txt")) as f:
        full = f.read()
    with open(os.path.join(HOST, "iscsi-adapter-list.txt"), "w") as f:
        f.write("".join(full.splitlines(True)[:2]))
    agent = start_agent(clock)
    try:
        assert get(ISCSI + ".1.2.0").value == 2
        assert get(ISCSI + ".1.3.0").value == 2
        with open(os.path.join(HOST, "iscsi-adapter-list.txt"), "w") as f:
            f.write(full)
        clock.jump()
        for table in (INSTANCE, PORTAL, SESSION, CONNECTION):
            assert rows_of(table) == {}, table
    finally:
        agent.stop()
