#!/usr/bin/python3
"""The event-log unit of the dual-microSD boot device: a 64 KiB image of
event texts, oldest first, each ended by a NUL, the rest NUL bytes.

An event is "YYYY:MM:DD:hh:mm:ss:<session>:<text>"; its first 20 characters
are its timestamp. The agent splits words at blanks, so a value sits at a
fixed word position when the text follows the prefix without a blank:
"...:3:Quillon part number ZQ-5001-02" has the part number as its fourth word.

    sdlog.py SPEC.json OUT    SPEC: {"events": [["2026:12:20:08:00:00", 3, "text"], ...]}
"""

import json
import sys

SIZE = 64 * 1024


def event(time, session, text):
    return f"{time}:{session}:{text}"


def build(events, size=SIZE):
    data = b"".join(event(*e).encode("ascii") + b"\0" for e in events)
    if len(data) > size:
        raise ValueError(f"{len(data)} bytes of events do not fit in {size}")
    return data + bytes(size - len(data))


def write(path, events):
    with open(path, "wb") as f:
        f.write(build(events))


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        write(sys.argv[2], json.load(f)["events"])
