"""Runs testbed/agentx/tap.py between a sub-agent and the master."""

import json
import os
import subprocess
import tempfile
import time
from typing import Optional

from ._common import stop_process, wait_until

TAP = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                   "agentx", "tap.py")


class AgentxTap:
    """Sub-agents connect to `listen`; the tap connects on to `upstream`.
    log: JSON-lines file (default: a new temp file)."""

    def __init__(self, listen: str, upstream: str, log: Optional[str] = None,
                 startup_timeout: float = 10.0):
        self.listen = listen
        self.upstream = upstream
        if log is None:
            fd, log = tempfile.mkstemp(prefix="zav-agentx-tap-",
                                       suffix=".jsonl")
            os.close(fd)
        self.log_path = log
        self.startup_timeout = startup_timeout
        self.proc = None

    def start(self):
        with open(self.log_path + ".stderr", "wb") as err:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", TAP, "--listen", self.listen,
                 "--upstream", self.upstream, "--log", self.log_path],
                stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        try:
            wait_until(lambda: os.path.exists(self.listen),
                       self.startup_timeout, "agentx tap", self.proc,
                       self.log_path + ".stderr")
        except BaseException:
            self.stop()
            raise
        return self

    def entries(self) -> list:
        """Every log line: PDU entries (with "dir") and events (with
        "event": open, close, upstream_failed, partial, framing_error)."""
        out = []
        try:
            with open(self.log_path) as f:
                for line in f:
                    if line.endswith("\n"):
                        out.append(json.loads(line))
        except FileNotFoundError:
            pass
        return out

    def pdus(self, type_name: Optional[str] = None,
             direction: Optional[str] = None) -> list:
        return [e for e in self.entries() if "dir" in e
                and (type_name is None or e["type_name"] == type_name)
                and (direction is None or e["dir"] == direction)]

    def wait_for(self, type_name: str, direction: Optional[str] = None,
                 match=None, timeout: float = 10.0) -> dict:
        """First PDU entry of that type (and direction, and predicate)."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.pdus(type_name, direction):
                if match is None or match(e):
                    return e
            if time.monotonic() > deadline:
                raise TimeoutError("no %s PDU in %s after %.1fs"
                                   % (type_name, self.log_path, timeout))
            time.sleep(0.05)

    def stop(self):
        stop_process(self.proc)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
