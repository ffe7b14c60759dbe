"""The sandbox as COMMAND sees it. Runs inside:

    testbed/sandbox -- /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/testbed/test_inside.py
"""

import errno
import json
import os
import socket
import stat
import subprocess
import sys
import time

import pytest

TESTBED = os.environ.get("ZAV_TESTBED")
if not TESTBED:
    pytest.skip("runs inside testbed/sandbox only", allow_module_level=True)

sys.path.insert(0, os.path.dirname(TESTBED))
from testbed.lib import records  # noqa: E402

FAKEHOST = os.path.join(TESTBED, "esxi", "fakehost")
DEFAULT_PROFILE = os.path.join(TESTBED, "esxi", "hosts", "default")


def setup_module():
    # Never run the power commands of a real machine.
    assert os.path.realpath("/usr/sbin/reboot") == FAKEHOST, "not inside the sandbox"
    assert os.path.exists("/run/testbed/env"), "not inside the sandbox"


def run(*argv, **kwargs):
    return subprocess.run(list(argv), capture_output=True, text=True, **kwargs)


def in_user_namespace():
    with open("/proc/self/uid_map") as uid_map:
        return uid_map.read().split()[:2] != ["0", "0"]


def mounts():
    """Mount point -> file system type, the last mount on each point."""
    found = {}
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            fields = line.split()
            fstype = fields[fields.index("-") + 1]
            found[fields[4]] = fstype
    return found


# ---------------------------------------------------------------- network

def test_only_lo_and_it_is_up():
    # Besides lo only the profile's NICs: veths whose peers live in the
    # sandbox's own namespace "wire", so nothing leaves through them.
    others = sorted(set(os.listdir("/sys/class/net")) - {"lo"})
    assert all(os.path.realpath(f"/sys/class/net/{name}").startswith("/sys/devices/virtual/")
               for name in others)
    if others:
        assert "vmnic0" in others
        wire = run("ip", "-n", "wire", "-o", "link", "show").stdout
        assert all(f" {name}@" in wire for name in others)
    with open("/sys/class/net/lo/flags") as flags:
        assert int(flags.read(), 16) & 0x1  # IFF_UP
    assert "127.0.0.1/8" in run("ip", "-o", "addr", "show", "dev", "lo").stdout


@pytest.mark.parametrize("family,address", [
    (socket.AF_INET, ("10.1.2.3", 80)),
    (socket.AF_INET6, ("2001:db8::1", 80)),
])
def test_connect_elsewhere_fails_at_once(family, address):
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(5)
        start = time.monotonic()
        with pytest.raises(OSError) as failure:
            sock.connect(address)
        assert failure.value.errno == errno.ENETUNREACH
        assert time.monotonic() - start < 1


@pytest.mark.parametrize("address", ["169.254.95.118", "169.254.95.120"])
def test_builtin_vnic_addresses_stay_inside(address):
    """A server on a built-in vNIC address is reached on lo, nowhere else."""
    with socket.socket() as server:
        server.bind((address, 0))
        server.listen()
        with socket.create_connection(server.getsockname(), timeout=2):
            pass


def test_loopback_works():
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        with socket.create_connection(server.getsockname(), timeout=5):
            pass


# ---------------------------------------------------------------- files

@pytest.mark.parametrize("path", ["/opt/zavdv", "/vmfs", "/scratch", "/tmp", "/run", "/dev", "/dev/shm"])
def test_tmpfs(path):
    assert mounts()[path] == "tmpfs"


def test_fresh_proc_sysfs_devpts():
    found = mounts()
    assert found["/proc"] == "proc"
    assert found["/sys"] == "sysfs"
    assert found["/dev/pts"] == "devpts"
    if in_user_namespace():
        # the kernel allows no overlay over / there: one per top-level folder
        assert (found["/"], found["/etc"], found["/usr"], found["/usr/bin"]) == ("tmpfs",) + ("overlay",) * 3
    else:
        assert found["/"] == "overlay"


def test_own_pid_namespace():
    with open("/proc/1/cmdline", "rb") as cmdline:
        argv = cmdline.read().split(b"\0")
    assert any(arg.endswith(b"testbed/sandbox") for arg in argv)


def test_dev_holds_only_the_listed_nodes():
    char_devices = {"null", "zero", "random", "urandom", "tty"}
    expected = {
        **{name: "chr" for name in char_devices},
        "pts": "dir", "shm": "dir", "log": "sock",
        "fd": "lnk", "stdin": "lnk", "stdout": "lnk", "stderr": "lnk", "ptmx": "lnk",
    }
    kinds = {}
    for name in os.listdir("/dev"):
        mode = os.lstat(os.path.join("/dev", name)).st_mode
        kinds[name] = ("chr" if stat.S_ISCHR(mode) else "dir" if stat.S_ISDIR(mode)
                       else "sock" if stat.S_ISSOCK(mode) else "lnk" if stat.S_ISLNK(mode)
                       else "other")
    assert kinds == expected
    assert os.readlink("/dev/fd") == "/proc/self/fd"
    with open("/dev/null", "w") as null:
        null.write("x")
    with open("/dev/urandom", "rb") as urandom:
        assert len(urandom.read(16)) == 16


def test_checkout_is_bound_at_its_path():
    repo = os.path.dirname(TESTBED)
    assert repo in mounts()
    assert os.path.isfile(os.path.join(TESTBED, "sandbox"))


@pytest.mark.parametrize("path", [
    "/opt/zavdv/tmp", "/opt/zavdv/sockets", "/opt/zavdv/sockets/agentx", "/opt/zavdv/data",
    "/vmfs/devices/char/vmkdriver",
])
def test_host_folders(path):
    info = os.stat(path)
    assert stat.S_ISDIR(info.st_mode)
    assert stat.S_IMODE(info.st_mode) == 0o755
    assert info.st_uid == 0 and info.st_gid == 0


@pytest.mark.parametrize("path, is_kind, mode", [
    ("/opt/zavdv/vital", stat.S_ISDIR, 0o700),
    ("/opt/zavdv/vital/AppToken.dat", stat.S_ISREG, 0o600),
])
def test_token_store_as_installed(path, is_kind, mode):
    info = os.lstat(path)
    assert is_kind(info.st_mode)
    assert stat.S_IMODE(info.st_mode) == mode
    assert info.st_uid == 0 and info.st_gid == 0
    assert is_kind is stat.S_ISDIR or info.st_size == 0


def test_driver_presence_file():
    assert os.path.isfile("/vmfs/devices/cvvyr-d0ccb0")


def test_environment():
    expected = {
        "ZAV_TESTBED": TESTBED,
        "ZAV_PROFILE": "default",
        "ZAV_SYSLOG": "/run/testbed/syslog.jsonl",
        "ZAV_CALLS": "/run/testbed/calls.jsonl",
        "ZAV_BMC": "/run/testbed/bmc",
        "ZAV_SECRETS": "/run/testbed/secrets",
        "ZAV_KEEP_LOGS": "/run/testbed/logs",
    }
    assert {key: os.environ.get(key) for key in expected} == expected
    assert records.env() == expected
    assert os.path.isabs(TESTBED) and os.path.isdir(TESTBED)


# ---------------------------------------------------------------- syslog

def last_syslog(match):
    return records.wait_for(records.syslog, match)


def test_syslog_socket():
    info = os.stat("/dev/log")
    assert stat.S_ISSOCK(info.st_mode)
    assert stat.S_IMODE(info.st_mode) == 0o666


def test_logger_line():
    assert run("logger", "-t", "foo", "-p", "daemon.err", "hello%s").returncode == 0
    line = last_syslog(lambda r: r["ident"] == "foo" and r["msg"] == "hello%s")
    assert (line["pri"], line["facility"], line["severity"]) == (3 * 8 + 3, 3, 3)
    assert line["pid"] is None
    assert line["raw"].startswith("<27>") and line["raw"].endswith(" foo: hello%s")


def test_logger_line_with_pid():
    assert run("logger", "-t", "foo-id", "--id=4242", "-p", "local0.info", "with pid").returncode == 0
    line = last_syslog(lambda r: r["ident"] == "foo-id")
    assert (line["pri"], line["pid"], line["msg"]) == (16 * 8 + 6, 4242, "with pid")


def test_python_syslog_module():
    script = ("import os, syslog\n"
              "syslog.openlog('pyident', syslog.LOG_PID, syslog.LOG_LOCAL3)\n"
              "syslog.syslog(syslog.LOG_WARNING, 'py message %d\\n' % os.getpid())\n")
    child = subprocess.Popen([sys.executable, "-c", script])
    assert child.wait() == 0
    line = last_syslog(lambda r: r["ident"] == "pyident")
    assert line["pid"] == child.pid
    assert (line["pri"], line["facility"], line["severity"]) == (19 * 8 + 4, 19, 4)
    assert line["msg"] == f"py message {child.pid}\n"  # the newline as sent


def test_raw_datagrams():
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.sendto(b"<165>Jan  2 03:04:05 my ident[77]: a: b \xff\n", "/dev/log")
        sock.sendto(b"no header at all", "/dev/log")
    line = last_syslog(lambda r: r["ident"] == "my ident")
    assert (line["pri"], line["facility"], line["severity"], line["pid"]) == (165, 20, 5, 77)
    assert line["msg"].encode("utf-8", "surrogateescape") == b"a: b \xff\n"
    other = last_syslog(lambda r: r["raw"] == "no header at all")
    assert (other["pri"], other["ident"], other["pid"], other["msg"]) == (-1, "", None, "no header at all")


# ---------------------------------------------------------------- fake host commands

def calls_of(argv):
    return [c for c in records.calls() if c["argv"] == argv]


@pytest.mark.parametrize("name", ["localcli", "esxcli", "vsish", "esxtop", "vmware"])
def test_fakes_stand_in_bin_and_sbin(name):
    for folder in ("/usr/bin", "/usr/sbin", "/bin", "/sbin"):
        assert os.path.realpath(os.path.join(folder, name)) == FAKEHOST


@pytest.mark.parametrize("name", ["reboot", "poweroff", "halt"])
def test_power_commands_are_fakes(name):
    assert os.path.realpath(os.path.join("/usr/sbin", name)) == FAKEHOST


@pytest.mark.parametrize("argv,expected", [
    (["uname", "-s"], "Linux\n"),
    (["ps", "-o", "pid=", "-p", "1"], "      1\n"),
])
def test_host_flavoured_tools_pass_other_lines_to_the_real_tool(argv, expected):
    result = run(*argv)
    assert result.returncode == 0 and result.stdout == expected


@pytest.mark.parametrize("line,output", [
    ("vmware -v", "vmware-v.txt"),
    ("vmware -r", "vmware-r.txt"),
    ("esxcli system version get", "system-version-get.txt"),
    ("localcli system version get", "system-version-get.txt"),
])
def test_default_profile_answers(line, output):
    with open(os.path.join(DEFAULT_PROFILE, output)) as expected:
        text = expected.read()
    result = run(*line.split())
    assert (result.returncode, result.stdout, result.stderr) == (0, text, "")


def test_default_profile_is_one_consistent_host():
    version = run("vmware", "-v").stdout
    record = dict(line.strip().split(": ", 1) for line in run("esxcli", "system", "version", "get").stdout.splitlines())
    assert version == f"{record['Product']} {record['Version']} build-{record['Build'].split('-')[1]}\n"
    assert run("vmware", "-r").stdout == version
    assert record["Version"].startswith("8.0.") and record["Update"] == "3"


def test_absolute_path_and_shell_pipe():
    result = run("sh", "-c", "/sbin/localcli system version get | awk '/Version:/{print $2}'")
    assert result.stdout == "8.0.3\n"
    call = calls_of(["localcli", "system", "version", "get"])[-1]
    assert call["path"] == "/sbin/localcli" and call["rc"] == 0


def test_unknown_command_line_fails_loudly():
    before = time.time()
    result = run("esxcli", "system", "version", "get", "--extra")
    assert result.returncode == 127
    assert result.stdout == ""
    assert "esxcli system version get --extra" in result.stderr
    call = calls_of(["esxcli", "system", "version", "get", "--extra"])[-1]
    assert call["rc"] == 127 and call["answered"] is False
    assert before <= call["time"] <= time.time()


def test_calls_are_logged_in_order():
    start = len(records.calls())
    run("vmware", "-v")
    run("esxtop", "-b", "-n", "1")
    run("vmware", "-r")
    logged = records.calls()[start:]
    assert [c["argv"] for c in logged] == [["vmware", "-v"], ["esxtop", "-b", "-n", "1"], ["vmware", "-r"]]
    assert [c["rc"] for c in logged] == [0, 127, 0]
    assert all(isinstance(c["time"], float) for c in logged)


def test_env_file_stands_in_for_a_cleared_environment():
    start = len(records.calls())
    result = run("/usr/bin/vmware", "-v", env={})
    assert result.returncode == 0 and result.stdout.startswith("VMware ESXi 8.0.3")
    assert [c["argv"] for c in records.calls()[start:]] == [["vmware", "-v"]]


def write_profile(folder, commands, files):
    os.makedirs(folder, exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(folder, name), "w") as out:
            out.write(text)
    with open(os.path.join(folder, "commands.json"), "w") as out:
        json.dump(commands, out)


def test_profile_is_read_on_every_call(tmp_path):
    folder = str(tmp_path / "host")
    env = dict(os.environ, ZAV_PROFILE=folder)
    write_profile(folder, {"vmware -v": {"stdout": "v.txt"}}, {"v.txt": "VMware ESXi 7.0.3 build-1\n"})
    assert run("vmware", "-v", env=env).stdout == "VMware ESXi 7.0.3 build-1\n"

    write_profile(folder, {"vmware -v": {"stdout": "v.txt"}}, {"v.txt": "VMware ESXi 9.0.0 build-2\n"})
    assert run("vmware", "-v", env=env).stdout == "VMware ESXi 9.0.0 build-2\n"

    write_profile(folder, {"vmware -v": {"rc": 3, "stderr": "broken\n"},
                           "esxcli new line": {"stdout": "v.txt"}}, {})
    result = run("vmware", "-v", env=env)
    assert (result.returncode, result.stdout, result.stderr) == (3, "", "broken\n")
    assert run("esxcli", "new", "line", env=env).stdout == "VMware ESXi 9.0.0 build-2\n"
    assert calls_of(["vmware", "-v"])[-1]["rc"] == 3


def test_profile_handler(tmp_path):
    folder = str(tmp_path / "host")
    handler = ("def run(argv, profile_dir):\n"
               "    return ' '.join(argv[1:]) + '\\n', 'from handler\\n', 5\n")
    write_profile(folder, {"vsish -e get /x": {"handler": "x.py"}}, {"x.py": handler})
    result = run("vsish", "-e", "get", "/x", env=dict(os.environ, ZAV_PROFILE=folder))
    assert (result.returncode, result.stdout, result.stderr) == (5, "-e get /x\n", "from handler\n")


def test_broken_profile_fails_loudly(tmp_path):
    folder = str(tmp_path / "host")
    write_profile(folder, {"vmware -v": {"stdout": "missing.txt"}}, {})
    result = run("vmware", "-v", env=dict(os.environ, ZAV_PROFILE=folder))
    assert result.returncode == 127 and "missing.txt" in result.stderr
    result = run("vmware", "-v", env=dict(os.environ, ZAV_PROFILE=str(tmp_path / "none")))
    assert result.returncode == 127 and "commands.json" in result.stderr


@pytest.mark.parametrize("argv", [["reboot"], ["poweroff"], ["halt"], ["reboot", "-f"]])
def test_power_commands_only_record(argv):
    result = run("/usr/sbin/" + argv[0], *argv[1:])
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    call = calls_of(argv)[-1]
    assert call["rc"] == 0 and call["answered"] is True
