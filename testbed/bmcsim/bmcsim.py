#!/usr/bin/python3
"""BMC simulator of the test bed: the BMC channel nodes and the IPMI system
interface, served over Unix SOCK_SEQPACKET sockets at the host's device paths.

    bmcsim.py [--generation N] [--firmware MAJOR.MINOR] [--firmware-date Y-M-D]
              [--agentx-master PATH] [--security-state N]
              [--channels N] [--fault NAME[=VALUE]]... [--state-dir DIR]
              [--ready-fd FD]

State folder (default /run/testbed/bmc):
  control.json    the BMC's settings and fault switches; re-read whenever it
                  changes, so a test can switch them while the suite runs
                  (see control.py for the keys);
  variables.json  the NVRAM variable store, name -> value in hex; re-read on
                  each request, rewritten after each write;
  requests.jsonl  one JSON object per event received (opens, closes,
                  channel packets, IPMI requests).

Every accepted connection first receives one byte (GRANT): the opener then
holds the node. Channel nodes are opened exclusively: while a node is held
its listening socket is closed, so a second open is refused, and one that
slipped into the backlog is closed without the grant (the device layer reads
both as a busy device).
"""

import argparse
import json
import os
import selectors
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The checkout, for testbed.lib (the secret registry of the scan after a run).
sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
import klix_service  # noqa: E402  (security, DRAX and BLOB store)
import bmclink  # noqa: E402  (service 13: the BMC link of the assistant daemons)
import blackbox  # noqa: E402  (service 17 and /joxwrite: the health log)
import redfish  # noqa: E402  (HTTPS Redfish on the vNIC, generation 7 and later)

CHANNEL_DIR = "/vmfs/devices/char/vmkdriver"
CHANNEL_PREFIX = CHANNEL_DIR + "/cvvyr-d0ccb"
DRIVER_FILE = "/vmfs/devices/cvvyr-d0ccb0"
IPMI_NODE = "/dev/ipmi0"

HDR = struct.Struct("<HHHBB")           # PktLen, Sequence, Command, ServiceId, Flags
IPMI_HDR = struct.Struct("<IqiHBBBBH")  # kind, msgid, addr type, channel, lun, netfn, cmd, 0, length
assert HDR.size == 8 and IPMI_HDR.size == 24

GRANT = b"\x01"   # first packet on every accepted connection

CMD_STATUS = 0x0002
CMD_IPV4 = 0x0032
CMD_IPV6 = 0x0120
CMD_ERROR = 0xFFFF
ERROR_UNKNOWN_COMMAND = 0xFFFF0001

IPMI_RESPONSE_RECV_TYPE = 1
NETFN_APP, CMD_GET_DEVICE_ID = 0x06, 0x01
NETFN_OEM_NVRAM, CMD_NVRAM = 0x36, 0x02
EV_GET, EV_SET = 4, 5
EV_OK, EV_NOT_FOUND = 0x00, 0x88
CC_OK, CC_BAD_LENGTH, CC_BAD_FIELD, CC_INVALID_COMMAND = 0x00, 0xC7, 0xCC, 0xC1

DEFAULT_CONTROL = {
    "generation": 6,
    "firmware": "2.40",
    "firmware_date": "2025-04-09",
    "security_state": 0,
    # Controller chip code (byte 68): below 6 it stands for generations 1 to 3
    # whatever byte 71 says, so the default is a chip of the later ones.
    "chip": 7,
    "ipv4": "16.1.15.1",
    "ipv6": {"status": 0, "options": 3,
             "entries": [{"address": "fe80::1", "state": 0}]},
    "faults": {},
}
# Fault switches (key of "faults"):
#   silence: true          channel requests get no reply
#   error_reply: CODE      every channel request gets an error reply with CODE
#   short_reply: N         channel replies are cut to N bytes
#   busy: true | [N, ...]  nodes held by someone else (opens refused)
#   missing: true | [N...] nodes that do not exist
#   ipmi_silence: true     IPMI requests get no reply
#   ipmi_completion: CODE  IPMI replies carry completion code CODE only
#   ipmi_missing: true     /dev/ipmi0 does not exist
#   nvram_set_status: CODE NVRAM writes are refused with status CODE


def now():
    return round(time.time(), 6)


class Store:
    """The NVRAM variables, kept in a JSON file a test may read and change."""

    def __init__(self, path):
        self.path = path
        if not os.path.exists(path):
            self._write({})

    def load(self):
        try:
            with open(self.path) as f:
                return {k: bytes.fromhex(v) for k, v in json.load(f).items()}
        except (OSError, ValueError):
            return {}

    def _write(self, data):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(data, f, indent=1, sort_keys=True)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)

    def set(self, name, value):
        data = {k: v.hex() for k, v in self.load().items()}
        data[name] = value.hex()
        self._write(data)


class Simulator:
    def __init__(self, args):
        self.state_dir = args.state_dir
        os.makedirs(self.state_dir, exist_ok=True)
        self.control_path = os.path.join(self.state_dir, "control.json")
        self.log_path = os.path.join(self.state_dir, "requests.jsonl")
        self.store = Store(os.path.join(self.state_dir, "variables.json"))
        self.channels = args.channels
        control = json.loads(json.dumps(DEFAULT_CONTROL))
        control["generation"] = args.generation
        if args.firmware:
            control["firmware"] = args.firmware
        if args.firmware_date:
            control["firmware_date"] = args.firmware_date
        if args.agentx_master:
            control["agentx_master"] = args.agentx_master
        if args.security_state is not None:
            control["security_state"] = args.security_state
        for fault in args.fault:
            name, _, value = fault.partition("=")
            control["faults"][name] = json.loads(value) if value else True
        if not os.path.exists(self.control_path):
            self._write_control(control)
        self.control = control
        self.control_mtime = None
        self.reload_control()
        self.log = open(self.log_path, "a", buffering=1)
        self.sel = selectors.DefaultSelector()
        self.listeners = {}   # node -> listening socket
        self.held = {}        # node -> connection
        self.ipmi_listener = None
        self.running = True
        # The main loop serves the channel nodes under this lock; the vNIC's
        # threads take it to reach the same dispatcher.
        self.lock = threading.RLock()
        self.log_lock = threading.Lock()
        self.blackbox = blackbox.Blackbox(self)
        self.klix = klix_service.KlixService(self)
        self.link = bmclink.BmcLink(self)
        self.redfish = redfish.RedfishServer(self)

    # ------------------------------------------------------------ control

    def _write_control(self, control):
        tmp = self.control_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(control, f, indent=1)
        os.replace(tmp, self.control_path)

    def reload_control(self):
        # The file's identity too, not its time alone: two writes within one
        # clock tick of the file system share an mtime, and tests replace the
        # file (a new inode) for every change.
        try:
            st = os.stat(self.control_path)
        except OSError:
            return
        mtime = (st.st_ino, st.st_mtime_ns, st.st_size)
        if mtime == self.control_mtime:
            return
        try:
            with open(self.control_path) as f:
                loaded = json.load(f)
        except (OSError, ValueError):
            return  # half-written by a test: keep the last good one
        control = json.loads(json.dumps(DEFAULT_CONTROL))
        control.update(loaded)
        self.control = control
        self.control_mtime = mtime

    def fault(self, name):
        return self.control.get("faults", {}).get(name)

    def node_listed(self, name, node):
        value = self.fault(name)
        return value is True or (isinstance(value, list) and node in value)

    # ------------------------------------------------------------ records

    def record(self, **fields):
        fields = {"time": now(), **fields}
        with self.log_lock:
            self.log.write(json.dumps(fields) + "\n")

    # ------------------------------------------------------------ nodes

    @staticmethod
    def node_path(node):
        return f"{CHANNEL_PREFIX}{node}"

    def _bind(self, path, listen):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        sock.bind(path)
        os.chmod(path, 0o600)
        if not listen:
            sock.close()  # the file stays; a connect to it is refused
            return None
        sock.listen(8)
        sock.setblocking(False)
        return sock

    def reconcile_nodes(self):
        """Makes every channel node match the fault switches and its holder."""
        for node in range(self.channels):
            path = self.node_path(node)
            listener = self.listeners.get(node)
            if self.node_listed("missing", node):
                want = "missing"
            elif node in self.held or self.node_listed("busy", node):
                want = "refusing"
            else:
                want = "listening"
            if want == "listening" and listener is None:
                self.listeners[node] = self._bind(path, True)
                self.sel.register(self.listeners[node], selectors.EVENT_READ, ("accept", node))
            elif want != "listening":
                if listener is not None:
                    self.sel.unregister(listener)
                    listener.close()
                    del self.listeners[node]
                exists = os.path.exists(path)
                if want == "missing" and exists:
                    os.unlink(path)
                elif want == "refusing" and not exists:
                    self._bind(path, False)
        ipmi_wanted = not self.fault("ipmi_missing")
        if ipmi_wanted and self.ipmi_listener is None:
            self.ipmi_listener = self._bind(IPMI_NODE, True)
            self.sel.register(self.ipmi_listener, selectors.EVENT_READ, ("accept_ipmi", None))
        elif not ipmi_wanted and self.ipmi_listener is not None:
            self.sel.unregister(self.ipmi_listener)
            self.ipmi_listener.close()
            self.ipmi_listener = None
            os.unlink(IPMI_NODE)

    def accept_channel(self, node):
        listener = self.listeners.pop(node)
        self.sel.unregister(listener)
        conn, _ = listener.accept()
        # Anyone who got into the backlog meanwhile loses: one opener only.
        while True:
            try:
                extra, _ = listener.accept()
                extra.close()
                self.record(iface="channel", device=node, event="refused")
            except (BlockingIOError, InterruptedError):
                break
        listener.close()
        self.grant(conn)
        self.held[node] = conn
        self.klix.opened(node)
        self.sel.register(conn, selectors.EVENT_READ, ("channel", node))
        self.record(iface="channel", device=node, event="open")

    @staticmethod
    def grant(conn):
        """Tells the opener it holds the node; a connection closed without
        this byte was refused."""
        try:
            conn.send(GRANT)
        except OSError:
            pass

    def close_channel(self, node):
        conn = self.held.pop(node)
        self.klix.closed(node)
        self.link.closed(node)
        self.sel.unregister(conn)
        conn.close()
        self.record(iface="channel", device=node, event="close")
        self.reconcile_nodes()

    # ------------------------------------------------------------ channel

    def serve_channel(self, node):
        conn = self.held[node]
        try:
            packet = conn.recv(65536)
        except OSError:
            packet = b""
        if not packet:
            self.close_channel(node)
            return
        replies, drop = self.channel_packet(node, packet)
        if drop:
            self.close_channel(node)
            return
        for reply in replies:
            try:
                conn.send(reply)
            except OSError:
                pass

    def channel_packet(self, node, packet, iface="channel"):
        """The channel service's answer to one packet from node: (replies,
        drop the channel). The vNIC websocket comes here too."""
        self.reload_control()
        entry = {"iface": iface, "device": node, "event": "request",
                 "length": len(packet), "data": packet.hex()}
        replies, drop = [], False
        if len(packet) >= HDR.size:
            pktlen, seq, cmd, service, flags = HDR.unpack_from(packet)
            entry.update(pktlen=pktlen, sequence=seq, command=cmd, service=service, flags=flags)
            if self.link.claims(packet):
                replies, notes = self.link.serve(node, packet)
            else:
                replies, notes, drop = self.klix.serve(node, packet, self.channel_reply)
            entry.update(notes)
        self.record(**entry)
        if len(packet) < HDR.size or self.fault("silence"):
            return [], False
        if drop:
            return [], True
        short = self.fault("short_reply")
        if isinstance(short, int) and not isinstance(short, bool):
            replies = [reply[:short] for reply in replies]
        return replies, False

    @staticmethod
    def error_reply(seq, code):
        return HDR.pack(12, seq, CMD_ERROR, 0, 0) + struct.pack("<I", code & 0xFFFFFFFF)

    def channel_reply(self, seq, cmd):
        c = self.control
        if cmd == CMD_STATUS:
            body = bytearray(100)
            major, _, minor = str(c["firmware"]).partition(".")
            body[16] = int(minor or 0) & 0xFF
            body[17] = int(major) & 0xFF
            year, month, day = (int(x) for x in str(c["firmware_date"]).split("-"))
            date = ((year - 1990) & 0x3F) << 10 | (month & 0xF) << 6 | (day & 0x1F) << 1
            struct.pack_into("<I", body, 18, date << 16)
            body[68] = int(c.get("chip", 0)) & 0xFF
            body[71] = int(c["generation"]) & 0xFF
            body[72] = int(c.get("security_state", 0)) & 0xFF
        elif cmd == CMD_IPV4:
            body = bytearray(276)
            octets = [int(x) for x in c["ipv4"].split(".")]
            body[32:36] = bytes(reversed(octets))
        elif cmd == CMD_IPV6:
            body = bytearray(512)
            v6 = c["ipv6"]
            struct.pack_into("<II", body, 8, v6.get("status", 0), v6.get("options", 0))
            for i, e in enumerate(v6.get("entries", [])[:12]):
                at = 20 + 20 * i
                body[at:at + 16] = socket.inet_pton(socket.AF_INET6, e["address"])
                body[at + 18] = e.get("state", 0) & 0xFF
            # Entries not given are unused, not valid addresses.
            for i in range(len(v6.get("entries", [])), 12):
                body[20 + 20 * i + 18] = 0xFF
        else:
            return self.error_reply(seq, ERROR_UNKNOWN_COMMAND)
        HDR.pack_into(body, 0, len(body), seq, cmd | 0x8000, 0, 0)
        return bytes(body)

    # ------------------------------------------------------------ IPMI

    def accept_ipmi(self):
        conn, _ = self.ipmi_listener.accept()
        self.grant(conn)
        self.sel.register(conn, selectors.EVENT_READ, ("ipmi", conn))

    def serve_ipmi(self, conn):
        try:
            msg = conn.recv(65536)
        except OSError:
            msg = b""
        if not msg:
            self.sel.unregister(conn)
            conn.close()
            return
        self.reload_control()
        if len(msg) < IPMI_HDR.size:
            self.record(iface="ipmi", event="runt", data=msg.hex())
            return
        kind, msgid, atype, chan, lun, netfn, cmd, _, length = IPMI_HDR.unpack_from(msg)
        data = msg[IPMI_HDR.size:IPMI_HDR.size + length]
        entry = {"iface": "ipmi", "event": "request", "msgid": msgid, "addr_type": atype,
                 "channel": chan, "lun": lun, "netfn": netfn, "cmd": cmd, "data": data.hex()}
        response, ev = self.ipmi_response(netfn, cmd, data)
        if ev is not None:
            entry["ev"] = ev
        self.record(**entry)
        if self.fault("ipmi_silence"):
            return
        forced = self.fault("ipmi_completion")
        if forced is not None:
            response = bytes([forced & 0xFF])
        reply = IPMI_HDR.pack(IPMI_RESPONSE_RECV_TYPE, msgid, atype, chan, lun,
                              netfn | 1, cmd, 0, len(response)) + response
        try:
            conn.send(reply)
        except OSError:
            pass

    def ipmi_response(self, netfn, cmd, data):
        """(response data with the completion code first, decoded NVRAM request)."""
        if netfn == NETFN_APP and cmd == CMD_GET_DEVICE_ID:
            major, _, minor = str(self.control["firmware"]).partition(".")
            minor_bcd = int(f"{int(minor or 0) % 100:02d}", 16)
            body = bytes([0x20, 0x01, int(major) & 0x7F, minor_bcd, 0x02, 0xBF,
                          0x0B, 0x00, 0x00, 0x00, 0x20, 0, 0, 0, 0])
            cut = self.control.get("device_id_length")
            return bytes([CC_OK]) + (body[:cut] if isinstance(cut, int) else body), None
        if netfn != NETFN_OEM_NVRAM or cmd != CMD_NVRAM:
            return bytes([CC_INVALID_COMMAND]), None
        if len(data) < 4:
            return bytes([CC_BAD_LENGTH]), {"op": "invalid"}
        op, size = data[0], struct.unpack_from("<H", data, 1)[0]
        end = data.find(b"\0", 3)
        if end < 0:
            return bytes([CC_BAD_LENGTH]), {"op": "invalid"}
        name = data[3:end].decode("ascii", "replace")
        if op == EV_GET:
            ev = {"op": "get", "name": name, "size": size}
            value = self.store.load().get(name)
            if value is None:
                return bytes([CC_OK, 0, EV_NOT_FOUND, 0, 0]), ev
            # The whole value goes back; the caller checks it against its buffer.
            return bytes([CC_OK, 0, EV_OK]) + struct.pack("<H", len(value)) + value, ev
        if op == EV_SET:
            value = data[end + 1:end + 1 + size]
            ev = {"op": "set", "name": name, "size": size, "value": value.hex()}
            if len(value) != size:
                return bytes([CC_BAD_LENGTH]), ev
            refused = self.fault("nvram_set_status")
            if refused is not None:
                return bytes([CC_OK, 0, refused & 0xFF]) + struct.pack("<H", size), ev
            self.store.set(name, value)
            return bytes([CC_OK, 0, EV_OK]) + struct.pack("<H", size), ev
        return bytes([CC_BAD_FIELD]), {"op": "invalid", "name": name}

    # ------------------------------------------------------------ loop

    def run(self, ready_fd):
        os.makedirs(CHANNEL_DIR, exist_ok=True)
        if not os.path.exists(DRIVER_FILE):
            open(DRIVER_FILE, "a").close()
        self.reconcile_nodes()
        self.redfish.reconcile()
        reconciled = self.control_mtime
        self.record(event="start", generation=self.control["generation"])
        if ready_fd is not None:
            os.write(ready_fd, b"ready\n")
            os.close(ready_fd)
        while self.running:
            for key, _ in self.sel.select(timeout=0.1):
                with self.lock:
                    self.dispatch(key.data)
            with self.lock:
                self.reload_control()
                if self.control_mtime != reconciled:
                    self.reconcile_nodes()
                    self.redfish.reconcile()
                    reconciled = self.control_mtime
        self.redfish.stop()
        for node in range(self.channels):
            try:
                os.unlink(self.node_path(node))
            except FileNotFoundError:
                pass

    def dispatch(self, data):
        what, arg = data
        if what == "accept":
            self.accept_channel(arg)
        elif what == "accept_ipmi":
            self.accept_ipmi()
        elif what == "channel":
            self.serve_channel(arg)
        elif what == "ipmi":
            self.serve_ipmi(arg)
        elif what == "bmclink":
            self.link.ready(arg)

    def stop(self, *_):
        self.running = False


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--generation", type=int, default=6)
    p.add_argument("--firmware")
    p.add_argument("--firmware-date")
    p.add_argument("--agentx-master", metavar="PATH",
                   help="the AgentX master socket the BMC link bridges to (control agentx_master)")
    p.add_argument("--security-state", type=int, metavar="N",
                   help="security state of the BMC status; above 3 the channel requires security")
    p.add_argument("--channels", type=int, default=16)
    p.add_argument("--fault", action="append", default=[])
    p.add_argument("--state-dir", default="/run/testbed/bmc")
    p.add_argument("--ready-fd", type=int)
    args = p.parse_args()
    sim = Simulator(args)
    signal.signal(signal.SIGTERM, sim.stop)
    signal.signal(signal.SIGINT, sim.stop)
    sim.run(args.ready_fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
