"""localcli storage filesystem list on a host whose volumes come and go:
the first call lists two volumes, the second and third three, every later
one only the heading. The calls so far are counted in the calls log."""

import json
import os

ANSWERS = ["fs-list-2.txt", "fs-list-3.txt", "fs-list-3.txt"]
LAST = "fs-list-none.txt"


def calls_log():
    value = os.environ.get("ZAV_CALLS")
    if value:
        return value
    try:
        with open("/run/testbed/env", encoding="utf-8") as env:
            for line in env:
                key, _, val = line.rstrip("\n").partition("=")
                if key == "ZAV_CALLS":
                    return val
    except OSError:
        pass
    return None


def earlier_calls(argv):
    path = calls_log()
    if not path:
        return 0
    count = 0
    try:
        with open(path, encoding="utf-8") as log:
            for line in log:
                try:
                    if json.loads(line).get("argv") == argv:
                        count += 1
                except ValueError:
                    pass
    except OSError:
        pass
    return count


def run(argv, profile_dir):
    n = earlier_calls(argv)
    name = ANSWERS[n] if n < len(ANSWERS) else LAST
    with open(os.path.join(profile_dir, name), encoding="utf-8") as f:
        return f.read(), "", 0
