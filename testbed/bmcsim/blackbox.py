"""The simulated BMC's health-log service (Blackbox): service 17 on the
channel nodes and POST "/joxwrite" on the vNIC's HTTPS server (generation 7).

Every request is a 1008-byte record (KLIX header, u32 group, u32 function,
function fields); the answer is a 592-byte reply (KLIX header with Command
0x8000, s32 ReturnCode at 8, function data from 12). The service keeps the
classes, feeders, code and field descriptors and each feeder handle's code,
and logs one "blackbox" event per request (function name and its fields),
and one "record" event per record written, decoded by its field descriptors:
  {"iface": "blackbox", "event": "record", "class": 1, "code": 3,
   "code_name": "OS Info", "function": 6, "instance": 0, "size": 36,
   "fields": {"Name": 5, ...}, "data": "<hex>"}

Result codes: 0 done, 5 invalid handle, 2 unknown class, 22 bad request.

The status request (group 3, function 11) is logged with its header fields
(pkt_len, command, service, flags), its u32 argument at 16 and the offsets
from 20 on that are not zero ("nonzero"); the reply carries 1 (or the fault
"blackbox_status_value") at 12.

/joxwrite checks a live "X-Auth-Token", "X-JOX-KEY" (base64 HMAC-SHA-384 of
the key message with its zero byte, keyed by the first 47 characters of the
UUID text in 48 zero-filled bytes) and "X-FUNC-TYPE"; it logs the header names
in the order they came. Control: "blackbox_uuid" (default the text of the
default host profile), "blackbox_key_message" (the product's default).

Faults (control "faults"):
  blackbox_forget: N        forgets every feeder once per new value of N, so
                            requests on old handles get 5
  blackbox_status: CODE     /joxwrite answers CODE with no body
  blackbox_empty: true      /joxwrite answers 200 with an empty body
  blackbox_content_type: T  /joxwrite answers with Content-Type T
  blackbox_result: {"function": F, "code": C, "count": N}  ReturnCode C for
                            function F (the first N times)
  blackbox_status_value: V  the status request's answer at 12
"""

import base64
import hashlib
import hmac
import struct

HDR = struct.Struct("<HHHBB")
REQUEST_SIZE = 1008
REPLY_SIZE = 592
SERVICE = 17
DEFAULT_UUID = "FF003342-DCD6-71BA-0A6A-F91C57132599"
DEFAULT_MESSAGE = "ZAV-health-log/joxwrite-key-message/v1:host-agent-feeder-0000001"
INVALID_HANDLE = 5
UNKNOWN_CLASS = 2
BAD_REQUEST = 22

LOG_FUNCTIONS = {6: "LogBlackboxData", 7: "LogBlackboxDataArray",
                 8: "LogBlackboxDataInstance", 9: "LogBlackboxDataInstance",
                 11: "LogBlackboxDataStatic"}


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def text(data, offset, room):
    raw = bytes(data[offset:offset + room])
    return raw.split(b"\0", 1)[0].decode("latin-1")


def key_proof(uuid, message):
    key = uuid.upper().encode()[:47].ljust(48, b"\0")
    mac = hmac.new(key, message.encode() + b"\0", hashlib.sha384).digest()
    return base64.b64encode(mac).decode()


def decode_fields(fields, data):
    """The record as {name: value} by its field descriptors (index order)."""
    out, pos = {}, 0
    for index in sorted(fields):
        size, name = fields[index]
        if size == 0:
            end = data.find(b"\0", pos)
            if end < 0:
                out[name] = data[pos:].decode("latin-1")
                pos = len(data)
                break
            out[name] = data[pos:end].decode("latin-1")
            pos = end + 1
        else:
            if pos + size > len(data):
                out[name] = None
                pos = len(data)
                continue
            out[name] = int.from_bytes(data[pos:pos + size], "little")
            pos += size
    return out, pos


class Blackbox:
    def __init__(self, sim):
        self.sim = sim
        self.classes = {}      # number -> name
        self.next_class = 1
        self.feeders = {}      # handle -> {"name", "class", "flags", "size", "count", "code"}
        self.next_handle = 1
        self.codes = {}        # (class, code) -> {"name", "level", "flags"}
        self.fields = {}       # (class, code) -> {index: (size, name)}
        self.forgotten = None
        self.results = {}

    def fault(self, name):
        return self.sim.fault(name)

    # ------------------------------------------------------------ requests

    def serve(self, request, iface):
        """The 592-byte reply to one request (bytes)."""
        forget = self.fault("blackbox_forget")
        if forget is not None and forget is not False and forget != self.forgotten:
            self.forgotten = forget
            self.feeders.clear()
        seq = HDR.unpack_from(request)[1] if len(request) >= 8 else 0
        reply = bytearray(REPLY_SIZE)
        HDR.pack_into(reply, 0, REPLY_SIZE, seq, 0x8000, SERVICE, 0)
        entry = {"iface": iface, "event": "blackbox", "sequence": seq}
        if len(request) != REQUEST_SIZE or HDR.unpack_from(request)[0] != REQUEST_SIZE:
            entry.update(reason="request of %d bytes" % len(request))
            rc = BAD_REQUEST
        else:
            group, function = u32(request, 8), u32(request, 12)
            entry.update(group=group, function=function)
            rc = self.dispatch(group, function, request, reply, entry)
        forced = self.fault("blackbox_result")
        if isinstance(forced, dict) and forced.get("function") == entry.get("function"):
            key = (forced.get("function"), forced.get("count"))
            if forced.get("count") is None or self.results.get(key, 0) < forced["count"]:
                self.results[key] = self.results.get(key, 0) + 1
                rc = forced.get("code", 1)
        struct.pack_into("<i", reply, 8, rc)
        entry["rc"] = rc
        self.sim.record(**entry)
        return bytes(reply)

    def dispatch(self, group, function, req, reply, entry):
        if group == 2:
            return self.log_group(function, req, reply, entry)
        if group == 1:
            entry["op"] = "file"
            return 0
        if group == 3 and function == 11:
            pktlen, _, command, service, flags = HDR.unpack_from(req)
            entry.update(op="status", argument=u32(req, 16), pkt_len=pktlen, command=command,
                         service=service, flags=flags,
                         nonzero=[i for i in range(20, len(req)) if req[i]])
            value = self.fault("blackbox_status_value")
            if not isinstance(value, int) or isinstance(value, bool):
                value = 1
            struct.pack_into("<I", reply, 12, value & 0xFFFFFFFF)
            return 0
        return BAD_REQUEST

    def log_group(self, function, req, reply, entry):
        if function == 13:
            name = text(req, 20, 32)
            number = self.next_class
            self.next_class += 1
            self.classes[number] = name
            entry.update(op="AllocateBlackboxClass", name=name, result=number)
            return number
        if function == 1:
            name, cls, flags, size, count = (text(req, 16, 32), u32(req, 48), u32(req, 52),
                                             u32(req, 56), u32(req, 60))
            entry.update(op="RegisterBlackboxArrayFeeder" if flags & 0x8000000 else
                         "RegisterBlackboxFeeder", name=name, **{"class": cls},
                         flags=flags, size=size, count=count)
            if cls not in self.classes:
                return UNKNOWN_CLASS
            handle = self.next_handle
            self.next_handle += 1
            self.feeders[handle] = {"name": name, "class": cls, "flags": flags, "size": size,
                                    "count": count, "code": None}
            struct.pack_into("<I", reply, 12, handle)
            entry["handle"] = handle
            return 0
        handle = u32(req, 16)
        entry["handle"] = handle
        feeder = self.feeders.get(handle)
        if function == 2:
            entry["op"] = "UnregisterBlackboxFeeder"
            return 0 if self.feeders.pop(handle, None) else INVALID_HANDLE
        if feeder is None:
            return INVALID_HANDLE
        if function == 3:
            cls, code = u32(req, 24), u32(req, 28)
            entry.update(op="SetBlackboxFeederCode", word=u32(req, 20), code=code,
                         **{"class": cls})
            feeder["code"] = code
            feeder["code_class"] = cls
            return 0
        if function == 4:
            return self.describe(feeder, u32(req, 20), u32(req, 24), req, entry)
        if function == 5:
            entry.update(op="SetBlackboxFilter", type=u32(req, 20), count=u32(req, 24))
            return 0
        if function in LOG_FUNCTIONS:
            return self.log_record(feeder, function, req, entry)
        return BAD_REQUEST

    def describe(self, feeder, kind, size, req, entry):
        entry.update(op="Describe", kind=kind, size=size)
        if size == 0 or size % 96 or 28 + size > REQUEST_SIZE:
            return BAD_REQUEST
        described = []
        for off in range(28, 28 + size, 96):
            d = req[off:off + 96]
            kind_byte, cls, code, index, level, fsize, flags = d[0], d[1], d[2], d[3], d[4], d[5], d[6]
            name = text(d, 8, 88)
            if kind == 2:
                if kind_byte != 0x84:
                    return BAD_REQUEST
                self.codes[(cls, code)] = {"name": name, "level": level & 0x0F, "flags": flags}
                self.fields.setdefault((cls, code), {})
                described.append({"class": cls, "code": code, "level": level, "flags": flags,
                                  "name": name})
            elif kind == 3:
                if kind_byte != 0x8C:
                    return BAD_REQUEST
                self.fields.setdefault((cls, code), {})[index] = (fsize, name)
                described.append({"class": cls, "code": code, "index": index, "level": level,
                                  "size": fsize, "flags": flags, "name": name})
            else:
                described.append({"type": kind_byte})
        entry["descriptors"] = described
        return 0

    def log_record(self, feeder, function, req, entry):
        size = u32(req, 20)
        if size > 976:
            return BAD_REQUEST
        data = bytes(req[32:32 + size])
        cls = feeder.get("code_class", feeder["class"])
        code = feeder["code"]
        fields, used = decode_fields(self.fields.get((cls, code), {}), data)
        entry.update(op=LOG_FUNCTIONS[function])
        self.sim.record(iface="blackbox", event="record", feeder=feeder["name"],
                        **{"class": cls}, code=code,
                        code_name=self.codes.get((cls, code), {}).get("name"),
                        function=function, instance=u32(req, 24), field=u32(req, 28),
                        size=size, fields=fields, rest=data[used:].hex(), data=data.hex())
        return 0

    # ------------------------------------------------------------ HTTPS

    def https(self, headers, order, body, sessions):
        """(status, body, content type or None, notes) for POST /joxwrite."""
        notes = {"header_order": order, "func_type": headers.get("x-func-type")}
        token = headers.get("x-auth-token")
        if not token or not sessions.is_live(token):
            notes["refused"] = "session"
            return 401, b"", None, notes
        uuid = self.sim.control.get("blackbox_uuid", DEFAULT_UUID)
        message = self.sim.control.get("blackbox_key_message", DEFAULT_MESSAGE)
        if headers.get("x-jox-key") != key_proof(uuid, message):
            notes["refused"] = "key"
            return 401, b"", None, notes
        if not headers.get("x-func-type"):
            notes["refused"] = "function type"
            return 400, b"", None, notes
        status = self.fault("blackbox_status")
        if isinstance(status, int) and not isinstance(status, bool):
            self.serve(body, "joxwrite")
            return status, b"", None, notes
        reply = self.serve(body, "joxwrite")
        if self.fault("blackbox_empty"):
            return 200, b"", "application/octet-stream", notes
        ctype = self.fault("blackbox_content_type") or "application/octet-stream"
        return 200, reply, ctype, notes
