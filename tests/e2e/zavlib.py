"""Shared pieces of the end-to-end scenarios: the daemon under test, the
syslog the sandbox catches, and a listener standing in for the reverse proxy."""

import os
import socket
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)
from testbed.lib import records  # noqa: E402
BUILD = os.environ.get("ZAV_BUILD", os.path.join(REPO, "build"))
BIN = os.path.join(BUILD, "bin")              # the programs
TEST_BIN = os.path.join(BUILD, "tests", "bin")  # test-only builds of them


def program(name):
    """The path of a program or of a test-only build (e.g. zavdv_testmod)."""
    path = os.path.join(TEST_BIN, name)
    return path if os.path.exists(path) else os.path.join(BIN, name)

TMP = "/opt/zavdv/tmp"
SOCKETS = "/opt/zavdv/sockets/agentx"
MASTER_SOCKET = SOCKETS + "/bmc"
REVERSE_SOCKET = SOCKETS + "/qrnd"
DRIVER = "/vmfs/devices/cvvyr-d0ccb0"
RUNNING_MARKER = TMP + "/qrnrevrunning.text"
RESTART_MARKER = TMP + "/zavdrestart.text"
SHUTDOWN_MARKER = TMP + "/shutdown_zav"
HOST_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


# How long a daemon may take to stop after SIGTERM (a sanitizer build runs
# its leak check then).
STOP_WAIT = 20.0


def stop_daemon(proc, name, timeout=STOP_WAIT):
    """Stops a daemon of ours with SIGTERM and waits for it, so its exit path
    (and a sanitizer build's leak check) runs. One that needs SIGKILL fails
    the scenario. Returns its exit status (None when it was not started)."""
    if proc is None:
        return None
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError("%s (pid %d) did not stop within %.0f s of SIGTERM; killed"
                                 % (name, proc.pid, timeout)) from None
    return proc.returncode


def syslog_lines():
    try:
        return records.syslog()
    except FileNotFoundError:
        return []


def wait_until(cond, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(interval)


class Zavdv:
    """One run of the agent daemon (by default the build with the test module)."""

    def __init__(self, binary="zavdv_testmod", supported=True, pass_fds=(), env=None):
        self.binary = program(binary)
        self.env = env
        self.supported = supported
        self.pass_fds = pass_fds
        self.env = env  # None: this process's environment
        self.proc = None

    def start(self):
        os.makedirs(TMP, exist_ok=True)
        if self.supported:
            with open(TMP + "/vyrstatus", "w") as f:
                f.write("Vyr6\r\n")
        self.proc = subprocess.Popen([self.binary], stdin=subprocess.DEVNULL,
                                     pass_fds=self.pass_fds, env=self.environment())
        return self

    def environment(self):
        """The given environment (else the caller's) with the system folders
        alone on PATH, so the host's commands are the sandbox's fakes (no
        pyenv shim answers "python")."""
        env = dict(self.env if self.env is not None else os.environ)
        env["PATH"] = HOST_PATH
        return env

    @property
    def pid(self):
        return self.proc.pid

    def lines(self):
        return [l for l in syslog_lines() if l.get("pid") == self.proc.pid]

    def wait_line(self, text, timeout=10.0):
        return records.wait_for(syslog_lines,
                                lambda l: l.get("pid") == self.proc.pid and text in l["msg"],
                                timeout)

    def wait(self, timeout=15.0):
        return self.proc.wait(timeout)

    def stop(self):
        return stop_daemon(self.proc, os.path.basename(self.binary))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class ReverseListener:
    """Listens where the reverse proxy would and keeps every byte it gets."""

    def __init__(self, path=REVERSE_SOCKET):
        self.path = path
        self.data = bytearray()
        self.connections = 0
        self._lock = threading.Lock()
        self._stop = False

    def start(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        return self

    def _run(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        with conn:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                with self._lock:
                    self.data += chunk

    def received(self):
        with self._lock:
            return bytes(self.data)

    def stop(self):
        self._stop = True
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class FakeClock:
    """The agent's clock under libfaketime with a timestamp file that a test
    moves on (read on every call): env() gives the daemon's environment."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self._write()

    def _write(self):
        with open(self.path, "w") as f:
            f.write(f"+{self.offset}\n")

    def advance(self, seconds):
        self.offset += seconds
        self._write()

    def env(self, preload=(), **extra):
        # The sanitizer runtime insists on coming first; these preloads need not.
        asan = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        return dict(os.environ, LD_PRELOAD=":".join([*preload, LIBFAKETIME]),
                    FAKETIME_TIMESTAMP_FILE=self.path, FAKETIME_NO_CACHE="1",
                    ASAN_OPTIONS=asan, **extra)


def host_profile(path, answers, base="default"):
    """A copy of a test-bed host profile at path whose commands.json also
    answers `answers` (command line -> output file name in the copy, or a
    whole answer such as {"rc": 1}); a base profile stays the source's."""
    import json
    import shutil
    source = os.path.join(os.environ.get("ZAV_TESTBED", os.path.join(REPO, "testbed")),
                          "esxi/hosts", base)
    shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(source, path, symlinks=True)
    with open(os.path.join(path, "commands.json")) as f:
        commands = json.load(f)
    if isinstance(commands.get("base"), str):
        commands["base"] = os.path.realpath(os.path.join(source, commands["base"]))
    for line, output in answers.items():
        commands[line] = output if isinstance(output, dict) else {"stdout": output}
    with open(os.path.join(path, "commands.json"), "w") as f:
        json.dump(commands, f)
    return path
