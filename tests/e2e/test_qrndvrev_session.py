# sandbox: --bmc 6
"""qrndvrev's reverse BMC session and its listener child: hellos, framing on
the agent socket, root-only peers."""

import os
import socket
import time

import zavlib
from revlib import (REVERSE_SOCKET, RUNNING_MARKER, Qrndvrev, agent_trap, bmc, host,  # noqa: F401
                    qrndvrev, receivers, reset_trap, reverse_events, stamps)
from testbed.agentx import pdu as agentx
from testbed.bmcsim import bmclink
from zavlib import wait_until


def test_hellos_with_more_answers_and_refused_ones(bmc):
    bmc.set(faults={"rev_more": 2})
    q = Qrndvrev().started()
    try:
        q.connected()
        hello = reverse_events(bmc, "hello")[-1]
        assert hello["answer"] == "accepted"
        # A refused hello is tried three times, 10 s apart, then the link
        # is closed and opened again.
        bmc.set(faults={"link_hello": "refuse"})
        bmc.clear_requests()
        bmclink.push(bmc.state_dir, kind="agentx", pdu=reset_trap(700).hex())
        wait_until(lambda: len(reverse_events(bmc, "hello")) >= 3, 40, "three hellos")
        h = reverse_events(bmc, "hello")
        assert all(e["answer"] == "refused" for e in h[:3])
        assert 9.5 <= h[1]["time"] - h[0]["time"] <= 12
        bmc.set(faults={})
        q.connected(count=2)
    finally:
        q.stop()


# ------------------------------------------------------------------ framing

def test_agent_stream_framing(receivers, qrndvrev):
    r = receivers[0]
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(REVERSE_SOCKET)
        s.sendall(agent_trap(1) + agent_trap(2))
        split = agent_trap(3)
        s.sendall(split[:30])
        time.sleep(0.5)
        s.sendall(split[30:])
        big = agentx.encode(agentx.Pdu(agentx.Raw(agentx.PduType.NOTIFY, bytes(4980)),
                                       flags=agentx.NETWORK_BYTE_ORDER))
        assert len(big) == 5000
        s.sendall(big + agent_trap(4))
        wait_until(lambda: stamps(r)[-4:] == [1, 2, 3, 4], 10, "four traps")
        assert os.path.exists(RUNNING_MARKER)
        s.sendall(agent_trap(5)[:40])
    # The hang-up takes the marker away; the partial PDU is dropped.
    wait_until(lambda: not os.path.exists(RUNNING_MARKER), 5, "running marker removed")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(REVERSE_SOCKET)   # waits in the backlog for 30 s
        s.sendall(agent_trap(6))
        wait_until(lambda: 6 in stamps(r), 40, "trap of the next connection")
        assert os.path.exists(RUNNING_MARKER)
    assert stamps(r)[-5:] == [1, 2, 3, 4, 6]


def test_non_root_peer_is_refused(receivers, qrndvrev):
    # Even with the folder and socket opened up, only root's processes may speak.
    os.chmod(zavlib.SOCKETS, 0o755)
    os.chmod(REVERSE_SOCKET, 0o777)
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(65534)
            os.setuid(65534)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(REVERSE_SOCKET)
                s.sendall(agent_trap(900))
                time.sleep(0.5)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    os.chmod(zavlib.SOCKETS, 0o700)
    qrndvrev.wait_line("qrn_rev_proxy(): refused AgentX connection from uid [65534]")
    time.sleep(1)
    assert 900 not in stamps(receivers[0])
