# sandbox: --bmc 6
"""qrndvrev between the agent daemon, the simulated BMC and real snmptrapd
receivers on 127.0.0.1 to .4, port 162: the agent's road and the BMC's road
to SNMPv1 traps, framing on the agent socket, the reverse BMC session,
markers, stops and start-up."""

import os
import signal
import socket
import struct
import subprocess
import time

import pytest

import zavlib
from zavlib import DRIVER, MASTER_SOCKET, REVERSE_SOCKET, RUNNING_MARKER, TMP, Zavdv, \
    syslog_lines, wait_until
from testbed.agentx import pdu as agentx
from testbed.bmcsim import bmclink, control
from testbed.snmp import AgentxTap, Snmpd, SnmpToolError, Snmptrapd, snmpget

QRNDVREV = os.path.join(zavlib.BIN, "qrndvrev")
UPSTREAM = "/run/e2e/snmpd-master"
UDP = 1161
SNMP_XML = "/etc/vmware/snmp.xml"
VMK0 = "192.0.2.10"
RESTART = TMP + "/qrnrevrestart.text"
ZAV_STOP = TMP + "/qrnrevzavstop.text"
BMC_STOP = TMP + "/qrnrevbmcstop.text"
SWITCHES = ("/tmp/qrnd.text", "/tmp/klix.text", "/tmp/agentx.text")
SYS_UPTIME = (1, 3, 6, 1, 2, 1, 1, 3, 0)
TRAP_OID = (1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0)
TRAP_ENTERPRISE = (1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0)
TRAP_COMMUNITY = (1, 3, 6, 1, 6, 3, 18, 1, 4, 0)
ENTERPRISE = (1, 3, 6, 1, 4, 1, 232)
V = agentx.VarType
COMMUNITIES = {"127.0.0.1": "public", "127.0.0.2": "second", "127.0.0.3": "third"}


@pytest.fixture(scope="module")
def receivers():
    traps = [Snmptrapd(162, host="127.0.0.%d" % i) for i in (1, 2, 3, 4)]
    for t in traps:
        t.start()
    yield traps
    for t in traps:
        t.stop()


@pytest.fixture(scope="module")
def bmc():
    return control.attach()


@pytest.fixture(autouse=True)
def host(bmc):
    bmc.set(generation=6, faults={})
    bmc.set_variable("ZRHVM6", b"\x01")
    bmc.clear_requests()
    os.makedirs(TMP, exist_ok=True)
    with open(TMP + "/vyrstatus", "w") as f:
        f.write("Vyr6\r\n")
    open(DRIVER, "a").close()
    for path in (RUNNING_MARKER, RESTART, ZAV_STOP, BMC_STOP) + SWITCHES:
        if os.path.exists(path):
            os.unlink(path)
    with open(os.path.join(os.environ["ZAV_TESTBED"], "esxi/hosts/default/snmp.xml")) as f:
        xml = f.read()
    with open(SNMP_XML, "w") as f:
        f.write(xml)
    yield


class Qrndvrev:
    def __init__(self, faketime=None):
        self.mark = len(syslog_lines())
        argv = [QRNDVREV]
        if faketime:
            argv = ["faketime", "-f", faketime] + argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     text=True)

    def started(self):
        wait_until(lambda: os.path.exists(RUNNING_MARKER) or self.proc.poll() is not None, 20,
                   "qrndvrev's running marker")
        assert self.proc.poll() is None
        return self

    def lines(self, text):
        return [l for l in syslog_lines()[self.mark:] if text in l["msg"]]

    def wait_line(self, text, timeout=20, count=1):
        wait_until(lambda: len(self.lines(text)) >= count, timeout, text)

    def connected(self, count=1):
        self.wait_line("[qrnd]: BMC Reverse Proxy Connected.", count=count)

    def listener(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                kids = [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return None
        return kids[0] if kids else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@pytest.fixture
def qrndvrev():
    q = Qrndvrev().started()
    yield q
    q.stop()


def notify(varbinds, flags=agentx.NETWORK_BYTE_ORDER, packet_id=1):
    return agentx.encode(agentx.Pdu(agentx.Notify(varbinds=varbinds), packet_id=packet_id,
                                    flags=flags))


def vb(name, t, value=None):
    return agentx.VarBind(tuple(name), t, value)


def expected_v1(pdu_bytes):
    """The v1 trap RFC 3584 makes of a Notify, worked out from its varbinds."""
    body = agentx.decode(pdu_bytes).body
    stamp = next((v.value for v in body.varbinds if v.name[:8] == SYS_UPTIME[:8]), 0)
    trap_oid = next(tuple(v.value) for v in body.varbinds if v.name[:10] == TRAP_OID[:10])
    trap_ent = next((v for v in body.varbinds if v.name == TRAP_ENTERPRISE), None)
    std = (1, 3, 6, 1, 6, 3, 1, 1, 5)
    standard = trap_oid[:9] == std and len(trap_oid) == 10 and 1 <= trap_oid[9] <= 6
    if standard:
        ent, gen, spec = (trap_ent.value if trap_ent else std), trap_oid[9] - 1, 0
    else:
        ent, gen, spec = trap_oid[:-1], 6, trap_oid[-1]
        if ent and ent[-1] == 0:
            ent = ent[:-1]
    out = [v for v in body.varbinds
           if v.name[:8] != SYS_UPTIME[:8] and v.name[:10] != TRAP_OID[:10]
           and v.name[:9] != TRAP_COMMUNITY[:9] and v.type not in (V.COUNTER64, V.NULL)
           and not (standard and v.name == TRAP_ENTERPRISE)]
    names = {V.INTEGER: "INTEGER", V.OCTET_STRING: "STRING", V.COUNTER32: "Counter32",
             V.GAUGE32: "Gauge32", V.TIME_TICKS: "Timeticks", V.OBJECT_IDENTIFIER: "OID",
             V.IP_ADDRESS: "IpAddress", V.OPAQUE: "Opaque"}

    def shown(v):
        if v.type == V.OBJECT_IDENTIFIER:
            return agentx.oid_str(v.value) if v.value else "0.0"
        if v.type == V.IP_ADDRESS:
            return ".".join(str(b) for b in v.value)
        return v.value
    return (agentx.oid_str(ent), gen, spec, stamp,
            [(agentx.oid_str(v.name), names[v.type], shown(v)) for v in out])


def assert_delivered(receivers, pdu_bytes, trap_oid, since):
    ent, gen, spec, stamp, varbinds = expected_v1(pdu_bytes)
    for r in receivers[:3]:
        host = r.host
        got = r.wait_trap(trap_oid, timeout=20, match=lambda t: t.timestamp == stamp)
        assert got.version == "1"
        assert (got.enterprise, got.generic, got.specific) == (ent, gen, spec), host
        assert got.agent_addr == VMK0
        assert got.community == COMMUNITIES[host]
        assert [(v.oid, v.type, v.value) for v in got.varbinds] == varbinds, host
    time.sleep(0.5)
    assert not [t for t in receivers[3].traps() if t.trap_oid == trap_oid and t.timestamp == stamp]


def no_community_in_syslog(q, *secrets):
    for l in syslog_lines()[q.mark:]:
        for secret in secrets:
            assert secret not in l["msg"], l["msg"]


# ------------------------------------------------------------------ the agent's road

@pytest.fixture()
def tap():
    os.makedirs(os.path.dirname(UPSTREAM), exist_ok=True)
    with Snmpd(UPSTREAM, udp_port=UDP):
        with AgentxTap(MASTER_SOCKET, UPSTREAM) as t:
            yield t


@pytest.mark.parametrize("binary,trap_oid", [
    ("zavdv_heartbeat", "1.3.6.1.4.1.232.0.11003"),
    ("zavdv_testmod", "1.3.6.1.4.1.232.0.250001"),
])
def test_agent_notifications_reach_three_trap_receivers(receivers, qrndvrev, tap, binary,
                                                        trap_oid):
    os.makedirs("/tmp/heartbeat", exist_ok=True)
    with open("/tmp/heartbeat/ZRHVM8", "w") as f:
        f.write("3\n")
    os.makedirs("/tmp/testmod", exist_ok=True)
    with open("/tmp/testmod/rows", "w") as f:
        f.write("1 alpha 10\n")
    with Zavdv(binary=binary) as agent:
        agent.wait_line("Connected to QRN Reverse Proxy.", timeout=40)
        if binary == "zavdv_testmod":
            open("/tmp/testmod/trap", "a").close()
            # Each request is one pass of the run loop; the trap goes out from a job.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    snmpget("1.3.6.1.4.1.232.250.2.1.0", UDP, timeout=1, retries=0)
                except SnmpToolError:
                    pass
                if any(t.trap_oid == trap_oid for t in receivers[0].traps()):
                    break
        first = receivers[0].wait_trap(trap_oid, timeout=40)
        # The Notify that trap came from, as the master socket saw it.
        entry = tap.wait_for("Notify", "up", timeout=10, match=lambda e: any(
            v["oid"] == "1.3.6.1.2.1.1.3.0" and v["value"] == first.timestamp
            for v in e["decoded"]["varbinds"]))
        assert_delivered(receivers, bytes.fromhex(entry["hex"]), trap_oid, 0)
    # The daemon saw the Notify's bytes whole: one trap line per Notify.
    assert qrndvrev.lines("qrnrev: Sending trap [%s] to dest [127.0.0.1]" % trap_oid)
    assert not qrndvrev.lines("to dest [127.0.0.4]")


# ------------------------------------------------------------------ the BMC's road

def every_type():
    return notify([
        vb(SYS_UPTIME, V.TIME_TICKS, 424242),
        vb(TRAP_OID, V.OBJECT_IDENTIFIER, ENTERPRISE + (0, 9001)),
        vb(ENTERPRISE + (9, 1), V.INTEGER, -5),
        vb(ENTERPRISE + (9, 2), V.COUNTER32, 3000000000),
        vb(ENTERPRISE + (9, 3), V.GAUGE32, 4294967295),
        vb(ENTERPRISE + (9, 4), V.COUNTER64, 1 << 40),
        vb(ENTERPRISE + (9, 5), V.TIME_TICKS, 77),
        vb(ENTERPRISE + (9, 6), V.OCTET_STRING, b"\x00\x1b\x21\x00\x3a\x7f"),
        vb(ENTERPRISE + (9, 7), V.IP_ADDRESS, bytes([10, 1, 2, 3])),
        vb(ENTERPRISE + (9, 8), V.OBJECT_IDENTIFIER, (2, 5, 4, 3)),
        vb(TRAP_COMMUNITY, V.OCTET_STRING, b"bmc-secret-community"),
        vb(ENTERPRISE + (9, 9), V.OPAQUE, b"\x30\x00\x31"),
    ])


def test_bmc_notify_of_every_type_with_every_debug_switch(receivers, qrndvrev, bmc):
    for path in SWITCHES:
        open(path, "a").close()
    qrndvrev.stop()
    q = Qrndvrev().started()
    try:
        q.connected()
        pdu = every_type()
        bmclink.push(bmc.state_dir, kind="agentx", pdu=pdu.hex())
        assert_delivered(receivers, pdu, "1.3.6.1.4.1.232.0.9001", 0)
        no_community_in_syslog(q, "bmc-secret-community", "public", "second", "third")
    finally:
        q.stop()


@pytest.mark.parametrize("enterprise", [None, ENTERPRISE + (2, 5)])
def test_link_down_by_the_standard_trap_rule(receivers, qrndvrev, bmc, enterprise):
    qrndvrev.connected()
    varbinds = [vb(SYS_UPTIME, V.TIME_TICKS, 1000 + (5 if enterprise else 0)),
                vb(TRAP_OID, V.OBJECT_IDENTIFIER, (1, 3, 6, 1, 6, 3, 1, 1, 5, 3)),
                vb((1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 4), V.INTEGER, 4)]
    if enterprise:
        varbinds.append(vb(TRAP_ENTERPRISE, V.OBJECT_IDENTIFIER, enterprise))
    pdu = notify(varbinds, flags=0)
    bmclink.push(bmc.state_dir, kind="agentx", pdu=pdu.hex())
    got = receivers[0].wait_trap("1.3.6.1.6.3.1.1.5.3", timeout=20,
                                 match=lambda t: t.timestamp == varbinds[0].value)
    assert (got.generic, got.specific) == (2, 0)
    assert got.enterprise == agentx.oid_str(enterprise or (1, 3, 6, 1, 6, 3, 1, 1, 5))
    assert [v.oid for v in got.varbinds] == ["1.3.6.1.2.1.2.2.1.1.4"]


def reset_trap(stamp):
    return notify([vb(SYS_UPTIME, V.TIME_TICKS, stamp),
                   vb(TRAP_OID, V.OBJECT_IDENTIFIER, ENTERPRISE + (0, 6061))])


def reverse_events(bmc, rev):
    return [r for r in bmc.requests(iface="channel", event="request") if r.get("rev") == rev]


def test_reset_trap_from_the_bmc_reconnects_and_from_the_agent_does_not(receivers, qrndvrev,
                                                                       bmc):
    qrndvrev.connected()
    hellos = len(reverse_events(bmc, "hello"))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(REVERSE_SOCKET)
        s.sendall(reset_trap(600))
        receivers[0].wait_trap("1.3.6.1.4.1.232.0.6061", match=lambda t: t.timestamp == 600)
    time.sleep(1)
    assert not reverse_events(bmc, "bye")
    bmclink.push(bmc.state_dir, kind="agentx", pdu=reset_trap(601).hex())
    receivers[0].wait_trap("1.3.6.1.4.1.232.0.6061", match=lambda t: t.timestamp == 601)
    wait_until(lambda: reverse_events(bmc, "bye"), 10, "goodbye")
    bye = reverse_events(bmc, "bye")[0]
    wait_until(lambda: len(reverse_events(bmc, "hello")) > hellos, 20, "hello again")
    again = reverse_events(bmc, "hello")[-1]
    assert again["time"] - bye["time"] >= 9.5
    qrndvrev.connected(count=2)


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

def agent_trap(stamp, specific=4242):
    return notify([vb(SYS_UPTIME, V.TIME_TICKS, stamp),
                   vb(TRAP_OID, V.OBJECT_IDENTIFIER, ENTERPRISE + (0, specific)),
                   vb(ENTERPRISE + (7, 1), V.INTEGER, stamp)])


def stamps(receiver):
    return [t.timestamp for t in receiver.traps() if t.trap_oid == "1.3.6.1.4.1.232.0.4242"]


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


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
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
