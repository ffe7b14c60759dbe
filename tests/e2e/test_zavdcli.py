# sandbox: --bmc 7
"""zavdCli's command lines, texts and exit statuses, and its exchange with a
request FIFO served here by the test itself (its own decoder and replies)."""

import os
import struct
import subprocess
import time

import pytest

import zavlib
from testbed.zavcli import client

ZAVDCLI = os.path.join(zavlib.BIN, "zavdCli")
USAGE = ("Usage:\n"
         "  {p} appaccount create -u <vyr_username> -p <vyr_password>\n"
         "  {p} appaccount reactivate -u <vyr_username> -p <vyr_password>\n"
         "  {p} set -u <vyr_username> -p <vyr_password>\n"
         "  {p} appaccount delete\n"
         "  {p} appaccount check\n"
         "  {p} help\n").format(p=ZAVDCLI)
INVALID = "Invalid command\n"
EMPTY = "Error: Vyr username and Vyr password cannot be empty.\n"
UNABLE = ("Unable to send username and password. Check if QRND service is running and waiting "
          "for zavcli data\n")
VERIFY = "Please verify if the supplied Vyr username and Vyr password are correct and retry.\n"
TEMPORARY = "Therefore, ZAV service will temporarily use the supplied Vyr credentials.\n"


def run(*args, stdin=""):
    p = subprocess.run([ZAVDCLI, *args], input=stdin, capture_output=True, text=True, timeout=60)
    return p.stdout, p.stderr, p.returncode


@pytest.fixture(autouse=True)
def no_fifos():
    for path in (client.REQUEST_FIFO, client.REQUEST_FIFO.replace("regular", "reverse")):
        if os.path.lexists(path):
            os.unlink(path)


@pytest.mark.parametrize("args,out,err,status", [
    ((), USAGE, "", 1),
    (("help",), USAGE, "", 0),
    (("-h",), USAGE, "", 0),
    (("appaccount",), USAGE, INVALID, 1),
    (("appaccount", "list"), USAGE, INVALID, 1),
    (("appaccount", "create", "-u", "admin"), USAGE, INVALID, 1),
    (("appaccount", "create", "-u", "admin", "-p"), USAGE, INVALID, 1),
    (("appaccount", "reactivate", "-u", "", "-p", "x"), "", EMPTY, 1),
    (("set", "-u", "admin"), "", EMPTY, 1),
    (("generate_app_token", "-p", "x"), "", EMPTY, 1),
    (("bogus",), USAGE, INVALID, 1),
    (("set", "-u", "admin", "-p", "pw"), UNABLE, "", 0),
    (("appaccount", "create", "-u", "admin", "-p", "pw"), UNABLE, "", 0),
    (("set", "-u", "a" * 65000, "-p", "b" * 504), "",
     "Error: Vyr username and Vyr password are too long.\n", 0),
])
def test_command_lines(args, out, err, status):
    assert run(*args) == (out, err, status)


def serve_one(args, reply, stdin=""):
    """Runs the tool against a request FIFO read here; answers with the
    reply bytes (None: none). Returns the decoded request and the tool's
    output."""
    os.mkfifo(client.REQUEST_FIFO, 0o600)
    rfd = os.open(client.REQUEST_FIFO, os.O_RDONLY | os.O_NONBLOCK)
    tool = subprocess.Popen([ZAVDCLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    data = b""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            data += os.read(rfd, 65536)
        except BlockingIOError:
            pass
        if len(data) >= 17 and len(data) >= 17 + struct.unpack_from("=I", data, 5)[0]:
            break
        time.sleep(0.01)
    first, _, code, size, pid = client.HEADER.unpack(data[:17])
    payload = data[17:17 + size]
    uo, ul, po, pl = struct.unpack_from("=QQQQ", payload)
    body = payload[32:]
    request = dict(first=first, code=code, pid=pid, user=body[uo:uo + ul],
                   password=body[po:po + pl], size=size)
    cmdline = open("/proc/%d/cmdline" % tool.pid, "rb").read()
    if reply is not None:
        path = client.REPLY_PREFIX + str(pid)
        for _ in range(500):
            try:
                wfd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                time.sleep(0.01)
        os.write(wfd, reply)
        os.close(wfd)
    try:
        out, err = tool.communicate(timeout=10)
    finally:
        tool.kill()
        os.close(rfd)
    return request, cmdline, out, err, tool.returncode


def reply(status, detail):
    return client.encode_header(0, 8, 0) + struct.pack("=ii", status, detail)


@pytest.mark.parametrize("code,status,detail,lines", [
    (260, -1, 0, "Error: App account creation failed!\n" + VERIFY),
    (260, 0, 0, "App account successfully created in Vyr and stored in TPM.\n"),
    (260, 0, -1, "App account successfully created in Vyr and stored in TPM.\n"
                 "However, ZAV service could not communicate with Vyr using the generated App account.\n"
                 + TEMPORARY +
                 "Vyr credentials may need to be supplied again when the application and system restarts.\n"),
    (260, 0, -2, "App account creation failed.\n" + TEMPORARY +
                 "Vyr credentails need to be supplied again when the application and system restarts.\n"),
    (260, 0, 5, ""),
    (259, -1, -7, "Error: Credentials could not be set.\n" + VERIFY),
    (259, 0, 9, "Credentials have been set temporarily. Credentials need to be supplied again when "
                "application and system restarts.\n"),
])
def test_replies_printed_for_the_code_sent(code, status, detail, lines):
    args = ("appaccount", "create") if code == 260 else ("set",)
    request, cmdline, out, err, rc = serve_one(args + ("-u", "c", "-p", "s3cr3t", "-u", "admin"),
                                               reply(status, detail))
    assert request == dict(first=9, code=code, pid=request["pid"], user=b"admin",
                           password=b"s3cr3t", size=32 + 5 + 6)
    assert b"s3cr3t" not in cmdline
    assert (out, err, rc) == (lines, "", 0)


def test_a_cut_reply_is_no_answer():
    _, _, out, err, rc = serve_one(("set", "-u", "admin", "-p", "pw"),
                                   client.encode_header(0, 8, 0) + b"\0\0\0")
    assert (out, err, rc) == ("", "Error: No complete response from QRND service.\n", 0)


def test_a_planted_reverse_fifo_is_not_written():
    reverse = client.REQUEST_FIFO.replace("regular", "reverse")
    os.mkfifo(reverse, 0o666)  # not ours: mode other than 0600
    rfd = os.open(reverse, os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert run("set", "-u", "admin", "-p", "pw") == (UNABLE, "", 0)
        assert os.read(rfd, 64) == b""  # no writer ever came
    finally:
        os.close(rfd)


VITAL_DIR = "/opt/zavdv/vital"
TPM_ERROR = "App Id check in TPM Failed. Error: Invalid Vital File Path."


@pytest.mark.parametrize("vital", ["missing", "empty"])
def test_no_stored_token(vital):
    path = os.path.join(VITAL_DIR, "AppToken.dat")
    if vital == "empty":
        os.makedirs(VITAL_DIR, exist_ok=True)
        open(path, "w").close()
    elif os.path.exists(path):
        os.unlink(path)
    err = TPM_ERROR if vital == "missing" else ""
    assert run("appaccount", "check") == (" Apptoken for ZAV is not found\n", err, 0)
    assert run("check_app_token") == ("App Account Exists: No\n", err, 0)
    assert run("appaccount", "delete", stdin="yes\n") == ("No existing App account found!\n", err, 0)
    assert run("appaccount", "reactivate", "-u", "admin", "-p", "pw") == (
        "No existing app token found. Use 'create' command instead.\n", err, 0)
