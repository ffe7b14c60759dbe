"""The simulated BMC's BLOB store (DRAX command 0x011C, operations 1 to 7)
and the legacy name list (0x0108). The store is kept in blobs.json in the
state folder (hex data) so a test can see what is left.

Statuses (u32 at 8): 0 success; 204 no such BLOB; 212 already exists; 201
ETag mismatch; 202 bad offset or length; 203 finalized; 210 bad operation.

Faults (control "faults"):
  blob_status: {"op": N, "status": S}   operation N is refused with status S
               {"op": N, "error": CODE} or answered with an error reply
  blob_info_length: N                   GetInfo claims N data bytes
  blob_reply_length: {"op": N, "length": L}  operation N's reply is cut to L
                                        bytes (PktLen says L)
  redfish_empty: true                   the Redfish answer is inline, 0 bytes
"""

import json
import os
import struct

HDR = struct.Struct("<HHHBB")
CMD_BLOB = 0x011C
CMD_LEGACY_BLOB = 0x0108
CHUNK = 3820
INFO_SIZE = 368
# A reply is 4096 bytes; on a secured channel its tag must fit as well.
INLINE_MAX_SECURED = 4096 - 20 - 16
INLINE_MAX_CLEAR = 4076

OK, NOT_FOUND, EXISTS, ETAG_MISMATCH, BAD_RANGE, FINALIZED, BAD_OP = 0, 204, 212, 201, 202, 203, 210
MORE_FOLLOW = 1


def cstr(data):
    return bytes(data).split(b"\0")[0].decode("latin-1")


def default_info():
    info = bytearray(INFO_SIZE)
    info[0] = 2
    for at, size, text in ((4, 64, "application/json"), (68, 32, "identity"),
                           (100, 64, "00000000"), (164, 64, "libcvsrv"), (228, 140, "none")):
        raw = text.encode()[:size - 1]
        info[at:at + len(raw)] = raw
    return info


class Store:
    def __init__(self, state_dir):
        self.path = os.path.join(state_dir, "blobs.json")
        if not os.path.exists(self.path):
            self.save({})

    def load(self):
        try:
            with open(self.path) as f:
                raw = json.load(f)
        except (OSError, ValueError):
            return {}
        return {k: {"info": bytearray.fromhex(v["info"]), "data": bytearray.fromhex(v["data"]),
                    "final": v.get("final", False)} for k, v in raw.items()}

    def save(self, blobs):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({k: {"info": v["info"].hex(), "data": v["data"].hex(),
                           "final": v["final"]} for k, v in blobs.items()}, f, indent=1)
        os.replace(tmp, self.path)


class BlobService:
    def __init__(self, sim):
        self.sim = sim
        self.store = Store(sim.state_dir)

    def handle(self, seq, cmd, plain, secured, state=None):
        if cmd == CMD_BLOB:
            reply = self.blob(seq, plain, secured, state)
        elif cmd == CMD_LEGACY_BLOB:
            reply = self.names(seq, plain)
        else:
            return None
        if secured and len(reply) > 4096 - 16:
            # Its tag must fit in the channel's 4096 bytes as well.
            reply = bytearray(reply[:4096 - 16])
            struct.pack_into("<H", reply, 0, len(reply))
            reply = bytes(reply)
        return reply

    def reply(self, seq, cmd, status, size=4096):
        body = bytearray(size)
        HDR.pack_into(body, 0, size, seq, cmd | 0x8000, 0, 0)
        struct.pack_into("<I", body, 8, status)
        return body

    def blob(self, seq, p, secured, state=None):
        p = bytes(p) + bytes(max(0, 4016 - len(p)))
        op = p[8]
        refused = self.sim.fault("blob_status")
        if isinstance(refused, dict) and refused.get("op") == op:
            if "error" in refused:
                return self.sim.error_reply(seq, refused["error"])
            return bytes(self.reply(seq, CMD_BLOB, refused.get("status", BAD_OP)))
        reply = self.operation(seq, op, p, secured, state)
        cut = self.sim.fault("blob_reply_length")
        if isinstance(cut, dict) and cut.get("op") == op:
            reply = bytearray(reply[:cut.get("length", 8)])
            struct.pack_into("<H", reply, 0, len(reply))
            reply = bytes(reply)
        return reply

    def operation(self, seq, op, p, secured, state):
        blobs = self.store.load()
        r = self.reply(seq, CMD_BLOB, OK)
        if op == 7:
            return self.redfish(seq, p, blobs, secured, state)
        name = cstr(p[12:28]) + ":" + cstr(p[28:60])
        entry = blobs.get(name)
        status = OK
        if op == 1:
            if entry is not None:
                status = EXISTS
            else:
                blobs[name] = {"info": bytearray(p[60:60 + INFO_SIZE]), "data": bytearray(),
                               "final": False}
        elif entry is None and op in (2, 3, 4, 5, 6):
            status = NOT_FOUND
        elif op == 2:
            if_match = cstr(p[60:124])
            offset, length = struct.unpack_from("<II", p, 124)
            etag = p[132:196]
            if if_match and if_match != cstr(entry["info"][100:164]):
                status = ETAG_MISMATCH
            elif entry["final"]:
                status = FINALIZED
            elif length > CHUNK or offset > len(entry["data"]):
                status = BAD_RANGE
            else:
                data = entry["data"]
                data[offset:offset + length] = p[196:196 + length]
                if etag[:63] != b"\xff" * 63:
                    entry["info"][100:164] = etag[:64]
        elif op == 3:
            claimed = self.sim.fault("blob_info_length")
            struct.pack_into("<I", r, 12, len(entry["data"]) if claimed is None else claimed)
            r[16:16 + INFO_SIZE] = entry["info"]
        elif op == 4:
            offset, length = struct.unpack_from("<II", p, 60)
            if length > CHUNK or offset > len(entry["data"]):
                status = BAD_RANGE
            else:
                chunk = entry["data"][offset:offset + length]
                struct.pack_into("<I", r, 12, len(chunk))
                r[16:16 + len(chunk)] = chunk
        elif op == 5:
            del blobs[name]
        elif op == 6:
            entry["final"] = True
        else:
            status = BAD_OP
        struct.pack_into("<I", r, 8, status)
        if status == OK and op in (1, 2, 5, 6):
            self.store.save(blobs)
        return bytes(r)

    def redfish_answer(self, request, state=None):
        """The BMC's Redfish service (redfish.py) for an HTTP/1.1 request
        text; for other bytes, or with control "redfish_response_bytes", a
        JSON body of that size (else a small one) about the request."""
        size = self.sim.control.get("redfish_response_bytes")
        if not size and request[:1].isalpha() and b" HTTP/1." in bytes(request[:4096]):
            channel_token = None
            if state is not None and state.user is not None:
                channel_token = bytes(state.session_id).hex()
            return self.sim.redfish.tunnel(request, channel_token)
        head = b'{"request_bytes": %d, "pad": "' % len(request)
        if not size:
            return head + b'"}'
        pad = max(0, int(size) - len(head) - 2)
        return head + b"x" * pad + b'"}'

    def redfish(self, seq, p, blobs, secured, state=None):
        r = self.reply(seq, CMD_BLOB, OK)
        location = struct.unpack_from("<I", p, 12)[0]
        response_name = cstr(p[16:32]) + ":" + cstr(p[32:64])
        if location == 0:
            n = struct.unpack_from("<I", p, 64)[0]
            request = p[68:68 + min(n, CHUNK)]
        else:
            source = blobs.get(cstr(p[68:84]) + ":" + cstr(p[84:116]))
            if source is None:
                struct.pack_into("<I", r, 8, NOT_FOUND)
                return bytes(r)
            request = bytes(source["data"])
        answer = b"" if self.sim.fault("redfish_empty") else self.redfish_answer(request, state)
        limit = INLINE_MAX_SECURED if secured else INLINE_MAX_CLEAR
        if len(answer) <= limit:
            struct.pack_into("<II", r, 12, 0, len(answer))
            r[20:20 + len(answer)] = answer
            return bytes(r[:20 + len(answer)]) if secured else bytes(r)
        blobs[response_name] = {"info": bytearray(bytes(p[0:0]) + bytes(default_info())),
                                "data": bytearray(answer), "final": True}
        self.store.save(blobs)
        struct.pack_into("<II", r, 12, 1, 0)
        return bytes(r)

    def names(self, seq, p):
        p = bytes(p) + bytes(max(0, 80 - len(p)))
        namespace = cstr(p[16:28])
        offset = struct.unpack_from("<I", p, 32)[0]
        names = sorted(k.split(":", 1)[1] for k in self.store.load() if k.split(":", 1)[0] == namespace)
        page = int(self.sim.control.get("blob_list_page", 0)) or len(names) or 1
        part = names[offset:offset + page]
        more = offset + len(part) < len(names)
        r = self.reply(seq, CMD_LEGACY_BLOB, MORE_FOLLOW if more else OK)
        # Fault switch: a partial list that never moves on.
        stalled = bool(self.sim.control.get("blob_list_stall")) and more
        struct.pack_into("<I", r, 40, 0 if stalled else len(part))
        text = "/".join(part).encode()[:4096 - 45]
        r[44:44 + len(text)] = text
        return bytes(r)
