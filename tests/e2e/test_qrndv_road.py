"""qrndv between the agent daemon and the simulated BMC: the AgentX road from
a console's snmpwalk on the BMC's snmpd through the simulator, the channel,
the relay child and the master socket to zavdv and back; notifications the
other way."""

import os

from zavlib import MASTER_SOCKET, Zavdv
from testbed.snmp import Snmpd

from qrndvlib import (  # noqa: F401  (fixtures are found by name)
    BMC_UDP, COLD_START, DIRECT_UDP, HEARTBEAT, Qrndv, bmc, bmc_snmpd,
    host_packets, link, qrndv, trapd, wait_registered, walks)


def test_walk_through_the_relay_equals_the_direct_walk(link, trapd):
    with Snmpd(MASTER_SOCKET, udp_port=DIRECT_UDP) as direct:
        with Zavdv(binary="zavdv"):
            wait_registered(DIRECT_UDP)
            direct_walk, direct_bulk = walks(DIRECT_UDP)
    assert len(direct_walk) > 50
    assert direct_bulk == direct_walk

    q = Qrndv()
    try:
        with Zavdv(binary="zavdv") as agent:
            agent.wait_line("ZAV AgentX subagent connected", timeout=20)
            wait_registered(BMC_UDP)
            relay_walk, relay_bulk = walks(BMC_UDP)
            assert relay_walk == direct_walk
            assert relay_bulk == direct_walk
            # Every request and answer went over the channel as link packets.
            assert host_packets(link, command=0x8094)
            assert host_packets(link, command=0x0093, subtype=1)
            # coldStart took the reverse road to the BMC's snmpd and its trap sink.
            trapd.wait_trap(COLD_START, timeout=10)
            cold = [p for p in host_packets(link, command=0x0094) if p["pdu_type"] == 12]
            assert cold
    finally:
        q.stop()


def test_heartbeat_reaches_the_trap_receiver_through_the_relay(qrndv, trapd):
    os.makedirs("/tmp/heartbeat", exist_ok=True)
    with open("/tmp/heartbeat/ZRHVM8", "w") as f:
        f.write("3\n")
    before = len([t for t in trapd.traps() if t.trap_oid == HEARTBEAT])
    with Zavdv(binary="zavdv_heartbeat") as agent:
        agent.wait_line("ZAV AgentX subagent connected", timeout=20)
        traps = trapd.wait_for(HEARTBEAT, count=before + 2, timeout=20)
    assert traps[-1].varbinds[2].value == os.uname().nodename.encode()

