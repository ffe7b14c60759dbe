# sandbox: --bmc 6
"""joxdv on the broken host (testbed/esxi/hosts/joxdv-broken): failing and
heading-only outputs, an esxtop data line shorter than its heading, volumes
that come and go between loops, module gets that fail or lack a module file,
shell metacharacters in process commands and module names. The daemon keeps
running and sends what it can; the expected records are worked out by hand
from the profile's files."""

import os

import pytest

from zavlib import wait_until, host_profile
from joxdvlib import (VMKMOD, u32, fresh_bmc, records, stat_y, start, stop, fast_env,
                      calls, daemon_lines)

PROFILE = "joxdv-broken"
CANARIES = ["/tmp/canary-semi", "/tmp/canary-subst", "/tmp/canary-tick", "/tmp/canary-mod"]
VOL = "5f3a9c21-7d4e8b10-1c2d-001b21aa000%d"
FS_LIST = ("localcli", "storage", "filesystem", "list")


@pytest.fixture
def bmc():
    return fresh_bmc(modules=("vfat", "nmlx5_core"))


def test_broken_host_keeps_running_and_sends_what_it_can(bmc, tmp_path):
    # Both groups every cycle once the first 300 s have passed.
    bmc.set_variable("ZRHVM9", u32(15))
    bmc.set_variable("ZRHVMA", u32(15))
    d = start(fast_env(tmp_path, ZAV_PROFILE=PROFILE))

    services = [(s["fields"]["Name"], s["fields"]["File"], s["fields"]["Timestamp"],
                 s["fields"]["Vendor"]) for s in records(bmc, 6)]
    # The two lines without a world name are left out; the command is the
    # fourth word, a world name's second word when it has one.
    assert services == [
        ("idle1", "root", "", "VMware"),
        ("vmx", "/tmp/a;touch${IFS}/tmp/canary-semi", "", "VMware"),
        ("vmx", "$(touch${IFS}/tmp/canary-subst)", "", "VMware"),
        ("vmx", "`touch${IFS}/tmp/canary-tick`", "", "VMware"),
        ("vmx", "busybox;reboot", "", "VMware"),
        ("vmx", "/bin/sh&&reboot", "", "VMware"),
        ("sh", "/bin/sh", stat_y("/bin/sh"), "VMware"),
        ("ls", "ls", stat_y("/bin/ls"), "VMware"),
        ("qrnd-relay", "", "", "Corvale"),
    ]
    assert [s["fields"]["Flags"] for s in records(bmc, 6)] == [5] + [4] * 7 + [6]
    d.wait_line("LOG_SERVICE: Successfully logged [9] out of [9] processes.")

    # badmod's get fails and the metacharacter names have no answer: left out
    # but counted; nofile has no module file: left out and not counted.
    drivers = records(bmc, 5)
    assert [(r["fields"]["Name"], r["fields"]["Flags"], r["fields"]["Filename"])
            for r in drivers] == [("vfat", 5, VMKMOD + "/vfat"),
                                  ("nmlx5_core", 6, VMKMOD + "/nmlx5_core")]
    assert drivers[1]["fields"]["PCI Devices"] == "0000:37:00:00 0000:37:00:01"
    d.wait_line("LOG_DRIVERS: Successfully logged [5] out of [5] drivers.")

    # Four disk passes: two volumes, three, three again, none.
    wait_until(lambda: len(calls(*FS_LIST)) >= 5 and len(records(bmc, 13)) >= 5, 90,
               "five periodic cycles")
    assert d.proc.poll() is None

    # ps -C fails (0 lines), ps prints its heading (1); the load lacks its
    # 15-minute line: 1.234 and 0.5 in hundredths.
    usage = records(bmc, 11)
    assert {tuple(u["fields"].values()) for u in usage} == {(0, 1, 0, 123, 50, 0)}
    # A heading-only estimate and a failing memStats: nothing but zeros.
    assert {tuple(m["fields"].values()) for m in records(bmc, 12)} == {(0, 0, 0, 0)}
    d.wait_line("LOG_MEMORY_USAGE: getMemoryUsage: vsish cat cmd Failed!")
    # Four processors; the data line ends after the first utilisation cell:
    # 99.5 -> 100, 0.4 -> 0, 150 -> 100, -2 -> 0, 33.3 -> 33, the rest 0.
    assert {r["data"] for r in records(bmc, 13)} == {bytes([100, 33, 0, 0, 100, 0, 0, 0]).hex()}

    volumes = [(v["fields"]["Index"], v["fields"]["Maximum Capacity"],
                v["fields"]["Volume Identifier"], v["fields"]["Volume Name"],
                v["fields"]["Capacity Unit"]) for v in records(bmc, 21)]
    datastore = (0, 2000398934016 >> 20, VOL % 1, "datastore1", "MB")
    tiny = (1, 1048576, VOL % 2, "tiny", "Bytes")
    osdata = (2, 1, VOL % 3, "OSDATA-5f3a9c21", "MB")
    assert volumes == [datastore, tiny, datastore, tiny, osdata]
    used = [(u["instance"], u["fields"]["Volume Utilization"], u["fields"]["Volume Identifier"])
            for u in records(bmc, 22)]
    assert used == [(0, 37, VOL % 1), (1, 100, VOL % 2),
                    (0, 37, VOL % 1), (1, 100, VOL % 2), (2, 0, VOL % 3)]
    assert [u["size"] for u in records(bmc, 22)] == [35 + 66] * 5

    assert stop(d) == 0
    assert len(records(bmc, 2)) == 1
    # Nothing of the metacharacters ran: no canary file, no reboot call.
    assert [p for p in CANARIES if os.path.lexists(p)] == []
    assert calls("reboot") == []


def test_a_failing_sample_registers_again_each_time(bmc, tmp_path):
    # esxtop and df -u fail on this copy; three volumes throughout.
    profile = host_profile(str(tmp_path / "host"), {
        "esxtop -c /opt/zavdv/data/esxtoprc -b -n 1": {"rc": 1, "stderr": "esxtop: no sample\n"},
        "df -u": {"rc": 1, "stderr": "df: cannot read the mount table\n"},
        "localcli storage filesystem list": "fs-list-3.txt"}, base=PROFILE)
    # The processor group every other cycle, the disks every cycle, so a
    # disk pass comes between two re-registrations.
    bmc.set_variable("ZRHVM9", u32(30))
    bmc.set_variable("ZRHVMA", u32(15))
    d = start(fast_env(tmp_path, ZAV_PROFILE=profile))
    # A failed sample sets the reset flag: 60 s, a new class and the
    # one-time records again (no second boot record), twice over.
    wait_until(lambda: len(records(bmc, 3)) >= 3, 90, "two re-registrations")
    assert d.proc.poll() is None
    d.wait_line("LOG_PROC_USAGE: get_usage system cmd failed.")
    d.wait_line("Vyr JOX status check failed.")
    d.wait_line("Attempting to re-register with Vyr JOX...")
    classes = [r["class"] for r in records(bmc, 3)]
    assert len(set(classes)) == len(classes)
    assert len(records(bmc, 1)) == 1
    assert records(bmc, 13) == []
    # Between them the volume list is built anew and its records written;
    # the usage listing fails, so no usage record.
    wait_until(lambda: daemon_lines(d, "LOG_VOL_USAGE: getVolumeUsage(): system cmd failed."),
               30, "the failed usage listing")
    volumes = [v["fields"]["Volume Identifier"] for v in records(bmc, 21)]
    assert volumes and volumes == [VOL % 1, VOL % 2, VOL % 3] * (len(volumes) // 3)
    assert records(bmc, 22) == []
    assert stop(d) == 0
