# sandbox: --bmc 7
"""The application account end to end on a generation-7 BMC: the real qrndv
and zavdCli against the simulated BMC's Redfish service and a swtpm holding
the token store's randomness. Creation through qrndv, a restart with the
stored token, an inactive account reactivated (and refused), temporary
credentials, a refused account creation, local creation and deletion."""

import json
import os
import re
import socket
import subprocess
import time

import pytest

import zavlib
from zavlib import MASTER_SOCKET, SHUTDOWN_MARKER, syslog_lines, wait_until
from testbed.bmcsim import control
from testbed.zavcli import client

QRNDV = os.path.join(zavlib.BIN, "qrndv")
ZAVDCLI = os.path.join(zavlib.BIN, "zavdCli")
APP_ID = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3"
VITAL_DIR = "/opt/zavdv/vital"
TOKEN_FILE = VITAL_DIR + "/AppToken.dat"
SWTPM_DIR = "/tmp/swtpm-accounts"
PASSWORD = "pa55-Vyr-admin"  # distinct from the log texts, which say "password"

WAITING = "Waiting for username and password from zavcli"
APP_LOGIN_OK = "Redfish login with AppID (attempt 1/60): return code: 0 "
HINT = ("App token has expired. Please use this command to reactivate: appaccount reactivate "
        "-u <vyr_username> -p <vyr_password>.\n")
CREATED = "App account successfully created in Vyr and stored in TPM.\n"
VERIFY = "Please verify if the supplied Vyr username and Vyr password are correct and retry.\n"
TEMPORARY = "Therefore, ZAV service will temporarily use the supplied Vyr credentials.\n"
EXPIRED = ("App token has expired.Please Restart ZAV using /etc/init.d/zavdv restart \n "
           "Reactivate appaccount using the command appaccount reactivate -u <vyr_username> "
           "-p <vyr_password>\n")
REACTIVATING = "App token is expired . Reactivating...\n"
WARNING = ("Warning: Deleting the Application account will disrupt communication between Vyr and "
           "ZAV.\n        This disruption may take effect immediately or after an ZAV restart, OS "
           "reboot or Vyr reset.\n        As a result, ZAV may be unavailable.Proceed only if you "
           "are certain the application token is no longer required\n\n"
           "Do you want to continue? (y/yes to proceed): ")


@pytest.fixture(scope="module")
def bmc():
    """The sandbox's simulator, a swtpm on the token store's default port and
    the vital folder with its empty token file, as an installation has."""
    os.makedirs(SWTPM_DIR, exist_ok=True)
    tpm = subprocess.Popen(["swtpm", "socket", "--tpm2", "--server", "type=tcp,port=2321",
                            "--ctrl", "type=tcp,port=2322", "--tpmstate", "dir=" + SWTPM_DIR,
                            "--flags", "not-need-init,startup-clear"],
                           stdin=subprocess.DEVNULL)

    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", 2321)) == 0
    wait_until(listening, 10, "swtpm listening")
    os.makedirs(VITAL_DIR, mode=0o700, exist_ok=True)
    sim = control.attach()
    sim.set(accounts={"admin": PASSWORD}, faults={})
    yield sim
    tpm.terminate()
    tpm.wait(10)


def accounts(bmc):
    with open(os.path.join(bmc.state_dir, "appaccounts.json")) as f:
        return json.load(f)


def set_accounts(bmc, value):
    path = os.path.join(bmc.state_dir, "appaccounts.json")
    with open(path + ".test", "w") as f:
        json.dump(value, f)
    os.replace(path + ".test", path)


def no_token(bmc):
    """No stored token and no account on the BMC."""
    fd = os.open(TOKEN_FILE, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.close(fd)
    set_accounts(bmc, [])


def make_inactive(bmc):
    accs = accounts(bmc)
    assert len(accs) == 1
    accs[0]["active"] = False
    set_accounts(bmc, accs)


def zavdcli(*args, stdin=""):
    p = subprocess.run([ZAVDCLI, *args], input=stdin, capture_output=True, text=True, timeout=120)
    return p.stdout, p.stderr, p.returncode


class Qrndv:
    """qrndv started afresh; its log lines are those after its start."""

    def __init__(self, env=None):
        for path in (MASTER_SOCKET, SHUTDOWN_MARKER, client.REQUEST_FIFO):
            if os.path.lexists(path):
                os.unlink(path)
        self.mark = len(syslog_lines())
        self.proc = subprocess.Popen([QRNDV], stdin=subprocess.DEVNULL, env=env)

    def lines(self, text):
        return [l["msg"] for l in syslog_lines()[self.mark:] if text in l["msg"]]

    def wait_line(self, text, timeout=30.0, count=1):
        wait_until(lambda: len(self.lines(text)) >= count or self.proc.poll() is not None,
                   timeout, text)
        assert self.proc.poll() is None, "qrndv ended"
        return self.lines(text)

    def waiting(self, count=1):
        self.wait_line(WAITING, count=count)
        wait_until(lambda: os.path.exists(client.REQUEST_FIFO), 5, "the request FIFO")

    def relaying(self):
        """Phase 1 over: the token goes to a reader and the relay listens."""
        token = client.read_token(wait=30)
        assert token and token.endswith(b"\0") and len(token) > 1
        wait_until(lambda: os.path.exists(MASTER_SOCKET), 10, "the relay's master socket")
        assert not os.path.exists(client.REQUEST_FIFO)
        assert not os.path.exists(SHUTDOWN_MARKER)
        return token

    def stop(self):
        zavlib.stop_daemon(self.proc, "qrndv")


def faster(rate):
    """qrndv's environment with its clock and sleeps rate times as fast."""
    asan = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return dict(os.environ, LD_PRELOAD=zavlib.LIBFAKETIME, FAKETIME="+0 x%d" % rate,
                ASAN_OPTIONS=asan)


@pytest.fixture
def qrndv():
    started = []

    def start(env=None):
        started.append(Qrndv(env))
        return started[-1]
    yield start
    for q in started:
        q.stop()


def app_logins(bmc, what):
    return [r for r in bmc.requests(iface="redfish", event="request")
            if r.get("app_login") == what]


def test_a_vnic_not_ready_is_probed_again_after_10_then_20_seconds(bmc, qrndv):
    no_token(bmc)
    bmc.set(redfish_vnic=False)  # connects to the BMC's vNIC address refused
    # Twenty times faster: the 10 s steps of the readiness wait take 0.5 s.
    q = qrndv(faster(20))
    q.wait_line("ReadyToUse: return code: -50 ", count=2)
    bmc.set(redfish_vnic=True)
    q.waiting()
    retries = [int(l.split()[-2]) for l in q.lines("Retrying for vnic status in ")]
    assert len(retries) >= 2 and retries == [10, 20, 30, 40, 50, 60, 10][:len(retries)]
    assert len(q.lines("Unable to access Vyr using virtual NIC.")) == len(retries)
    assert len(q.lines("Ready To Use Success")) == 1
    assert bmc.requests(event="listener_closed")


def test_no_token_create_through_qrndv_then_its_application_id_login(bmc, qrndv):
    no_token(bmc)
    q = qrndv()
    q.waiting()
    assert q.lines("AppIdExistsInTPM: return code: 0 message: No error. AppidPresent: 0")
    # A refused credential login first: the account's login still goes over
    # the vNIC, at its first attempt.
    assert zavdcli("set", "-u", "admin", "-p", "wrong-pw")[0].startswith(
        "Error: Credentials could not be set.\n")
    q.waiting(count=2)
    assert zavdcli("appaccount", "create", "-u", "admin", "-p", PASSWORD) == (CREATED, "", 0)
    token = q.relaying()
    q.wait_line(APP_LOGIN_OK)
    accs = accounts(bmc)
    assert [(a["HostAppId"], a["HostAppName"], a["active"]) for a in accs] == [(APP_ID, "ZAV", True)]
    # The session came from the derived token, which the BMC then took.
    assert len(app_logins(bmc, "computed rotated")) == 1
    assert bmc.sessions() == 1
    text = "".join(l["msg"] for l in syslog_lines())
    assert token[:-1].decode() not in text and PASSWORD not in text


def test_restart_with_the_stored_token_logs_in_by_application_id(bmc, qrndv):
    q = qrndv()
    q.relaying()
    q.wait_line(APP_LOGIN_OK)
    assert not q.lines(WAITING)
    live = bmc.session_ids()
    assert len(live) == 2  # the first run's, handed on, and this one's
    assert zavdcli("appaccount", "check") == ("App token is present and active.\n", "", 0)
    assert zavdcli("check_app_token") == ("App Account Exists: Yes\n", "", 0)
    assert zavdcli("appaccount", "reactivate", "-u", "admin", "-p", PASSWORD) == (
        "App token is still valid. No reactivation needed.\n", "", 0)
    # qrndv's login and the check's each rotated the token; the check's
    # session is gone again.
    assert len(app_logins(bmc, "computed rotated")) == 4
    assert bmc.session_ids() == live
    # Agent reconnects: each relay child logs in by application id as phase 1
    # did (rotating the token again) and logs its predecessor's session out,
    # never phase 1's; the stored token stays the BMC's.
    credential_logins = len(bmc.requests(login="ok"))
    for _ in range(3):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as agent:
            agent.connect(MASTER_SOCKET)
            time.sleep(0.3)
    # The first child takes phase 1's session; the next two log in anew.
    wait_until(lambda: len(app_logins(bmc, "computed rotated")) == 6, 10, "two child logins")
    wait_until(lambda: len(bmc.session_ids()) == 3, 10, "the two sessions and the current child's")
    assert set(live) < set(bmc.session_ids())
    assert len(bmc.requests(login="ok")) == credential_logins
    assert zavdcli("appaccount", "check") == ("App token is present and active.\n", "", 0)
    # A refused re-login ends that child (the agent's connection closes)
    # after the last child's session was logged out; the next one logs in.
    bmc.set(faults={"appaccount_login_refused": True})
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as agent:
        agent.connect(MASTER_SOCKET)
        agent.settimeout(10)
        assert agent.recv(64) == b""
    assert sorted(bmc.session_ids()) == sorted(live)
    bmc.set(faults={})
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as agent:
        agent.connect(MASTER_SOCKET)
        wait_until(lambda: len(bmc.session_ids()) == 3, 10, "the next child's session")
        agent.settimeout(1)
        with pytest.raises(socket.timeout):  # this child stays
            agent.recv(64)


def test_an_inactive_account_is_reactivated_through_zavdcli(bmc, qrndv):
    make_inactive(bmc)
    q = qrndv()
    q.wait_line(HINT)
    q.waiting()
    assert len(q.lines("Redfish login with AppID (attempt")) == 1  # -62: no retry
    assert zavdcli("appaccount", "check") == (EXPIRED, "", 0)
    # A refused re-creation sends qrndv nothing.
    out, err, rc = zavdcli("appaccount", "reactivate", "-u", "admin", "-p", "wrong-pw")
    assert (out, rc) == (REACTIVATING, 0)
    assert err.startswith("App token reactivation failed! Error: ") and err.endswith("\n"), err
    assert accounts(bmc)[0]["active"] is False
    out, err, rc = zavdcli("appaccount", "reactivate", "-u", "admin", "-p", PASSWORD)
    assert (out, err, rc) == (REACTIVATING + "AppToken successfully reactivated.\n", "", 0)
    q.relaying()
    q.wait_line("App ID login successful after reactivation.")
    assert accounts(bmc)[0]["active"] is True
    assert zavdcli("appaccount", "check") == ("App token is present and active.\n", "", 0)


def test_reactivation_whose_logins_both_fail_gets_one_failure_reply(bmc, qrndv):
    make_inactive(bmc)
    q = qrndv()
    q.waiting()
    # zavdCli's own credential login re-creates the token; the BMC keeps the
    # account inactive and refuses the credential login qrndv falls back to.
    accepted = len(bmc.requests(login="ok"))
    bmc.set(faults={"appaccount_stay_inactive": True, "redfish_login_refused_after": accepted + 1})
    out, err, rc = zavdcli("appaccount", "reactivate", "-u", "admin", "-p", PASSWORD)
    assert (out, err, rc) == (REACTIVATING + "Error: AppToken reactivation failed!\n" + VERIFY,
                              "", 0)
    q.wait_line("Unable to login using the App Id after reactivation.")
    q.waiting(count=2)  # waits for the next request, the one reply given
    assert len(q.lines("Unable to login using the Vyr username and password")) == 1
    assert not q.lines("reply dropped")
    bmc.set(faults={})


def test_temporary_credentials_wrong_then_right(bmc, qrndv):
    no_token(bmc)
    q = qrndv()
    q.waiting()
    assert zavdcli("set", "-u", "admin", "-p", "wrong") == (
        "Error: Credentials could not be set.\n" + VERIFY, "", 0)
    q.waiting(count=2)
    assert zavdcli("set", "-u", "admin", "-p", PASSWORD) == (
        "Credentials have been set temporarily. Credentials need to be supplied again when "
        "application and system restarts.\n", "", 0)
    q.relaying()
    assert accounts(bmc) == []


def test_a_refused_account_creation_falls_back_to_the_credentials(bmc, qrndv):
    no_token(bmc)
    q = qrndv()
    q.waiting()
    bmc.set(faults={"appaccount_create_status": 500})
    assert zavdcli("appaccount", "create", "-u", "admin", "-p", PASSWORD) == (
        "App account creation failed.\n" + TEMPORARY +
        "Vyr credentails need to be supplied again when the application and system restarts.\n",
        "", 0)
    bmc.set(faults={})
    q.wait_line("Switching to no app token method...\n")
    q.relaying()
    assert accounts(bmc) == []
    assert zavdcli("check_app_token") == ("App Account Exists: No\n", "", 0)


def test_an_account_whose_logins_fail_leaves_the_credentials_in_use(bmc, qrndv):
    no_token(bmc)
    bmc.set(faults={"appaccount_login_refused": True})
    # Eighty times faster: the 60 logins 15 s apart take some 12 s.
    q = qrndv(faster(80))
    q.waiting()
    assert zavdcli("appaccount", "create", "-u", "admin", "-p", PASSWORD) == (
        CREATED + "However, ZAV service could not communicate with Vyr using the generated App "
        "account.\n" + TEMPORARY + "Vyr credentials may need to be supplied again when the "
        "application and system restarts.\n", "", 0)
    bmc.set(faults={})
    q.relaying()
    # The last line awaited first: the sandbox's syslog may lag the FIFO.
    q.wait_line("Unable to login using the App Id.")
    assert len(q.lines("Redfish login failed on attempt ")) == 60
    assert q.lines("Redfish login failed on attempt 60/60. Waiting for 15 seconds to retry... \n")
    assert len(accounts(bmc)) == 1
    assert zavdcli("check_app_token") == ("App Account Exists: Yes\n", "", 0)


def test_local_creation_and_the_delete_prompt(bmc):
    no_token(bmc)
    out, err, rc = zavdcli("generate_app_token", "-u", "admin", "-p", "wrong-pw")
    assert (out, rc) == ("", 0) and err.startswith("App account generation failed!\nError: ")
    assert accounts(bmc) == []
    assert zavdcli("generate_app_token", "-u", "admin", "-p", PASSWORD) == (CREATED, "", 0)
    assert zavdcli("generate_app_token", "-u", "admin", "-p", PASSWORD) == (
        "App account token already exists on the TPM\n", "", 0)
    cancelled = WARNING + "Appaccount Delete Operation has been cancelled\n"
    for answer in ("Y\n", "", "no\n"):
        assert zavdcli("appaccount", "delete", stdin=answer) == (cancelled, "", 0), answer
        assert len(accounts(bmc)) == 1
    deleted = (WARNING + "App account deleted successfully.\nTo restore ZAV and Vyr "
               "communication, please restart ZAV using '/etc/init.d/zavdv restart' and recreate "
               "the app account.\n", "", 0)
    for answer in ("yes\n", "y\n"):
        if answer == "y\n":
            assert zavdcli("generate_app_token", "-u", "admin", "-p", PASSWORD) == (CREATED, "", 0)
            # The BMC lost the account: the check says so, the delete still
            # clears the stored token.
            set_accounts(bmc, [])
            out, err, rc = zavdcli("appaccount", "check")
            assert (out, rc) == ("", 0) and re.fullmatch(
                r"Login to vyr failed with error :[^\n]+ \(-\d+\)\.\n", err), err
        assert zavdcli("appaccount", "delete", stdin=answer) == deleted, answer
        assert accounts(bmc) == []
        assert zavdcli("check_app_token") == ("App Account Exists: No\n", "", 0)
    assert zavdcli("appaccount", "delete", stdin="y\n") == ("No existing App account found!\n",
                                                            "", 0)
