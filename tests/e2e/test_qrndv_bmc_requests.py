"""Requests of the BMC to qrndv: log text for the syslog, and shutdown and
reboot requests with their timer, also across a relay child restart."""

import time

from zavlib import wait_until
from testbed.bmcsim import bmclink

from qrndvlib import (  # noqa: F401  (fixtures are found by name)
    LOG_ALERT, bmc, bmc_snmpd, host_packets, link, opened_agent, power_calls, qrndv, trapd)


def test_bmc_log_text_goes_to_syslog(qrndv, link):
    agent, _ = opened_agent(qrndv)
    bmclink.push(link.state_dir, kind="event_log", text="Power supply 2 lost redundancy")
    line = qrndv.wait_line("Power supply 2 lost redundancy")[-1]
    assert line["msg"] == "Power supply 2 lost redundancy"
    assert line["severity"] == LOG_ALERT and line["ident"] == "zavdv"
    wait_until(lambda: host_packets(link, command=0x8095), 5, "log acknowledgement")
    agent.close()


def test_shutdown_request_runs_reboot_after_the_rounded_delay(qrndv, link):
    agent, _ = opened_agent(qrndv)
    before = len(power_calls("reboot"))
    t0 = time.monotonic()
    bmclink.push(link.state_dir, kind="shutdown", action=1, delay=7, reason="BMC request",
                 seqno=200)
    wait_until(lambda: host_packets(link, command=0x8195), 5, "shutdown acknowledgement")
    ack = host_packets(link, command=0x8195)[-1]
    assert ack["sequence"] == 201 and ack["length"] == 12
    qrndv.wait_line("System will reboot in 7 seconds due to BMC request.")
    wait_until(lambda: len(power_calls("reboot")) > before, 15, "reboot")
    elapsed = time.monotonic() - t0
    assert 9.5 <= elapsed <= 12.5
    qrndv.wait_line("The host is being rebooted due to BMC request.")
    # The next packet from the relay continues at the request's seqno + 2.
    bmclink.push(link.state_dir, kind="event_log", text="after reboot request")
    wait_until(lambda: host_packets(link, command=0x8095), 5, "log acknowledgement")
    assert host_packets(link, command=0x8095)[-1]["sequence"] == 202
    agent.close()


def test_abort_reaches_the_timer_after_a_relay_child_restart(qrndv, link):
    first, _ = opened_agent(qrndv)
    before = len(power_calls("poweroff"))
    bmclink.push(link.state_dir, kind="shutdown", action=0, delay=7, reason="maintenance")
    qrndv.wait_line("System will shutdown in 7 seconds due to maintenance.")
    # A new agent connection replaces the child that started the timer.
    second, _ = opened_agent(qrndv)
    assert first.closed()
    bmclink.push(link.state_dir, kind="shutdown", action=2, delay=0, reason="maintenance")
    qrndv.wait_line("Shutdown due to maintenance has been Aborted.")
    qrndv.wait_line("Terminating Shutdown timer ( PID [")
    time.sleep(11)
    assert len(power_calls("poweroff")) == before
    assert not qrndv.lines("The host is being shutdown due to maintenance.")
    second.close()
