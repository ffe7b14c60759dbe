"""zavdvesxcli against the BMC simulator: every option's esxcli XML answer,
exit status, restart marker and what reaches the BMC's variable store."""

import os
import subprocess

import pytest

import zavlib
from testbed.bmcsim import control

TOOL = os.path.join(zavlib.BIN, "zavdvesxcli")
CACHE = zavlib.TMP + "/vyrstatus"
ZAVD_MARKER = zavlib.TMP + "/zavdrestart.text"
JOXD_MARKER = zavlib.TMP + "/joxdrestart.text"
RESTART_ZAV = "ZAV will be restarted within 2 minutes.\n"
RESTART_JOXD = "\nZAV joxd will be restarted within 2 minutes.\n"
RANGE = "Invalid interval value.  Valid range is from 30 seconds to 7 days.\n"
CPU_INVALID = ("Invalid interval value. Valid values are 1 ( 1 minute ), 2 ( 10 minutes ) "
               "and 3 ( 1 hour ).\n")
DISK_INVALID = ("Invalid interval value. Valid values are 1 ( 5 minutes ), 2 ( 30 minutes ) "
                "and 3 ( 1 hour ).\n")


def block(*texts):
    return ('<?xml version="1.0"?><output xmlns:esxcli="foo">\n<list type="string">\n'
            + "".join(f"<string>{t}</string>" for t in texts) + "</list>\n</output>\n")


def u32(n):
    return n.to_bytes(4, "little")


@pytest.fixture(scope="module")
def bmc():
    sim = control.start(generation=6)
    yield sim
    sim.stop()


@pytest.fixture
def fresh(bmc):
    bmc.set(generation=6, faults={})
    bmc.clear_variables()
    bmc.clear_requests()
    for path in (ZAVD_MARKER, JOXD_MARKER):
        if os.path.exists(path):
            os.unlink(path)
    return bmc


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120)


# (args, variables before, answer blocks, exit status, marker, variables after)
CASES = [
    (["-e", "30", "S"], {}, [block("Periodic Test Trap has been Enabled with interval of "
                                   "[30 second(s)] ", RESTART_ZAV)],
     0, ZAVD_MARKER, {"ZRHVM8": u32(30)}),
    (["-e", "1", "D"], {}, [block("Periodic Test Trap has been Enabled with interval of "
                                  "[1 day(s)] ", "or [86400 second(s)].  " + RESTART_ZAV)],
     0, ZAVD_MARKER, {"ZRHVM8": u32(86400)}),
    (["-e", "2", "H"], {"ZRHVM8": u32(60)},
     [block("Periodic Test Trap has been Enabled with interval of [2 hour(s)] ",
            "or [7200 second(s)].  " + RESTART_ZAV)], 0, ZAVD_MARKER, {"ZRHVM8": u32(7200)}),
    (["-e", "29", "S"], {"ZRHVM8": u32(60)}, [block(RANGE)], 255, None, {"ZRHVM8": u32(60)}),
    (["-e", "8", "D"], {}, [block(RANGE)], 255, None, {}),
    (["-e", "7", "D"], {}, [block("Periodic Test Trap has been Enabled with interval of "
                                  "[7 day(s)] ", "or [604800 second(s)].  " + RESTART_ZAV)],
     0, ZAVD_MARKER, {"ZRHVM8": u32(604800)}),
    # 49711 days overflow 32 bits into a small value when not computed wide.
    (["-e", "49711", "D"], {}, [block(RANGE)], 255, None, {}),
    (["-e", "99999999999", "S"], {}, [block(RANGE)], 255, None, {}),
    (["-e", "-30", "S"], {}, [block(RANGE)], 255, None, {}),
    (["-e", "5", "X"], {}, [block("Invalid units.")], 255, None, {}),
    (["-e"], {}, [block("Invalid units.")], 255, None, {}),
    (["-e", "2", "M"], {"ZRHVM8": u32(120)},
     [block("Periodic Test Trap is already Enabled with the same Interval [120 second(s)].\n")],
     0, None, {"ZRHVM8": u32(120)}),
    (["-d"], {"ZRHVM8": u32(0)}, [block("Periodic Test Trap is already Disabled.\n")],
     0, None, {"ZRHVM8": u32(0)}),
    (["-d"], {"ZRHVM8": u32(300)},
     [block("Periodic Test Trap has been Disabled", "\n" + RESTART_ZAV)],
     0, ZAVD_MARKER, {"ZRHVM8": u32(0)}),
    (["-s"], {"ZRHVM8": u32(300)},
     [block("Current Periodic Test Trap Interval is [300] seconds",
            "\nPeriodic Test Trap is Enabled.\n")], 0, None, {"ZRHVM8": u32(300)}),
    (["-n", "4"], {}, [block(CPU_INVALID)], 255, None, {}),
    (["-n"], {}, [block(CPU_INVALID)], 255, None, {}),
    (["-n", "2"], {"ZRHVM9": u32(600)},
     [block("CPU and Memory Usage periodic logging to JOX is already Enabled with the same "
            "Interval [600 second(s)].\n")], 0, None, {"ZRHVM9": u32(600)}),
    (["-n", "1"], {"ZRHVM9": u32(600)},
     [block("CPU and Memory Usage periodic logging to JOX has been Enabled with interval of "
            "[60 ] seconds", RESTART_JOXD)], 0, JOXD_MARKER, {"ZRHVM9": u32(60)}),
    (["-x"], {"ZRHVM9": u32(0)},
     [block("CPU and Memory Usage periodic logging to JOX is already Disabled.\n")], 0, None,
     {"ZRHVM9": u32(0)}),
    (["-x"], {"ZRHVM9": u32(3600)},
     [block("CPU and Memory Usage periodic logging to JOX has been Disabled", RESTART_JOXD)],
     0, JOXD_MARKER, {"ZRHVM9": u32(0)}),
    (["-z"], {"ZRHVM9": u32(600)},
     [block("Current CPU and Memory Usage periodic logging interval to JOX is [10] minute(s)",
            "\nCPU and Memory Usage periodic logging to JOX is Enabled.\n")], 0, None, {}),
    (["-m", "0"], {}, [block(DISK_INVALID)], 255, None, {}),
    (["-m", "3"], {"ZRHVMA": u32(300)},
     [block("Logical Disk Usage periodic logging to JOX has been Enabled with interval of "
            "[3600 ] seconds", RESTART_JOXD)], 0, JOXD_MARKER, {"ZRHVMA": u32(3600)}),
    (["-m", "2"], {"ZRHVMA": u32(1800)},
     [block("Logical Disk Usage periodic logging to JOX is already Enabled with the same "
            "Interval [1800 second(s)].\n")], 0, None, {"ZRHVMA": u32(1800)}),
    (["-b"], {"ZRHVMA": u32(0)},
     [block("Logical Disk Usage periodic logging to JOX is already Disabled.\n")], 0, None, {}),
    (["-b"], {"ZRHVMA": u32(300)},
     [block("Logical Disk Usage periodic logging to JOX has been Disabled", RESTART_JOXD)],
     0, JOXD_MARKER, {"ZRHVMA": u32(0)}),
    (["-c"], {"ZRHVMA": u32(0)},
     [block("Current Logical Disk Usage periodic logging interval to JOX is [0] minute(s)",
            "\nLogical Disk Usage periodic logging to JOX is Disabled.\n")], 0, None, {}),
    (["-s", "-z"], {"ZRHVM8": u32(0), "ZRHVM9": u32(60)},
     [block("Current Periodic Test Trap Interval is [0] seconds",
            "\nPeriodic Test Trap is Disabled.\n"),
      block("Current CPU and Memory Usage periodic logging interval to JOX is [1] minute(s)",
            "\nCPU and Memory Usage periodic logging to JOX is Enabled.\n")], 0, None, {}),
    (["-q"], {}, [], 0, None, {}),
]


@pytest.mark.parametrize("args,before,blocks,status,marker,after", CASES,
                         ids=[" ".join(c[0]) + f" {i}" for i, c in enumerate(CASES)])
def test_option(fresh, args, before, blocks, status, marker, after):
    for name, value in before.items():
        fresh.set_variable(name, value)
    r = run(*args)
    assert r.stdout == "".join(blocks)
    assert r.returncode == status
    for m in (ZAVD_MARKER, JOXD_MARKER):
        assert os.path.exists(m) == (m == marker), m
    stored = fresh.variables()
    for name, value in after.items():
        assert stored.get(name) == value, name


def test_missing_variable_is_created_disabled(fresh):
    r = run("-s")
    assert r.returncode == 0
    assert "[0] seconds" in r.stdout
    evs = [e["ev"] for e in fresh.requests(iface="ipmi") if "ev" in e]
    assert [(e["op"], e["name"]) for e in evs] == [("get", "ZRHVM8"), ("set", "ZRHVM8")]
    assert evs[1]["value"] == "00000000"
    assert fresh.variables()["ZRHVM8"] == u32(0)
    # Each request goes to the BMC's system interface, message id 42.
    for e in fresh.requests(iface="ipmi", event="request"):
        assert (e["addr_type"], e["channel"], e["lun"], e["msgid"]) == (0x0C, 0x0F, 0, 42)


def test_refused_writes(fresh):
    fresh.set_variable("ZRHVM8", u32(60))
    fresh.set_variable("ZRHVM9", u32(600))
    fresh.set(faults={"nvram_set_status": 0x81})
    # A failed enable prints nothing of its own; the NVRAM layer's line remains.
    r = run("-e", "30", "S")
    assert r.stdout == "Set Periodic Trap Interval Failed with error [0x81]!\n"
    assert r.returncode == 1
    r = run("-x")
    assert r.stdout == ("Set Periodic Trap Interval Failed with error [0x81]!\n"
                        + block("Disable Logging failed [1].  Please try again after sometime.\n"))
    assert r.returncode == 1
    assert not os.path.exists(ZAVD_MARKER) and not os.path.exists(JOXD_MARKER)
    assert fresh.variables() == {"ZRHVM8": u32(60), "ZRHVM9": u32(600)}


def test_unsupported_system(fresh):
    os.unlink(CACHE)
    fresh.set(generation=5)
    try:
        r = run("-e", "30", "S")
        assert r.stdout == block("ZAV ESXCLI is not supported on systems older than Mk11.")
        assert r.returncode == 0
        assert not os.path.exists(ZAVD_MARKER)
        assert fresh.requests(iface="ipmi") == []
        assert open(CACHE, newline="").read() == "Vyr5\r\n"
        zavlib.wait_until(lambda: any(
            "ZAV ESXCLI is not supported on systems older than Mk11." in (l.get("msg") or "")
            for l in zavlib.syslog_lines()), 5, "unsupported line in syslog")
    finally:
        os.unlink(CACHE)


def test_debug_switch_file_turns_debug_lines_on(fresh):
    """The root-owned switch file (with the utils category's marker) makes the
    tool write its utils: lines."""
    def utils_lines(pid):
        return [l for l in zavlib.syslog_lines()
                if l.get("pid") == pid and "utils: OsGetEV()" in (l.get("msg") or "")]
    open("/tmp/utils.text", "w").close()
    quiet = subprocess.Popen([TOOL, "-s"], stdout=subprocess.DEVNULL)
    assert quiet.wait(timeout=120) == 0
    open("/tmp/zavdebug.text", "w").close()
    try:
        loud = subprocess.Popen([TOOL, "-s"], stdout=subprocess.DEVNULL)
        assert loud.wait(timeout=120) == 0
        zavlib.wait_until(lambda: utils_lines(loud.pid), 5, "utils: lines of zavdvesxcli")
        assert utils_lines(quiet.pid) == []
    finally:
        os.unlink("/tmp/zavdebug.text")
        os.unlink("/tmp/utils.text")
