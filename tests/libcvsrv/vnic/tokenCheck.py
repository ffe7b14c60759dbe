#!/usr/bin/python3
"""The token file's cipher, written here independently of the product with
python3-cryptography: the key is SHA-384 (or SHA-256) of key field, the
system UUID as upper-case GUID text and the salt; AES-256-CFB128.

    tokenCheck.py decrypt FILE SLOT SALT       prints the slot's plain token
    tokenCheck.py write FILE ID TOKEN SALT     writes a blob with the SHA-256 key
"""
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SMBIOS = "/vmfs/devices/char/mem/smbios"


def system_uuid_text():
    image = open(SMBIOS, "rb").read()
    at = 0x1F                                  # the table follows the entry point
    while at + 4 <= len(image):
        stype, length = image[at], image[at + 1]
        if stype == 1 and length >= 0x19:
            u = image[at + 8:at + 24]
            a, b, c = struct.unpack("<IHH", u[:8])
            return "%08X-%04X-%04X-%s-%s" % (a, b, c, u[8:10].hex().upper(), u[10:].hex().upper())
        end = at + length
        while end + 1 < len(image) and image[end:end + 2] != b"\0\0":
            end += 1
        at = end + 2
        if stype == 127:
            break
    return "00000000-0000-0000-0000-000000000000"


def key(keyfield, salt, digest):
    material = keyfield + system_uuid_text().encode() + salt.encode()
    return digest(material).digest()[:32]


def cfb(k, iv, data, encrypt):
    c = Cipher(algorithms.AES(k), modes.CFB(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def main():
    if sys.argv[1] == "decrypt":
        blob = open(sys.argv[2], "rb").read()
        slot, salt = int(sys.argv[3]), sys.argv[4]
        iv, keyfield = blob[30:46], blob[46:78]
        token = blob[114 + 68 * slot:114 + 68 * slot + 32]
        print(cfb(key(keyfield, salt, hashlib.sha384), iv, token, False).decode("latin-1"))
    else:
        path, ident, token, salt = sys.argv[2:6]
        iv, keyfield = os.urandom(16), os.urandom(32)
        blob = bytearray(770)
        blob[0:12], blob[12:14], blob[758:770] = b"CVL_VNIC_HDR", b"01", b"CVL_VNIC_TRL"
        blob[30:46], blob[46:78] = iv, keyfield
        blob[78:114] = ident.encode()
        blob[114:146] = cfb(key(keyfield, salt, hashlib.sha256), iv, token.encode(), True)
        open(path, "wb").write(blob)


if __name__ == "__main__":
    main()
