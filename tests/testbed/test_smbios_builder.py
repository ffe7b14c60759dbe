"""The SMBIOS image builder against the layout of the SMBIOS 2.x entry point
and structure format (DMTF DSP0134), laid out here by hand."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", ".."))
from testbed.esxi import smbios  # noqa: E402


def test_structure_with_strings_and_empty_string():
    got = smbios.structure(1, 0x0100, [["string", "Maker"], ["string", ""], ["byte", 7],
                                       ["word", 0x1234]])
    assert got == bytes([1, 9, 0x00, 0x01, 1, 0, 7, 0x34, 0x12]) + b"Maker\0\0"


def test_structure_without_strings_ends_in_two_nuls():
    assert smbios.structure(127, 0xFFFF) == bytes([127, 4, 0xFF, 0xFF, 0, 0])


def test_image_entry_point_fields_and_checksums():
    img = smbios.image([{"type": 0, "handle": 0, "fields": [["string", "BIOS"]]}])
    ep = img[:31]
    assert ep[:4] == b"_SM_" and ep[5] == 0x1F and ep[16:21] == b"_DMI_"
    assert sum(ep) % 256 == 0 and sum(ep[16:31]) % 256 == 0
    table = img[31:]
    assert int.from_bytes(ep[22:24], "little") == len(table)
    assert int.from_bytes(ep[28:30], "little") == 2  # the BIOS record and the end record
    assert table.endswith(bytes([127, 4, 0xFF, 0xFF, 0, 0]))
