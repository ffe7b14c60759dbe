# sandbox: --bmc 6
"""The PCI tables on the broken host's listings: one that fails, one of
bridges only, one cut inside a block, one with values longer than their
fields; the default host's SMBIOS slots beside them."""

import json
import os
import shutil

import pytest

from pcitables import FUNC, PROFILES, SLOT, UDP, start_agent, walk
from zavlib import MASTER_SOCKET
from testbed.snmp import Snmpd


@pytest.mark.parametrize("answer, expected", [
    ({"rc": 1, "stderr": "Error\n"}, None),
    ({"stdout": "pci-list-bridges.txt"}, None),
    ({"stdout": "pci-list-cut.txt"}, [
        ("0.2.0.0", {1: 2, 2: 0, 3: 0, 4: bytes([0, 0, 2]), 5: b"Ethernet Controller",
                     6: 0x1572, 7: 0x8086, 8: 2, 9: 255, 10: 2}),
        ("0.2.0.1", {1: 2, 2: 0, 3: 1, 4: bytes([0, 0, 2]), 5: b"Ethernet Controller",
                     6: 0x1572, 7: 0x8086, 8: 2, 9: 0, 10: 2}),
    ]),
    ({"stdout": "pci-list-oversized.txt"}, [
        ("0.3.0.0", {1: 3, 2: 0, 3: 0, 4: bytes([0, 0, 2]), 5: b"Ethernet Controller",
                     6: 0x5678, 7: 0x1234, 8: 2, 9: 255, 10: 2}),
    ]),
], ids=["fails", "bridges", "cut", "oversized"])
def test_broken_listings(answer, expected, tmp_path):
    profile = tmp_path / "host"
    shutil.copytree(os.path.join(PROFILES, "broken"), profile)
    with open(profile / "commands.json") as f:
        commands = json.load(f)
    commands["localcli hardware pci list"] = answer
    with open(profile / "commands.json", "w") as f:
        json.dump(commands, f)
    with Snmpd(MASTER_SOCKET, udp_port=UDP):
        a = start_agent(env=dict(os.environ, ZAV_PROFILE=str(profile)))
        try:
            funcs, slots = walk(FUNC), walk(SLOT)
        finally:
            a.stop()
    if expected is None:
        # No device copy: no rows at all, the SMBIOS table's free slots included.
        assert funcs == {} and slots == {}
        return
    assert funcs == dict(expected)
    # One device row per device; the free slots of the SMBIOS table beside them.
    device_rows = {i: r for i, r in slots.items() if r[10] == 1}
    if answer["stdout"] == "pci-list-oversized.txt":
        # Ids no file knows: the host's name cut to its field (it lacks the
        # tag's ">" and stays whole); the description's "Slot 7" is its slot.
        assert sorted(device_rows) == ["0.3.0.0.7"]
        assert device_rows["0.3.0.0.7"][4] == b"12345678"
        assert device_rows["0.3.0.0.7"][5] == b"<" + b"L" * 126
    else:
        assert sorted(device_rows) == ["0.2.0.0.0"]
        assert device_rows["0.2.0.0.0"][5] == b"ZAV Test Ethernet 4-port 10Gb"
    assert sorted(i for i, r in slots.items() if r[10] == 2) == ["0.112.0.0.5", "0.113.1.0.6"]
