"""The tap and the testbed.snmp helpers against the real net-snmp: snmpd as
master, snmpd -X as a sub-agent through the tap, snmpget/snmpwalk as the
console, snmptrapd as the receiver."""

import os
import subprocess
import time

import pytest

from conftest import needs_sandbox
from testbed.snmp import (AgentxTap, SNMP_TRAP_OID, SYS_UPTIME, Snmpd,
                          Snmptrapd, SubagentSnmpd, Var, snmpbulkwalk, snmpget,
                          snmpgetnext, snmpwalk)

pytestmark = needs_sandbox

HR_UPTIME = "1.3.6.1.2.1.25.1.1.0"
HR_DATE = "1.3.6.1.2.1.25.1.2.0"
COLD_START = "1.3.6.1.6.3.1.1.5.1"
SYS_DESCR = "1.3.6.1.2.1.1.1.0"
SYS_NAME = "1.3.6.1.2.1.1.5.0"


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    d = tmp_path_factory.mktemp("bed")
    master = str(d / "agentx" / "master")
    with Snmptrapd(11162) as trapd, \
            Snmpd(master, 11161, trap_port=11162) as snmpd, \
            AgentxTap(str(d / "tap"), master, str(d / "tap.jsonl")) as tap, \
            SubagentSnmpd(str(d / "tap")) as sub:
        deadline = time.monotonic() + 15
        while snmpget(HR_UPTIME, snmpd.udp_port)[0].type != "Timeticks":
            assert time.monotonic() < deadline, "sub-agent never registered"
            time.sleep(0.1)
        yield trapd, snmpd, tap, sub


def test_get_through_master_and_tap(bed):
    trapd, snmpd, tap, _ = bed
    up, date = snmpget([HR_UPTIME, HR_DATE], snmpd.udp_port)
    assert up.type == "Timeticks" and date.type == "STRING"
    # the very PDU the sub-agent answered with carries what snmpget printed
    resp = tap.wait_for("Response", "up", match=lambda e: [
        v["oid"] for v in e["decoded"]["varbinds"]] == [HR_UPTIME, HR_DATE])
    vbs = {v["oid"]: v for v in resp["decoded"]["varbinds"]}
    assert vbs[HR_UPTIME]["value"] == up.value
    assert vbs[HR_DATE] == {"oid": HR_DATE, "type": "OctetString",
                            "value": date.value.hex(),
                            "text": vbs[HR_DATE]["text"]}
    get = [e for e in tap.pdus("Get", "down")
           if e["transaction_id"] == resp["transaction_id"]]
    assert [r["start"] for r in get[0]["decoded"]["ranges"]] == [
        HR_UPTIME, HR_DATE]


def test_open_carries_sub_agent_identity(bed):
    _, _, tap, _ = bed
    op = tap.wait_for("Open", "up")
    assert op["decoded"]["descr"] == "Net-SNMP AgentX sub-agent"
    assert op["decoded"]["id"] == "1.3.6.1.4.1.8072.3.2.10"
    # the master's answer assigns the session used from then on
    ans = tap.wait_for("Response", "down",
                       match=lambda e: e["packet_id"] == op["packet_id"])
    assert ans["decoded"]["error"] == 0
    reg = tap.wait_for("Register", "up")
    assert reg["session_id"] == ans["session_id"] != 0


def test_sub_agent_notify_becomes_a_trap(bed):
    trapd, _, tap, _ = bed
    note = tap.wait_for("Notify", "up")
    vbs = {v["oid"]: v["value"] for v in note["decoded"]["varbinds"]}
    assert vbs[SNMP_TRAP_OID] == COLD_START
    # the master sends its own coldStart too; pick the forwarded one
    trap = trapd.wait_trap(COLD_START, match=lambda t: t.value(SYS_UPTIME)
                           == vbs["1.3.6.1.2.1.1.3.0"])
    assert trap.version == "2c"
    assert trap.value(SNMP_TRAP_OID) == COLD_START


def test_master_leaves_sub_agent_subtrees_alone(bed):
    _, snmpd, _, _ = bed
    for root in ("1.3.6.1.2.1.2", "1.3.6.1.2.1.31", "1.3.6.1.2.1.4",
                 "1.3.6.1.2.1.55", "1.3.6.1.2.1.47", "1.3.6.1.4.1.232"):
        assert snmpwalk(root, snmpd.udp_port) == [], root
    # HOST-RESOURCES: only what the sub-agent registered (hrSystem)
    hr = snmpwalk("1.3.6.1.2.1.25", snmpd.udp_port)
    assert hr and all(v.oid.startswith("1.3.6.1.2.1.25.1.") for v in hr)
    assert any(v.oid == HR_UPTIME for v in hr)


def test_console_tools_parse_real_answers(bed):
    _, snmpd, _, _ = bed
    port = snmpd.udp_port
    uname = os.uname()
    descr, name, nso, nsi = snmpget(
        [SYS_DESCR, SYS_NAME, "1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.1.1.7"], port)
    assert name == Var(SYS_NAME, "STRING", uname.nodename.encode())
    assert descr.value == " ".join([uname.sysname, uname.nodename,
                                    uname.release, uname.version,
                                    uname.machine]).encode()
    assert (nso.type, nsi.type) == ("noSuchObject", "noSuchInstance")
    assert snmpgetnext("1.3.6.1.6.3.99", port)[0].type == "endOfMibView"
    assert snmpgetnext("1.3.6.1.2.1.1.1", port)[0] == descr
    walk = snmpwalk("1.3.6.1.2.1.1", port)
    assert walk[0] == descr
    bulk = snmpbulkwalk("1.3.6.1.2.1.1", port, max_repetitions=3)

    def stable(vs):  # sysUpTime moves between the two walks
        return [(v.oid, v.type, None if v.oid == SYS_UPTIME else v.value)
                for v in vs]
    assert stable(bulk) == stable(walk)
    types = {v.type for v in walk}
    assert {"STRING", "OID", "Timeticks"} <= types


def test_trap_receiver_parses_v1_and_v2c(bed):
    trapd, _, _, _ = bed
    env = dict(os.environ, MIBS="")
    subprocess.run(["snmptrap", "-v1", "-c", "x", "127.0.0.1:%d" % trapd.port,
                    ".1.3.6.1.4.1.232", "192.0.2.9", "6", "11003", "1234",
                    ".1.3.6.1.4.1.232.1.0", "s", "a\tb c",
                    ".1.3.6.1.4.1.232.2.0", "i", "-5",
                    ".1.3.6.1.4.1.232.3.0", "x", "00ff10",
                    ".1.3.6.1.4.1.232.4.0", "s", ""], env=env, check=True)
    subprocess.run(["snmptrap", "-v2c", "-c", "x",
                    "127.0.0.1:%d" % trapd.port, "777",
                    ".1.3.6.1.4.1.232.0.42",
                    ".1.3.6.1.4.1.232.1.0", "c", "5",
                    ".1.3.6.1.4.1.232.2.0", "C", "1234567890123",
                    ".1.3.6.1.4.1.232.3.0", "a", "10.1.2.3",
                    ".1.3.6.1.4.1.232.4.0", "o", ".1.3.6.1.2",
                    ".1.3.6.1.4.1.232.5.0", "u", "7"], env=env, check=True)
    v1 = trapd.wait_trap("1.3.6.1.4.1.232.0.11003")
    assert (v1.version, v1.enterprise, v1.generic, v1.specific,
            v1.agent_addr) == ("1", "1.3.6.1.4.1.232", 6, 11003, "192.0.2.9")
    assert v1.varbinds == [
        Var("1.3.6.1.4.1.232.1.0", "STRING", b"a\tb c"),
        Var("1.3.6.1.4.1.232.2.0", "INTEGER", -5),
        Var("1.3.6.1.4.1.232.3.0", "STRING", b"\x00\xff\x10"),
        Var("1.3.6.1.4.1.232.4.0", "STRING", b"")]
    v2 = trapd.wait_trap("1.3.6.1.4.1.232.0.42")
    assert v2.varbinds == [
        Var(SYS_UPTIME, "Timeticks", 777),
        Var(SNMP_TRAP_OID, "OID", "1.3.6.1.4.1.232.0.42"),
        Var("1.3.6.1.4.1.232.1.0", "Counter32", 5),
        Var("1.3.6.1.4.1.232.2.0", "Counter64", 1234567890123),
        Var("1.3.6.1.4.1.232.3.0", "IpAddress", "10.1.2.3"),
        Var("1.3.6.1.4.1.232.4.0", "OID", "1.3.6.1.2"),
        Var("1.3.6.1.4.1.232.5.0", "Gauge32", 7)]


def test_v1_trapsink_forwards_agentx_notify(tmp_path):
    master = str(tmp_path / "master")
    with Snmptrapd(11262) as trapd, \
            Snmpd(master, 11261, trap_port=11262, trap_version="1"), \
            SubagentSnmpd(master):
        traps = trapd.wait_for(COLD_START, count=2)
    # one from the master itself, one forwarded from the sub-agent's Notify
    assert {(t.version, t.generic, t.specific) for t in traps} == {
        ("1", 0, 0)}


def test_in_process_get_client_agrees_with_snmpget(bed):
    from testbed.snmp.getclient import GetClient, GetError
    _, snmpd, _, _ = bed
    oids = [SYS_DESCR, SYS_NAME, "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.7.0",
            "1.3.6.1.2.1.11.30.0", "1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.99999.0"]
    with GetClient(snmpd.udp_port) as client:
        for oid in oids:
            tool = snmpget(oid, snmpd.udp_port)[0]
            got = client.get(oid)
            assert got == tool, oid
        with pytest.raises(GetError):
            GetClient(snmpd.udp_port + 1, timeout=0.2).get(SYS_DESCR)
