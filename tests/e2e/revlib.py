"""Shared pieces of the qrndvrev scenarios: the daemon, the trap receivers,
Notify-PDUs and the v1 traps RFC 3584 makes of them."""

import os
import subprocess
import time

import pytest

import zavlib
from zavlib import (DRIVER, MASTER_SOCKET, REVERSE_SOCKET, RUNNING_MARKER, TMP,  # noqa: F401
                    syslog_lines, wait_until)
from testbed.agentx import pdu as agentx
from testbed.bmcsim import control
from testbed.snmp import AgentxTap, Snmpd, Snmptrapd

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
    def __init__(self, faketime=None, profile=None):
        self.mark = len(syslog_lines())
        argv = [QRNDVREV]
        if faketime:
            argv = ["faketime", "-f", faketime] + argv
        env = dict(os.environ)
        if profile:
            env["ZAV_PROFILE"] = profile
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     text=True, env=env)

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
        return zavlib.stop_daemon(self.proc, "qrndvrev")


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
    lines = [l["msg"] for l in syslog_lines()[q.mark:]]
    for l in lines:
        for secret in secrets:
            assert secret not in l, l
    # Nor in a hex dump, whose rows may split it.
    dumped = "".join(lines).replace(" ", "").replace("\n", "")
    for secret in secrets:
        assert secret.encode().hex() not in dumped, secret


@pytest.fixture()
def tap():
    os.makedirs(os.path.dirname(UPSTREAM), exist_ok=True)
    with Snmpd(UPSTREAM, udp_port=UDP):
        with AgentxTap(MASTER_SOCKET, UPSTREAM) as t:
            yield t


def reset_trap(stamp):
    return notify([vb(SYS_UPTIME, V.TIME_TICKS, stamp),
                   vb(TRAP_OID, V.OBJECT_IDENTIFIER, ENTERPRISE + (0, 6061))])


def reverse_events(bmc, rev):
    return [r for r in bmc.requests(iface="channel", event="request") if r.get("rev") == rev]


def agent_trap(stamp, specific=4242):
    return notify([vb(SYS_UPTIME, V.TIME_TICKS, stamp),
                   vb(TRAP_OID, V.OBJECT_IDENTIFIER, ENTERPRISE + (0, specific)),
                   vb(ENTERPRISE + (7, 1), V.INTEGER, stamp)])


def stamps(receiver):
    return [t.timestamp for t in receiver.traps() if t.trap_oid == "1.3.6.1.4.1.232.0.4242"]
