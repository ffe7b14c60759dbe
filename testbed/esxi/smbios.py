#!/usr/bin/python3
"""Builds SMBIOS images for host profiles: a 31-byte "_SM_" entry point at
offset 0 followed by the structure table, as the host's smbios device shows.

A profile describes its table in JSON: a list of structures
    {"type": 1, "handle": 256, "fields": [["string", "Maker"], ["byte", 3], ...]}
whose "fields" are the formatted area after the 4-byte header, as items:
    ["byte"|"word"|"dword"|"qword", number]   little-endian integers
    ["string", text]    a string number (0 for "") and the text in the string set
    ["bytes", hex]      raw bytes
An optional "length" overrides the formatted-area length byte (for damaged
records); "raw": hex replaces the whole structure. The end-of-table record
(type 127) is added when the list has none.

    smbios.py SPEC.json OUT.bin [--truncate N]
"""

import argparse
import json
import struct
import sys

ENTRY_POINT_LENGTH = 0x1F


def structure(stype, handle, fields=(), length=None):
    formatted = bytearray()
    strings = []
    for kind, value in fields:
        if kind == "byte":
            formatted += struct.pack("<B", value)
        elif kind == "word":
            formatted += struct.pack("<H", value)
        elif kind == "dword":
            formatted += struct.pack("<I", value)
        elif kind == "qword":
            formatted += struct.pack("<Q", value)
        elif kind == "bytes":
            formatted += bytes.fromhex(value)
        elif kind == "string":
            if value == "":
                formatted.append(0)
            else:
                strings.append(value.encode())
                formatted.append(len(strings))
        else:
            raise ValueError("unknown field kind %r" % kind)
    header = struct.pack("<BBH", stype, length if length is not None else 4 + len(formatted),
                         handle)
    if strings:
        string_set = b"".join(s + b"\0" for s in strings) + b"\0"
    else:
        string_set = b"\0\0"
    return header + bytes(formatted) + string_set


def table(structures):
    out = bytearray()
    has_end = False
    for s in structures:
        if "raw" in s:
            out += bytes.fromhex(s["raw"])
            continue
        has_end |= s["type"] == 127
        out += structure(s["type"], s.get("handle", 0), s.get("fields", ()), s.get("length"))
    if not has_end:
        out += structure(127, 0xFFFF)
    return bytes(out), len(structures) + (0 if has_end else 1)


def entry_point(table_length, count, max_size=0x200):
    ep = bytearray(ENTRY_POINT_LENGTH)
    ep[0:4] = b"_SM_"
    ep[5] = ENTRY_POINT_LENGTH
    ep[6], ep[7] = 2, 8  # SMBIOS 2.8
    struct.pack_into("<H", ep, 8, max_size)
    ep[0x10:0x15] = b"_DMI_"
    struct.pack_into("<H", ep, 0x16, table_length)
    struct.pack_into("<I", ep, 0x18, 0x000E0000)
    struct.pack_into("<H", ep, 0x1C, count)
    ep[0x1E] = 0x28
    ep[0x15] = (-sum(ep[0x10:0x1F])) & 0xFF
    ep[4] = (-sum(ep)) & 0xFF
    return bytes(ep)


def image(structures):
    tbl, count = table(structures)
    return entry_point(len(tbl), count) + tbl


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("spec")
    parser.add_argument("out")
    parser.add_argument("--truncate", type=int, help="keep only the first N bytes")
    args = parser.parse_args(argv)
    with open(args.spec) as f:
        data = image(json.load(f))
    if args.truncate is not None:
        data = data[:args.truncate]
    with open(args.out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    sys.exit(main())
