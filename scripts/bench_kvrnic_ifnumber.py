#!/usr/bin/python3
"""ifNumber GETs against kvrHost GETs through snmpd: the vNIC query's cost.

Run inside the sandbox from the checkout, after a build:

    testbed/sandbox -- scripts/bench_kvrnic_ifnumber.py [--build DIR] [--count N]

zavdv is a sub-agent of an snmpd on the default host profile, beside a
simulated generation-6 BMC (zavdv's start-up waits for one). The client is
in this process (one UDP socket), so a figure is the round trip itself.
Every ifNumber GET asks the host for the virtual USB NIC
("localcli network nic list | grep vusb") besides reading the NIC records;
a kvrHost scalar and the NIC module's revision scalar answer from memory,
and snmpd's own sysUpTime.0 never leaves snmpd. The same pipeline, run from
here N times, shows how much of the difference is the test bed's fake
command (a Python start-up) rather than the agent. The NIC records are
rebuilt at most once a minute; the medians leave out such a rebuild, should
one fall among the GETs.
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

UDP = 1201
IFNUMBER = "1.3.6.1.2.1.2.1.0"
FIGURES = [("ifNumber.0 (NIC records and the vNIC query)", IFNUMBER),
           ("kvrNic revision scalar (no query)", "1.3.6.1.4.1.232.18.1.1.0"),
           ("kvrHost scalar", "1.3.6.1.4.1.232.11.1.1.0"),
           ("snmpd's own sysUpTime.0", "1.3.6.1.2.1.1.3.0")]
VNIC_QUERY = "/sbin/localcli network nic list | grep vusb"


def timed(run, count):
    """Median and mean seconds of count calls."""
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), statistics.fmean(times)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--count", type=int, default=200)
    args = p.parse_args()
    os.environ["ZAV_BUILD"] = os.path.abspath(args.build)
    import zavlib
    from testbed.bmcsim import control
    from testbed.snmp import Snmpd
    from testbed.snmp.getclient import GetClient, GetError

    env = dict(os.environ, PATH=zavlib.HOST_PATH)
    results = {}
    bmc = control.start(generation=6, state_dir="/run/bench/bmc")
    try:
        with Snmpd(zavlib.MASTER_SOCKET, udp_port=UDP):
            with zavlib.Zavdv(binary="zavdv"), GetClient(UDP, timeout=5) as client:
                deadline = time.monotonic() + 60
                while True:
                    try:
                        if all(client.get(oid).value is not None for _, oid in FIGURES):
                            break
                    except GetError:
                        pass
                    if time.monotonic() > deadline:
                        raise TimeoutError("the agent's scalars are not registered")
                    time.sleep(0.2)
                for _, oid in FIGURES:
                    for _ in range(10):   # warm up
                        client.get(oid)
                vnics = client.get(IFNUMBER).value
                for label, oid in FIGURES:
                    results[label] = timed(lambda: client.get(oid), args.count)
        results["the vNIC pipeline run from here"] = timed(
            lambda: subprocess.run(VNIC_QUERY, shell=True, env=env, stdout=subprocess.DEVNULL,
                                   check=False), args.count)
    finally:
        bmc.stop()

    ms = lambda s: s * 1e3   # noqa: E731
    print("GET round trips through snmpd, %d of each, client in this process; ifNumber.0 = %d"
          % (args.count, vnics))
    print("%-48s %8s %8s" % ("", "median", "mean"))
    for label, (med, mean) in results.items():
        print("%-48s %5.2f ms %5.2f ms" % (label, ms(med), ms(mean)))
    nic = results[FIGURES[0][0]][0]
    host = results[FIGURES[2][0]][0]
    pipe = results["the vNIC pipeline run from here"][0]
    print("\nifNumber minus kvrHost (medians): %.2f ms, %.1f times a kvrHost GET"
          % (ms(nic - host), nic / host if host > 0 else float("nan")))
    print("the same pipeline run from here (sh, the Python fake, grep): %.2f ms, %.0f%% of it"
          % (ms(pipe), 100 * pipe / (nic - host) if nic > host else float("nan")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
