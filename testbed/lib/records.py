"""What the sandbox records, for tests running inside it.

    from testbed.lib import records      # with the checkout on sys.path
    records.wait_for(records.syslog, lambda r: r["ident"] == "zavdv")
    [c for c in records.calls() if c["argv"][0] == "reboot"]

syslog() reads the syslog catcher's lines, calls() the fake host commands'
log; both are lists of dicts, oldest first (testbed/README.md gives their
fields). The syslog catcher works asynchronously: wait for a line rather
than read once right after logging.
"""

import json
import os
import time

ENV_FILE = "/run/testbed/env"


def env():
    """The sandbox's ZAV_* settings, from its env file."""
    settings = {}
    with open(ENV_FILE, encoding="utf-8") as lines:
        for line in lines:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                settings[key] = value
    return settings


def read_jsonl(path):
    """The JSON objects of a JSON-lines file (a partly written last line is left out)."""
    with open(path, encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.endswith("\n")]


def syslog():
    return read_jsonl(os.environ.get("ZAV_SYSLOG") or env()["ZAV_SYSLOG"])


def calls():
    return read_jsonl(os.environ.get("ZAV_CALLS") or env()["ZAV_CALLS"])


def wait_for(read, match, timeout=5.0, interval=0.01):
    """The first record of read() that match accepts, waiting up to timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        for record in read():
            if match(record):
                return record
        if time.monotonic() >= deadline:
            raise TimeoutError(f"no matching record within {timeout} s")
        time.sleep(interval)
