"""The road with the simulated BMC requiring channel security (a status
security state above 3): detection, the supported check, qrndv and zavdv work
and the walk through the BMC is the one without security; the library's
credential file, written from the credential switches, logs a secured channel
in and its packets travel encrypted; a wrong password fails with the library's
texts and status, without a hang."""

import os
import secrets
import stat
import subprocess

import pytest

import zavlib
from zavlib import TMP, Zavdv
from testbed.lib import secret_registry
from testbed.snmp import snmpwalk

from qrndvlib import (  # noqa: F401  (fixtures are found by name)
    BMC_UDP, COLD_START, HOST, Qrndv, bmc, bmc_snmpd, link, trapd, wait_registered)

REQUIRED = 4          # security state: channel security required
USER = "zavop"
CRED_FILE = TMP + "/bmc.cred"
LOG = "/scratch/log/credcheck_libcvsrv.debug.log"
CMD_CERTIFICATE, CMD_KEY_AGREEMENT, CMD_SESSION, CMD_PROBE = 0x0140, 0x0141, 0x0078, 0x0124


class Hidden(str):
    """A password that a failing test's report shows as (hidden)."""

    def __repr__(self):
        return "'(hidden)'"


@pytest.fixture(scope="module")
def password():
    value = Hidden("Zv-" + secrets.token_urlsafe(12))
    secret_registry.register(value, "BMC account password")
    return value


@pytest.fixture
def secured(link, password):
    link.set(security_state=REQUIRED, accounts={USER: password})
    return link


def channel_requests(bmc, command):
    return [r for r in bmc.requests(iface="channel", event="request") if r.get("command") == command]


def road(bmc, trapd):
    """The host MIB walked through the BMC with qrndv and zavdv started afresh
    (the supported check asks the BMC itself); the agent's coldStart arrives."""
    cache = TMP + "/vyrstatus"
    if os.path.exists(cache):
        os.unlink(cache)
    bmc.clear_requests()
    before = len([t for t in trapd.traps() if t.trap_oid == COLD_START])
    qrndv = Qrndv()
    try:
        with Zavdv(binary="zavdv", supported=False) as agent:
            agent.wait_line("ZAV AgentX subagent connected", timeout=60)
            wait_registered(BMC_UDP)
            walk = snmpwalk(HOST, BMC_UDP, timeout=5)
            trapd.wait_for(COLD_START, count=before + 1, timeout=20)
            assert agent.stop() == 0
    finally:
        qrndv.stop()
    return walk


def test_road_is_the_same_with_security_required(link, trapd, password):
    plain = road(link, trapd)
    link.set(security_state=REQUIRED, accounts={USER: password})
    secured_walk = road(link, trapd)
    assert len(plain) > 50 and secured_walk == plain
    # Detection's status read agreed a key with the BMC (as it does whenever
    # the generation supports security); the road itself uses only packets
    # that travel in clear (status, BMC link), so no login is needed.
    assert channel_requests(link, CMD_CERTIFICATE) and channel_requests(link, CMD_KEY_AGREEMENT)
    assert all(r.get("service") == 13 or not r.get("encrypted")
               for r in link.requests(iface="channel", event="request"))


def credcheck(*args):
    os.makedirs(os.path.dirname(LOG), exist_ok=True)
    return subprocess.run([zavlib.program("zav_credcheck"), *args], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, ZAV_CREDCHECK_LOG=LOG))


def saved(user, pw):
    if os.path.exists(CRED_FILE):
        os.unlink(CRED_FILE)
    result = credcheck("save", CRED_FILE, "--BMCUSER", user, "--BMCPW", pw)
    assert result.returncode == 0, result.stdout + result.stderr
    return CRED_FILE


def test_credential_file_logs_the_channel_in(secured, password):
    path = saved(USER, password)
    lines = open(path).read().split("\n")
    assert lines[:2] == ["# Management processor credentials", "credfmt=encoded"]
    assert lines[2].startswith("user=") and lines[3].startswith("password=") and lines[4:] == [""]
    assert password not in open(path).read() and USER not in lines[2]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600

    secured.clear_requests()
    result = credcheck("verify", "--BMCCRED", path)
    assert (result.returncode, result.stdout) == (0, "zav_credcheck verify: status 0\n")
    sessions = [(r, bytes.fromhex(r["plain"])) for r in channel_requests(secured, CMD_SESSION)]
    assert all(r.get("encrypted") for r, _ in sessions)
    # The login (operation 0) carries the user, then the logout (1) at close.
    assert [plain[8] for _, plain in sessions] == [0, 1]
    assert sessions[0][1][12:12 + len(USER) + 1] == USER.encode() + b"\0"
    probe, = channel_requests(secured, CMD_PROBE)
    assert probe["encrypted"] and probe["session_id_ok"]
    assert channel_requests(secured, CMD_KEY_AGREEMENT)


def test_wrong_password_is_refused_without_a_hang(secured, password):
    path = saved(USER, Hidden(password + "x"))
    if os.path.exists(LOG):
        os.unlink(LOG)
    result = credcheck("verify", "--BMCCRED", path)
    assert (result.returncode, result.stdout) == (13, "zav_credcheck verify: status 13\n")
    log = open(LOG).read()
    assert "LoginWithPassword: Login command failed (00000005)" in log
    assert "KlixVerifyCredentials: Credentials ARE NOT valid" in log
    assert not channel_requests(secured, CMD_PROBE) or all(
        r.get("encrypted") for r in channel_requests(secured, CMD_PROBE))
