#!/usr/bin/python3
"""GET round trips through qrndv's relay against the direct connection.

Run inside the sandbox from the checkout, after a build:

    testbed/sandbox -- scripts/bench_qrndv_relay.py [--build DIR] [--count N]

Direct: zavdv is a sub-agent of an snmpd on its master socket. Relay: the
same snmpd stands on the simulated BMC, zavdv talks to qrndv, qrndv to the
simulator over the channel node, the simulator to snmpd. Each side times N
snmpget calls of one kvrHost scalar, and N calls of snmpd's own sysUpTime.0
to take out the console tool's start-up; the difference is the sub-agent's
share of a round trip.
"""

import argparse
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

OID = "1.3.6.1.4.1.232.11.1.1.0"
DIRECT_UDP, RELAY_UDP = 1181, 1191
BMC_MASTER = "/run/bench/bmc-master"
MASTER_SOCKET = "/opt/zavdv/sockets/agentx/bmc"


def rounds(udp, count):
    """(seconds per GET of the sub-agent's object, seconds per GET of snmpd's own)."""
    from testbed.snmp._common import NetSnmpDir
    d = NetSnmpDir("zav-bench-")
    try:
        env = d.env()
        argv = ["/usr/bin/snmpget", "-v2c", "-c", "public", "-On", "-t", "5", "-r", "0",
                "127.0.0.1:%d" % udp, OID]
        # warm up (caches, first registration lookups)
        subprocess.run(argv, env=env, check=True, capture_output=True)
        t0 = time.perf_counter()
        for _ in range(count):
            subprocess.run(argv, env=env, check=True, capture_output=True)
        with_process = (time.perf_counter() - t0) / count
        # the process start-up alone, against snmpd's own sysUpTime
        own = argv[:-1] + ["1.3.6.1.2.1.1.3.0"]
        t0 = time.perf_counter()
        for _ in range(count):
            subprocess.run(own, env=env, check=True, capture_output=True)
        baseline = (time.perf_counter() - t0) / count
        return with_process, baseline
    finally:
        d.remove()


def wait_registered(udp):
    from testbed.snmp import snmpget, SnmpToolError
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if snmpget(OID, udp, timeout=1, retries=0)[0].value == 1:
                return
        except SnmpToolError:
            pass
        time.sleep(0.2)
    raise TimeoutError("kvrHost not registered")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--count", type=int, default=200)
    args = p.parse_args()
    os.environ["ZAV_BUILD"] = os.path.abspath(args.build)
    import zavlib
    from testbed.bmcsim import control
    from testbed.snmp import Snmpd

    with Snmpd(MASTER_SOCKET, udp_port=DIRECT_UDP) as _direct:
        with zavlib.Zavdv(binary="zavdv"):
            wait_registered(DIRECT_UDP)
            direct, base_d = rounds(DIRECT_UDP, args.count)

    os.makedirs(os.path.dirname(BMC_MASTER), exist_ok=True)
    with Snmpd(BMC_MASTER, udp_port=RELAY_UDP):
        bmc = control.start(generation=6, state_dir="/run/bench/bmc")
        bmc.set(agentx_master=BMC_MASTER)
        if os.path.lexists(MASTER_SOCKET):
            os.unlink(MASTER_SOCKET)
        qrndv = subprocess.Popen([os.path.join(zavlib.BIN, "qrndv")], stdin=subprocess.DEVNULL)
        try:
            while not os.path.exists(MASTER_SOCKET):
                time.sleep(0.05)
            time.sleep(0.1)
            with zavlib.Zavdv(binary="zavdv"):
                wait_registered(RELAY_UDP)
                relay, base_r = rounds(RELAY_UDP, args.count)
        finally:
            qrndv.terminate()
            qrndv.wait(10)
            bmc.stop()

    net_d, net_r = direct - base_d, relay - base_r
    print("GET round trips, %d each (one snmpget process per GET)" % args.count)
    print("  direct : %7.2f ms per GET (%.2f ms over snmpd's own object)"
          % (direct * 1e3, net_d * 1e3))
    print("  relay  : %7.2f ms per GET (%.2f ms over snmpd's own object)"
          % (relay * 1e3, net_r * 1e3))
    print("  ratio relay/direct: %.2f whole, %.2f for the sub-agent part"
          % (relay / direct, net_r / net_d if net_d > 0 else float("nan")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
