#!/usr/bin/python3
"""AgentX tap: a Unix-socket relay between a sub-agent and its master that
logs every PDU as one JSON line.

    python3 -m testbed.agentx.tap --listen PATH --upstream PATH --log FILE

Bytes are forwarded unchanged, one whole PDU at a time; each PDU's log line
is flushed before the PDU is forwarded, so a peer that has seen a PDU can
rely on it being in the log.  The listen socket appears (by rename) only
once it accepts connections.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    from testbed.agentx import pdu as ax
else:
    from . import pdu as ax


class PduLog:
    def __init__(self, path):
        self._f = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def write(self, entry: dict):
        line = json.dumps(entry, sort_keys=False) + "\n"
        with self._lock:
            if self._f.closed:
                return
            self._f.write(line)
            self._f.flush()

    def close(self):
        with self._lock:
            self._f.close()


def pdu_entry(direction: str, conn: int, raw: bytes) -> dict:
    h = ax.decode_header(raw)
    e = {"dir": direction, "conn": conn, "type": h.type,
         "type_name": ax.type_name(h.type), "flags": h.flags,
         "session_id": h.session_id, "transaction_id": h.transaction_id,
         "packet_id": h.packet_id, "payload_len": h.payload_length,
         "hex": raw.hex()}
    try:
        e["decoded"] = ax.describe(ax.decode(raw))
    except (ax.DecodeError, ValueError) as exc:
        e["decoded"] = {"error": str(exc)}
    return e


class Tap:
    def __init__(self, listen, upstream, log):
        self.listen_path = listen
        self.upstream = upstream
        self.log = PduLog(log)
        self._stop = threading.Event()
        self._conns = set()
        self._lock = threading.Lock()
        self._n = 0

    def _bind(self):
        tmp = "%s.tmp%d" % (self.listen_path, os.getpid())
        for p in (tmp, self.listen_path):
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(tmp)
        os.chmod(tmp, 0o600)
        s.listen(16)
        # the final name exists only once connects succeed
        os.rename(tmp, self.listen_path)
        return s

    def serve(self):
        srv = self._bind()
        srv.settimeout(0.2)
        try:
            while not self._stop.is_set():
                try:
                    c, _ = srv.accept()
                except socket.timeout:
                    continue
                except InterruptedError:
                    continue
                c.settimeout(None)
                self._n += 1
                threading.Thread(target=self._session, args=(c, self._n),
                                 daemon=True).start()
        finally:
            srv.close()
            try:
                os.unlink(self.listen_path)
            except FileNotFoundError:
                pass
            with self._lock:
                socks = list(self._conns)
            for s in socks:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.log.close()

    def stop(self):
        self._stop.set()

    def _session(self, down_sock, n):
        up_sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            up_sock.connect(self.upstream)
        except OSError as exc:
            self.log.write({"event": "upstream_failed", "conn": n,
                            "error": str(exc)})
            up_sock.close()
            down_sock.close()
            return
        self.log.write({"event": "open", "conn": n})
        with self._lock:
            self._conns.update((down_sock, up_sock))
        t = threading.Thread(target=self._pump,
                             args=(up_sock, down_sock, "down", n), daemon=True)
        t.start()
        self._pump(down_sock, up_sock, "up", n)
        t.join()
        with self._lock:
            self._conns.discard(down_sock)
            self._conns.discard(up_sock)
        down_sock.close()
        up_sock.close()
        self.log.write({"event": "close", "conn": n})

    def _pump(self, src, dst, direction, n):
        framer = ax.Framer()
        raw_mode = False
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if raw_mode:
                    dst.sendall(data)
                    continue
                try:
                    pdus = framer.feed(data)
                except ax.DecodeError as exc:
                    # not AgentX framing any more: pass the rest through
                    self.log.write({"event": "framing_error", "conn": n, "error": str(exc),
                                    "direction": direction})
                    dst.sendall(framer.pending)
                    raw_mode = True
                    continue
                for raw in pdus:
                    self.log.write(pdu_entry(direction, n, raw))
                    dst.sendall(raw)
            if framer.pending and not raw_mode:
                self.log.write({"event": "partial", "conn": n,
                                "direction": direction,
                                "hex": framer.pending.hex()})
                dst.sendall(framer.pending)
        except OSError:
            pass
        finally:
            for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
                try:
                    s.shutdown(how)
                except OSError:
                    pass


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--listen", required=True, help="Unix socket to accept on")
    ap.add_argument("--upstream", required=True, help="master's Unix socket")
    ap.add_argument("--log", required=True, help="JSON-lines PDU log")
    args = ap.parse_args(argv)
    tap = Tap(args.listen, args.upstream, args.log)
    signal.signal(signal.SIGTERM, lambda *_: tap.stop())
    signal.signal(signal.SIGINT, lambda *_: tap.stop())
    tap.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
