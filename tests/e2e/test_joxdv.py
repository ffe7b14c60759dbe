# sandbox: --bmc 6
"""joxdv over the BMC channel (generation 6) against the simulated health
log: the one-time records at start, the periodic ones under libfaketime, the
restart marker, SIGTERM. Expected values are worked out by hand from
testbed/esxi/hosts/default."""

import os
import time

import pytest

from zavlib import TMP, Zavdv, wait_until
from joxdvlib import (VMKMOD, RESTART, u32, fresh_bmc, records, ops, stat_y, start, stop,
                      fast_env)


@pytest.fixture
def bmc():
    return fresh_bmc()


def test_one_time_records_then_shutdown(bmc):
    d = start()
    requests = bmc.requests(event="blackbox")
    alloc = [e for e in requests if e.get("op") == "AllocateBlackboxClass"]
    assert [e["name"] for e in alloc] == ["ZAV"]
    feeders = [(e["op"], e["flags"], e["size"], e["count"]) for e in requests
               if e.get("op", "").startswith("Register")]
    assert feeders == [("RegisterBlackboxFeeder", 0x2000000, 976, 0),
                       ("RegisterBlackboxArrayFeeder", 0x8000000, 2, 256)]
    assert len(records(bmc, 1)) == 1
    info = records(bmc, 3)[0]["fields"]
    assert (info["Name"], info["Vendor"], info["Bits"], info["Build Number"]) == (5, 5, 64, 36334)

    services = records(bmc, 6)
    # Eight processes after the heading of the listing, the last included.
    assert [s["fields"]["Name"] for s in services] == [
        "idle1", "VMK", "vmkeventd", "vmsyslogd", "vmsyslogd", "hostd", "sfcb-CVL_Prov", "zavdv"]
    assert [s["fields"]["Flags"] for s in services] == [5, 4, 4, 4, 4, 4, 4, 6]
    assert services[-1]["fields"]["Vendor"] == "Corvale"
    assert all(s["fields"]["Version"] == "N/A" for s in services)

    drivers = {r["fields"]["Name"]: r for r in records(bmc, 5)}
    # chardevs has no module file and is left out.
    assert list(drivers) == ["vmkernel", "vfat", "nmlx5_core", "cvvyr"]
    vfat = drivers["vfat"]["fields"]
    assert vfat["Filename"] == VMKMOD + "/vfat"
    assert vfat["Version"] == "8.0.3-0.0.24022510"
    assert vfat["Timestamp"] == stat_y(VMKMOD + "/vfat")
    assert drivers["nmlx5_core"]["fields"]["PCI Devices"] == "0000:37:00:00 0000:37:00:01"
    assert drivers["vmkernel"]["rest"] == "0000"
    assert [r["fields"]["Flags"] for r in drivers.values()] == [5, 4, 4, 6]

    software = records(bmc, 7)
    assert software and software[0]["fields"]["Flags"] & 1 and software[-1]["fields"]["Flags"] & 2
    assert all(s["fields"]["Software"] == s["fields"]["Name"] for s in software)

    # SIGTERM ends the cycle's 15 s wait, and its line is written by the loop.
    asked = time.monotonic()
    assert stop(d) == 0
    assert time.monotonic() - asked < 5
    d.wait_line("joxd: SignalHandler: Received signal [15].")
    assert len(records(bmc, 2)) == 1
    # The second start of this boot writes no boot record.
    bmc.clear_requests()
    d = start()
    assert records(bmc, 1) == []
    assert len(records(bmc, 3)) == 1
    stop(d)


def test_restart_marker_ends_with_1(bmc):
    d = start()
    open(RESTART, "w").close()
    assert d.wait(timeout=30) == 1
    assert not os.path.exists(RESTART)


def test_periodic_records_under_a_fast_clock(bmc, tmp_path):
    bmc.set_variable("ZRHVM9", u32(45))
    bmc.set_variable("ZRHVMA", u32(300))
    d = start(fast_env(tmp_path))
    wait_until(lambda: len(records(bmc, 11)) >= 2 and records(bmc, 22), 60, "usage records")
    usage = records(bmc, 11)[0]["fields"]
    assert (usage["Load Avg (1 min)"], usage["Load Avg (5 min)"], usage["Load Avg (15 min)"]) == \
        (2, 1, 3)
    assert (usage["Cartel Count"], usage["World Count"], usage["Handle Count"]) == (5, 7, 0)
    memory = records(bmc, 12)[0]["fields"]
    assert list(memory.values()) == [62488, 68414, 12288, 51200]
    proc = records(bmc, 13)[0]
    assert bytes.fromhex(proc["data"]) == bytes([13, 56, 40, 81])
    volumes = records(bmc, 21)
    assert [(v["fields"]["Index"], v["fields"]["Maximum Capacity"], v["fields"]["Volume Name"],
             v["fields"]["Capacity Unit"]) for v in volumes] == [
        (0, 5723136, "bulk_6t", "MB"), (1, 935168, "fast_1t", "MB")]
    used = records(bmc, 22)
    assert [(u["instance"], u["fields"]["Volume Utilization"]) for u in used] == [(0, 37), (1, 1)]
    assert used[0]["size"] == 35 + 66
    stop(d)


def test_volume_usage_resent_only_after_a_change(bmc, tmp_path):
    from zavlib import host_profile
    profile = host_profile(str(tmp_path / "host"), {})
    bmc.set_variable("ZRHVMA", u32(300))
    d = start(fast_env(tmp_path, ZAV_PROFILE=profile))
    wait_until(lambda: len(records(bmc, 22)) == 2, 60, "the usage records")
    with open(os.path.join(profile, "df-u.txt")) as f:
        df = f.read()
    # Two more disk passes (600 s at 40 times the speed) write nothing.
    time.sleep(600 / 40 + 1)
    assert len(records(bmc, 21)) == 2 and len(records(bmc, 22)) == 2
    with open(os.path.join(profile, "df-u.txt"), "w") as f:
        f.write(df.replace("  1% /vmfs", " 12% /vmfs"))
    wait_until(lambda: len(records(bmc, 22)) == 3, 60, "the changed volume's record")
    last = records(bmc, 22)[-1]
    assert (last["instance"], last["fields"]["Volume Utilization"]) == (1, 12)
    assert len(records(bmc, 21)) == 2
    stop(d)


def session_token():
    import http.client
    import json
    import ssl
    c = http.client.HTTPSConnection("169.254.95.118", 443, timeout=10,
                                    context=ssl._create_unverified_context())
    c.request("POST", "/redfish/v1/SessionService/Sessions",
              json.dumps({"UserName": "admin", "Password": "password"}),
              {"Content-Type": "application/json"})
    return c.getresponse().getheader("X-Auth-Token")


def hand_over(text, fifo=TMP + "/.zavdp"):
    wait_until(lambda: os.path.exists(fifo), 30, "the token FIFO")
    fd = os.open(fifo, os.O_WRONLY)
    os.write(fd, text.encode())
    os.close(fd)


def test_token_mode_over_https(bmc):
    bmc.set(generation=7, faults={})
    token = session_token()
    d = Zavdv(binary="joxdv").start()
    hand_over(token)
    d.wait_line("LOG_DRIVERS: Successfully logged", timeout=60)
    posts = bmc.requests(iface="redfish", event="request", path="/joxwrite")
    assert posts and all(p["status"] == 200 and "refused" not in p for p in posts)
    assert posts[0]["func_type"] == "AllocateBlackboxClass"
    assert {p["func_type"] for p in posts} >= {"RegisterBlackboxFeeder", "DescribeCore", "LogCore",
                                               "SetBlackboxFeederCode"}
    assert posts[0]["header_order"][-3:] == ["x-auth-token", "x-jox-key", "x-func-type"]
    info = [r for r in records(bmc, 3) if r["iface"] == "blackbox"]
    assert info and info[0]["fields"]["Build Number"] == 36334
    # The token never reaches the BMC's log or the syslog.
    with open(os.path.join(bmc.state_dir, "requests.jsonl")) as f:
        assert token not in f.read()
    from zavlib import syslog_lines
    assert not any(token in l["msg"] for l in syslog_lines())
    # A refused write rate is a failed write, not a stop.
    bmc.set(faults={"blackbox_status": 403})
    assert stop(d) == 0
    bmc.set(generation=6, faults={})


def test_no_token_ends_with_1(bmc):
    bmc.set(generation=7, faults={})
    d = Zavdv(binary="joxdv").start()
    wait_until(lambda: os.path.exists(TMP + "/.zavdp"), 30, "the token FIFO")
    fd = os.open(TMP + "/.zavdp", os.O_WRONLY)
    os.close(fd)  # a writer that sends nothing
    assert d.wait(timeout=30) == 1
    d.wait_line("joxd: No token received, exiting.")
    bmc.set(generation=6, faults={})


def test_recovery_registers_again(bmc, tmp_path):
    bmc.set_variable("ZRHVM9", u32(45))
    d = start(fast_env(tmp_path))
    wait_until(lambda: records(bmc, 11), 60, "the first usage record")
    # The BMC forgets its feeders: the next upload meets result 5 and
    # registers once more. Counted before the switch, since the fast clock
    # can bring the next upload within the switch's own wait.
    mains = len(ops(bmc, "RegisterBlackboxFeeder"))
    bmc.set(faults={"blackbox_forget": 1})
    wait_until(lambda: len(ops(bmc, "RegisterBlackboxFeeder")) > mains, 60, "re-registration")
    d.wait_line("UploadCodeDescriptor: Invalid handle; calling InitFeeders", timeout=10)
    # A failed periodic code descriptor: 60 s, a new class and main feeder,
    # the array feeder kept, the one-time records again.
    classes = len(ops(bmc, "AllocateBlackboxClass"))
    arrays = len(ops(bmc, "RegisterBlackboxArrayFeeder"))
    infos = len(records(bmc, 3))
    bmc.set(faults={"blackbox_forget": 1, "blackbox_result": {"function": 4, "code": 7, "count": 1}})
    d.wait_line("Attempting to re-register with Vyr JOX...", timeout=60)
    wait_until(lambda: len(records(bmc, 3)) > infos, 30, "the one-time records again")
    assert len(ops(bmc, "AllocateBlackboxClass")) == classes + 1
    assert len(ops(bmc, "RegisterBlackboxArrayFeeder")) == arrays
    assert records(bmc, 3)[-1]["class"] != records(bmc, 3)[0]["class"]
    stop(d)


def test_outside_text_never_reaches_a_shell(bmc, tmp_path):
    from zavlib import host_profile
    profile = host_profile(str(tmp_path / "host"), {"ps -Ccu": "ps-evil.txt",
                                                      "localcli system module list": "mods.txt"})
    with open(os.path.join(profile, "ps-evil.txt"), "w") as f:
        f.write("WID CID WorldName User Command\n"
                "1 1 evil /tmp/x;touch${IFS}/tmp/canary-ps\n"
                "2 2 evil2 $(touch${IFS}/tmp/canary-ps2)\n")
    with open(os.path.join(profile, "mods.txt"), "w") as f:
        f.write("Name Is Loaded Is Enabled\n---- --------- ----------\n"
                "vfat;touch${IFS}/tmp/canary-mod true true\n"
                "$(touch${IFS}/tmp/canary-mod2) true true\n"
                "vfat true true\n")
    d = start(dict(os.environ, ZAV_PROFILE=profile))
    services = [r["fields"]["File"] for r in records(bmc, 6)]
    assert services == ["/tmp/x;touch${IFS}/tmp/canary-ps", "$(touch${IFS}/tmp/canary-ps2)"]
    assert [r["fields"]["Name"] for r in records(bmc, 5)] == ["vfat"]
    stop(d)
    for name in ("canary-ps", "canary-ps2", "canary-mod", "canary-mod2"):
        assert not os.path.exists("/tmp/" + name)


def test_a_silent_writer_times_out_after_120s(bmc, tmp_path):
    bmc.set(generation=7, faults={})
    d = Zavdv(binary="joxdv", env=fast_env(tmp_path)).start()
    wait_until(lambda: os.path.exists(TMP + "/.zavdp"), 30, "the token FIFO")
    fd = os.open(TMP + "/.zavdp", os.O_WRONLY)
    try:
        assert d.wait(timeout=30) == 1
    finally:
        os.close(fd)
    d.wait_line("joxd: Timeout waiting for token")
    bmc.set(generation=6, faults={})
