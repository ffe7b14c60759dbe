"""qrndv between the agent daemon and the simulated BMC: the AgentX road from
a console's snmpwalk on the BMC's snmpd through the simulator, the channel,
the relay child and the master socket to zavdv and back; notifications the
other way; framing, refused hellos, child takeover, BMC log text and BMC
shutdown requests."""

import os
import socket
import subprocess
import time

import pytest

import zavlib
from zavlib import MASTER_SOCKET, SHUTDOWN_MARKER, TMP, Zavdv, records, syslog_lines, wait_until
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
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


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


def test_walk_through_the_relay_equals_the_direct_walk(link, trapd):
    with Snmpd(MASTER_SOCKET, udp_port=DIRECT_UDP) as direct:
        with Zavdv(binary="zavdv"):
            wait_registered(DIRECT_UDP)
            direct_walk, direct_bulk = walks(DIRECT_UDP)
    assert len(direct_walk) > 50
    assert direct_bulk == direct_walk

    q = Qrndv()
    try:
        with Zavdv(binary="zavdv") as agent:
            agent.wait_line("ZAV AgentX subagent connected", timeout=20)
            wait_registered(BMC_UDP)
            relay_walk, relay_bulk = walks(BMC_UDP)
            assert relay_walk == direct_walk
            assert relay_bulk == direct_walk
            # Every request and answer went over the channel as link packets.
            assert host_packets(link, command=0x8094)
            assert host_packets(link, command=0x0093, subtype=1)
            # coldStart took the reverse road to the BMC's snmpd and its trap sink.
            trapd.wait_trap(COLD_START, timeout=10)
            cold = [p for p in host_packets(link, command=0x0094) if p["pdu_type"] == 12]
            assert cold
    finally:
        q.stop()


def test_heartbeat_reaches_the_trap_receiver_through_the_relay(qrndv, trapd):
    os.makedirs("/tmp/heartbeat", exist_ok=True)
    with open("/tmp/heartbeat/ZRHVM8", "w") as f:
        f.write("3\n")
    before = len([t for t in trapd.traps() if t.trap_oid == HEARTBEAT])
    with Zavdv(binary="zavdv_heartbeat") as agent:
        agent.wait_line("ZAV AgentX subagent connected", timeout=20)
        traps = trapd.wait_for(HEARTBEAT, count=before + 2, timeout=20)
    assert traps[-1].varbinds[2].value == os.uname().nodename.encode()


# ------------------------------------------------------------------ framing

def ping(session, packet_id):
    return encode(agentx.Ping(), packet_id, session)


def test_pdus_together_split_oversized_and_close(qrndv, link):
    agent = FakeAgent()
    # The Open in two pieces, 20 ms apart.
    first = open_pdu(1)
    agent.send(first[:9])
    time.sleep(0.02)
    agent.send(first[9:])
    got = agent.receive(1)
    assert [p.type for p in got] == [agentx.PduType.RESPONSE]
    session = got[0].session_id

    # Two PDUs in one write.
    agent.send(ping(session, 2) + ping(session, 3))
    got = agent.receive(3)
    assert [p.packet_id for p in got[1:]] == [2, 3]

    # 5000 bytes of PDU whose payload is made of PDU headers, then a Ping:
    # the big one is dropped whole and the Ping still gets through.
    fake = ping(session, 66)
    payload = (fake * (4980 // len(fake) + 1))[:4980]
    big = bytes([1, agentx.PduType.NOTIFY, 0, 0]) + session.to_bytes(4, "little") + \
        bytes(4) + (5).to_bytes(4, "little") + len(payload).to_bytes(4, "little") + payload
    agent.send(big + ping(session, 4))
    got = agent.receive(4)
    assert [p.packet_id for p in got[3:]] == [4]
    time.sleep(0.3)
    assert agent.receive(5, timeout=0.5)[4:] == []
    sent_ids = [bytes.fromhex(p["data"])[16 + 12] for p in host_packets(link, command=0x0094)]
    assert 66 not in sent_ids and 5 not in sent_ids

    # Close: the BMC gets it as 0x0094, the agent a Response, then goodbye.
    agent.send(encode(agentx.Close(), 7, session))
    assert agent.closed()
    assert agent.got[-1].type == agentx.PduType.RESPONSE
    assert agent.got[-1].packet_id == 7
    closes = [p for p in host_packets(link, command=0x0094) if p["pdu_type"] == 2]
    assert len(closes) == 1
    wait_until(lambda: host_packets(link, command=0x0093, subtype=2), 5, "goodbye")


def test_receive_path_faults_from_the_bmc(qrndv, link):
    agent, session = opened_agent(qrndv)
    state = link.state_dir
    good = encode(agentx.Response(), 40, session)
    for kind in ("runt", "pdu_too_long", "pktsize_over"):
        bmclink.push(state, kind=kind, pdu=encode(agentx.Response(), 41, session).hex())
    bmclink.push(state, kind="agentx", pdu=good.hex(), command=0x0777)  # unknown command
    got = agent.receive(2, timeout=3)
    assert [p.packet_id for p in got[1:]] == [40]
    qrndv.wait_line("bmc_recv(): agentx_resp_len 4081 > expected: size=4080, rc=4096")
    qrndv.wait_line("bmc_recv ERROR: pktsize [")
    agent.close()


# ------------------------------------------------------------------ hellos

def test_refused_hellos_past_the_limit_stop_the_agent(qrndv, link):
    link.set(faults={"link_hello": "refuse"})
    for n in range(1, 9):
        agent = FakeAgent()
        agent.send(open_pdu())
        assert agent.closed(), n
        agent.close()
        line = qrndv.wait_line(f"No response from Vyr for Hello. [{n}]")[-1]
        assert line["severity"] == LOG_ERR
        wait_until(lambda: open(COUNTER).read() == f"{n} \n", 5, "counter file")
    # The agent daemon's own connection is the one past the limit.
    agent = Zavdv(binary="zavdv").start()
    try:
        assert qrndv.proc.wait(20) == 0
        alerts = qrndv.lines(ALERT)
        assert sorted(l["severity"] for l in alerts) == [LOG_ALERT, LOG_ERR]
        assert os.path.exists(SHUTDOWN_MARKER)
        text = open(COUNTER).read()
        assert text.startswith("8 \n") and text.endswith(ALERT) and text.count("\n") == 3
        assert agent.wait(30) == 0
    finally:
        agent.stop()


def test_accepted_hello_clears_the_counter(qrndv, link):
    link.set(faults={"link_hello": "refuse"})
    agent = FakeAgent()
    agent.send(open_pdu())
    assert agent.closed()
    wait_until(lambda: open(COUNTER).read() == "1 \n", 5, "counter 1")
    link.set(faults={})
    agent, _ = opened_agent(qrndv)
    wait_until(lambda: open(COUNTER).read() == "0 \n", 5, "counter cleared")
    agent.close()


def test_new_connection_replaces_the_relay_child(qrndv, link):
    old, _ = opened_agent(qrndv)
    t0 = time.monotonic()
    new, _ = opened_agent(qrndv)
    assert old.closed(timeout=5)
    assert time.monotonic() - t0 < 4.5
    agent_pings = new.got
    new.send(ping(agent_pings[0].session_id, 9))
    assert new.receive(2)[1].packet_id == 9
    new.close()


def test_peer_not_root_is_refused(qrndv, link):
    os.chmod(os.path.dirname(MASTER_SOCKET), 0o755)
    os.chmod(MASTER_SOCKET, 0o777)
    code = ("import socket,os;os.setgid(65534);os.setuid(65534);"
            "s=socket.socket(socket.AF_UNIX);s.connect(%r);s.settimeout(5);"
            "print(s.recv(10)==b'')" % MASTER_SOCKET)
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                         timeout=20)
    assert out.stdout.strip() == "True"
    qrndv.wait_line("qrnd_forward(): refused AgentX connection from uid [65534]")


# ------------------------------------------------------------------ BMC requests

def test_bmc_log_text_goes_to_syslog(qrndv, link):
    agent, _ = opened_agent(qrndv)
    bmclink.push(link.state_dir, kind="event_log", text="Power supply 2 lost redundancy")
    line = qrndv.wait_line("Power supply 2 lost redundancy")[-1]
    assert line["msg"] == "Power supply 2 lost redundancy"
    assert line["severity"] == LOG_ALERT and line["ident"] == "zavdv"
    wait_until(lambda: host_packets(link, command=0x8095), 5, "log acknowledgement")
    agent.close()


def power_calls(name):
    return [c for c in records.calls() if c["argv"][0].endswith(name)]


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
