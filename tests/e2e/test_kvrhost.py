# sandbox: --bmc 6
"""The host-OS module of the agent daemon through Debian's snmpd (its own
host-resources modules left out) seen with snmpget/snmpwalk and snmptrapd.
Expected values are worked out by hand from the host profiles in
testbed/esxi/hosts/default and testbed/esxi/hosts/broken."""

import os
import shutil
import time

import pytest

from zavlib import MASTER_SOCKET, REPO, Zavdv, records, syslog_lines, wait_until
from testbed.snmp import Snmpd, Snmptrapd, snmpget, snmpwalk

UDP = 1161
TRAP_PORT = 1162
HOST = "1.3.6.1.4.1.232.11"
BULLETINS = "/var/db/esximg/bulletins"
SMBIOS = "/vmfs/devices/char/mem/smbios"
PROFILES = os.path.join(REPO, "testbed/esxi/hosts")
HEARTBEAT = "1.3.6.1.4.1.232.0.11003"


@pytest.fixture(scope="module")
def trapd():
    with Snmptrapd(TRAP_PORT) as t:
        yield t


@pytest.fixture(scope="module")
def master(trapd):
    with Snmpd(MASTER_SOCKET, udp_port=UDP, trap_port=TRAP_PORT, trap_version="1") as s:
        yield s


def start(binary="zavdv"):
    agent = Zavdv(binary=binary).start()
    agent.wait_line("ZAV AgentX subagent connected", timeout=15)
    # The registrations follow the connection.
    wait_until(lambda: snmpget(HOST + ".1.1.0", UDP)[0].value == 1, 10, "kvrHost registered")
    return agent


@pytest.fixture(scope="module")
def agent(master):
    a = start()
    yield a
    a.stop()


def walk(oid):
    return {v.oid[len(oid) + 1:]: v.value for v in snmpwalk(oid, UDP)}


def get(oid):
    return snmpget(oid, UDP)[0]


def calls_of(line):
    return [c for c in records.calls() if " ".join(c["argv"]) == line]


# ------------------------------------------------------------------ scalars

def test_scalars(agent):
    expected = {
        "1.1.0": 1, "1.2.0": 35, "1.3.0": 2,
        "2.2.1.0": b"VMware ESXi",
        "2.2.2.0": b"8.0.3 Build-24022510 Update 3",
        "2.2.3.0": b"VMware ESXi 8.0.3 Build-24022510 Update 3",
        "2.2.4.0": 25, "2.2.5.0": 3,
        "2.2.6.0": b"Server", "2.2.7.0": b"Server",
        "2.2.12.0": os.uname().nodename.encode(),
        "2.2.13.0": b"VMkernel esx01.lab.local 8.0.3 #1 SMP Release build-24022510 "
                    b"Jun 27 2024 15:56:55 x86_64 x86_64 x86_64 ESXi",
        "2.4.2.0": 2,
        "2.7.3.0": b"801.99.9.9.87",
        "2.8.1.0": b"Generic Trap Data\x00",
    }
    for suffix, value in expected.items():
        var = get(f"{HOST}.{suffix}")
        assert var.value == value, suffix
    # Objects without a value: noSuchInstance, and a walk passes over them.
    for suffix in ("2.6.2.0", "2.7.1.0", "2.11.1.0"):
        assert get(f"{HOST}.{suffix}").type == "noSuchInstance", suffix
    scalars = walk(HOST + ".2.2")
    assert list(scalars) == ["1.0", "2.0", "3.0", "4.0", "5.0", "6.0", "7.0", "12.0", "13.0"]
    for group in ("2.6", "2.11"):
        assert not [k for k in walk(f"{HOST}.{group}") if not k.startswith("1.")], group


def test_status_arrays(agent):
    status = get(HOST + ".2.10.1.0").value
    assert len(status) == 80
    assert status[44:48] == bytes([1, 2, 1, 35])
    health = get(HOST + ".2.10.7.0").value
    assert len(health) == 256


def test_memory_and_uptime(agent):
    # 134045160 KB and 70056528 KB physical, 12582912 KB and 52428800 KB virtual.
    mem = walk(HOST + ".2.13")
    assert mem == {"1.0": 130903, "2.0": 68414, "3.0": 12288, "4.0": 51200}
    up = get("1.3.6.1.2.1.25.1.1.0")
    assert up.type == "Timeticks"
    with open("/proc/uptime") as f:
        now = float(f.read().split()[0]) * 100
    assert now - 300 <= up.value <= now + 100


# ------------------------------------------------------------------ tables

def test_file_system_table(agent):
    rows = walk(HOST + ".2.4.1.1")
    names = [b"VMFS-6 on /vmfs/volumes/datastore1",
             b"vfat on /vmfs/volumes/5f3c0a2e-6d1b7c40-9a4e-b4969126d8a0",
             b"vfat on /vmfs/volumes/69ef8c73-35eee8b6-943c-71c6e577fe27"]
    sizes = [1142784, 4094, 249]      # bytes / 1048576, rounded down
    used = [388000, 180, 164]
    percent = [34, 4, 66]
    expected = {}
    for i in range(3):
        expected.update({f"1.{i}": i, f"2.{i}": names[i], f"3.{i}": sizes[i],
                         f"4.{i}": used[i], f"5.{i}": percent[i], f"6.{i}": -1,
                         f"7.{i}": -1, f"8.{i}": 2, f"9.{i}": names[i]})
    assert rows == expected


WORLDS = [  # (world id, name, path, parameters) of the worlds with a cage
    (264871, b"vmsyslogd", b"/bin/vmsyslogd", b""),
    (264872, b"vmsyslogd", b"/bin/vmsyslogd", b""),
    (265034, b"hostd", b"hostd", b"/etc/vmware/hostd/config.xml"),
    (2100542, b"sfcb-CVL_Prov", b"/sbin/sfcbd", b"--foreground -c /etc/sfcb/sfcb.cfg"),
    (2102113, b"zavdv", b"/opt/zavdv/bin/zavdv", b""),
]


def test_running_software_tables(agent):
    rows = walk(HOST + ".2.6.1.1")
    expected = {}
    for n, (wid, name, _, _) in enumerate(WORLDS, start=1):
        expected.update({f"1.{n}": n, f"2.{n}": name, f"3.{n}": b"", f"4.{n}": b"",
                         f"6.{n}": 1, f"7.{n}": 2, f"8.{n}": 1, f"9.{n}": 1, f"10.{n}": 1,
                         f"12.{n}": 2, f"13.{n}": 1, f"14.{n}": str(wid).encode(),
                         f"15.{n}": 1})
    assert rows == expected
    assert get(HOST + ".2.6.1.1.5.1").type == "noSuchInstance"
    assert get(HOST + ".2.6.1.1.3.1").value == b""

    hr = walk("1.3.6.1.2.1.25.4.2.1")
    expected = {}
    for wid, name, path, params in WORLDS:
        expected.update({f"1.{wid}": wid, f"2.{wid}": name, f"3.{wid}": "0.0",
                         f"4.{wid}": path, f"5.{wid}": params, f"6.{wid}": 4,
                         f"7.{wid}": 1})
    assert hr == expected


def dat(year, *rest):
    return bytes([year >> 8, year & 0xFF, *rest, 0])


D_BNXT = dat(2023, 5, 12, 10, 20, 30)
D_VNIC = dat(2024, 2, 29, 23, 59, 58)
D_CHAN = dat(2024, 1, 15, 8, 5, 9)
D_ZAVD = dat(2024, 7, 1, 12, 0, 0)
D_ESXI = dat(2024, 6, 25, 0, 0, 1)
D_INTEL = dat(2022, 11, 3, 16, 45, 0)
D_MLNX = dat(2023, 9, 0, 0, 0, 0)      # "2023-09-30": no time part, so the day reads 0
D_NONE = bytes(8)


def test_installed_software_table(agent):
    # Files in name order; the dot-file and the "unstable" one are left out;
    # zz-notags.xml gives a row of empty fields.
    expected_rows = [
        (b"Broadcom-bnxt-net", 3, D_BNXT), (b"CVL-vnic-enable", 4, D_VNIC),
        (b"CVL-vyr-channel", 3, D_CHAN), (b"CVL-zavdv", 4, D_ZAVD), (b"ESXi", 3, D_ESXI),
        (b"Intel-volume-plugin", 3, D_INTEL), (b"Mellanox-nmlx5_core", 3, D_MLNX),
        (b"VMware-vmkusb", 3, D_ESXI), (b"", 3, D_NONE),
    ]
    expected = {}
    for n, (name, kind, date) in enumerate(expected_rows, start=1):
        expected.update({f"1.{n}": n, f"2.{n}": name, f"3.{n}": "0.0", f"4.{n}": kind,
                         f"5.{n}": date})
    assert walk("1.3.6.1.2.1.25.6.3.1") == expected


def test_software_version_table(agent):
    # ESXi and VMware-vmkusb are excluded; Mellanox-nmlx5_core holds the
    # loaded module nmlx5_core.
    V = "/usr/lib/vmware/vmkmod"
    expected_rows = [
        (3, 2, b"Broadcom-bnxt-net", b"Network driver for Broadcom NetXtreme-C/E adapters",
         D_BNXT, V, b"226.0.145.0-1OEM.800.1.0.20613240"),
        (2, 5, b"CVL-vnic-enable", b"Enables the BMC virtual NIC at boot", D_VNIC,
         "/etc/init.d", b"1.2.0-1OEM"),
        (2, 2, b"CVL-vyr-channel", b"BMC channel driver", D_CHAN, V, b"8.1.0-1OEM"),
        (2, 3, b"CVL-zavdv", b"Management agents for the host", D_ZAVD, "/opt/zavdv/bin",
         b"801.99.9.9.87-1OEM"),
        (3, 5, b"Intel-volume-plugin", b"Intel VMD volume management plugin", D_INTEL,
         "/usr/lib64/vmware", b"2.7.2-1OEM"),
        (2, 2, b"Mellanox-nmlx5_core", b"Mellanox ConnectX-4/5/6 Core Ethernet and RoCE driver",
         D_MLNX, V, b"4.23.0.66-1OEM.800.1.0.20143090"),
        (3, 2, b"", b"", D_NONE, V, b""),
    ]
    expected = {}
    for n, (status, cat, name, summary, date, folder, version) in enumerate(expected_rows, 1):
        folder = folder.encode() if isinstance(folder, str) else folder
        expected.update({f"1.{n}": n, f"2.{n}": status, f"3.{n}": cat, f"4.{n}": name,
                         f"5.{n}": summary, f"6.{n}": date, f"7.{n}": folder,
                         f"8.{n}": version, f"9.{n}": version})
    assert walk(HOST + ".2.7.2.1") == expected


def test_table_caches(agent):
    # df: 120 s; the module list behind kvrHoSwVerTable: 15 s.
    walk(HOST + ".2.4.1")
    walk(HOST + ".2.7.2")
    df, modules = len(calls_of("df")), len(calls_of("localcli system module list"))
    walk(HOST + ".2.4.1")
    walk(HOST + ".2.7.2")
    assert len(calls_of("df")) == df
    assert len(calls_of("localcli system module list")) == modules
    time.sleep(16)
    walk(HOST + ".2.4.1")
    walk(HOST + ".2.7.2")
    walk(HOST + ".2.7.2")
    assert len(calls_of("df")) == df
    assert len(calls_of("localcli system module list")) == modules + 1


# ------------------------------------------------------------------ heartbeat

def set_interval(seconds):
    os.makedirs("/tmp/heartbeat", exist_ok=True)
    with open("/tmp/heartbeat/ZRHVM8", "w") as f:
        f.write(f"{seconds}\n")


def heartbeats(trapd):
    return [t for t in trapd.traps() if t.trap_oid == HEARTBEAT]


def interval_seconds(first, last):
    """Seconds between two v1 traps by their time-stamps (snmpd's uptime when
    it sent them), not by when the receiver's log was read, which a loaded
    machine delays unevenly."""
    return (last.timestamp - first.timestamp) / 100.0


def test_heartbeat_at_the_interval(master, trapd):
    set_interval(3)
    before = len(heartbeats(trapd))
    agent = start("zavdv_heartbeat")
    try:
        agent.wait_line("Periodic Heartbeat/Test Trap is enabled with interval of [3] seconds.")
        first = trapd.wait_for(HEARTBEAT, count=before + 1, timeout=10)[-1]
        third = trapd.wait_for(HEARTBEAT, count=before + 3, timeout=15)[-1]
        assert 4.5 <= interval_seconds(first, third) <= 9
    finally:
        agent.stop()
    assert first.specific == 11003 and first.generic == 6
    assert first.enterprise == "1.3.6.1.4.1.232"
    # (snmpd appends snmpTrapEnterprise.0 when it forwards an AgentX Notify as v1)
    oids = [v.oid for v in first.varbinds][:3]
    assert oids == ["1.3.6.1.2.1.1.5.0", "1.3.6.1.4.1.232.11.2.11.1.0",
                    "1.3.6.1.4.1.232.11.2.8.1.0"]
    assert first.varbinds[0].value == os.uname().nodename.encode()
    assert first.varbinds[1].value == 0
    assert first.varbinds[2].value == b"Generic Trap Data"   # 17 bytes, no zero


def test_no_heartbeat_when_disabled(master, trapd):
    set_interval(0)
    before = len(heartbeats(trapd))
    agent = start("zavdv_heartbeat")
    try:
        time.sleep(4)
    finally:
        agent.stop()
    assert len(heartbeats(trapd)) == before
    assert not [l for l in syslog_lines() if l.get("pid") == agent.pid
                and "Periodic Heartbeat" in l["msg"]]


# ------------------------------------------------------------------ a host that goes wrong

@pytest.fixture()
def broken_host():
    saved = os.environ.get("ZAV_PROFILE")
    os.environ["ZAV_PROFILE"] = os.path.join(PROFILES, "broken")
    shutil.copy(SMBIOS, "/tmp/smbios.default")
    shutil.copy(os.path.join(PROFILES, "broken/smbios.bin"), SMBIOS)
    shutil.move(BULLETINS, "/tmp/bulletins.default")
    shutil.copytree(os.path.join(PROFILES, "broken/bulletins"), BULLETINS)
    yield
    shutil.rmtree(BULLETINS)
    shutil.move("/tmp/bulletins.default", BULLETINS)
    shutil.copy("/tmp/smbios.default", SMBIOS)
    if saved is None:
        del os.environ["ZAV_PROFILE"]
    else:
        os.environ["ZAV_PROFILE"] = saved


def test_broken_host(master, agent, broken_host):
    agent.stop()  # the module's agent ran on the default host
    broken = start()
    try:
        # 3 TiB: 3221225472 KB physical, 2684354560 KB free; virtual 3145728000 / 2147483648 KB.
        # The figures are 0 until the run loop's first memory scan, which
        # may come while the walk is under way.
        memory = {"1.0": 3145728, "2.0": 2621440, "3.0": 3072000, "4.0": 2097152}
        wait_until(lambda: walk(HOST + ".2.13") == memory, 10, "the broken host's memory")
        assert get(HOST + ".2.2.2.0").value == b"8.0.2 Build-22380479 Update 2"
        assert get(HOST + ".2.2.13.0").value == b""          # "uname -a" failed
        for table in (HOST + ".2.4.1", HOST + ".2.6.1", HOST + ".2.7.2",
                      "1.3.6.1.2.1.25.4.2", "1.3.6.1.2.1.25.6.3"):
            assert walk(table) == {}, table
        assert broken.proc.poll() is None
        assert [l for l in broken.lines() if "get_software_installed_table() returned NULL"
                in l["msg"]]
    finally:
        broken.stop()


# ------------------------------------------------------------------ heartbeat from the BMC

def test_heartbeat_interval_from_the_bmc_variable(master, trapd):
    from testbed.bmcsim import control
    sim = control.attach()  # the sandbox's, which detection at start-up needs too
    try:
        sim.clear_variables()
        sim.set_variable("ZRHVM8", (2).to_bytes(4, "little"))
        before = len(heartbeats(trapd))
        agent = start("zavdv")
        try:
            agent.wait_line("Periodic Heartbeat/Test Trap is enabled with interval of [2] seconds.")
            first = trapd.wait_for(HEARTBEAT, count=before + 1, timeout=10)[-1]
            third = trapd.wait_for(HEARTBEAT, count=before + 3, timeout=15)[-1]
            assert 2.5 <= interval_seconds(first, third) <= 6.5
        finally:
            agent.stop()

        sim.set_variable("ZRHVM8", (0).to_bytes(4, "little"))
        before = len(heartbeats(trapd))
        agent = start("zavdv")
        try:
            time.sleep(3)
        finally:
            agent.stop()
        assert len(heartbeats(trapd)) == before
    finally:
        sim.stop()
