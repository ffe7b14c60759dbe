#!/usr/bin/python3
"""Writes SATA disk fixtures for the test bed's SG_IO interposer
(tests/kvrIde/sgioInterposer.cpp): a regular file under /vmfs/devices/disks/
whose lines "key hex" hold the disk's answers, in the ATA layouts.

    atadisk.py SPEC.json OUT

SPEC fields (all optional but model/serial): model, serial, firmware,
sectors, logical_sector (512 or 4096), ssd (bool), health ("ok",
"exceeded", "fault"), sense ("descriptor" or "fixed"), temp, max_temp,
over_limit, hours, endurance (percentage used; null leaves page 7 out),
reject (list of keys to leave out, e.g. ["sct_status"]), delay (seconds).
"""
import json
import struct
import sys


def ata_text(text, length):
    """ATA strings: blank-padded, the two bytes of each word swapped."""
    raw = text.encode()[:length].ljust(length, b" ")
    return b"".join(raw[i + 1:i + 2] + raw[i:i + 1] for i in range(0, length, 2))


def checksum(page):
    page[511] = (-sum(page[:511])) & 0xFF
    return page


def identify(spec):
    w = [0] * 256
    sectors = spec.get("sectors", 937703088)
    logical = spec.get("logical_sector", 512)
    w[0] = 0x0040
    w[49] = 0x0F00                       # LBA and DMA
    w[53] = 0x0006
    w[60], w[61] = min(sectors, 0x0FFFFFFF) & 0xFFFF, min(sectors, 0x0FFFFFFF) >> 16
    w[80] = 0x03F0                       # ATA8-ACS and later
    w[82], w[83], w[84] = 0x746B, 0x7D09 | 0x0400, 0x6063
    w[85], w[86], w[87] = 0x7469, 0xBC09 | 0x0400, 0x6063
    for i in range(4):
        w[100 + i] = (sectors >> (16 * i)) & 0xFFFF
    w[106] = 0x4000 | (0x1000 if logical != 512 else 0)
    if logical != 512:
        words = logical // 2
        w[117], w[118] = words & 0xFFFF, words >> 16
    w[206] = 0x003D                      # SCT: supported, error recovery, features, data tables
    w[217] = 1 if spec.get("ssd") else 7200
    page = bytearray(struct.pack("<256H", *w))
    page[20:40] = ata_text(spec["serial"], 20)
    page[46:54] = ata_text(spec.get("firmware", "FW01"), 8)
    page[54:94] = ata_text(spec["model"], 40)
    page[510] = 0xA5
    return checksum(page)


def attributes(spec, thresholds=False):
    page = bytearray(512)
    page[0:2] = struct.pack("<H", 0x10)
    rows = [(9, 0x0032, 100, spec.get("hours", 0)), (194, 0x0022, 100, spec.get("temp", 30))]
    for n, (aid, flags, value, raw) in enumerate(rows):
        at = 2 + 12 * n
        if thresholds:
            page[at] = aid
            page[at + 1] = 0
        else:
            page[at:at + 12] = struct.pack("<BHBB", aid, flags, value, value) + \
                struct.pack("<Q", raw)[:6] + b"\x00"
    if not thresholds:
        page[362] = 0x82                 # offline data collection status
        page[367] = 0x5B                 # offline capabilities
        page[368:370] = struct.pack("<H", 0x0003)
        page[370] = 0x01
    return checksum(page)


def health_sense(spec):
    mid, high = {"ok": (0x4F, 0xC2), "exceeded": (0xF4, 0x2C), "fault": (0x4F, 0xC2)}[
        spec.get("health", "ok")]
    status = 0x70 if spec.get("health") == "fault" else 0x50
    sense = bytearray(32)
    if spec.get("sense", "descriptor") == "descriptor":
        sense[0], sense[1], sense[7] = 0x72, 0x01, 14
        sense[8], sense[9] = 0x09, 0x0C  # ATA status return descriptor
        sense[17], sense[19], sense[21] = mid, high, status
    else:
        sense[0], sense[2], sense[7] = 0x70, 0x01, 10
        sense[10], sense[11] = mid, high
    return sense


def sct_status(spec):
    page = bytearray(512)
    page[0:2] = struct.pack("<H", 3)     # format version
    page[2:4] = struct.pack("<H", 1)
    page[4:6] = struct.pack("<H", 1)
    # The last SCT command: read the temperature history table (action 5, function 1).
    page[16:20] = struct.pack("<HH", 5, 1)
    page[200] = spec.get("temp", 30) & 0xFF
    page[201] = page[203] = 20
    page[202] = page[204] = spec.get("temp", 30) + 5
    page[205] = spec.get("max_temp", 60)
    return page


def sct_data(spec):
    page = bytearray(512)
    page[0:2] = struct.pack("<H", 2)
    page[2:4] = struct.pack("<H", 1)
    page[4:6] = struct.pack("<H", 1)
    page[6] = spec.get("max_temp", 60)   # max operating limit
    page[7] = spec.get("over_limit", 70)
    page[8], page[9] = 0, -5 & 0xFF
    page[30:34] = struct.pack("<HH", 128, 0)
    return page


def devstat(page_number, entries):
    page = bytearray(512)
    page[0:2] = struct.pack("<H", 1)     # revision
    page[2] = page_number
    for offset, value in entries:
        page[offset:offset + 8] = struct.pack("<Q", value | (0xC0 << 56))
    return page


def gpl_dir(spec):
    page = bytearray(512)
    page[0:2] = struct.pack("<H", 1)
    page[2 * 0x04:2 * 0x04 + 2] = struct.pack("<H", 8)   # device statistics: 8 pages
    page[2 * 0xE0:2 * 0xE0 + 2] = struct.pack("<H", 1)
    page[2 * 0xE1:2 * 0xE1 + 2] = struct.pack("<H", 1)
    return page


def build(spec):
    answers = {
        "identify": identify(spec),
        "smart_data": attributes(spec),
        "smart_thresholds": attributes(spec, thresholds=True),
        "smart_log_dir": gpl_dir(spec),
        "gpl_dir": gpl_dir(spec),
        "health": health_sense(spec),
        "sct_status": sct_status(spec),
        "sct_data": sct_data(spec),
    }
    pages = [0, 1]
    answers["devstat_1"] = devstat(1, [(8, 7), (16, spec.get("hours", 0))])
    if spec.get("ssd") and spec.get("endurance") is not None:
        answers["devstat_7"] = devstat(7, [(8, spec["endurance"])])
        pages.append(7)
    listing = bytearray(512)
    listing[0:2] = struct.pack("<H", 1)
    listing[8] = len(pages)
    for i, p in enumerate(pages):
        listing[9 + i] = p
    answers["devstat_0"] = listing
    for key in spec.get("reject", []):
        answers.pop(key, None)
    if spec.get("delay"):
        answers["delay"] = bytes([spec["delay"]])
    return "".join(f"{k} {bytes(v).hex()}\n" for k, v in answers.items())


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    with open(sys.argv[2], "w") as f:
        f.write(build(spec))


if __name__ == "__main__":
    main()
