# sandbox: --bmc 6
"""qrndvrev's two roads to real snmptrapd receivers on 127.0.0.1 to .4, port
162: the agent daemon's notifications from its socket and the BMC's over the
reverse session, each a v1 trap as RFC 3584 makes it; targets and a host that
go wrong."""

import os
import socket
import time

import pytest

from revlib import (ENTERPRISE, REVERSE_SOCKET, SNMP_XML, SWITCHES, SYS_UPTIME,
                    TRAP_ENTERPRISE, TRAP_COMMUNITY, TRAP_OID, UDP, V, Qrndvrev, agent_trap,
                    assert_delivered, bmc, host, no_community_in_syslog, notify, qrndvrev,
                    receivers, reset_trap, reverse_events, tap, vb)  # noqa: F401
from testbed.agentx import pdu as agentx
from testbed.bmcsim import bmclink
from testbed.snmp import SnmpToolError, snmpget
from zavlib import Zavdv, wait_until


@pytest.mark.parametrize("binary,trap_oid", [
    ("zavdv_heartbeat", "1.3.6.1.4.1.232.0.11003"),
    ("zavdv_testmod", "1.3.6.1.4.1.232.0.250001"),
])
def test_agent_notifications_reach_three_trap_receivers(receivers, qrndvrev, tap, binary,
                                                        trap_oid):
    os.makedirs("/tmp/heartbeat", exist_ok=True)
    with open("/tmp/heartbeat/ZRHVM8", "w") as f:
        f.write("3\n")
    os.makedirs("/tmp/testmod", exist_ok=True)
    with open("/tmp/testmod/rows", "w") as f:
        f.write("1 alpha 10\n")
    with Zavdv(binary=binary) as agent:
        agent.wait_line("Connected to QRN Reverse Proxy.", timeout=40)
        if binary == "zavdv_testmod":
            open("/tmp/testmod/trap", "a").close()
            # Each request is one pass of the run loop; the trap goes out from a job.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    snmpget("1.3.6.1.4.1.232.250.2.1.0", UDP, timeout=1, retries=0)
                except SnmpToolError:
                    pass
                if any(t.trap_oid == trap_oid for t in receivers[0].traps()):
                    break
        first = receivers[0].wait_trap(trap_oid, timeout=40)
        # The Notify that trap came from, as the master socket saw it.
        entry = tap.wait_for("Notify", "up", timeout=10, match=lambda e: any(
            v["oid"] == "1.3.6.1.2.1.1.3.0" and v["value"] == first.timestamp
            for v in e["decoded"]["varbinds"]))
        assert_delivered(receivers, bytes.fromhex(entry["hex"]), trap_oid, 0)
    # The daemon saw the Notify's bytes whole: one trap line per Notify.
    assert qrndvrev.lines("qrnrev: Sending trap [%s] to dest [127.0.0.1]" % trap_oid)
    assert not qrndvrev.lines("to dest [127.0.0.4]")


# ------------------------------------------------------------------ the BMC's road

def every_type():
    return notify([
        vb(SYS_UPTIME, V.TIME_TICKS, 424242),
        vb(TRAP_OID, V.OBJECT_IDENTIFIER, ENTERPRISE + (0, 9001)),
        vb(ENTERPRISE + (9, 1), V.INTEGER, -5),
        vb(ENTERPRISE + (9, 2), V.COUNTER32, 3000000000),
        vb(ENTERPRISE + (9, 3), V.GAUGE32, 4294967295),
        vb(ENTERPRISE + (9, 4), V.COUNTER64, 1 << 40),
        vb(ENTERPRISE + (9, 5), V.TIME_TICKS, 77),
        vb(ENTERPRISE + (9, 6), V.OCTET_STRING, b"\x00\x1b\x21\x00\x3a\x7f"),
        vb(ENTERPRISE + (9, 7), V.IP_ADDRESS, bytes([10, 1, 2, 3])),
        vb(ENTERPRISE + (9, 8), V.OBJECT_IDENTIFIER, (2, 5, 4, 3)),
        vb(TRAP_COMMUNITY, V.OCTET_STRING, b"bmc-secret-community"),
        vb(ENTERPRISE + (9, 9), V.OPAQUE, b"\x30\x00\x31"),
    ])


def test_bmc_notify_of_every_type_with_every_debug_switch(receivers, qrndvrev, bmc):
    for path in SWITCHES:
        open(path, "a").close()
    qrndvrev.stop()
    q = Qrndvrev().started()
    try:
        q.connected()
        pdu = every_type()
        bmclink.push(bmc.state_dir, kind="agentx", pdu=pdu.hex())
        assert_delivered(receivers, pdu, "1.3.6.1.4.1.232.0.9001", 0)
        no_community_in_syslog(q, "bmc-secret-community", "public", "second", "third")
    finally:
        q.stop()


@pytest.mark.parametrize("enterprise", [None, ENTERPRISE + (2, 5)])
def test_link_down_by_the_standard_trap_rule(receivers, qrndvrev, bmc, enterprise):
    qrndvrev.connected()
    varbinds = [vb(SYS_UPTIME, V.TIME_TICKS, 1000 + (5 if enterprise else 0)),
                vb(TRAP_OID, V.OBJECT_IDENTIFIER, (1, 3, 6, 1, 6, 3, 1, 1, 5, 3)),
                vb((1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 4), V.INTEGER, 4)]
    if enterprise:
        varbinds.append(vb(TRAP_ENTERPRISE, V.OBJECT_IDENTIFIER, enterprise))
    pdu = notify(varbinds, flags=0)
    bmclink.push(bmc.state_dir, kind="agentx", pdu=pdu.hex())
    got = receivers[0].wait_trap("1.3.6.1.6.3.1.1.5.3", timeout=20,
                                 match=lambda t: t.timestamp == varbinds[0].value)
    assert (got.generic, got.specific) == (2, 0)
    assert got.enterprise == agentx.oid_str(enterprise or (1, 3, 6, 1, 6, 3, 1, 1, 5))
    assert [v.oid for v in got.varbinds] == ["1.3.6.1.2.1.2.2.1.1.4"]


def test_reset_trap_from_the_bmc_reconnects_and_from_the_agent_does_not(receivers, qrndvrev,
                                                                       bmc):
    qrndvrev.connected()
    hellos = len(reverse_events(bmc, "hello"))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(REVERSE_SOCKET)
        s.sendall(reset_trap(600))
        receivers[0].wait_trap("1.3.6.1.4.1.232.0.6061", match=lambda t: t.timestamp == 600)
    time.sleep(1)
    assert not reverse_events(bmc, "bye")
    bmclink.push(bmc.state_dir, kind="agentx", pdu=reset_trap(601).hex())
    receivers[0].wait_trap("1.3.6.1.4.1.232.0.6061", match=lambda t: t.timestamp == 601)
    wait_until(lambda: reverse_events(bmc, "bye"), 10, "goodbye")
    bye = reverse_events(bmc, "bye")[0]
    wait_until(lambda: len(reverse_events(bmc, "hello")) > hellos, 20, "hello again")
    again = reverse_events(bmc, "hello")[-1]
    assert again["time"] - bye["time"] >= 9.5
    qrndvrev.connected(count=2)


def test_targets_and_host_that_go_wrong(receivers):
    # No community, a name that does not resolve, a 200-character community,
    # and a host whose interface listing fails: traps carry 0.0.0.0.
    long = "c" * 200
    with open(SNMP_XML, "w") as f:
        f.write("<config>\n <snmpSettings>\n   <enable>true</enable>\n   <targets>"
                "127.0.0.1@162;no-such-host.invalid@162 x;127.0.0.3@162 %s"
                "</targets>\n </snmpSettings>\n</config>\n" % long)
    q = Qrndvrev(profile="broken").started()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(REVERSE_SOCKET)
            for stamp in (801, 802):
                s.sendall(agent_trap(stamp))
                for r in (receivers[0], receivers[2]):
                    got = r.wait_trap("1.3.6.1.4.1.232.0.4242",
                                      match=lambda t: t.timestamp == stamp)
                    assert got.agent_addr == "0.0.0.0"
        first, third = (r.wait_trap(match=lambda t: t.timestamp == 801)
                        for r in (receivers[0], receivers[2]))
        assert first.community == ""
        assert third.community == "c" * 127
        assert q.lines("Unable to construct SNMP++ session, failed to send traps")
        assert q.lines("qrnrev: Sending trap [1.3.6.1.4.1.232.0.4242] to dest [127.0.0.3]")
        # Said once by each of the two processes, not once per trap; the
        # session process may say it after the listener has sent the traps.
        q.wait_line("vmk0 has no IPv4 address", count=2)
        assert len(q.lines("vmk0 has no IPv4 address")) == 2
        no_community_in_syslog(q, long[:20])
    finally:
        q.stop()
