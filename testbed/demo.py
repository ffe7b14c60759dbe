#!/usr/bin/python3
"""The suite on the simulated host, as a BMC console would see it: zavdv
answers through qrndv, the KLIX channel and the simulated BMC, whose snmpd is
the console's agent; notifications take the same road back to a trap receiver.
Run inside the sandbox: `testbed/sandbox -- testbed/demo.py [--secure]
[--generation 7]`.

With --generation 7 (`make demo GEN=7`) the BMC is of generation 7: qrndv
first logs in over the vNIC with the credentials `zavdCli set` passes it,
hands the session token to joxdv, and relays over the vNIC websocket.

With --secure (`make demo SECURE=1`) the BMC requires channel security; the
demo then also shows what the BMC saw of the secured channels, and logs a
channel in with a credential file written from the credential switches."""

import argparse
import os
import secrets
import signal
import struct
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from testbed.bmcsim import control  # noqa: E402
from testbed.lib import secret_registry  # noqa: E402
from testbed.snmp import Snmpd, Snmptrapd, snmpget, snmpwalk  # noqa: E402

BMC_UDP, TRAP_PORT = 1161, 1162
BMC_MASTER = "/run/bmc/agentx/master"
HOST_MIB = "1.3.6.1.4.1.232.11"
ISCSI_MIB = "1.3.6.1.4.1.232.169"
HEARTBEAT = "1.3.6.1.4.1.232.0.11003"
COLD_START = "1.3.6.1.6.3.1.1.5.1"
HEARTBEAT_SECONDS = 5
SECURITY_REQUIRED = 4   # a status security state above 3
BMC_USER = "zavop"
CRED_FILE = "/opt/zavdv/tmp/bmc.cred"
CREDCHECK_LOG = "/scratch/log/credcheck_libcvsrv.debug.log"


def show(title):
    print("\n== %s ==" % title, flush=True)


def value_text(v):
    if isinstance(v.value, bytes):
        text = v.value.decode("utf-8", "replace")
        return '"%s"' % text if text.isprintable() else v.value.hex(" ")
    return str(v.value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--secure", action="store_true",
                        help="the BMC requires channel security")
    parser.add_argument("--generation", type=int, default=6, choices=(6, 7),
                        help="the simulated BMC's generation (7: the vNIC road)")
    args = parser.parse_args()
    vnic = args.generation >= 7
    os.environ["ZAV_BUILD"] = os.path.abspath(args.build)
    import zavlib

    os.makedirs(os.path.dirname(BMC_MASTER), exist_ok=True)
    with Snmptrapd(TRAP_PORT) as trapd, \
            Snmpd(BMC_MASTER, udp_port=BMC_UDP, trap_port=TRAP_PORT):
        bmc = control.start(generation=args.generation)
        try:
            bmc.set(agentx_master=BMC_MASTER)
            password = None
            if args.secure:
                password = "Zv-" + secrets.token_urlsafe(12)
                secret_registry.register(password, "BMC account password")
                bmc.set(security_state=SECURITY_REQUIRED, accounts={BMC_USER: password})
            bmc.set_variable("ZRHVM8", struct.pack("<I", HEARTBEAT_SECONDS))
            qrndv = subprocess.Popen([os.path.join(zavlib.BIN, "qrndv")],
                                     stdin=subprocess.DEVNULL)
            joxdv = vnic_login(zavlib, qrndv) if vnic else None
            zavlib.wait_until(lambda: os.path.exists(zavlib.MASTER_SOCKET), 20,
                              "qrndv's agent socket")
            with zavlib.Zavdv(binary="zavdv") as agent:
                agent.wait_line("ZAV AgentX subagent connected", timeout=60)
                zavlib.wait_until(lambda: _answers(), 30, "the host MIB through the BMC")

                show("snmpwalk -v2c -c public -On <BMC>:%d %s (host-OS MIB)" %
                     (BMC_UDP, HOST_MIB))
                rows = snmpwalk(HOST_MIB, BMC_UDP)
                for v in rows[:40]:
                    print("%s = %s: %s" % (v.oid, v.type, value_text(v)))
                if len(rows) > 40:
                    print("... %d objects in all" % len(rows))

                show("snmpwalk -v2c -c public -On <BMC>:%d %s (iSCSI MIB)" %
                     (BMC_UDP, ISCSI_MIB))
                rows = snmpwalk(ISCSI_MIB, BMC_UDP)
                for v in rows[:20]:
                    print("%s = %s: %s" % (v.oid, v.type, value_text(v)))
                print("... %d objects in all" % len(rows))

                show("notifications at the console's trap receiver")
                trapd.wait_for(HEARTBEAT, count=2, timeout=3 * HEARTBEAT_SECONDS + 10)
                for trap in trapd.traps():
                    name = {COLD_START: "coldStart", HEARTBEAT: "heartbeat 11003"}.get(
                        trap.trap_oid, trap.trap_oid)
                    print("%-16s %s" % (name, "  ".join(
                        "%s=%s" % (v.oid, value_text(v)) for v in trap.varbinds[2:4])))
                print("(the first coldStart is the BMC's snmpd starting, the other the agent's)")

                agent.proc.send_signal(signal.SIGTERM)
                status = agent.wait(15)

                show("the agent's syslog lines")
                for line in agent.lines():
                    print("%s[%s] <%d> %s" % (line["ident"], line["pid"], line["pri"],
                                              line["msg"].rstrip("\n")))
                print("\nzavdv exited with status %d after SIGTERM" % status)
            road(bmc, vnic)
            if vnic:
                health_log(bmc, zavlib, joxdv)
            zavlib.stop_daemon(qrndv, "qrndv")
            if not vnic:
                health_log(bmc, zavlib)
            if args.secure:
                secured_channels(bmc, zavlib, password)
        finally:
            bmc.stop()


def vnic_login(zavlib, qrndv):
    """Generation 7: joxdv waits for its token, qrndv for credentials, which
    zavdCli passes; returns the running joxdv."""
    zavlib.wait_until(lambda: _logged(zavlib, "Waiting for username and password from zavcli"),
                      60, "qrndv waiting for zavdCli")
    joxdv = zavlib.Zavdv(binary="joxdv").start()
    argv = [os.path.join(zavlib.BIN, "zavdCli"), "set", "-u", "admin", "-p", "password"]
    show("zavdCli set -u admin -p (hidden): the credentials qrndv logs in with")
    tool = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    print(tool.stdout + tool.stderr, end="")
    print("zavdCli exited with status %d" % tool.returncode)
    zavlib.wait_until(lambda: _logged(zavlib, "QRND: Token sent successfully"), 70,
                      "the token handed to joxdv")
    show("qrndv's vNIC login (its syslog lines)")
    for line in zavlib.syslog_lines():
        if line.get("pid") == qrndv.pid:
            print("%s[%s] <%d> %s" % (line["ident"], line["pid"], line["pri"],
                                      line["msg"].rstrip("\n")))
    return joxdv


def _logged(zavlib, text):
    return any(text in l["msg"] for l in zavlib.syslog_lines())


def road(bmc, vnic):
    """Which road the AgentX traffic took, as the simulated BMC saw it."""
    link = [r for r in bmc.requests(event="request") if r.get("link")]
    ws = [r for r in link if r["iface"] == "websocket"]
    channel = [r for r in link if r["iface"] == "channel"]
    if not vnic:
        show("the road: generation 6, the KLIX channel")
        print("BMC-link packets on channel nodes %s: %d" % (
            ", ".join(sorted({str(r["device"]) for r in channel})), len(channel)))
        return
    show("the road: generation 7, the vNIC (Redfish login, websocket /wss/zav, relay)")
    for r in bmc.requests(iface="redfish", event="request", method="POST"):
        if r["path"].rstrip("/") == "/redfish/v1/SessionService/Sessions":
            print("Redfish session login: POST %s (user %s): %d" % (
                r["path"], r.get("login_user"), r["status"]))
    for h in bmc.requests(iface="websocket", event="handshake"):
        print("websocket handshake: protocols %s, X-Auth-Token %s" % (
            ",".join(h["protocols"]), "a live session" if h["token_live"] else "not live"))
    print("BMC-link packets over the websocket: %d; over channel nodes: %d; live sessions: %d"
          % (len(ws), len(channel), bmc.sessions()))


def health_log(bmc, zavlib, joxdv=None):
    """joxdv's one-time records and its shutdown record, as the BMC's
    health log decoded them (joxdv: one already running, on generation 7
    with qrndv's token)."""
    if joxdv is None:
        bmc.clear_requests()
        joxdv = zavlib.Zavdv(binary="joxdv").start()
    try:
        joxdv.wait_line("LOG_DRIVERS: Successfully logged", timeout=60)
        joxdv.proc.send_signal(signal.SIGTERM)
        status = joxdv.wait(30)
    finally:
        joxdv.stop()
    show("health-log records the BMC received (joxdv%s)" % (
        ", POST /joxwrite over the vNIC" if bmc.requests(path="/joxwrite") else ""))
    for r in bmc.requests(event="record"):
        fields = list(r["fields"].items())[:4]
        print("code %-3d %-12s instance %d  %s" % (
            r["code"], r.get("code_name") or "?", r["instance"],
            "  ".join("%s=%s" % (k, v) for k, v in fields)))
    print("\njoxdv exited with status %d after SIGTERM" % status)


def secured_channels(bmc, zavlib, password):
    show("what the BMC saw of channel security on the road (security state %d)"
         % SECURITY_REQUIRED)
    for line in bmc.security_lines():
        print(line)
    print("(detection reads the BMC's status on a channel of its own: key agreement, no login)")

    tool = zavlib.program("zav_credcheck")
    env = dict(os.environ, ZAV_CREDCHECK_LOG=CREDCHECK_LOG)
    os.makedirs(os.path.dirname(CREDCHECK_LOG), exist_ok=True)
    for title, pw in (("the right password", password), ("a wrong password", password + "x")):
        show("credential file from --BMCUSER %s --BMCPW (hidden), %s" % (BMC_USER, title))
        subprocess.run([tool, "save", CRED_FILE, "--BMCUSER", BMC_USER, "--BMCPW", pw],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        with open(CRED_FILE) as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                # An obscured text is reversible: show its length only.
                print("  " + (key + "=(%d characters)" % len(value) if key in ("user", "password")
                              else line.rstrip("\n")))
        bmc.clear_requests()
        if os.path.exists(CREDCHECK_LOG):
            os.unlink(CREDCHECK_LOG)
        result = subprocess.run([tool, "verify", "--BMCCRED", CRED_FILE], env=env,
                                capture_output=True, text=True, timeout=60)
        print("zav_credcheck verify --BMCCRED %s: exit status %d" % (CRED_FILE, result.returncode))
        for line in bmc.security_lines():
            print(line)
        with open(CREDCHECK_LOG, errors="replace") as f:
            for line in f:
                if any(k in line for k in ("Created session", "Login command failed",
                                           "Credentials ARE NOT valid",
                                           "Credentials are valid")):
                    print("library: " + line.rstrip())


def _answers():
    try:
        return bool(snmpget(HOST_MIB + ".2.2.4.0", BMC_UDP, timeout=1, retries=0)[0].value)
    except Exception:
        return False


if __name__ == "__main__":
    main()
