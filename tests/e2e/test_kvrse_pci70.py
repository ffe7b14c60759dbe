# sandbox: --bmc 6 --profile esxi70
"""The PCI tables on the 7.0 host (whose listing the agent reads with the
kernel names kept): the same rows as on the 8.0 default host."""

from pcitables import FUNC, SLOT, UDP, expected_functions, expected_slots, start_agent, walk
from zavlib import MASTER_SOCKET
from testbed.snmp import Snmpd


def test_tables_on_70():
    with Snmpd(MASTER_SOCKET, udp_port=UDP):
        a = start_agent()
        try:
            assert walk(FUNC) == expected_functions()
            assert walk(SLOT) == expected_slots()
        finally:
            a.stop()
