"""Shared bits: isolated net-snmp environments and the sandbox guard."""

import os
import shutil
import subprocess
import tempfile
import time

_INIT_PID_NS = 0xEFFFFFFC  # inode of the machine's first PID namespace


class NotIsolated(RuntimeError):
    pass


def _has_default_route() -> bool:
    try:
        with open("/proc/net/route") as f:
            for line in f.readlines()[1:]:
                p = line.split()
                if len(p) > 7 and p[0] != "lo" and p[1] == "00000000" \
                        and p[7] == "00000000":
                    return True
    except FileNotFoundError:
        pass
    try:
        with open("/proc/net/ipv6_route") as f:
            for line in f:
                p = line.split()
                if len(p) == 10 and p[9] != "lo" and p[0] == "0" * 32 \
                        and p[1] == "00":
                    return True
    except FileNotFoundError:
        pass
    return False


def require_isolated():
    """Refuse to start a daemon in the machine's own namespaces: it would
    bind real ports and reach real networks."""
    if os.stat("/proc/self/ns/pid").st_ino == _INIT_PID_NS:
        raise NotIsolated("not in a private PID namespace; "
                          "run inside testbed/sandbox")
    if _has_default_route():
        raise NotIsolated("this network namespace has a default route; "
                          "run inside testbed/sandbox")


def isolated() -> bool:
    try:
        require_isolated()
        return True
    except NotIsolated:
        return False


class NetSnmpDir:
    """A private config/state folder for one net-snmp program."""

    def __init__(self, prefix: str, keep: bool = False):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.keep = keep
        self.persist = os.path.join(self.path, "persist")
        self.mibs = os.path.join(self.path, "mibs")
        os.makedirs(self.persist, mode=0o700)
        os.makedirs(self.mibs)
        # long octet strings must stay on one output line
        self.write("snmp.conf", "hexOutputLength 0\n")

    def file(self, name: str) -> str:
        return os.path.join(self.path, name)

    def write(self, name: str, text: str) -> str:
        p = self.file(name)
        with open(p, "w") as f:
            f.write(text)
        return p

    def env(self) -> dict:
        env = dict(os.environ)
        env.update(SNMPCONFPATH=self.path, SNMP_PERSISTENT_DIR=self.persist,
                   MIBS="", MIBDIRS=self.mibs)
        return env

    def remove(self):
        if self.keep:
            return
        # Inside the sandbox the logs outlive the folder, for the scan at its end.
        keep = os.environ.get("ZAV_KEEP_LOGS")
        if keep and os.path.isdir(keep):
            name = os.path.basename(self.path)
            for entry in os.listdir(self.path):
                if entry.endswith(".log"):
                    shutil.move(os.path.join(self.path, entry),
                                os.path.join(keep, "%s-%s" % (name, entry)))
        shutil.rmtree(self.path, ignore_errors=True)


def udp_bound(port: int, host_hex: str = "0100007F") -> bool:
    want = "%s:%04X" % (host_hex, port)
    try:
        with open("/proc/net/udp") as f:
            return any(line.split()[1] == want for line in f.readlines()[1:])
    except FileNotFoundError:
        return False


def stop_process(proc: subprocess.Popen, timeout: float = 5.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_until(cond, timeout: float, what: str, proc=None, log=None,
               interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        if cond():
            return
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("%s: process exited with %s%s"
                               % (what, proc.returncode, _tail(log)))
        if time.monotonic() > deadline:
            raise TimeoutError("%s: not ready after %.1fs%s"
                               % (what, timeout, _tail(log)))
        time.sleep(interval)


def _tail(path, n=20) -> str:
    if not path:
        return ""
    try:
        with open(path, errors="replace") as f:
            lines = f.readlines()[-n:]
    except OSError:
        return ""
    return "\n--- %s ---\n%s" % (path, "".join(lines))
