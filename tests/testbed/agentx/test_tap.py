"""The tap process between a scripted sub-agent and a scripted master."""

import json
import os
import signal
import socket
import subprocess
import threading
import time

from conftest import REPO
from test_pdu import NETSNMP_OPEN, NETSNMP_RESPONSE, NOTIFY_ALL_TYPES_BE, h
from testbed.snmp import AgentxTap

PING = h("01 0d 10 00 00000009 00000000 00000042 00000000")


class FakeMaster:
    """Accepts one connection, records what arrives, sends `replies`
    once `expect` bytes have come in."""

    def __init__(self, path, expect, replies):
        self.srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.srv.bind(path)
        self.srv.listen(1)
        self.got = b""
        self.expect, self.replies = expect, replies
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        c, _ = self.srv.accept()
        c.settimeout(5)
        while len(self.got) < self.expect:
            d = c.recv(4096)
            if not d:
                break
            self.got += d
        for r in self.replies:
            c.sendall(r)
        time.sleep(0.1)
        c.close()


def _recv_all(s, n):
    buf = b""
    s.settimeout(5)
    while len(buf) < n:
        d = s.recv(4096)
        if not d:
            break
        buf += d
    return buf


def test_relays_unchanged_and_logs_each_pdu(tmp_path):
    up = str(tmp_path / "master")
    sent = NETSNMP_OPEN + PING + NOTIFY_ALL_TYPES_BE
    replies = [NETSNMP_RESPONSE[:7], NETSNMP_RESPONSE[7:] + PING]
    master = FakeMaster(up, len(sent), replies)
    with AgentxTap(str(tmp_path / "tap"), up, str(tmp_path / "log")) as tap:
        assert oct(os.stat(tap.listen).st_mode & 0o777) == "0o600"
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(tap.listen)
        # split inside a header, then two PDUs and a half glued together
        for part in (sent[:5], sent[5:len(NETSNMP_OPEN) + 30], sent[
                len(NETSNMP_OPEN) + 30:]):
            c.sendall(part)
            time.sleep(0.05)
        back = _recv_all(c, len(NETSNMP_RESPONSE) + len(PING))
        c.close()
        master.t.join(5)
        tap.wait_for("Ping", "down")
        entries = tap.pdus()
    assert master.got == sent
    assert back == NETSNMP_RESPONSE + PING
    assert [(e["dir"], e["type_name"]) for e in entries] == [
        ("up", "Open"), ("up", "Ping"), ("up", "Notify"),
        ("down", "Response"), ("down", "Ping")]
    assert [bytes.fromhex(e["hex"]) for e in entries] == [
        NETSNMP_OPEN, PING, NOTIFY_ALL_TYPES_BE, NETSNMP_RESPONSE, PING]
    op = entries[0]
    assert {k: op[k] for k in ("conn", "type", "flags", "session_id",
                               "transaction_id", "packet_id",
                               "payload_len")} == {
        "conn": 1, "type": 1, "flags": 0, "session_id": 0,
        "transaction_id": 0, "packet_id": 0x2f287fba, "payload_len": 60}
    assert op["decoded"]["descr"] == "Net-SNMP AgentX sub-agent"
    assert op["decoded"]["id"] == "1.3.6.1.4.1.8072.3.2.10"
    assert op["decoded"]["timeout"] == 1
    vbs = entries[3]["decoded"]["varbinds"]
    assert vbs[0] == {"oid": "1.3.6.1.2.1.25.1.1.0", "type": "TimeTicks",
                      "value": 0x011728}
    assert vbs[1]["value"] == "07ea0c150b201b002b0000"
    assert entries[2]["decoded"]["varbinds"][9]["value"] == 0x0102030405060708


def _run_tap_module(tmp_path, upstream):
    log = tmp_path / "log"
    listen = tmp_path / "tap"
    p = subprocess.Popen(["/usr/bin/python3", "-m", "testbed.agentx.tap",
                          "--listen", str(listen), "--upstream", upstream,
                          "--log", str(log)], cwd=REPO)
    for _ in range(100):
        if listen.exists():
            break
        time.sleep(0.05)
    assert listen.exists()
    return p, listen, log


def test_unreachable_upstream_closes_the_connection(tmp_path):
    p, listen, log = _run_tap_module(tmp_path, str(tmp_path / "nobody"))
    try:
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(str(listen))
        c.settimeout(5)
        try:
            assert c.recv(100) == b""
        except ConnectionResetError:
            pass
        c.close()
        time.sleep(0.1)
        lines = [json.loads(x) for x in log.read_text().splitlines()]
        assert lines[-1]["event"] == "upstream_failed"
    finally:
        p.terminate()
        p.wait(5)


def test_sigterm_exits_cleanly(tmp_path):
    p, listen, _ = _run_tap_module(tmp_path, str(tmp_path / "nobody"))
    p.send_signal(signal.SIGTERM)
    assert p.wait(5) == 0
    assert not listen.exists()
