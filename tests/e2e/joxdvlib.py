"""Shared pieces of the joxdv scenarios: a generation-6 simulated BMC with a
clean health log, the daemon started and stopped, the records the simulator
decoded, and libfaketime for the daemon's 15 s and 300 s waits."""

import os
import signal
import subprocess

from zavlib import TMP, Zavdv, LIBFAKETIME, syslog_lines
from testbed.bmcsim import control
from testbed.lib import records as testbed_records

BOOT_MARKER = "/tmp/joxboot.marker"
RESTART = TMP + "/joxdrestart.text"
VMKMOD = "/usr/lib/vmware/vmkmod"
STAMP = 1700000000


def u32(n):
    return n.to_bytes(4, "little")


def fresh_bmc(modules=("vmkernel", "vfat", "nmlx5_core", "cvvyr")):
    """The simulator on generation 6 with no faults, variables or requests,
    no markers, and module files with a fixed modification time."""
    sim = control.attach()
    sim.set(generation=6, faults={})
    sim.clear_variables()
    sim.clear_requests()
    for path in (BOOT_MARKER, RESTART):
        if os.path.lexists(path):
            os.unlink(path)
    os.makedirs(VMKMOD, exist_ok=True)
    for name in modules:
        path = os.path.join(VMKMOD, name)
        open(path, "w").close()
        os.utime(path, (STAMP, STAMP))
    return sim


def records(bmc, code=None):
    return [e for e in bmc.requests(event="record") if code is None or e["code"] == code]


def ops(bmc, op):
    return [e for e in bmc.requests(event="blackbox") if e.get("op") == op]


def stat_y(path):
    return subprocess.run(["/usr/bin/stat", "-c", "%y", path], capture_output=True,
                          text=True).stdout.strip()


def start(env=None, timeout=30):
    d = Zavdv(binary="joxdv", env=env).start()
    d.wait_line("LOG_DRIVERS: Successfully logged", timeout=timeout)
    return d


def stop(d, timeout=30):
    d.proc.send_signal(signal.SIGTERM)
    return d.wait(timeout=timeout)


def fast_env(tmp_path, factor=40, **extra):
    """The environment with time running `factor` times as fast (file times
    as they are: stat(2) answers unchanged)."""
    stamp = tmp_path / "faketime"
    stamp.write_text("+0 x%d\n" % factor)
    asan = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return dict(os.environ, LD_PRELOAD=LIBFAKETIME, FAKETIME_TIMESTAMP_FILE=str(stamp),
                FAKETIME_NO_CACHE="1", NO_FAKE_STAT="1", ASAN_OPTIONS=asan, **extra)


def calls(*argv):
    """The fake host commands' calls of this exact command line."""
    return [c for c in testbed_records.calls() if c["argv"] == list(argv)]


def daemon_lines(d, text):
    return [l["msg"] for l in syslog_lines() if l.get("pid") == d.pid and text in l["msg"]]
