#!/usr/bin/python3
"""The simulated host for a person to try: the BMC simulator with the BMC's
snmpd (the AgentX master the simulator bridges to) and a trap receiver,
qrndv and zavdv, then a shell inside the sandbox. Run inside the sandbox:

    testbed/sandbox --log build/try-syslog.log -- testbed/try.py [--build DIR] [--secure]
                                                                 [-c COMMAND]

(`make try` does this.) Like the host's service manager, this script starts
qrndv and zavdv again when they exit, so a restart marker or a kill brings
up a fresh daemon that reads its switch files anew. -c runs COMMAND in the
shell instead of an interactive session; the exit status is the shell's.
"""

import argparse
import os
import signal
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from testbed.bmcsim import control  # noqa: E402
from testbed.snmp import Snmpd, Snmptrapd  # noqa: E402
from testbed.snmp.getclient import GetClient, GetError  # noqa: E402

BMC_UDP, TRAP_PORT = 1161, 1162
BMC_MASTER = "/run/bmc/agentx/master"
RUN = "/run/try"
HOST_MIB = "1.3.6.1.4.1.232.11"
SECURE_STATE = 4    # a BMC status security state above 3: channel security required


class Supervised:
    """A daemon that is started again (after a second) whenever it exits."""

    def __init__(self, name, argv):
        self.name, self.argv = name, argv
        self.proc = None
        self.stopping = False
        self.lock = threading.Lock()

    def start(self):
        self._spawn()
        threading.Thread(target=self._watch, daemon=True).start()
        return self

    def _spawn(self):
        with self.lock:
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL)
            with open(os.path.join(RUN, self.name + ".pid"), "w") as f:
                f.write("%d\n" % self.proc.pid)

    def _watch(self):
        while True:
            status = self.proc.wait()
            if self.stopping:
                return
            print("\n[try] %s (pid %d) exited with status %d; starting it again"
                  % (self.name, self.proc.pid, status), flush=True)
            time.sleep(1)
            if self.stopping:
                return
            self._spawn()

    def stop(self):
        import zavlib
        self.stopping = True
        with self.lock:
            proc = self.proc
        try:
            zavlib.stop_daemon(proc, self.name)
        except AssertionError as e:
            print("[try] %s" % e, flush=True)


def answers():
    try:
        # The host-OS groups register one after the other: wait for the
        # scalars and the OS group the guide walks.
        with GetClient(BMC_UDP, timeout=1) as client:
            return (client.get(HOST_MIB + ".1.1.0").value == 1 and
                    client.get(HOST_MIB + ".2.2.1.0").value == b"VMware ESXi")
    except (GetError, OSError):
        return False


def guide(trapd, snmpd, bmc_dir, syslog_copy):
    walk = "MIBS= snmpwalk -v2c -c public -On 127.0.0.1:%d %s" % (BMC_UDP, HOST_MIB)
    kept = ("a text copy of each line goes to %s (kept after exit)" % syslog_copy
            if syslog_copy else "start the sandbox with --log FILE to keep a text copy")
    return f"""
The simulated host is up: the BMC's snmpd answers on udp 127.0.0.1:{BMC_UDP}, its
AgentX master is the BMC simulator's link, relayed by qrndv to zavdv.

  walk the agent through the BMC:   {walk}
  one object:                       MIBS= snmpget -v2c -c public -On 127.0.0.1:{BMC_UDP} {HOST_MIB}.2.2.4.0
  traps the BMC's snmpd forwarded:  cat {trapd.log_path}
  snmpd's own log:                  cat {snmpd.log_path}
  syslog of every program:          {os.environ.get("ZAV_SYSLOG", "/run/testbed/syslog.jsonl")} (JSON lines);
                                    {kept}
  the simulator's request log:      {bmc_dir}/requests.jsonl (settings: {bmc_dir}/control.json)
  daemon pids:                      {RUN}/zavdv.pid, {RUN}/qrndv.pid

Debug lines (read at start; the daemons here are started again when they exit):
  zavdv:   touch /tmp/zavdebug.text /tmp/zavAll.text      (or one category file, e.g. /tmp/kvrhost.text)
  qrndv:   touch /tmp/qrnd.text    (+ /tmp/klix.text for packet dumps, /tmp/agentx.text for PDU dumps)
  library: touch /scratch/log/libcvsrv.text               (log in /scratch/log/*_libcvsrv.debug.log)
  then restart: touch /opt/zavdv/tmp/zavdrestart.text     (zavdv), kill $(cat {RUN}/qrndv.pid) (qrndv)

Leave with exit (or Ctrl-D); everything started here stops.
"""


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--secure", action="store_true",
                   help="the BMC requires channel security")
    p.add_argument("--syslog-copy", help="where the sandbox's --log keeps the lines (shown only)")
    p.add_argument("-c", dest="command", help="run COMMAND instead of an interactive shell")
    args = p.parse_args()
    os.environ["ZAV_BUILD"] = os.path.abspath(args.build)
    import zavlib

    os.makedirs(os.path.join(RUN, "snmp", "cert_indexes"), exist_ok=True)
    os.makedirs(os.path.dirname(BMC_MASTER), exist_ok=True)
    bmc_args = ["--agentx-master", BMC_MASTER]
    if args.secure:
        bmc_args += ["--security-state", str(SECURE_STATE)]
    daemons = []
    with Snmptrapd(TRAP_PORT, keep=True) as trapd, \
            Snmpd(BMC_MASTER, udp_port=BMC_UDP, trap_port=TRAP_PORT, keep=True) as snmpd:
        bmc = control.start(generation=6, args=bmc_args)
        try:
            qrndv = Supervised("qrndv", [zavlib.program("qrndv")]).start()
            daemons.append(qrndv)
            zavlib.wait_until(lambda: os.path.exists(zavlib.MASTER_SOCKET), 20,
                              "qrndv's agent socket")
            daemons.append(Supervised("zavdv", [zavlib.program("zavdv")]).start())
            print("[try] waiting for zavdv to register through qrndv and the BMC ...",
                  flush=True)
            zavlib.wait_until(answers, 90, "the host MIB through the BMC")
            print(guide(trapd, snmpd, bmc.state_dir, args.syslog_copy), flush=True)
            env = dict(os.environ, PS1=r"[try \h] \w# ", MIBS="",
                       SNMP_PERSISTENT_DIR=os.path.join(RUN, "snmp"))
            if args.command is not None:
                shell = ["/bin/bash", "--norc", "-c", args.command]
            else:
                shell = ["/bin/bash", "--norc", "-i"]
            # The shell owns the terminal's signals; this script waits.
            old = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                status = subprocess.call(shell, env=env)
            finally:
                signal.signal(signal.SIGINT, old)
        finally:
            for daemon in reversed(daemons):
                daemon.stop()
            bmc.stop()
    return status


if __name__ == "__main__":
    sys.exit(main())
