# sandbox: --bmc 6
"""The agent daemon as an AgentX sub-agent of a real snmpd, seen from the
console (snmpget/snmpwalk), from the trap receiver, from an AgentX tap on its
master socket and from syslog."""

import os
import signal
import time

import pytest

from zavlib import (DRIVER, MASTER_SOCKET, RESTART_MARKER, RUNNING_MARKER, SHUTDOWN_MARKER,
                    TMP, ReverseListener, Zavdv, syslog_lines, wait_until)
from testbed.snmp import AgentxTap, Snmpd, SnmpToolError, Snmptrapd, snmpget, snmpwalk

UDP = 1161
TRAP_PORT = 1162
UPSTREAM = "/run/e2e/snmpd-master"
TABLE = "1.3.6.1.4.1.232.250.1.1"
GROUP = "1.3.6.1.4.1.232.250.2"
KEEP_TABLE = "1.3.6.1.4.1.232.250.3.1"
COLD_START = "1.3.6.1.6.3.1.1.5.1"
TEST_TRAP = "1.3.6.1.4.1.232.0.250001"
SNMP_TRAP_OID = "1.3.6.1.6.3.1.1.4.1.0"


# A master and trap receiver of their own for every case: Debian's snmpd 5.9.3
# can corrupt its heap and die when a sub-agent exits while the master still
# waits for its answer, which the marker cases do on purpose.
@pytest.fixture()
def trapd():
    with Snmptrapd(TRAP_PORT) as t:
        yield t


@pytest.fixture()
def master(trapd):
    os.makedirs(os.path.dirname(UPSTREAM), exist_ok=True)
    with Snmpd(UPSTREAM, udp_port=UDP, trap_port=TRAP_PORT) as s:
        yield s


@pytest.fixture()
def tap(master):
    with AgentxTap(MASTER_SOCKET, UPSTREAM) as t:
        yield t


@pytest.fixture(autouse=True)
def host_state():
    os.makedirs("/tmp/testmod", exist_ok=True)
    with open("/tmp/testmod/rows", "w") as f:
        f.write("1 alpha 10\n2 beta 20\n5 gamma 50\n")
    with open("/tmp/testmod/keeprows", "w") as f:
        f.write("1 alpha 10\n2 beta 20\n")
    for path in (RUNNING_MARKER, RESTART_MARKER, SHUTDOWN_MARKER, "/tmp/testmod/trap",
                 "/tmp/zavdebug.text", "/tmp/zavd.text"):
        if os.path.exists(path):
            os.unlink(path)
    open(DRIVER, "a").close()
    yield


def poke():
    """Wakes the run loop with a request. A daemon that ends in this pass
    never answers it (its reply would go out in the next pass)."""
    try:
        snmpget(GROUP + ".1.0", UDP, timeout=1, retries=0)
    except SnmpToolError:
        pass


def exit_status_after_pokes(agent, timeout=20):
    """Pokes the run loop until the daemon ends; a loaded machine may lose a poke."""
    deadline = time.monotonic() + timeout
    while agent.proc.poll() is None and time.monotonic() < deadline:
        poke()
        time.sleep(0.2)
    return agent.wait(5)


def connected(agent, tap):
    """Waits until the test module, registered last, is known to the master."""
    # Start-up runs host commands; on a loaded machine that takes a while.
    try:
        agent.wait_line("ZAV AgentX subagent connected", timeout=30)
    except TimeoutError:
        lines = [l["ident"] + ": " + l["msg"].rstrip() for l in agent.lines()]
        events = [(e.get("conn"), e.get("dir"), e.get("type_name"), e.get("event"))
                  for e in tap.entries()][-20:]
        raise AssertionError("agent never connected; its lines: %r; last tap entries: %r"
                             % (lines, events))
    register = tap.wait_for("Register", "up", timeout=20,
                            match=lambda e: e["decoded"]["subtree"] == GROUP)
    tap.wait_for("Response", "down", timeout=10,
                 match=lambda e: e["packet_id"] == register["packet_id"])
    return register


def opens_of(tap):
    return tap.pdus("Open", "up")


def test_open_announces_our_identity(tap):
    with Zavdv() as agent:
        connected(agent, tap)
        open_pdu = opens_of(tap)[-1]["decoded"]
        assert open_pdu["id"] == "1.3.6.1.4.1.232.11.2.2.4.0.25"
        assert open_pdu["descr"] == "ZAV VMware AgentX sub-agent"
        assert open_pdu["timeout"] == 120
        line = agent.wait_line("AgentX subagent connected")
        assert line["ident"] == "zavd" and line["pri"] == 3 * 8 + 6
        assert line["msg"].startswith("NET-SNMP version 5.9")


def test_console_reads_table_and_scalars_through_the_master(tap):
    with Zavdv() as agent:
        connected(agent, tap)
        walk = snmpwalk(TABLE, UDP)
        assert [(v.oid, v.value) for v in walk] == [
            (TABLE + ".2.1", b"alpha"), (TABLE + ".2.2", b"beta"), (TABLE + ".2.5", b"gamma"),
            (TABLE + ".3.1", 10), (TABLE + ".3.2", 20), (TABLE + ".3.5", 50)]
        got = snmpget([TABLE + ".2.3", TABLE + ".4.1", TABLE + ".2.5"], UDP)
        assert [v.type for v in got[:2]] == ["noSuchInstance", "noSuchObject"]
        assert got[2].value == b"gamma"
        scalars = snmpget([GROUP + ".1.0", GROUP + ".2.0", GROUP + ".3.0"], UDP)
        assert [v.value for v in scalars] == [1, 99, 2]
        # The rows are read again once the cache has expired.
        with open("/tmp/testmod/rows", "w") as f:
            f.write("3 delta 30\n")
        time.sleep(1.5)
        assert [v.value for v in snmpwalk(TABLE + ".2", UDP)] == [b"delta"]


def test_keep_mode_table_updates_rows_in_place_and_keeps_vanished_ones(tap):
    with Zavdv() as agent:
        connected(agent, tap)
        assert [(v.oid, v.value) for v in snmpwalk(KEEP_TABLE + ".3", UDP)] == [
            (KEEP_TABLE + ".3.1", 10), (KEEP_TABLE + ".3.2", 20)]
        with open("/tmp/testmod/keeprows", "w") as f:
            f.write("1 alpha 11\n7 eta 70\n")
        time.sleep(1.5)
        assert [(v.oid, v.value) for v in snmpwalk(KEEP_TABLE + ".3", UDP)] == [
            (KEEP_TABLE + ".3.1", 11), (KEEP_TABLE + ".3.2", 20), (KEEP_TABLE + ".3.7", 70)]


def test_cold_start_reaches_the_trap_receiver_and_not_the_reverse_proxy(tap, trapd):
    open(RUNNING_MARKER, "a").close()
    with ReverseListener() as reverse, Zavdv() as agent:
        connected(agent, tap)
        notify = tap.wait_for("Notify", "up", match=lambda e: any(
            vb["oid"] == SNMP_TRAP_OID and vb["value"] == COLD_START
            for vb in e["decoded"]["varbinds"]))
        assert notify
        # snmpd's own coldStart and the one relayed for the sub-agent.
        trapd.wait_for(COLD_START, count=2, timeout=10)
        # A request makes the run loop pass and connect the reverse link.
        snmpget(GROUP + ".1.0", UDP)
        wait_until(lambda: reverse.connections == 1, 10, "reverse link connect")
        time.sleep(0.5)
        assert reverse.received() == b""


def test_module_trap_is_copied_byte_for_byte(tap, trapd):
    open(RUNNING_MARKER, "a").close()
    with ReverseListener() as reverse, Zavdv() as agent:
        connected(agent, tap)
        open("/tmp/testmod/trap", "a").close()
        # Each request is one pass of the run loop; the trap goes out from a job.
        deadline = time.monotonic() + 20
        while not reverse.received() and time.monotonic() < deadline:
            snmpget(GROUP + ".1.0", UDP)
        notify = tap.wait_for("Notify", "up", match=lambda e: any(
            vb["value"] == TEST_TRAP for vb in e["decoded"]["varbinds"]))
        assert reverse.received() == bytes.fromhex(notify["hex"])
        trap = trapd.wait_trap(TEST_TRAP, timeout=10)
        oids = [v.oid for v in trap.varbinds if v.oid not in (
            "1.3.6.1.2.1.1.3.0", SNMP_TRAP_OID)]
        assert oids[:3] == ["1.3.6.1.2.1.1.5.0", "1.3.6.1.4.1.232.11.2.11.1.0",
                            TABLE + ".2.1"]
        assert trap.value("1.3.6.1.4.1.232.11.2.11.1.0") == 7
        assert trap.value("1.3.6.1.2.1.1.5.0") == os.uname().nodename.encode()


def test_reverse_link_drops_when_proxy_goes_and_reconnects(tap):
    open(RUNNING_MARKER, "a").close()
    with Zavdv() as agent:
        connected(agent, tap)
        snmpget(GROUP + ".1.0", UDP)
        agent.wait_line("qrnd_rev_connect: Client Connect FAILED!")
        with ReverseListener() as reverse:
            snmpget(GROUP + ".1.0", UDP)
            wait_until(lambda: reverse.connections == 1, 10, "reverse connect")
            agent.wait_line("Connected to QRN Reverse Proxy.")
            os.unlink(RUNNING_MARKER)
            snmpget(GROUP + ".1.0", UDP)
            agent.wait_line("zavd: Disconnected from QRN Reverse Proxy.")


@pytest.mark.parametrize("marker,status,line", [
    (RESTART_MARKER, 1, "Detected change in Periodic Trap Logging Interval. Restarting zavd"),
    (SHUTDOWN_MARKER, 0, "Detected zav shutdown request. . ."),
])
def test_markers_end_the_daemon(tap, marker, status, line):
    with Zavdv() as agent:
        connected(agent, tap)
        open(marker, "a").close()
        assert exit_status_after_pokes(agent) == status
        agent.wait_line(line)
        agent.wait_line("zavd has shutdown.")
        assert not os.path.exists(marker)


def test_restart_marker_wins_over_shutdown_marker(tap):
    open(RESTART_MARKER, "a").close()
    open(SHUTDOWN_MARKER, "a").close()
    with Zavdv() as agent:
        assert agent.wait(15) == 1
    assert os.path.exists(SHUTDOWN_MARKER) and not os.path.exists(RESTART_MARKER)
    with Zavdv() as agent:
        connected(agent, tap)
        assert exit_status_after_pokes(agent) == 0


def test_sigterm_runs_the_stop_sequence(tap):
    with Zavdv() as agent:
        connected(agent, tap)
        started = time.monotonic()
        agent.proc.send_signal(signal.SIGTERM)
        assert agent.wait(15) == 0
        assert time.monotonic() - started >= 2.0  # the modules' shutdown wait
        agent.wait_line("zavd: SignalHandler: Received signal 15.")
        agent.wait_line("zavd has shutdown.")
        assert tap.wait_for("Close", "up", timeout=5)


def test_master_absent_at_start_connects_later(master):
    if os.path.exists(MASTER_SOCKET):
        os.unlink(MASTER_SOCKET)
    with Zavdv() as agent:
        agent.wait_line("Failed to connect to the agentx master agent "
                        "(/opt/zavdv/sockets/agentx/bmc)")
        time.sleep(1)
        assert agent.proc.poll() is None
        with AgentxTap(MASTER_SOCKET, UPSTREAM) as tap:
            # net-snmp tries again at the ping interval (15 s here).
            agent.wait_line("ZAV AgentX subagent connected", timeout=25)
            tap.wait_for("Response", "down", timeout=10, match=lambda e: any(
                r["decoded"]["subtree"] == GROUP and r["packet_id"] == e["packet_id"]
                for r in tap.pdus("Register", "up")))
            assert snmpget(GROUP + ".2.0", UDP)[0].value == 99


def test_missing_driver_ends_with_status_zero():
    os.unlink(DRIVER)
    with Zavdv() as agent:
        assert agent.wait(10) == 0
        agent.wait_line("zavd: ERROR: Missing vyr driver.")


def test_debug_lines_need_root_owned_switch_and_category(tap):
    init_line = "zavd: ****CALLING INIT_KVRNIC()...****"
    with Zavdv() as agent:
        connected(agent, tap)
        assert not [l for l in agent.lines() if init_line in l["msg"]]
    open("/tmp/zavd.text", "a").close()
    open("/tmp/zavdebug.text", "a").close()
    os.chown("/tmp/zavdebug.text", 1000, 1000)
    with Zavdv() as agent:
        connected(agent, tap)
        assert not [l for l in agent.lines() if init_line in l["msg"]]
    os.chown("/tmp/zavdebug.text", 0, 0)
    with Zavdv() as agent:
        connected(agent, tap)
        line = agent.wait_line(init_line)
        assert line["ident"] == "zavdv" and line["pri"] == 3 * 8 + 6


def test_inherited_descriptors_are_closed(tap):
    with open("/tmp/inherited", "w") as inherited:
        with Zavdv(pass_fds=(inherited.fileno(),)) as agent:
            connected(agent, tap)
            fd_dir = "/proc/%d/fd" % agent.pid
            targets = []
            for fd in os.listdir(fd_dir):
                try:
                    targets.append(os.readlink(os.path.join(fd_dir, fd)))
                except FileNotFoundError:
                    pass  # a descriptor the agent closed while we listed them
            assert "/tmp/inherited" not in targets
