#!/usr/bin/python3
"""Host PCI listings in the layout of "localcli hardware pci list".

    pcilist.py spec SPEC.json OUT       a listing from a profile's description
    pcilist.py sysfs OUT                this machine's functions (/sys/bus/pci)
    pcilist.py dump LISTING OUT         the listing's non-bridge functions as an
                                        `lspci -F` configuration dump (64 bytes each)
    pcilist.py repeat LISTING N OUT     N functions: the listing's blocks again and
                                        again, each copy on buses of its own

A SPEC is a JSON list of functions:
    {"address": "0000:02:00.0", "vmkernel": "vmnic0", "vendor_name": "...",
     "device_name": "...", "vendor": "0x8086", "device": "0x1572",
     "subvendor": "0x1590", "subdevice": "0x00a1", "class": "0x0200",
     "class_name": "Ethernet controller", "progif": "0x00", "revision": "0x01",
     "irq": 255, "module": "i40en", "physical_slot": -1, "slot_description": ""}
Missing keys take the defaults below. A listing without kernel names
(older hosts) comes from "vmkernel": null.
"""

import json
import os
import re
import sys

DEFAULTS = {
    "vmkernel": "", "vendor_name": "", "device_name": "", "vendor": "0x0000",
    "device": "0x0000", "subvendor": "0x0000", "subdevice": "0x0000", "class": "0x0000",
    "class_name": "", "progif": "0x00", "revision": "0x00", "irq": 255, "module": "None",
    "physical_slot": -1, "slot_description": "", "interrupt_line": "0xff", "pin": "0x00",
}


def block(fn):
    f = dict(DEFAULTS, **fn)
    seg, bus, rest = f["address"].split(":")
    dev, func = rest.split(".")
    lines = [
        f["address"],
        "   Address: " + f["address"],
        "   Segment: 0x" + seg,
        "   Bus: 0x" + bus,
        "   Slot: 0x" + dev,
        "   Function: 0x" + func,
    ]
    if f["vmkernel"] is not None:
        lines.append("   VMkernel Name: " + f["vmkernel"])
    lines += [
        "   Vendor Name: " + f["vendor_name"],
        "   Device Name: " + f["device_name"],
        "   Configured Owner: VMkernel",
        "   Current Owner: VMkernel",
        "   Vendor ID: " + f["vendor"],
        "   Device ID: " + f["device"],
        "   SubVendor ID: " + f["subvendor"],
        "   SubDevice ID: " + f["subdevice"],
        "   Device Class: " + f["class"],
        "   Device Class Name: " + f["class_name"],
        "   Programming Interface: " + f["progif"],
        "   Revision ID: " + f["revision"],
        "   Interrupt Line: " + f["interrupt_line"],
        "   IRQ: %s" % f["irq"],
        "   Interrupt Vector: 0x00",
        "   PCI Pin: " + f["pin"],
        "   Spawned Bus: 0x00",
        "   Flags: 0x3201",
        "   Module ID: -1",
        "   Module Name: " + f["module"],
        "   Chassis: 0",
        "   Physical Slot: %s" % f["physical_slot"],
        "   Slot Description: " + f["slot_description"],
        "   Passthru Capable: false",
        "   Parent Device: PCI 0:0:0:0",
        "   Dependent Device: PCI %d:%d:%d:%d" % (int(seg, 16), int(bus, 16), int(dev, 16),
                                                 int(func, 16)),
        "   Reset Method: Function reset",
        "   FPT Sharable: true",
    ]
    return "\n".join(lines) + "\n\n"


def from_spec(path):
    with open(path) as f:
        return "".join(block(fn) for fn in json.load(f))


def sysfs_value(dev, name, default=None):
    try:
        with open(os.path.join(dev, name)) as f:
            return f.read().strip()
    except OSError:
        return default


def physical_slots(root="/sys/bus/pci/slots"):
    """Slot number by device address ("0000:00:03"), from the slots folder."""
    slots = {}
    try:
        names = os.listdir(root)
    except OSError:
        return slots
    for name in names:
        address = sysfs_value(os.path.join(root, name), "address")
        if address and name.isdigit():
            slots[address] = int(name)
    return slots


def from_sysfs(root="/sys/bus/pci/devices"):
    slots = physical_slots()
    out = []
    for address in sorted(os.listdir(root)):
        dev = os.path.join(root, address)
        cls = int(sysfs_value(dev, "class", "0"), 16)
        driver = os.path.basename(os.path.realpath(os.path.join(dev, "driver"))) \
            if os.path.exists(os.path.join(dev, "driver")) else "None"
        slot = slots.get(address.rsplit(".", 1)[0], 4294967295)
        # Placeholder names: names can only come from the id files.
        out.append(block({
            "address": address, "vmkernel": "",
            "vendor_name": "Listed vendor", "device_name": "Listed device " + address,
            "vendor": sysfs_value(dev, "vendor"), "device": sysfs_value(dev, "device"),
            "subvendor": sysfs_value(dev, "subsystem_vendor", "0x0000"),
            "subdevice": sysfs_value(dev, "subsystem_device", "0x0000"),
            "class": "0x%04x" % (cls >> 8), "progif": "0x%02x" % (cls & 0xFF),
            "revision": sysfs_value(dev, "revision", "0x00"),
            "irq": int(sysfs_value(dev, "irq", "255")), "module": driver,
            "physical_slot": slot, "slot_description": "",
        }))
    return "".join(out)


FIELD = re.compile(r"^   ([A-Za-z ]+): ?(.*)$")


def parse(text):
    """The listing's blocks as dicts of their fields."""
    blocks, cur = [], None
    for line in text.splitlines():
        m = FIELD.match(line)
        if m is None:
            if line and not line.startswith(" "):
                cur = {}
                blocks.append(cur)
            continue
        if cur is not None:
            cur[m.group(1)] = m.group(2)
    return blocks


def config_dump(text):
    out = []
    for b in parse(text):
        cls = int(b["Device Class"], 16)
        if cls >> 8 == 6:
            continue
        space = bytearray(64)
        space[0:2] = int(b["Vendor ID"], 16).to_bytes(2, "little")
        space[2:4] = int(b["Device ID"], 16).to_bytes(2, "little")
        space[6:8] = (0x0010).to_bytes(2, "little")
        space[8] = int(b["Revision ID"], 16)
        space[9] = int(b["Programming Interface"], 16)
        space[10] = cls & 0xFF
        space[11] = cls >> 8
        space[0x2C:0x2E] = int(b["SubVendor ID"], 16).to_bytes(2, "little")
        space[0x2E:0x30] = int(b["SubDevice ID"], 16).to_bytes(2, "little")
        out.append(b["Address"] + " " + b.get("Device Name", "") + "\n")
        for row in range(0, 64, 16):
            out.append("%02x: %s\n" % (row, " ".join("%02x" % x for x in space[row:row + 16])))
        out.append("\n")
    return "".join(out)


def repeat(text, n):
    blocks = [t for t in re.split(r"\n\n+", text) if t.strip()]
    out, copy = [], 0
    while len(out) < n:
        for t in blocks:
            if len(out) == n:
                break
            seg, bus = re.search(r"Address: ([0-9a-f]{4}):([0-9a-f]{2})", t).groups()
            # A copy of its own on each segment keeps every address unique.
            new_seg = "%04x" % (int(seg, 16) + copy)
            out.append(t.replace(seg + ":" + bus, new_seg + ":" + bus)
                        .replace("Segment: 0x" + seg, "Segment: 0x" + new_seg) + "\n\n")
        copy += 1
    return "".join(out)


def main(argv):
    if len(argv) == 3 and argv[0] == "spec":
        text = from_spec(argv[1])
        out = argv[2]
    elif len(argv) == 2 and argv[0] == "sysfs":
        text, out = from_sysfs(), argv[1]
    elif len(argv) == 3 and argv[0] == "dump":
        with open(argv[1]) as f:
            text = config_dump(f.read())
        out = argv[2]
    elif len(argv) == 4 and argv[0] == "repeat":
        with open(argv[1]) as f:
            text = repeat(f.read(), int(argv[2]))
        out = argv[3]
    else:
        sys.stderr.write(__doc__)
        return 2
    with open(out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
