#!/usr/bin/python3
"""The suite on the simulated host, as a BMC console would see it.
Run inside the sandbox: `testbed/sandbox -- testbed/demo.py`."""

import argparse
import os
import signal
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from testbed.snmp import AgentxTap, Snmpd, Snmptrapd, snmpwalk  # noqa: E402

UDP, TRAP_PORT = 1161, 1162
UPSTREAM = "/run/demo/snmpd-master"
ENTERPRISE = "1.3.6.1.4.1.232"


def show(title):
    print("\n== %s ==" % title)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    args = parser.parse_args()
    os.environ["ZAV_BUILD"] = os.path.abspath(args.build)
    import zavlib

    os.makedirs(os.path.dirname(UPSTREAM), exist_ok=True)
    with Snmptrapd(TRAP_PORT) as trapd, \
            Snmpd(UPSTREAM, udp_port=UDP, trap_port=TRAP_PORT) as master, \
            AgentxTap(zavlib.MASTER_SOCKET, UPSTREAM) as tap, \
            zavlib.Zavdv(binary="zavdv") as agent:
        agent.wait_line("ZAV AgentX subagent connected")
        tap.wait_for("Notify", "up")
        time.sleep(0.5)

        show("the agent's AgentX Open, as the master received it")
        open_pdu = tap.pdus("Open", "up")[-1]["decoded"]
        print("sub-agent id:  %s" % open_pdu["id"])
        print("description:   %s" % open_pdu["descr"])
        print("timeout:       %d s" % open_pdu["timeout"])

        show("snmpwalk -v2c -c public -On 127.0.0.1:%d %s" % (UDP, ENTERPRISE))
        rows = snmpwalk(ENTERPRISE, UDP)
        for v in rows:
            print("%s = %s: %s" % (v.oid, v.type, v.value))
        if not rows:
            print("(no objects: this build registers no MIB module under the enterprise arc yet)")

        show("notifications at the trap receiver")
        for trap in trapd.wait_for("1.3.6.1.6.3.1.1.5.1", count=2, timeout=10):
            print("coldStart  " + "  ".join("%s=%s" % (v.oid, v.value) for v in trap.varbinds))
        print("(one is snmpd's own start, one the agent's, relayed by the master)")

        agent.proc.send_signal(signal.SIGTERM)
        status = agent.wait(15)

        show("the agent's syslog lines")
        for line in agent.lines():
            print("%s[%s] <%d> %s" % (line["ident"], line["pid"], line["pri"],
                                      line["msg"].rstrip("\n")))
        print("\nzavdv exited with status %d after SIGTERM" % status)
        del master


if __name__ == "__main__":
    main()
