# sandbox: --bmc 6
"""The PCI slot and function tables of the default host through Debian's
snmpd: every row and column of a walk against values worked out by hand
(pcitables.py), a GET of every walked OID, the columns without a value."""

import pytest

from pcitables import (FUNC, SLOT, UDP, check_gets, expected_functions, expected_slots,
                       listing_calls, start_agent, walk)
from zavlib import MASTER_SOCKET
from testbed.snmp import Snmpd, snmpget


@pytest.fixture(scope="module")
def agent():
    with Snmpd(MASTER_SOCKET, udp_port=UDP):
        a = start_agent()
        yield a
        a.stop()


def test_function_table(agent):
    rows = walk(FUNC)
    assert rows == expected_functions()
    check_gets(FUNC, rows)


def test_slot_table(agent):
    rows = walk(SLOT)
    assert rows == expected_slots()
    check_gets(SLOT, rows)
    index = "0.55.0.0.1"
    got = snmpget([f"{SLOT}.7.{index}", f"{SLOT}.14.{index}", f"{FUNC}.11.0.1.0.0"], UDP)
    assert [v.type for v in got] == ["noSuchObject"] * 3


def test_listing_read_only_at_start(agent):
    walk(SLOT)
    walk(FUNC)
    # Two passes over the listing at start-up; the tables read their copies.
    assert len(listing_calls()) == 2


