#!/usr/bin/python3
"""GET round trips through qrndv's relay against the direct connection.

Run inside the sandbox from the checkout, after a build:

    testbed/sandbox -- scripts/bench_qrndv_relay.py [--build DIR] [--count N] [--gap MS]

Both stages run beside a simulated generation-6 BMC (zavdv's start-up waits
for one). Direct: zavdv is a sub-agent of an snmpd on its master socket.
Relay: the same kind of snmpd stands on the simulated BMC, zavdv talks to
qrndv, qrndv to the simulator over the channel node, the simulator to
snmpd. The client is in this process (one UDP socket), so a figure is the
round trip itself. Each side times N GETs of one kvrHost scalar back to back
and N GETs with a gap between them, and the same of snmpd's own sysUpTime.0,
which never leaves snmpd; the difference is the sub-agent's share.

The relay child pauses 10 ms after each write to the BMC: back-to-back GETs
through the relay cannot go faster than that pause, which the table shows
as the floor.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

OID = "1.3.6.1.4.1.232.11.1.1.0"
OWN_OID = "1.3.6.1.2.1.1.3.0"
DIRECT_UDP, RELAY_UDP = 1181, 1191
BMC_MASTER = "/run/bench/bmc-master"
BMC_STATE = "/run/bench/bmc"
MASTER_SOCKET = "/opt/zavdv/sockets/agentx/bmc"
PAUSE_MS = 10.0


def timed(client, oid, count, gap):
    """Median and mean seconds of count GETs, gap seconds apart."""
    times = []
    for _ in range(count):
        if gap:
            time.sleep(gap)
        t0 = time.perf_counter()
        client.get(oid)
        times.append(time.perf_counter() - t0)
    return statistics.median(times), statistics.fmean(times)


def measure(udp, count, gap):
    from testbed.snmp.getclient import GetClient
    with GetClient(udp, timeout=5) as client:
        for _ in range(20):   # warm up (caches, first registration lookups)
            client.get(OID)
        return {(oid, g): timed(client, oid, count, g)
                for oid in (OID, OWN_OID) for g in (0, gap)}


def wait_registered(udp):
    from testbed.snmp.getclient import GetClient, GetError
    deadline = time.monotonic() + 60
    with GetClient(udp, timeout=1) as client:
        while time.monotonic() < deadline:
            try:
                if client.get(OID).value == 1:
                    return
            except GetError:
                pass
            time.sleep(0.2)
    raise TimeoutError("kvrHost not registered at udp port %d" % udp)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--count", type=int, default=200)
    p.add_argument("--gap", type=float, default=50, help="milliseconds between GETs")
    args = p.parse_args()
    os.environ["ZAV_BUILD"] = os.path.abspath(args.build)
    import zavlib
    from testbed.bmcsim import control
    from testbed.snmp import Snmpd
    gap = args.gap / 1e3

    os.makedirs(os.path.dirname(BMC_MASTER), exist_ok=True)
    bmc = control.start(generation=6, state_dir=BMC_STATE)
    try:
        with Snmpd(MASTER_SOCKET, udp_port=DIRECT_UDP):
            with zavlib.Zavdv(binary="zavdv"):
                wait_registered(DIRECT_UDP)
                direct = measure(DIRECT_UDP, args.count, gap)

        with Snmpd(BMC_MASTER, udp_port=RELAY_UDP):
            bmc.set(agentx_master=BMC_MASTER)
            if os.path.lexists(MASTER_SOCKET):
                os.unlink(MASTER_SOCKET)
            qrndv = subprocess.Popen([zavlib.program("qrndv")], stdin=subprocess.DEVNULL)
            try:
                zavlib.wait_until(lambda: os.path.exists(MASTER_SOCKET), 20, "qrndv's socket")
                time.sleep(0.1)
                with zavlib.Zavdv(binary="zavdv"):
                    wait_registered(RELAY_UDP)
                    relay = measure(RELAY_UDP, args.count, gap)
            finally:
                zavlib.stop_daemon(qrndv, "qrndv")
    finally:
        bmc.stop()

    ms = lambda s: s * 1e3   # noqa: E731
    print("GET round trips, %d of each, client in this process (median / mean ms)"
          % args.count)
    print("%-42s %17s %17s" % ("", "direct", "relay"))
    rows = []
    for label, g in (("back to back", 0), ("with %.0f ms gaps" % args.gap, gap)):
        for what, oid in (("kvrHost scalar", OID), ("snmpd's own sysUpTime.0", OWN_OID)):
            d, r = direct[(oid, g)], relay[(oid, g)]
            print("%-42s %8.2f / %6.2f %8.2f / %6.2f"
                  % ("%s, %s" % (label, what), ms(d[0]), ms(d[1]), ms(r[0]), ms(r[1])))
        d = direct[(OID, g)][0] - direct[(OWN_OID, g)][0]
        r = relay[(OID, g)][0] - relay[(OWN_OID, g)][0]
        rows.append((label, d, r))
    print("floor of the relay back to back: the %.0f ms pause after each write to the BMC"
          % PAUSE_MS)
    print("\nsub-agent share (kvrHost minus sysUpTime, medians):")
    for label, d, r in rows:
        print("  %-20s direct %6.2f ms, relay %6.2f ms, ratio %.1f"
              % (label, ms(d), ms(r), r / d if d > 0 else float("nan")))
    label, d, r = rows[0]
    print("  back to back with the %.0f ms pause taken out: relay %.2f ms, ratio %.1f to direct"
          % (PAUSE_MS, ms(r) - PAUSE_MS, (ms(r) - PAUSE_MS) / ms(d) if d > 0 else float("nan")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
