"""How qrndv's relay ends: a stop of the daemon takes its relay child with it
(a shutdown timer the BMC asked for stays), and an agent that closes its side
ends the child as a hang-up does."""

import os
import signal
import socket
import time

import pytest

from zavlib import wait_until
from testbed.bmcsim import bmclink

from qrndvlib import (  # noqa: F401  (fixtures are found by name)
    bmc, bmc_snmpd, host_packets, link, opened_agent, qrndv, trapd)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def next_line(qrndv, text):
    """The pid of the next line with this text."""
    count = len(qrndv.lines(text)) + 1
    return qrndv.wait_line(text, count=count)[-1]["pid"]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_stop_ends_the_relay_child_and_leaves_the_timer(qrndv, link, signum):
    connected = len(qrndv.lines("[qrnd]: QRND Proxy Connected."))
    started = len(qrndv.lines("Shutdown timer started."))
    agent, _ = opened_agent(qrndv)
    child = qrndv.wait_line("[qrnd]: QRND Proxy Connected.", count=connected + 1)[-1]["pid"]
    bmclink.push(link.state_dir, kind="shutdown", action=0, delay=600, reason="stop test")
    timer = qrndv.wait_line("Shutdown timer started.", count=started + 1)[-1]["pid"]
    try:
        qrndv.proc.send_signal(signum)
        assert qrndv.proc.wait(8) == 0
        assert agent.closed(timeout=2)
        assert not alive(child)
        assert alive(timer)
    finally:
        if alive(timer):
            os.kill(timer, signal.SIGKILL)


def test_agent_closing_its_side_ends_the_child(qrndv, link):
    agent, _ = opened_agent(qrndv)
    t0 = time.monotonic()
    agent.sock.shutdown(socket.SHUT_WR)
    assert agent.closed(timeout=6)
    assert time.monotonic() - t0 < 5
    wait_until(lambda: host_packets(link, command=0x0093, subtype=2), 5, "goodbye")
