# sandbox: --bmc 7
"""qrndv on a generation-7 BMC, after its credential login: the AgentX road
from a console's snmpwalk on the BMC's snmpd through the simulator's vNIC
websocket, the relay child and the master socket to zavdv and back;
notifications the other way; relay children renewing their sessions."""

import os
import subprocess
import time

import pytest

import zavlib
from zavlib import MASTER_SOCKET, SHUTDOWN_MARKER, Zavdv, syslog_lines, wait_until
from testbed.bmcsim import control
from testbed.snmp import Snmpd
from testbed.zavcli import client

from testbed.agentx import pdu as agentx
from qrndvlib import (  # noqa: F401  (fixtures are found by name)
    BMC_MASTER, BMC_UDP, COLD_START, DIRECT_UDP, HEARTBEAT, QRNDV, FakeAgent, bmc_snmpd,
    open_pdu, opened_agent, ping, trapd, wait_registered, walks)

PASSWORD = "Vyr-admin-7"


def lines(text):
    return [l for l in syslog_lines() if text in l["msg"]]


@pytest.fixture(scope="module")
def bmc(bmc_snmpd):
    sim = control.attach()
    sim.set(accounts={"admin": PASSWORD}, agentx_master=BMC_MASTER)
    return sim


@pytest.fixture(scope="module")
def direct_walk():
    with Snmpd(MASTER_SOCKET, udp_port=DIRECT_UDP) as direct:
        with Zavdv(binary="zavdv"):
            wait_registered(DIRECT_UDP)
            walk, bulk = walks(DIRECT_UDP)
    assert len(walk) > 50 and bulk == walk
    return walk


@pytest.fixture(scope="module")
def qrndv(bmc, direct_walk):
    for path in (MASTER_SOCKET, SHUTDOWN_MARKER):
        if os.path.lexists(path):
            os.unlink(path)
    proc = subprocess.Popen([QRNDV], stdin=subprocess.DEVNULL)
    wait_until(lambda: lines("Waiting for username and password from zavcli")
               or proc.poll() is not None, 60, "qrndv waiting")
    assert client.request(259, "admin", PASSWORD) == (0, 0)
    token = client.read_token(wait=10)
    assert token and token.endswith(b"\0")
    wait_until(lambda: os.path.exists(MASTER_SOCKET), 10, "the relay's master socket")
    proc.joxdv_token = token[:-1].decode()
    yield proc
    zavlib.stop_daemon(proc, "qrndv")


def accepted(token):
    """Whether the BMC's Redfish service takes the session token."""
    import http.client
    import ssl
    c = http.client.HTTPSConnection("169.254.95.118", 443, timeout=10,
                                    context=ssl._create_unverified_context())
    try:
        c.request("GET", "/redfish/v1/SessionService/Sessions", headers={"X-Auth-Token": token})
        return c.getresponse().status == 200
    finally:
        c.close()


def test_walk_over_the_websocket_equals_the_direct_walk(qrndv, bmc, direct_walk, trapd):
    with Zavdv(binary="zavdv") as agent:
        agent.wait_line("ZAV AgentX subagent connected", timeout=20)
        wait_registered(BMC_UDP)
        relay_walk, relay_bulk = walks(BMC_UDP)
        assert relay_walk == direct_walk
        assert relay_bulk == direct_walk
        trapd.wait_trap(COLD_START, timeout=10)
    # Every request and answer went as link packets over the websocket, none
    # over a channel node.
    ws = [r for r in bmc.requests(iface="websocket", event="request") if r.get("link")]
    assert {0x0093, 0x0094, 0x8094} <= {r["command"] for r in ws}
    assert not [r for r in bmc.requests(iface="channel", event="request") if r.get("link")]


def test_heartbeat_reaches_the_trap_receiver_over_the_websocket(qrndv, trapd):
    os.makedirs("/tmp/heartbeat", exist_ok=True)
    with open("/tmp/heartbeat/ZRHVM8", "w") as f:
        f.write("3\n")
    before = len([t for t in trapd.traps() if t.trap_oid == HEARTBEAT])
    with Zavdv(binary="zavdv_heartbeat") as agent:
        agent.wait_line("ZAV AgentX subagent connected", timeout=20)
        traps = trapd.wait_for(HEARTBEAT, count=before + 2, timeout=20)
    assert traps[-1].varbinds[2].value == os.uname().nodename.encode()


# ------------------------------------------------------------------ relay children


def children(parent):
    """{pid: (state, exit status as waitpid gives it)} of parent's children;
    a zombie keeps its status until the parent reaps it (at the next accept)."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent.pid:
            out[int(name)] = (fields[0], int(fields[-1]))
    return out


def zombies(parent):
    return {pid for pid, st in children(parent).items() if st[0] == "Z"}


def ended_child(parent, known, timeout=10.0):
    """The exit status of a child that ended since the zombies in known."""
    found = []

    def ended():
        found[:] = [st for pid, st in children(parent).items()
                    if pid not in known and st[0] == "Z"]
        return found

    wait_until(ended, timeout, "a relay child's end")
    return os.WEXITSTATUS(found[0][1])


def handshakes(bmc):
    return bmc.requests(iface="websocket", event="handshake")


def test_each_reconnect_renews_the_childs_session_over_the_websocket(qrndv, bmc):
    bmc.clear_requests()
    agents = []
    for _ in range(5):
        agent, _ = opened_agent(None)
        agents.append(agent)
    # Five children, five websockets, each with a live (its own) token.
    shakes = handshakes(bmc)
    assert len(shakes) == 5 and all(h["token_live"] for h in shakes)
    wait_until(lambda: bmc.sessions() == 2, 10, "joxdv's session and the current child's")
    assert accepted(qrndv.joxdv_token) and not accepted("no-such-session")
    for agent in agents[:-1]:
        assert agent.closed(timeout=1)
    # A refused re-login ends that child with status 0, before any websocket.
    known = zombies(qrndv)
    bmc.set(accounts={"admin": "changed-pw-1"})
    refused = FakeAgent()
    assert refused.closed(timeout=10)
    assert ended_child(qrndv, known) == 0
    assert len(handshakes(bmc)) == 5
    wait_until(lambda: bmc.sessions() == 1, 10, "only joxdv's session")
    # The next connection logs in again and relays.
    bmc.set(accounts={"admin": PASSWORD})
    agent, _ = opened_agent(None)
    assert handshakes(bmc)[-1]["token_live"]
    assert bmc.sessions() == 2
    assert accepted(qrndv.joxdv_token)
    agent.close()
    for a in agents:
        a.close()


@pytest.mark.parametrize("mode", ["close", "drop"])
def test_a_websocket_that_ends_ends_the_relay_child_with_0(qrndv, bmc, mode):
    bmc.set(faults={})
    agent, session = opened_agent(None)
    known = zombies(qrndv)
    bmc.set(faults={"websocket": mode})
    agent.send(ping(session, 7))
    assert agent.closed(timeout=5)
    assert ended_child(qrndv, known) == 0
    bmc.set(faults={})
    agent.close()
    # The next connection opens a websocket again.
    agent, _ = opened_agent(None)
    agent.close()


def timed_open(agent):
    start = time.monotonic()
    agent.send(open_pdu())
    got = agent.receive(1, timeout=15)
    return got, time.monotonic() - start


def test_packets_the_websocket_already_took_in_are_served_at_once(qrndv, bmc):
    # The hello's answer behind one with another seqno, in one record: the
    # answer wait finds it queued instead of polling 30 times 10 s.
    bmc.set(faults={"link_hello": "stale"})
    agent = FakeAgent()
    got, took = timed_open(agent)
    assert got and got[0].type == agentx.PduType.RESPONSE and took < 5
    session = got[0].session_id
    # Two answers from the master in one record: the relay child serves the
    # second without waiting for its 10 s poll.
    bmc.set(faults={"websocket": "coalesce"})
    start = time.monotonic()
    agent.send(ping(session, 11) + ping(session, 12))
    got = agent.receive(3, timeout=15)
    took = time.monotonic() - start
    assert [p.packet_id for p in got[1:]] == [11, 12] and took < 5
    bmc.set(faults={})
    agent.close()
