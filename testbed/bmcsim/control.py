"""Test-side control of the BMC simulator (bmcsim.py): start it, change its
settings and fault switches, set and read its NVRAM variables, read the
requests it received.

    from testbed.bmcsim import control
    bmc = control.start(generation=6)          # or control.attach() under --bmc
    bmc.set(faults={"silence": True})
    bmc.set_variable("ZRHVM8", (30).to_bytes(4, "little"))
    bmc.requests(iface="ipmi")
    bmc.stop()
"""

import json
import os
import subprocess
import time

from testbed.lib import records

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "bmcsim.py")
DEFAULT_DIR = "/run/testbed/bmc"


class Bmc:
    def __init__(self, state_dir, process=None):
        self.state_dir = state_dir
        self.process = process

    def _path(self, name):
        return os.path.join(self.state_dir, name)

    def _write_json(self, name, data):
        tmp = self._path(name + ".tmp")
        with open(tmp, "w") as f:
            json.dump(data, f, indent=1)
        os.replace(tmp, self._path(name))

    def control(self):
        with open(self._path("control.json")) as f:
            return json.load(f)

    def set(self, **settings):
        """Changes top-level settings (generation, firmware, firmware_date,
        ipv4, ipv6, faults, ...); the simulator picks them up within 0.1 s
        and at its next request."""
        c = self.control()
        c.update(settings)
        self._write_json("control.json", c)
        # The simulator sees the change by mtime; make sure it differs.
        time.sleep(0.15)

    def variables(self):
        with open(self._path("variables.json")) as f:
            return {k: bytes.fromhex(v) for k, v in json.load(f).items()}

    def set_variable(self, name, value):
        v = {k: b.hex() for k, b in self.variables().items()}
        if value is None:
            v.pop(name, None)
        else:
            v[name] = bytes(value)
        v = {k: (b if isinstance(b, str) else b.hex()) for k, b in v.items()}
        self._write_json("variables.json", v)

    def clear_variables(self):
        self._write_json("variables.json", {})

    def requests(self, **match):
        """Logged events whose fields equal every given value."""
        try:
            entries = records.read_jsonl(self._path("requests.jsonl"))
        except FileNotFoundError:
            return []
        return [e for e in entries if all(e.get(k) == v for k, v in match.items())]

    def sessions(self):
        """Live Redfish sessions of the vNIC service."""
        with open(self._path("sessions.json")) as f:
            return json.load(f)["live"]

    def session_ids(self):
        """Ids of the live Redfish sessions (the Location's last part)."""
        with open(self._path("sessions.json")) as f:
            return json.load(f)["ids"]

    def redfish_connections(self):
        """Ids of the TLS connections the vNIC service accepted."""
        return [e["conn"] for e in self.requests(iface="redfish", event="tls")]

    SECURITY_COMMANDS = {0x0140: "certificate", 0x0141: "key agreement", 0x0078: "login/logout",
                         0x014A: "certificate login", 0x0124: "credential probe"}

    def security_lines(self):
        """One text per logged channel-security request (certificate, key
        agreement, login, probe): what the BMC saw of a secured channel."""
        out = []
        for r in self.requests(iface="channel", event="request"):
            name = self.SECURITY_COMMANDS.get(r.get("command"))
            if name is None:
                continue
            text = "node %s seq 0x%04X cmd 0x%04X %-17s %s" % (
                r.get("device"), r.get("sequence", 0), r["command"], name,
                "encrypted" if r.get("encrypted") else "in clear")
            if r.get("encrypted"):
                text += " iv %s session id %s" % (
                    r.get("iv"), "ok" if r.get("session_id_ok") else "unknown")
            out.append(text)
        return out

    def clear_requests(self):
        open(self._path("requests.jsonl"), "w").close()

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(timeout=10)
            self.process = None


def start(generation=6, state_dir=DEFAULT_DIR, args=()):
    """Starts a simulator (inside the sandbox) and waits until it serves."""
    os.makedirs(state_dir, exist_ok=True)
    for name in ("control.json", "variables.json", "requests.jsonl"):
        try:
            os.unlink(os.path.join(state_dir, name))
        except FileNotFoundError:
            pass
    rfd, wfd = os.pipe()
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-I", SIMULATOR, "--generation", str(generation),
         "--state-dir", state_dir, "--ready-fd", str(wfd), *args],
        pass_fds=(wfd,), stdin=subprocess.DEVNULL)
    os.close(wfd)
    with os.fdopen(rfd) as r:
        line = r.readline()
    if line.strip() != "ready":
        proc.kill()
        raise RuntimeError("BMC simulator did not start")
    return Bmc(state_dir, proc)


def attach(state_dir=None):
    """The simulator that `testbed/sandbox --bmc GEN` started."""
    return Bmc(state_dir or os.environ.get("ZAV_BMC", DEFAULT_DIR))
