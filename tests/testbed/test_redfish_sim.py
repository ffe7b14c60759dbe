"""The simulated BMC's HTTPS Redfish service on the vNIC, checked with
openssl s_client and Python's own TLS client. Runs inside the sandbox."""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import time

import pytest

TESTBED = os.environ.get("ZAV_TESTBED")
if not TESTBED:
    pytest.skip("runs inside testbed/sandbox only", allow_module_level=True)
sys.path.insert(0, os.path.dirname(TESTBED))
from testbed.bmcsim import control  # noqa: E402

VNIC = "169.254.95.118"


@pytest.fixture(scope="module")
def bmc():
    b = control.start(generation=7, state_dir="/run/testbed/bmc-redfish")
    yield b
    b.stop()


def https():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return http.client.HTTPSConnection(VNIC, 443, context=ctx, timeout=10)


def wait_for(read, timeout=5):
    end = time.time() + timeout
    while time.time() < end:
        found = read()
        if found:
            return found
        time.sleep(0.05)
    return read()


def test_certificate_is_self_signed_p384_and_sni_is_logged(bmc):
    out = subprocess.run(["openssl", "s_client", "-connect", VNIC + ":443", "-servername",
                          "vyr.example", "-brief"], input="", capture_output=True, text=True,
                         timeout=20)
    assert "Peer signature type: ECDSA" in out.stderr or "ECDSA" in out.stdout + out.stderr
    assert wait_for(lambda: bmc.requests(iface="redfish", event="tls", sni="vyr.example"))
    text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in",
                           os.path.join(bmc.state_dir, "cert.pem")],
                          capture_output=True, text=True).stdout
    assert "NIST CURVE: P-384" in text
    assert "Issuer: CN = vyr-vnic" in text and "Subject: CN = vyr-vnic" in text


def test_bare_tcp_probe_is_logged_and_service_survives(bmc):
    bmc.clear_requests()
    socket.create_connection((VNIC, 443), timeout=5).close()
    assert wait_for(lambda: bmc.requests(iface="redfish", event="probe"))
    c = https()
    c.request("GET", "/redfish/v1")
    r = c.getresponse()
    assert r.status == 200
    assert json.loads(r.read())["Oem"]["Cvl"]["Moniker"]["PRODGEN"] == "Vyr 7"


def test_session_login_use_and_delete(bmc):
    c = https()
    c.request("POST", "/redfish/v1/SessionService/Sessions",
              json.dumps({"UserName": "admin", "Password": "wrong"}))
    r = c.getresponse()
    r.read()
    assert r.status == 401 and bmc.sessions() == 0
    c.request("POST", "/redfish/v1/SessionService/Sessions",
              json.dumps({"UserName": "admin", "Password": "password"}))
    r = c.getresponse()
    r.read()
    assert r.status == 201
    token, where = r.getheader("X-Auth-Token"), r.getheader("Location")
    assert token and where.startswith("/redfish/v1/SessionService/Sessions/")
    assert bmc.sessions() == 1
    c.request("GET", "/redfish/v1/SessionService/Sessions")
    r = c.getresponse()
    r.read()
    assert r.status == 401
    c.request("DELETE", where, headers={"X-Auth-Token": token})
    r = c.getresponse()
    r.read()
    assert r.status == 204 and bmc.sessions() == 0
    # The token is in no log line.
    with open(os.path.join(bmc.state_dir, "requests.jsonl")) as f:
        assert token not in f.read()
