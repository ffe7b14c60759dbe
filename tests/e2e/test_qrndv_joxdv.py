# sandbox: --bmc 7
"""qrndv and joxdv together on a generation-7 BMC: joxdv waits for the
session that qrndv opens with the credentials `zavdCli set` passes, writes
its records to the simulator's "/joxwrite" with it, and after its restart
marker gets the same session again from qrndv."""

import os
import signal
import subprocess

import pytest

import zavlib
from zavlib import MASTER_SOCKET, SHUTDOWN_MARKER, TMP, Zavdv, syslog_lines, wait_until
from testbed.bmcsim import control

PASSWORD = "Vyr-admin-7"
RESTART = TMP + "/joxdrestart.text"
BOOT_MARKER = "/tmp/joxboot.marker"


def lines(text, pid=None):
    return [l for l in syslog_lines()
            if text in l["msg"] and (pid is None or l.get("pid") == pid)]


@pytest.fixture(scope="module")
def bmc():
    sim = control.attach()
    sim.set(accounts={"admin": PASSWORD})
    return sim


@pytest.fixture(scope="module")
def qrndv(bmc):
    for path in (MASTER_SOCKET, SHUTDOWN_MARKER, RESTART, BOOT_MARKER):
        if os.path.lexists(path):
            os.unlink(path)
    proc = subprocess.Popen([os.path.join(zavlib.BIN, "qrndv")], stdin=subprocess.DEVNULL)
    wait_until(lambda: lines("Waiting for username and password from zavcli")
               or proc.poll() is not None, 60, "qrndv waiting")
    assert proc.poll() is None
    yield proc
    zavlib.stop_daemon(proc, "qrndv")


def joxwrites(bmc):
    return bmc.requests(iface="redfish", event="request", path="/joxwrite")


def test_joxdv_writes_with_qrndvs_session_and_gets_it_again_after_a_restart(qrndv, bmc):
    joxdv = Zavdv(binary="joxdv").start()
    try:
        joxdv.wait_line("joxd: Opening FIFO for reading", timeout=20)
        tool = subprocess.run([os.path.join(zavlib.BIN, "zavdCli"), "set", "-u", "admin",
                               "-p", PASSWORD], capture_output=True, text=True, timeout=60)
        assert tool.returncode == 0 and tool.stdout.startswith("Credentials have been set")
        joxdv.wait_line("joxd: Received token from QRND", timeout=20)
        # Marked for a restart before its loop starts: it ends with 1 after
        # its one-time records.
        open(RESTART, "w").close()
        joxdv.wait_line("LOG_DRIVERS: Successfully logged", timeout=60)
        assert joxdv.wait(timeout=30) == 1
    finally:
        joxdv.stop()
    first = joxwrites(bmc)
    assert first and all(p["status"] == 200 and "refused" not in p for p in first)
    assert [r for r in bmc.requests(event="record") if r["code"] == 3]
    # joxdv opened no session of its own: the one it used is qrndv's.
    assert bmc.sessions() == 1
    wait_until(lambda: os.path.exists(MASTER_SOCKET), 10, "the relay's master socket")

    # Started again, as after its restart marker: qrndv hands it the token again.
    again = Zavdv(binary="joxdv").start()
    try:
        again.wait_line("joxd: Received token from QRND", timeout=20)
        again.wait_line("LOG_DRIVERS: Successfully logged", timeout=60)
        again.proc.send_signal(signal.SIGTERM)
        assert again.wait(timeout=30) == 0
    finally:
        again.stop()
    later = joxwrites(bmc)[len(first):]
    assert later and all(p["status"] == 200 and "refused" not in p for p in later)
    assert [r for r in bmc.requests(event="record") if r["code"] == 2]  # OS Shutdown
    assert bmc.sessions() == 1
    assert qrndv.poll() is None
