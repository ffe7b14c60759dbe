"""A stand-in for zavdCli and joxdv on the host side of qrndv's FIFOs.

Writes requests to qrndv's request FIFO byte by byte as this module encodes
them (its own encoder: header size 9, reserved u16, code u16, payload size
u32, sender pid u32, 4 zero bytes, host byte order), reads the reply from a
reply FIFO of its own, and reads the token FIFO as joxdv does.

  python3 -m testbed.zavcli.client request CODE USER PASSWORD [--pid N]
  python3 -m testbed.zavcli.client token [--wait S]
"""

import argparse
import errno
import os
import select
import struct
import sys
import time

REQUEST_FIFO = "/var/run/zav-qrnd-regular"
REPLY_PREFIX = "/var/run/cvlzavcli"
TOKEN_FIFO = "/opt/zavdv/tmp/.zavdp"
HEADER = struct.Struct("=BHHII4x")  # 17 bytes, no padding
RESPONSE = struct.Struct("=ii")
SET_CREDENTIALS, CREATE_APP_ACCOUNT, REACTIVATE_APP_TOKEN = 259, 260, 261


def encode_header(code, payload_size, pid, header_size=9):
    return HEADER.pack(header_size, 0, code, payload_size, pid)


def login_payload(user, password, user_offset=0, password_offset=None, user_len=None,
                  password_len=None):
    user, password = user.encode(), password.encode()
    if password_offset is None:
        password_offset = len(user)
    return struct.pack("=QQQQ", user_offset, len(user) if user_len is None else user_len,
                       password_offset,
                       len(password) if password_len is None else password_len) + user + password


def request_bytes(code, user, password, pid):
    payload = login_payload(user, password)
    return encode_header(code, len(payload), pid), payload


class ReplyFifo:
    """The client's reply FIFO (mode 0600), read without a time limit of its own."""

    def __init__(self, pid):
        self.path = REPLY_PREFIX + str(pid)
        if os.path.lexists(self.path):
            os.unlink(self.path)
        os.mkfifo(self.path, 0o600)
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)

    def read(self, timeout=30.0):
        """(status, detail), or None when no whole reply came in time."""
        data = b""
        until = time.monotonic() + timeout
        while len(data) < HEADER.size + RESPONSE.size:
            left = until - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.fd, 64)
            if not chunk:
                time.sleep(0.01)  # no writer yet
                continue
            data += chunk
        header = HEADER.unpack(data[:HEADER.size])
        if header[0] != 9 or header[3] != RESPONSE.size:
            raise ValueError("bad reply header %r" % (header,))
        return RESPONSE.unpack(data[HEADER.size:HEADER.size + RESPONSE.size])

    def close(self):
        os.close(self.fd)
        os.unlink(self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_request_fifo(wait=30.0):
    until = time.monotonic() + wait
    while True:
        try:
            return os.open(REQUEST_FIFO, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno not in (errno.ENOENT, errno.ENXIO) or time.monotonic() > until:
                raise
            time.sleep(0.05)


def send_raw(parts, gap=0.0, wait=30.0):
    """Writes each byte string in turn, gap seconds apart."""
    fd = open_request_fifo(wait)
    try:
        for i, part in enumerate(parts):
            if i and gap:
                time.sleep(gap)
            os.write(fd, part)
    finally:
        os.close(fd)


def request(code, user, password, pid=None, gap=0.0, timeout=30.0):
    pid = os.getpid() if pid is None else pid
    with ReplyFifo(pid) as reply:
        send_raw(request_bytes(code, user, password, pid), gap)
        return reply.read(timeout)


def read_token(wait=120.0):
    """Reads the token FIFO as joxdv does: one read, then close."""
    try:
        os.mkfifo(TOKEN_FIFO, 0o600)
    except FileExistsError:
        pass  # qrndv made it first
    fd = os.open(TOKEN_FIFO, os.O_RDONLY | os.O_NONBLOCK)
    try:
        until = time.monotonic() + wait
        while time.monotonic() < until:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                data = os.read(fd, 4095)
                if data:
                    return data
                time.sleep(0.05)  # a writer came and went without a token
        return None
    finally:
        os.close(fd)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    r = sub.add_parser("request")
    r.add_argument("code", type=int)
    r.add_argument("user")
    r.add_argument("password")
    r.add_argument("--pid", type=int)
    t = sub.add_parser("token")
    t.add_argument("--wait", type=float, default=120.0)
    args = ap.parse_args()
    if args.what == "request":
        print(request(args.code, args.user, args.password, args.pid))
    else:
        token = read_token(args.wait)
        print(repr(token))
        return 0 if token else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
