"""testbed/try.py, the simulated host for a person to try, run with a
command instead of an interactive shell."""

import os
import subprocess

import zavlib
from zavlib import REPO

TRY = os.path.join(REPO, "testbed", "try.py")


def test_try_starts_the_road_and_runs_the_shell():
    command = ("snmpwalk -v2c -c public -On 127.0.0.1:1161 1.3.6.1.4.1.232.11.2.2 && "
               "test -s \"$ZAV_SYSLOG\" && test -s /run/try/zavdv.pid && exit 7")
    result = subprocess.run(["/usr/bin/python3", TRY, "--build", zavlib.BUILD, "-c", command],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=180)
    assert result.returncode == 7, result.stdout + result.stderr
    assert "walk the agent through the BMC:   MIBS= snmpwalk" in result.stdout
    assert '.1.3.6.1.4.1.232.11.2.2.1.0 = STRING: "VMware ESXi"' in result.stdout
    # Everything it started is gone.
    left = subprocess.run(["/usr/bin/pgrep", "-af", "bmcsim.py|bin/qrndv|bin/zavdv|snmpd|snmptrapd"],
                          capture_output=True, text=True).stdout
    assert left == ""
