# sandbox: --bmc 6
"""How qrndvrev and its listener child end: stop markers, signals, and the
start-up checks that end it at once or park it until the restart marker."""

import os
import signal
import socket
import time

import pytest

from revlib import (BMC_STOP, DRIVER, REVERSE_SOCKET, RESTART, RUNNING_MARKER, SNMP_XML, TMP,
                    ZAV_STOP, Qrndvrev, bmc, host, qrndvrev, reverse_events, tap)  # noqa: F401
from zavlib import Zavdv, wait_until


# ------------------------------------------------------------------ markers and stops

def test_agent_stop_marker_ends_the_listener(qrndvrev):
    listener = qrndvrev.listener()
    assert listener
    open(ZAV_STOP, "a").close()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(REVERSE_SOCKET)
        qrndvrev.wait_line("qrn_rev_proxy: Detected request to disable and stop QRN Reverse mode for ZAV.")
    wait_until(lambda: qrndvrev.listener() is None, 5, "listener gone")
    assert not os.path.exists(ZAV_STOP)
    assert not os.path.exists(RUNNING_MARKER)
    assert qrndvrev.proc.poll() is None


def test_bmc_stop_marker_ends_the_daemon_after_a_goodbye(qrndvrev, bmc):
    qrndvrev.connected()
    listener = qrndvrev.listener()
    open(BMC_STOP, "a").close()
    assert qrndvrev.proc.wait(10) == 1
    assert reverse_events(bmc, "bye")
    qrndvrev.wait_line("qrnd: BMC Reverse Proxy Service shutting down...")
    assert not os.path.exists(BMC_STOP)
    wait_until(lambda: not os.path.exists("/proc/%d" % listener), 5, "listener gone")
    assert not os.path.exists(RUNNING_MARKER)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL])
def test_signal_ends_daemon_and_listener(qrndvrev, tap, sig):
    with Zavdv(binary="zavdv_testmod") as agent:
        agent.wait_line("Connected to QRN Reverse Proxy.", timeout=40)
        listener = qrndvrev.listener()
        os.kill(qrndvrev.proc.pid, sig)
        qrndvrev.proc.wait(5)
        wait_until(lambda: not os.path.exists("/proc/%d" % listener), 5, "listener gone")
        assert not os.path.exists(RUNNING_MARKER)
        agent.wait_line("zavd: Disconnected from QRN Reverse Proxy.", timeout=30)


# ------------------------------------------------------------------ start-up

def start_and_wait(text, timeout=40):
    q = Qrndvrev()
    try:
        status = q.proc.wait(timeout)
    finally:
        q.stop()
    q.wait_line(text, timeout=1)
    return status, q.proc.stdout.read()


def test_start_up_ends_at_once(bmc):
    bmc.set(generation=7)
    assert start_and_wait("qrnrev: reverse mode for Mk12 vyr7 servers is not supported.")[0] == 0
    bmc.set(generation=6)
    os.unlink(DRIVER)
    assert start_and_wait("qrnrev: ERROR: Missing vyr driver.")[0] == 0
    open(DRIVER, "a").close()
    with open(TMP + "/vyrstatus", "w") as f:
        f.write("Vyr5\r\n")
    status, out = start_and_wait("qrnrev: Server older than Mk11 or otherwise not supported.")
    assert (status, out) == (0, "qrnrev:  Server older than Mk11 or otherwise not supported.\n")


@pytest.mark.parametrize("case", ["mode absent", "host snmp off"])
def test_parked_until_the_restart_marker(bmc, case):
    if case == "mode absent":
        bmc.set_variable("ZRHVM6", None)
        text = "qrnrev:  Reverse QRN disabled."
    else:
        with open(SNMP_XML, "w") as f:
            f.write("<config>\n <snmpSettings>\n   <enable>false</enable>\n"
                    "   <targets>127.0.0.1@162 public</targets>\n </snmpSettings>\n</config>\n")
        text = "ESXi Host SNMP disabled. Cannot run QRN Reverse Proxy."
    # Time runs 60 times faster: the 120 s checks come every 2 s.
    q = Qrndvrev(faketime="+0 x60")
    try:
        q.wait_line(text)
        time.sleep(3)
        assert q.proc.poll() is None
        open(RESTART, "a").close()
        assert q.proc.wait(10) == 1
    finally:
        q.stop()
    assert not os.path.exists(RESTART)
    assert not os.path.exists(RUNNING_MARKER)
    if case == "mode absent":
        assert bmc.variables()["ZRHVM6"] == b"\x00"
    else:
        assert q.proc.stdout.read() == text + "\n"
