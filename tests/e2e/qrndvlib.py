"""Shared pieces of the qrndv scenarios (test_qrndv_*.py): the simulated BMC
with its snmpd and trap receiver, qrndv itself, and a sub-agent of our own
speaking raw AgentX on the master socket. The fixtures are imported by name
into each scenario file."""

import os
import socket
import subprocess
import time

import pytest

import zavlib
from zavlib import MASTER_SOCKET, SHUTDOWN_MARKER, TMP, records, syslog_lines, wait_until
from testbed.agentx import pdu as agentx
from testbed.bmcsim import bmclink, control
from testbed.snmp import Snmpd, Snmptrapd, snmpbulkwalk, snmpwalk

QRNDV = os.path.join(zavlib.BIN, "qrndv")
BMC_UDP = 1161
DIRECT_UDP = 1171
TRAP_PORT = 1162
BMC_MASTER = "/run/bmc/agentx/master"
HOST = "1.3.6.1.4.1.232.11"
COUNTER = TMP + "/qrnd.txt"
COLD_START = "1.3.6.1.6.3.1.1.5.1"
HEARTBEAT = "1.3.6.1.4.1.232.0.11003"
ALERT = ("Unable to communicate to Vyr.  Please manually reset Vyr.  After it completes, "
         "please restart ZAV.\n")
LOG_ALERT, LOG_ERR, LOG_INFO = 1, 3, 6


@pytest.fixture(scope="module")
def trapd():
    with Snmptrapd(TRAP_PORT) as t:
        yield t


@pytest.fixture(scope="module")
def bmc_snmpd(trapd):
    os.makedirs(os.path.dirname(BMC_MASTER), exist_ok=True)
    with Snmpd(BMC_MASTER, udp_port=BMC_UDP, trap_port=TRAP_PORT) as s:
        yield s


@pytest.fixture(scope="module")
def bmc(bmc_snmpd):
    sim = control.start(generation=6)
    yield sim
    sim.stop()


@pytest.fixture
def link(bmc):
    bmc.set(generation=6, faults={}, agentx_master=BMC_MASTER)
    bmc.clear_requests()
    for path in (COUNTER, SHUTDOWN_MARKER, "/tmp/qrnd.text"):
        if os.path.exists(path):
            os.unlink(path)
    return bmc


class Qrndv:
    def __init__(self):
        if os.path.lexists(MASTER_SOCKET):
            os.unlink(MASTER_SOCKET)
        self.proc = subprocess.Popen([QRNDV], stdin=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(MASTER_SOCKET) or self.proc.poll() is not None, 15,
                   "qrndv's master socket")
        assert self.proc.poll() is None
        time.sleep(0.1)  # from bind to listen

    def lines(self, text):
        return [l for l in syslog_lines() if text in l["msg"]]

    def wait_line(self, text, timeout=10.0, count=1):
        wait_until(lambda: len(self.lines(text)) >= count, timeout, text)
        return self.lines(text)

    def stop(self):
        return zavlib.stop_daemon(self.proc, "qrndv")


@pytest.fixture
def qrndv(link):
    q = Qrndv()
    yield q
    q.stop()


class FakeAgent:
    """A sub-agent of our own on the master socket, speaking raw AgentX."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(MASTER_SOCKET)
        self.framer = agentx.Framer()
        self.got = []

    def send(self, data):
        self.sock.sendall(data)

    def receive(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(self.got) < count:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            self.got += [agentx.decode(p) for p in self.framer.feed(data)]
        return self.got

    def closed(self, timeout=6.0):
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.got += [agentx.decode(p) for p in self.framer.feed(data)]
        except (socket.timeout, ConnectionResetError):
            return False

    def close(self):
        self.sock.close()


def encode(body, packet_id, session=0):
    return agentx.encode(agentx.Pdu(body, session_id=session, packet_id=packet_id, flags=0))


def open_pdu(packet_id=1):
    return encode(agentx.Open(timeout=5, id=(1, 3, 6, 1, 4, 1, 99), descr=b"test agent"),
                  packet_id)


def host_packets(bmc, **match):
    return [r for r in bmc.requests(iface="channel", event="request", **match)
            if r.get("link")]


def opened_agent(qrndv):
    agent = FakeAgent()
    agent.send(open_pdu())
    got = agent.receive(1)
    assert got and got[0].type == agentx.PduType.RESPONSE
    return agent, got[0].session_id


# ------------------------------------------------------------------ the road


def walks(udp):
    return snmpwalk(HOST, udp, timeout=5), snmpbulkwalk(HOST, udp, max_repetitions=10, timeout=5)


def wait_registered(udp):
    wait_until(lambda: any(v.oid == HOST + ".1.1.0" for v in snmpwalk(HOST + ".1", udp)), 20,
               "kvrHost registered")


def ping(session, packet_id):
    return encode(agentx.Ping(), packet_id, session)



def power_calls(name):
    return [c for c in records.calls() if c["argv"][0].endswith(name)]

