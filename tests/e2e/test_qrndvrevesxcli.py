# sandbox: --bmc 6
"""qrndvrevesxcli against the simulated BMC's ZRHVM6 and the reverse proxy's
markers: every option's esxcli XML answer, exit status, markers and writes."""

import os
import subprocess
import time

import pytest

import zavlib
from testbed.bmcsim import control

TOOL = os.path.join(zavlib.BIN, "qrndvrevesxcli")
TMP = zavlib.TMP
RUNNING = TMP + "/qrnrevrunning.text"
RESTART = TMP + "/qrnrevrestart.text"
ZAV_STOP = TMP + "/qrnrevzavstop.text"
BMC_STOP = TMP + "/qrnrevbmcstop.text"
MARKERS = (RUNNING, RESTART, ZAV_STOP, BMC_STOP)
SNMP_XML = "/etc/vmware/snmp.xml"
RESTART_TEXT = "\nZAV will be restarted within 2 minutes to start QRN Reverse Proxy Service...\n"


def block(*texts):
    return ('<?xml version="1.0"?><output xmlns:esxcli="foo">\n<list type="string">\n'
            + "".join(f"<string>{t}</string>" for t in texts) + "</list>\n</output>\n")


@pytest.fixture(scope="module")
def bmc():
    return control.attach()


@pytest.fixture(autouse=True)
def fresh(bmc):
    bmc.set(generation=6, faults={})
    bmc.clear_variables()
    bmc.clear_requests()
    os.makedirs(TMP, exist_ok=True)
    with open(TMP + "/vyrstatus", "w") as f:
        f.write("Vyr6\r\n")
    for path in MARKERS:
        if os.path.exists(path):
            os.unlink(path)
    with open(SNMP_XML, "w") as f:
        f.write("<config>\n <snmpSettings>\n   <enable>true</enable>\n </snmpSettings>\n"
                "</config>\n")
    yield bmc


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)


def mode_writes(bmc):
    return [r["ev"].get("value") for r in bmc.requests(iface="ipmi")
            if r.get("ev", {}).get("op") == "set" and r["ev"].get("name") == "ZRHVM6"]


# (args, ZRHVM6 before, running marker, output, status, markers after, ZRHVM6 after)
CASES = [
    (["-D"], b"\x01", True,
     block("Stopping QRN Reverse Proxy Service...", "\nDisabling QRN Reverse Mode...",
           "\nQRN Reverse Mode is now disabled.\n"), 0, {ZAV_STOP, BMC_STOP}, b"\x00"),
    (["-D"], b"\x00", False,
     block("QRN Reverse Proxy Service is Not Running", "\nQRN Reverse Mode is already disabled.\n"),
     0, set(), b"\x00"),
    (["-E"], b"\x00", False, block("Enabling QRN Reverse Mode...", RESTART_TEXT), 0, {RESTART},
     b"\x01"),
    (["-E"], b"\x01", True, block("QRN Reverse Mode is already enabled",
                                  "\nQRN Reverse Proxy Service is already running.\n"),
     0, {RUNNING}, b"\x01"),
    (["-E"], b"\x01", False, block("QRN Reverse Mode is already enabled", RESTART_TEXT), 0,
     {RESTART}, b"\x01"),
    (["-C"], b"\x01", True, block("QRN Reverse Mode is Enabled",
                                  "\nQRN Reverse Proxy Service is running.\n"), 1, {RUNNING}, b"\x01"),
    (["-C"], b"\x00", False, block("QRN Reverse Mode is Disabled",
                                   "\nQRN Reverse Proxy Service is not running.\n"), 0, set(), b"\x00"),
    # Absent: created off, and read as disabled.
    (["-C"], None, False, block("QRN Reverse Mode is Disabled",
                                "\nQRN Reverse Proxy Service is not running.\n"), 0, set(), b"\x00"),
    (["-x"], b"\x01", False, "", 0, set(), b"\x01"),
]


@pytest.mark.parametrize("args,before,running,out,status,after,mode", CASES)
def test_options(fresh, args, before, running, out, status, after, mode):
    if before is not None:
        fresh.set_variable("ZRHVM6", before)
    if running:
        open(RUNNING, "a").close()
    p = run(*args)
    assert p.stdout == out
    assert p.returncode == status
    assert {m for m in MARKERS if os.path.exists(m)} == after
    assert fresh.variables().get("ZRHVM6") == mode


def test_enable_with_host_snmp_off_writes_nothing(fresh):
    with open(SNMP_XML, "w") as f:
        f.write("<enable>false</enable>\n")
    fresh.set_variable("ZRHVM6", b"\x00")
    p = run("-E")
    assert p.stdout == block("ESXi Host SNMP disabled. Cannot enable and run QRN Reverse Proxy.")
    assert p.returncode == 0
    assert mode_writes(fresh) == []
    assert not any(os.path.exists(m) for m in MARKERS)


def test_refused_writes_are_tried_three_times(fresh):
    fresh.set_variable("ZRHVM6", b"\x00")
    fresh.set(faults={"nvram_set_status": 0x80})
    p = run("-E")
    assert p.stdout == block("\nFailed to enable QRN Reverse Mode.  Please try again later.\n", "")
    assert p.returncode == 0
    sets = [r for r in fresh.requests(iface="ipmi")
            if r.get("ev", {}).get("op") == "set" and r["ev"].get("name") == "ZRHVM6"]
    assert len(sets) == 3
    gaps = [b["time"] - a["time"] for a, b in zip(sets, sets[1:])]
    assert all(0.9 <= g <= 3 for g in gaps), gaps
    assert not os.path.exists(RESTART)
    # A failed disable still stops the proxy.
    fresh.set_variable("ZRHVM6", b"\x01")
    open(RUNNING, "a").close()
    p = run("-D")
    assert p.stdout == block("Stopping QRN Reverse Proxy Service...",
                             "\nDisabling QRN Reverse Mode...",
                             "\nFailed to disable QRN Reverse Mode.  Please try again later.\n")
    assert {m for m in MARKERS if os.path.exists(m)} == {ZAV_STOP, BMC_STOP}
