# sandbox: --bmc 7
"""qrndv on a generation-7 BMC without a stored token: it waits on the request
FIFO, answers each request once (bad ones (-1, 0) without stopping), opens
its Redfish session with the credentials the test-bed client sends, hands
the token to every new reader of the token FIFO and then starts the relay."""

import os
import stat
import struct
import subprocess
import time

import pytest

import zavlib
from zavlib import MASTER_SOCKET, SHUTDOWN_MARKER, syslog_lines, wait_until
from testbed.bmcsim import control
from testbed.zavcli import client

QRNDV = os.path.join(zavlib.BIN, "qrndv")
WAITING = "Waiting for username and password from zavcli"


def lines(text):
    return [l for l in syslog_lines() if text in l["msg"]]


PASSWORD = "Vyr-admin-7"


@pytest.fixture(scope="module")
def qrndv():
    bmc = control.attach()
    bmc.set(accounts={"admin": PASSWORD})
    for path in (MASTER_SOCKET, SHUTDOWN_MARKER):
        if os.path.lexists(path):
            os.unlink(path)
    proc = subprocess.Popen([QRNDV], stdin=subprocess.DEVNULL)
    wait_until(lambda: lines(WAITING) or proc.poll() is not None, 60, "qrndv waiting")
    assert proc.poll() is None
    yield proc, bmc
    zavlib.stop_daemon(proc, "qrndv")


def served(proc):
    assert proc.poll() is None
    assert not os.path.exists(SHUTDOWN_MARKER)


def cut_payload(pid):
    head, payload = client.request_bytes(259, "admin", "password", pid)
    return [head + payload[:10]]


def ranges_past(pid):
    payload = client.login_payload("admin", "password", password_len=200)
    return [client.encode_header(259, len(payload), pid), payload]


def first_byte_8(pid):
    head, payload = client.request_bytes(259, "admin", "password", pid)
    return [b"\x08" + head[1:], payload]


def too_big(pid):
    return [client.encode_header(259, 70000, pid), b"\0" * 32]


def code_262(pid):
    return list(client.request_bytes(262, "admin", "password", pid))


@pytest.mark.parametrize("build", [code_262, too_big, ranges_past, first_byte_8, cut_payload])
def test_a_bad_request_is_answered_and_the_wait_goes_on(qrndv, build):
    proc, bmc = qrndv
    pid = 50000 + os.getpid() % 1000
    with client.ReplyFifo(pid) as reply:
        client.send_raw(build(pid))
        assert reply.read(timeout=10) == (-1, 0)
    served(proc)
    assert stat.S_IMODE(os.stat(client.REQUEST_FIFO).st_mode) == 0o600
    assert bmc.sessions() == 0


def test_a_client_gone_before_its_reply_leaves_qrndv_serving(qrndv):
    proc, _ = qrndv
    gone = 51000
    path = client.REPLY_PREFIX + str(gone)
    os.mkfifo(path, 0o600)  # nobody reads it
    try:
        client.send_raw(list(client.request_bytes(262, "admin", "password", gone)))
        start = time.monotonic()
        assert client.request(262, "admin", "password", pid=51001, timeout=15) == (-1, 0)
        assert time.monotonic() - start < 8
        wait_until(lambda: lines("reply dropped"), 3, "the dropped reply's line")
    finally:
        os.unlink(path)
    served(proc)


def test_wrong_then_right_password_opens_one_session_and_hands_it_on(qrndv):
    proc, bmc = qrndv
    status, detail = client.request(259, "admin", "wrong", pid=52000)
    assert status == -1 and detail != 0
    wait_until(lambda: lines("Unable to login using the Vyr username and password"), 3,
               "the refused login's line")
    # Header and payload a second apart.
    assert client.request(259, "admin", PASSWORD, pid=52001, gap=1.0) == (0, 0)
    token = client.read_token(wait=70)
    assert token and token.endswith(b"\0") and len(token) > 1
    wait_until(lambda: os.path.exists(MASTER_SOCKET), 10, "the relay's master socket")
    assert not os.path.exists(client.REQUEST_FIFO)
    assert bmc.sessions() == 1
    # joxdv started again gets the same token.
    again = client.read_token(wait=10)
    assert again == token, [l["msg"] for l in syslog_lines() if "oken" in l["msg"] or "FIFO" in l["msg"]]
    served(proc)
    # Neither the password nor the token reached the log.
    text = "".join(l["msg"] for l in syslog_lines())
    assert token[:-1].decode() not in text and PASSWORD not in text


def reconnect():
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(MASTER_SOCKET)
        time.sleep(0.3)


def test_each_agent_reconnect_replaces_the_last_childs_session_not_joxdvs(qrndv):
    proc, bmc = qrndv
    for _ in range(5):
        reconnect()
    wait_until(lambda: bmc.sessions() == 2, 10, "joxdv's session and the current child's")
    # A refused re-login ends that child; the next connection logs in again.
    bmc.set(accounts={"admin": "changed-pw-1"})
    reconnect()
    wait_until(lambda: bmc.sessions() == 1, 10, "only joxdv's session")
    bmc.set(accounts={"admin": PASSWORD})
    reconnect()
    wait_until(lambda: bmc.sessions() == 2, 10, "a new child session")
    served(proc)
