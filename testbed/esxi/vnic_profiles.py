#!/usr/bin/python3
"""Makes the vNIC host profiles from `default`: the same host with a BMC of
generation 7 (PCI subdevice 0x03ba), 8 (0x04bd), none in the PCI list, and a
generation 7 whose Redfish-over-IP record is one byte short (91 bytes). Each
has an SMBIOS type 42 record (network host interface, USB device type 2,
one Redfish-over-IP IPv4 record: the BMC at 169.254.95.118:443, the host at
169.254.95.120). Run again after `default` changes:

    testbed/esxi/vnic_profiles.py
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTS = os.path.join(HERE, "hosts")


def protocol_data(service="169.254.95.118", port=443, length=92):
    d = bytearray(max(length, 92))
    d[16] = 1                                   # host address assigned statically
    d[17] = 1                                   # host address format IPv4
    d[18:22] = socket.inet_aton("169.254.95.120")
    d[34:38] = socket.inet_aton("255.255.255.0")
    d[50] = 1
    d[51] = 1                                   # service address format IPv4
    d[52:56] = socket.inet_aton(service)
    d[68:72] = socket.inet_aton("255.255.255.0")
    struct.pack_into("<H", d, 84, port)
    return bytes(d[:length])


def type42(data):
    usb = bytes([2]) + struct.pack("<HH", 0x03f0, 0x2927) + bytes([2]) + b"01"
    return {"type": 42, "handle": 10752,
            "fields": [["byte", 0x40], ["byte", len(usb)], ["bytes", usb.hex()], ["byte", 1],
                       ["byte", 4], ["byte", len(data)], ["bytes", data.hex()]]}


def main():
    default = os.path.join(HOSTS, "default")
    with open(os.path.join(default, "smbios.json")) as f:
        base = [s for s in json.load(f) if s.get("type") != 127]
    with open(os.path.join(default, "hardware-pci-list.txt")) as f:
        pci = f.read()
    without_bmc = "\n\n".join(b for b in pci.split("\n\n") if "Vendor ID: 0x103c" not in b)
    profiles = {
        "vyr7": (pci.replace("SubDevice ID: 0x00e4", "SubDevice ID: 0x03ba"), protocol_data()),
        "vyr8": (pci.replace("SubDevice ID: 0x00e4", "SubDevice ID: 0x04bd"), protocol_data()),
        "novyr": (without_bmc, protocol_data()),
        "vnic-broken": (pci.replace("SubDevice ID: 0x00e4", "SubDevice ID: 0x03ba"),
                        protocol_data(length=91)),
    }
    for name, (listing, data) in profiles.items():
        target = os.path.join(HOSTS, name)
        shutil.rmtree(target, ignore_errors=True)
        # The listing is rewritten below, so its description is not copied.
        shutil.copytree(default, target, symlinks=True,
                        ignore=shutil.ignore_patterns("hardware-pci-list.json"))
        with open(os.path.join(target, "hardware-pci-list.txt"), "w") as f:
            f.write(listing)
        spec = base + [type42(data), {"type": 127, "handle": 65535}]
        with open(os.path.join(target, "smbios.json"), "w") as f:
            json.dump(spec, f)
        subprocess.check_call([sys.executable, os.path.join(HERE, "smbios.py"),
                               os.path.join(target, "smbios.json"),
                               os.path.join(target, "smbios.bin")])
    return 0


if __name__ == "__main__":
    sys.exit(main())
