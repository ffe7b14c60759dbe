# sandbox: --bmc 6
"""joxdv on a large host (built by testbed/esxi/joxdvlarge.py): 1024 PCPUs
(an esxtop data line of some 100 KB), 500 modules, 4000 processes and 64
volumes. The records decoded by the simulator against the builder's rules;
the field index stays one byte (128 processors, logged once); descriptor
lists go in parts of at most 960 bytes. Prints how long the one-time records
and one periodic cycle took."""

import time

import pytest

from zavlib import wait_until
from joxdvlib import (VMKMOD, u32, fresh_bmc, records, start, stop, fast_env, calls,
                      daemon_lines, stat_y)
from testbed.esxi import joxdvlarge

MODULES = ["nmlx5_core"] + ["mod%03d" % n for n in range(1, 500)]
ESXTOP = ("esxtop", "-c", "/opt/zavdv/data/esxtoprc", "-b", "-n", "1")


@pytest.fixture
def bmc():
    return fresh_bmc(modules=MODULES)


def batch_flags(count):
    return [5] + [4] * (count - 2) + [6]


def processor_parts(bmc):
    """Per upload of code 13's field descriptors: (size, indexes, names)."""
    parts = []
    for e in bmc.requests(event="blackbox", op="Describe", kind=3):
        if e["descriptors"] and e["descriptors"][0]["code"] == 13:
            parts.append((e["size"], [x["index"] for x in e["descriptors"]],
                          [x["name"] for x in e["descriptors"]]))
    return parts


def test_large_host(bmc, tmp_path):
    profile = joxdvlarge.build(str(tmp_path / "large"))
    bmc.set_variable("ZRHVM9", u32(15))
    bmc.set_variable("ZRHVMA", u32(15))
    began = time.time()
    d = start(fast_env(tmp_path, ZAV_PROFILE=profile), timeout=240)
    one_time = time.time() - began

    services = records(bmc, 6)
    assert len(services) == 4000
    assert [s["fields"]["Flags"] for s in services] == batch_flags(4000)
    assert [s["fields"]["Name"] for s in services if s["fields"]["Vendor"] == "Corvale"] == [
        "zav-helper%d" % n for n in range(0, 4000, 500)]
    assert services[-1]["fields"]["Name"] == "world3999"
    d.wait_line("LOG_SERVICE: Successfully logged [4000] out of [4000] processes.")

    drivers = records(bmc, 5)
    assert [r["fields"]["Name"] for r in drivers] == MODULES
    assert [r["fields"]["Flags"] for r in drivers] == batch_flags(500)
    last = drivers[-1]["fields"]
    assert (last["Filename"], last["Version"], last["Timestamp"]) == (
        VMKMOD + "/mod499", "1.0.499", stat_y(VMKMOD + "/mod499"))
    assert drivers[0]["fields"]["PCI Devices"] == "0000:37:00:00 0000:37:00:01"
    d.wait_line("LOG_DRIVERS: Successfully logged [500] out of [500] drivers.")

    # Two periodic cycles: the first writes the 64 volumes and their usage.
    # The request log holds thousands of lines: read it twice a second.
    wait_until(lambda: len(calls(*ESXTOP)) >= 2 and len(records(bmc, 13)) >= 2, 180,
               "two processor samples", interval=0.5)
    assert d.proc.poll() is None

    # The first 128 processors, two bytes each: n mod 100, 100 - n mod 100.
    expected = bytes(b for n in range(128) for b in (n % 100, 100 - n % 100))
    procs = records(bmc, 13)
    assert [p["size"] for p in procs[:2]] == [256, 256]
    assert {p["data"] for p in procs} == {expected.hex()}
    assert len(daemon_lines(d, "processors; the first 128 are described and logged")) == 1
    # 256 field descriptors (24576 bytes) per cycle: 25 parts of 960 bytes
    # while more than 976 remain, then 576; indexes 0 to 255, none wrapped.
    parts = processor_parts(bmc)
    cycle = parts[:26]
    assert [size for size, _, _ in cycle] == [960] * 25 + [576]
    assert [i for _, indexes, _ in cycle for i in indexes] == list(range(256))
    names = [n for _, _, part in cycle for n in part]
    assert names[:2] == ["PCPU 0 USED %", "PCPU 0 UTIL %"]
    assert names[-2:] == ["PCPU 127 USED %", "PCPU 127 UTIL %"]
    assert max(e["size"] for e in bmc.requests(event="blackbox", op="Describe")) == 960

    volumes = records(bmc, 21)
    assert [(v["fields"]["Index"], v["fields"]["Maximum Capacity"], v["fields"]["Volume Name"],
             v["fields"]["Volume Identifier"], v["fields"]["Capacity Unit"]) for v in volumes] == [
        (i, (i + 1) << 20, "ds%d" % i, joxdvlarge.VOLUME_UUID % (i, i), "MB") for i in range(64)]
    used = records(bmc, 22)
    assert [(u["instance"], u["fields"]["Volume Utilization"]) for u in used] == [
        (i, 3 * i % 101) for i in range(64)]

    # One periodic cycle: from its first request (the OS usage code) to the
    # last volume usage record, in the simulator's real time.
    first = next(e["time"] for e in bmc.requests(event="blackbox", op="Describe", kind=2)
                 if e["descriptors"][0]["code"] == 11)
    cycle_seconds = used[-1]["time"] - first
    print("\nlarge host: one-time records %.1f s (services %.1f s, drivers %.1f s), "
          "one periodic cycle %.2f s" % (one_time, services[-1]["time"] - services[0]["time"],
                                         drivers[-1]["time"] - drivers[0]["time"], cycle_seconds))
    assert stop(d, timeout=60) == 0
    assert len(records(bmc, 2)) == 1
