"""The sandbox seen from the machine. Runs outside it, with the machine's python:

    /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/testbed/test_outside.py
"""

import os
import re
import shutil
import signal
import subprocess
import time
import uuid

import pytest

if os.environ.get("ZAV_TESTBED"):
    pytest.skip("runs outside testbed/sandbox only", allow_module_level=True)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANDBOX = os.path.join(REPO, "testbed", "sandbox")
DRIVER_FILE = "/vmfs/devices/cvvyr-d0ccb0"


def sandbox(*args, **kwargs):
    return subprocess.run([SANDBOX, *args], capture_output=True, text=True, timeout=60, **kwargs)


def test_writes_stay_inside():
    files = ["/opt/zavdv/x", "/etc/zavtest", "/tmp/zavtest", "/usr/bin/zavtest",
             "/var/run/zavtest", "/etc/vmware/zavtest", "/scratch/zavtest"]
    folders = ["/opt/zavdv", "/vmfs", "/scratch", "/etc/vmware"]
    for path in files:
        assert not os.path.lexists(path), f"{path} exists before the test"
    folders_before = {path for path in folders if os.path.lexists(path)}

    script = "set -e; mkdir -p /etc/vmware\n" + "".join(
        f"echo inside > {path}; test \"$(cat {path})\" = inside\n" for path in files)
    result = sandbox("--", "sh", "-c", script)
    assert result.returncode == 0, result.stderr

    for path in files:
        assert not os.path.lexists(path), f"{path} reached the machine"
    for path in set(folders) - folders_before:
        assert not os.path.lexists(path), f"{path} reached the machine"


@pytest.mark.parametrize("script,status", [
    ("exit 7", 7), ("exit 0", 0), ("false", 1), ("kill -TERM $$", 128 + 15), ("kill -KILL $$", 128 + 9),
])
def test_exit_status_is_the_commands(script, status):
    assert sandbox("--", "sh", "-c", script).returncode == status


def test_stdin_and_current_directory_are_kept():
    result = sandbox("--", "sh", "-c", "cat; pwd", input="from stdin\n", cwd=os.path.join(REPO, "testbed"))
    assert result.stdout == f"from stdin\n{REPO}/testbed\n"


def test_caller_environment_is_kept():
    result = sandbox("--", "sh", "-c", 'echo "$ZAV_OUTSIDE_TEST:$PATH"',
                     env=dict(os.environ, ZAV_OUTSIDE_TEST="kept", PATH="/usr/bin:/bin"))
    assert result.stdout == "kept:/usr/bin:/bin\n"


def test_own_namespaces():
    kinds = ["mnt", "net", "pid", "uts"]
    result = sandbox("--", "readlink", *[f"/proc/self/ns/{kind}" for kind in kinds])
    inside = result.stdout.split()
    outside = [os.readlink(f"/proc/self/ns/{kind}") for kind in kinds]
    assert len(inside) == len(kinds)
    for kind, a, b in zip(kinds, inside, outside):
        assert a != b, f"the {kind} namespace is the machine's"


def test_checkout_is_the_real_one():
    name = f".zavtest-{uuid.uuid4().hex}"
    path = os.path.join(REPO, name)
    try:
        assert sandbox("--", "sh", "-c", f"echo from inside > {path}").returncode == 0
        with open(path) as written:
            assert written.read() == "from inside\n"
    finally:
        if os.path.exists(path):
            os.unlink(path)


def test_driver_presence_file():
    assert sandbox("--", "test", "-f", DRIVER_FILE).returncode == 0
    result = sandbox("--no-driver", "--", "sh", "-c", f"test ! -e {DRIVER_FILE} && test -d /vmfs/devices/char/vmkdriver")
    assert result.returncode == 0


def test_profile_option():
    default = os.path.join(REPO, "testbed", "esxi", "hosts", "default")
    result = sandbox("--profile", "default", "--", "sh", "-c", 'echo "$ZAV_PROFILE"; vmware -v')
    assert result.stdout.startswith("default\nVMware ESXi ")
    result = sandbox("--profile", "testbed/esxi/hosts/default", "--", "sh", "-c", 'echo "$ZAV_PROFILE"', cwd=REPO)
    assert result.stdout == f"{default}\n"
    result = sandbox("--profile", "no-such-host", "--", "true")
    assert result.returncode == 125 and "no-such-host" in result.stderr


def test_bad_usage():
    for args in (["--bogus", "--", "true"], [], ["--profile"]):
        result = sandbox(*args)
        assert result.returncode == 125 and "sandbox:" in result.stderr


def test_start_up_is_fast():
    # make test runs two test trees side by side on every core: the best of
    # five starts, with room for that load (under a second on a quiet machine).
    best = 10.0
    for _ in range(5):
        start = time.monotonic()
        assert sandbox("--", "true").returncode == 0
        best = min(best, time.monotonic() - start)
    assert best < 3.0


def marked_processes(marker):
    """(pid, name) of every process whose arguments or environment hold marker."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline, open(f"/proc/{pid}/environ", "rb") as environ:
                if marker in cmdline.read() or marker in environ.read():
                    with open(f"/proc/{pid}/comm") as comm:
                        found.append((int(pid), comm.read().strip()))
        except OSError:
            pass  # gone meanwhile, or not ours to read
    return found


def test_sigkill_ends_everything():
    marker = f"zavtest-{uuid.uuid4().hex}"
    outer = subprocess.Popen(
        [SANDBOX, "--", "sh", "-c", "sleep 1000 & sleep 1000", marker],
        env=dict(os.environ, ZAV_TEST_MARKER=marker),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while [name for _, name in marked_processes(marker.encode())].count("sleep") < 2:
            assert time.monotonic() < deadline, "the sandbox did not start its command"
            time.sleep(0.02)
        names = [name for _, name in marked_processes(marker.encode())]
        assert "sh" in names and "python3" in names  # the command and the syslog catcher
    finally:
        os.kill(outer.pid, signal.SIGKILL)
        outer.wait()

    deadline = time.monotonic() + 5
    while (left := marked_processes(marker.encode())) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert left == []


def nobody_can_run_the_sandbox():
    """Whether the user nobody reaches the checkout and may make user namespaces."""
    path = SANDBOX
    while path != "/":
        mode = os.stat(path).st_mode
        if not mode & 0o001 or (path == SANDBOX and not mode & 0o004):
            return False
        path = os.path.dirname(path)
    probe = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "unshare", "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root and setpriv")
def test_as_ordinary_user():
    if not nobody_can_run_the_sandbox():
        pytest.skip("the user nobody cannot reach the checkout or make a user namespace here")
    path = "/etc/zavtest-user"
    assert not os.path.lexists(path)
    script = (f"set -e; echo x > {path}; echo y > /usr/bin/zavtest-user; test -f {DRIVER_FILE}; "
              "ls /sys/class/net; vmware -v; logger -t user-test hi; exit 3")
    result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SANDBOX,
                             "--", "sh", "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 3, result.stderr
    assert result.stdout.startswith("lo\nVMware ESXi ")
    assert not os.path.lexists(path) and not os.path.lexists("/usr/bin/zavtest-user")


def test_host_name_is_the_profiles():
    result = sandbox("--", "sh", "-c", "hostname; uname -a")
    name, uname = result.stdout.splitlines()
    assert name == "esx01.lab.local" == uname.split()[1]


def test_log_keeps_the_syslog_lines(tmp_path):
    kept = tmp_path / "syslog.txt"
    result = sandbox("--log", str(kept), "--log", "-", "--", "sh", "-c",
                     "logger -t first -p user.err one; logger -t second two; sleep 0.3")
    assert result.returncode == 0, result.stderr
    lines = kept.read_text().splitlines()
    stamp = re.compile(r"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (.*)")
    assert [stamp.fullmatch(l).groups() for l in lines] == \
        [("11", "first: one"), ("13", "second: two")]
    assert [l for l in result.stderr.splitlines() if l.startswith("<")] == lines
    assert sandbox("--log", str(tmp_path / "no" / "such"), "--", "true").returncode == 125


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root and setpriv")
def test_no_namespaces_is_status_125():
    result = subprocess.run(["setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin",
                             SANDBOX, "--", "true"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 125
    assert "cannot make the mount, network, PID and UTS namespaces" in result.stderr
    assert "CAP_SYS_ADMIN" in result.stderr


REGISTER = ("/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"%s\"); "
            "from testbed.lib import secret_registry as r; "
            "r.register(\"pa\\\"ss\\u00e9-Word7\", \"BMC password\"); "
            "r.register(bytes(range(200, 232)), \"session key\")'; " % REPO)


@pytest.mark.parametrize("plant,hit", [
    ("logger -t zavdv 'login pa\"ssé-Word7'", "BMC password (JSON form) in /run/testbed/syslog.jsonl"),
    ("echo 'login pa\"ssé-Word7' > /opt/zavdv/tmp/x.txt", "BMC password (plain form) in /opt/zavdv/tmp/x.txt"),
    ("mkdir -p /scratch/log; echo c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7 "
     "> /scratch/log/zav_libcvsrv.debug.log", "session key (hex form) in /scratch/log/zav_libcvsrv.debug.log"),
    ("echo 'C8 C9 CA CB CC CD CE CF D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 DA DB DC DD DE DF E0 E1 E2 E3 E4 E5 E6 E7'",
     "session key (spaced HEX form) in /run/testbed/logs/command-stdout.log"),
    ("printf 'cGEic3PDqS1Xb3JkNw' >&2", "BMC password (base64 form) in /run/testbed/logs/command-stderr.log"),
    ("echo clean; logger -t zavdv 'login (hidden)'", None),
])
def test_secret_scan_after_the_run(plant, hit):
    result = sandbox("--scan-secrets", "--", "sh", "-c", REGISTER + plant + "; sleep 0.2")
    assert "secret scan: " in result.stderr and " 2 secrets: " in result.stderr, result.stderr
    if hit is None:
        assert result.returncode == 0 and ": 0 hits" in result.stderr
    else:
        assert result.returncode == 1
        assert "secret scan: HIT: " + hit in result.stderr
        assert "Word7" not in result.stderr.replace("Word7'", "")  # the secret itself is never shown


def test_sanitizer_report_fails_the_run():
    result = sandbox("--", "sh", "-c", "echo 'ERROR: LeakSanitizer' > /run/testbed/sanitizer/asan.7")
    assert result.returncode == 1
    assert "sandbox: sanitizer report asan.7:\nERROR: LeakSanitizer" in result.stderr


def test_secret_scan_skips_a_checkout_under_tmp(tmp_path):
    clone = tmp_path / "clone"
    shutil.copytree(os.path.join(REPO, "testbed"), clone / "testbed",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (clone / "build.log").write_text("pa\"ssé-Word7\n")   # the checkout is not a log of the run
    result = subprocess.run([str(clone / "testbed" / "sandbox"), "--scan-secrets", "--", "sh", "-c",
                             REGISTER.replace(REPO, str(clone)) + "true"],
                            capture_output=True, text=True, timeout=60, cwd=clone)
    assert result.returncode == 0 and ": 0 hits" in result.stderr, result.stderr
