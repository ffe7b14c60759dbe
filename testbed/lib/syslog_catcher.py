"""The sandbox's syslog catcher.

Binds a datagram socket (the sandbox's /dev/log, mode 0666) and appends one
JSON object per received datagram to the output file, one line each, written
at once:

    {"raw": text as received, "pri": int, "facility": int, "severity": int,
     "ident": str, "pid": int or null, "msg": str}

It understands the glibc format "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MSG"; MSG
is kept exactly as received (a trailing newline included). Bytes that are not
UTF-8 are kept as surrogate escapes (json.loads gives them back;
.encode("utf-8", "surrogateescape") restores the bytes). A datagram that does
not fit the format is still recorded: pri from a leading "<N>" (else -1),
ident "", pid null, msg the text after the PRI.

With --copy-fd N (repeatable) each datagram is also written to descriptor N
as one text line: the datagram as received, its trailing newline dropped.
"""

import argparse
import json
import os
import re
import socket

HEADER = re.compile(
    r"<(?P<pri>\d{1,3})>"
    r"(?:(?P<stamp>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) "
    r"(?P<ident>[^\n]*?)(?:\[(?P<pid>\d+)\])?: )?",
)


def parse(raw):
    """The record for one datagram's text."""
    record = {"raw": raw, "pri": -1, "facility": -1, "severity": -1,
              "ident": "", "pid": None, "msg": raw}
    match = HEADER.match(raw)
    if match:
        pri = int(match["pri"])
        record.update(pri=pri, facility=pri >> 3, severity=pri & 7,
                      msg=raw[match.end():])
        if match["stamp"] is not None:
            record["ident"] = match["ident"]
            record["pid"] = int(match["pid"]) if match["pid"] else None
    return record


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--ready-fd", type=int,
                        help="write 'ready' to this descriptor once bound")
    parser.add_argument("--copy-fd", type=int, action="append", default=[],
                        help="also write each line as text to this descriptor")
    args = parser.parse_args()

    out = os.open(args.output, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    sock.bind(args.socket)
    os.chmod(args.socket, 0o666)
    if args.ready_fd is not None:
        os.write(args.ready_fd, b"ready\n")
        os.close(args.ready_fd)

    while True:
        data = sock.recv(1 << 17)
        raw = data.decode("utf-8", "surrogateescape")
        line = json.dumps(parse(raw)) + "\n"
        os.write(out, line.encode("utf-8"))
        text = raw[:-1] if raw.endswith("\n") else raw
        for fd in args.copy_fd:
            try:
                os.write(fd, (text + "\n").encode("utf-8", "surrogateescape"))
            except OSError:
                pass  # a closed terminal or full disk must not stop the catcher


if __name__ == "__main__":
    main()
