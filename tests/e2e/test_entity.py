# sandbox: --bmc 6
"""The entity MIB of the agent daemon through Debian's snmpd, seen with
snmpwalk/snmpget, and the description file it writes for the host's SNMP
agent. Expected values are worked out by hand from the host profiles in
testbed/esxi/hosts (default, broken) and the BMC simulator's settings."""

import json
import os
import shutil
import stat
import subprocess
import time

import pytest

from zavlib import REPO, MASTER_SOCKET, Zavdv, records, wait_until
from testbed.snmp import Snmpd, snmpget, snmpwalk
from testbed.snmp.tools import SnmpToolError

UDP = 1161
PHYS = "1.3.6.1.2.1.47.1.1.1.1"
LOGICAL = "1.3.6.1.2.1.47.1.2.1.1"
PROFILES = os.path.join(REPO, "testbed/esxi/hosts")
SMBIOS = "/vmfs/devices/char/mem/smbios"
SNMP_XML = "/etc/vmware/snmp.xml"
ZAV_XML = "/etc/config/ent_mib/zav.xml"
SNMP_GET = "localcli --formatter=xml system snmp get"
SCRIPT = "python /opt/zavdv/data/intf-mgmt.py"

PHYSICAL_ROW = {  # smbios.json of the default profile
    "1.1": 1, "2.1": b"CVL Vyr Server ZX380 Mk 11", "3.1": "0.0", "4.1": 0, "5.1": 4,
    "6.1": -1, "7.1": b"smbios", "8.1": b"", "9.1": b"U54 v2.30", "10.1": b"",
    "11.1": b"CZ2D1F0ABC", "12.1": b"CVL", "13.1": b"Vyr Server ZX380 Mk 11",
    "14.1": b"", "15.1": b"", "16.1": 1,
    "17.1": bytes([0x07, 0xE8, 3, 14, 0, 0, 0, 0]),        # 03/14/2024
    "18.1": b"urn:uuid:50313233-3135-5331-4e0a-0b0c0d0e0f10",
}

LOGICAL_ROW = {  # snmp-get.xml and intf-mgmt.txt of the default profile
    "1.1": 1, "2.1": b"VMware ESXi SNMP Agent over IPv4", "3.1": "1.3.6.1.2.1",
    "4.1": b"public", "5.1": b"192.0.2.10", "6.1": "1.3.6.1.2.1.100.1.1",
    "7.1": b"0000006300", "8.1": b"",
}


def description_file(address):
    return ("<vmw_ent_mib version=\"1.0\">\n<logical>\n"
            "<Descr>BMC SNMP Management Agent</Descr>\n<Type>1.3.6.1.2.1</Type>\n"
            "<Community>public</Community>\n"
            f"<TAddress>{address}</TAddress>\n"
            "<TDomain>1.3.6.1.2.1.100.1.1</TDomain>\n"
            "<ContextEngineID>None</ContextEngineID>\n<ContextName>None</ContextName>\n"
            "</logical>\n</vmw_ent_mib>\n").encode()


@pytest.fixture(scope="module")
def master():
    with Snmpd(MASTER_SOCKET, udp_port=UDP) as s:
        yield s


@pytest.fixture(scope="module")
def bmc():
    from testbed.bmcsim import control
    sim = control.attach()
    yield sim
    sim.stop()


@pytest.fixture()
def host(tmp_path):
    """A copy of a host profile under /tmp that a test may change; the
    default SMBIOS image and snmp.xml are put back afterwards."""
    saved_profile = os.environ.get("ZAV_PROFILE")
    shutil.copy(SMBIOS, "/tmp/smbios.default")
    shutil.copy(SNMP_XML, "/tmp/snmp.xml.default")

    def make(name="default"):
        folder = tmp_path / name
        shutil.copytree(os.path.join(PROFILES, name), folder)
        os.environ["ZAV_PROFILE"] = str(folder)
        return folder

    yield make
    shutil.copy("/tmp/smbios.default", SMBIOS)
    shutil.copy("/tmp/snmp.xml.default", SNMP_XML)
    if saved_profile is None:
        os.environ.pop("ZAV_PROFILE", None)
    else:
        os.environ["ZAV_PROFILE"] = saved_profile


@pytest.fixture(autouse=True)
def clean_state():
    # The debug lines, all of them, say which path ran.
    for switch in ("/tmp/zavdebug.text", "/tmp/zavAll.text"):
        open(switch, "a").close()
    if os.path.lexists(ZAV_XML):
        os.unlink(ZAV_XML)
    yield


def start(env=None):
    agent = Zavdv(binary="zavdv", env=env).start()
    agent.wait_line("ZAV AgentX subagent connected", timeout=15)
    wait_until(lambda: snmpget(PHYS + ".1.1", UDP)[0].value == 1, 10, "entity registered")
    return agent


@pytest.fixture()
def agent(master):
    a = start()
    yield a
    a.stop()


def walk(oid):
    return {v.oid[len(oid) + 1:]: v.value for v in snmpwalk(oid, UDP)}


def calls_of(line):
    return [c for c in records.calls() if " ".join(c["argv"]) == line]


def poke_until(cond, what, timeout=20):
    """Each request is one pass of the run loop, whose sixth job writes the
    description file."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        snmpget("1.3.6.1.4.1.232.11.1.1.0", UDP)


# ------------------------------------------------------------------ tables

def test_tables_walk_and_get(agent):
    assert walk(PHYS) == PHYSICAL_ROW
    assert walk(LOGICAL) == LOGICAL_ROW
    # A GET of every walked OID answers the walked value.
    for table, row in ((PHYS, PHYSICAL_ROW), (LOGICAL, LOGICAL_ROW)):
        got = snmpget([f"{table}.{k}" for k in row], UDP)
        assert [v.value for v in got] == list(row.values())
    # Above the registered columns, and a row that is not there.
    got = snmpget([PHYS + ".19.1", LOGICAL + ".9.1", PHYS + ".2.2", LOGICAL + ".2.2"], UDP)
    assert [v.type for v in got] == ["noSuchObject", "noSuchObject",
                                     "noSuchInstance", "noSuchInstance"]
    # The community is served, never logged.
    assert not [l for l in agent.lines() if "public" in l["msg"]]


def test_logical_cache_runs_the_host_query_once(agent):
    walk(LOGICAL)
    snmp_get, script = len(calls_of(SNMP_GET)), len(calls_of(SCRIPT))
    assert snmp_get >= 1 and script >= 1
    walk(LOGICAL)
    walk(PHYS)
    assert len(calls_of(SNMP_GET)) == snmp_get
    assert len(calls_of(SCRIPT)) == script


CLOCK = "/tmp/entity-faketime"


def move_clock(seconds):
    """Moves the agent's clock on (libfaketime reads the file on each call)."""
    with open(CLOCK) as f:
        now = int(f.read().strip().lstrip("+"))
    with open(CLOCK, "w") as f:
        f.write(f"+{now + seconds}\n")


def test_logical_cache_expires_after_300_seconds(master):
    with open(CLOCK, "w") as f:
        f.write("+0\n")
    env = dict(os.environ, LD_PRELOAD="/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
               FAKETIME_TIMESTAMP_FILE=CLOCK, FAKETIME_NO_CACHE="1")
    a = start(env)
    try:
        assert walk(LOGICAL) == LOGICAL_ROW
        counts = len(calls_of(SNMP_GET)), len(calls_of(SCRIPT))
        # The fake clock runs on with real time: leave a loaded machine ten
        # seconds of it between the walks.
        move_clock(290)
        assert walk(LOGICAL) == LOGICAL_ROW
        assert (len(calls_of(SNMP_GET)), len(calls_of(SCRIPT))) == counts
        move_clock(11)
        assert walk(LOGICAL) == LOGICAL_ROW
        assert (len(calls_of(SNMP_GET)), len(calls_of(SCRIPT))) == (counts[0] + 1, counts[1] + 1)
    finally:
        a.stop()


def test_enabling_the_host_agent_brings_the_row(master, host):
    folder = host()
    broken = os.path.join(PROFILES, "broken")
    shutil.copy(os.path.join(broken, "snmp-get-disabled.xml"), folder / "snmp-get.xml")
    with open(CLOCK, "w") as f:
        f.write("+0\n")
    env = dict(os.environ, LD_PRELOAD="/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
               FAKETIME_TIMESTAMP_FILE=CLOCK, FAKETIME_NO_CACHE="1")
    a = start(env)
    try:
        assert walk(LOGICAL) == {}
        # Switched on: the settings output and snmp.xml change together.
        shutil.copy(os.path.join(PROFILES, "default/snmp-get.xml"), folder / "snmp-get.xml")
        later = os.stat(SNMP_XML).st_mtime + 60
        os.utime(SNMP_XML, (later, later))
        move_clock(301)  # the empty table's cache has expired, the poll is due
        assert walk(LOGICAL) == LOGICAL_ROW
    finally:
        a.stop()


def set_script(folder, text):
    (folder / "intf-mgmt.txt").write_text(text)


@pytest.mark.parametrize("script,address,domain,over", [
    # IPv4 without an address: the first global IPv6 entry after a link-local one.
    ("IPv4: {}\nIPv6: [{u'Address': u'fe80::1', u'PrefixLength': 64}, "
     "{u'Address': u'2001:db8:5::9', u'PrefixLength': 64}]\n",
     b"2001:db8:5::9", "1.3.6.1.2.1.100.1.2", b"IPv6"),
    # Only a link-local IPv6 address: no address, the IPv4 domain.
    ("IPv4: {}\nIPv6: [{u'Address': u'fe80::250:56ff:fe6a:9911', u'PrefixLength': 64}]\n",
     b"", "1.3.6.1.2.1.100.1.1", b"IPv4"),
])
def test_management_address_from_the_script(master, host, script, address, domain, over):
    set_script(host(), script)
    a = start()
    try:
        row = walk(LOGICAL)
    finally:
        a.stop()
    assert row["5.1"] == address
    assert row["6.1"] == domain
    assert row["2.1"] == b"VMware ESXi SNMP Agent over " + over


@pytest.mark.parametrize("change,debug_line", [
    ("disabled", "snmpEnabled value is [ 0 ]"),
    ("text", "Unexpected contents in localcli system snmp get output"),
    ("no snmp.xml", "snmpXmlCurrTime = 0x0, prevTimeStamp = 0x0"),
])
def test_no_logical_row(master, host, change, debug_line):
    folder = host()
    broken = os.path.join(PROFILES, "broken")
    if change == "disabled":
        shutil.copy(os.path.join(broken, "snmp-get-disabled.xml"), folder / "snmp-get.xml")
    elif change == "text":
        shutil.copy(os.path.join(broken, "snmp-get-text.txt"), folder / "snmp-get.xml")
    else:
        os.unlink(SNMP_XML)
    scripts = len(calls_of(SCRIPT))
    a = start()
    try:
        assert walk(LOGICAL) == {}
        assert snmpget(LOGICAL + ".1.1", UDP)[0].type == "noSuchInstance"
        assert walk(PHYS) == PHYSICAL_ROW
        a.wait_line(debug_line)
        assert len(calls_of(SCRIPT)) == scripts
    finally:
        a.stop()


def smbios_image(records_of):
    spec = json.load(open(os.path.join(PROFILES, "default/smbios.json")))
    spec = [r for r in spec if records_of(r)]
    with open("/tmp/smbios-entity.json", "w") as f:
        json.dump(spec, f)
    subprocess.run([
        "/usr/bin/python3", os.path.join(REPO, "testbed/esxi/smbios.py"),
        "/tmp/smbios-entity.json", SMBIOS], check=True)


@pytest.mark.parametrize("kept,expected", [
    # No BIOS record: no firmware text and a zero date.
    (lambda r: r["type"] != 0,
     dict(PHYSICAL_ROW, **{"9.1": b"", "17.1": bytes(8)})),
    # No system record: its texts are empty, the BIOS record is not read.
    (lambda r: r["type"] not in (0, 1),
     dict(PHYSICAL_ROW, **{"2.1": b"", "9.1": b"", "11.1": b"", "12.1": b"", "13.1": b"",
                           "17.1": bytes(8), "18.1": b""})),
])
def test_physical_row_without_smbios_records(master, host, kept, expected):
    host()
    smbios_image(kept)
    a = start()
    try:
        assert walk(PHYS) == expected
    finally:
        a.stop()


def test_broken_host(master, host):
    # SMBIOS cut inside the system record, host SNMP off, no snmp.xml.
    host("broken")
    shutil.copy(os.path.join(PROFILES, "broken/smbios.bin"), SMBIOS)
    os.unlink(SNMP_XML)
    a = start()
    try:
        assert walk(PHYS) == dict(PHYSICAL_ROW, **{
            "2.1": b"", "9.1": b"", "11.1": b"", "12.1": b"", "13.1": b"",
            "17.1": bytes(8), "18.1": b""})
        assert walk(LOGICAL) == {}
        assert a.proc.poll() is None
    finally:
        a.stop()


# ------------------------------------------------------------------ description file

@pytest.mark.parametrize("settings,address", [
    ({}, "16.1.15.1"),
    # IPv4 0.0.0.0: the IPv6 address, under the IPv4 domain all the same.
    ({"ipv4": "0.0.0.0",
      "ipv6": {"status": 0, "options": 3, "entries": [{"address": "2001:db8::77", "state": 0}]}},
     "2001:0db8::0077"),
])
def test_description_file(master, bmc, settings, address):
    bmc.set(**dict({"ipv4": "16.1.15.1", "faults": {}}, **settings))
    # A link planted where the file goes is replaced, not followed.
    os.makedirs(os.path.dirname(ZAV_XML), exist_ok=True)
    with open("/tmp/victim", "w") as f:
        f.write("keep\n")
    os.symlink("/tmp/victim", ZAV_XML)
    a = start()
    try:
        poke_until(lambda: not os.path.islink(ZAV_XML), "zav.xml written")
        with open(ZAV_XML, "rb") as f:
            assert f.read() == description_file(address)
        mode = os.lstat(ZAV_XML).st_mode
        assert stat.S_ISREG(mode) and stat.S_IMODE(mode) == 0o644
        assert open("/tmp/victim").read() == "keep\n"
        assert os.listdir(os.path.dirname(ZAV_XML)) == ["zav.xml"]
        assert not [l for l in a.lines() if "public" in l["msg"]]
    finally:
        a.stop()
        bmc.set(ipv4="16.1.15.1", faults={})


def test_no_description_file_when_the_ipv4_query_fails(master, bmc):
    bmc.set(faults={"refuse": {"command": 0x32}})
    a = start()
    try:
        poke_until(lambda: [l for l in a.lines() if "get_Vyr_IPv4() function start" in l["msg"]],
                   "address queried")
        time.sleep(1)
        snmpget(PHYS + ".1.1", UDP)
        assert not os.path.lexists(ZAV_XML)
    finally:
        a.stop()
        bmc.set(faults={})
