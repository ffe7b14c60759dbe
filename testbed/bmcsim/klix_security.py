"""Channel security of the simulated BMC (generation 5 and later): the
certificate and signed ECDH key, the key agreement, AES-256-GCM packets,
login and logout. Written from the protocol, not from the host's code.

Packets of the encrypted kinds (ServiceId 0 and Command & 0x7FFF none of
0x0002, 0x0140, 0x0141, 0x0FFF) travel protected once a key is agreed:
header in clear, bytes 8.. encrypted, 16-byte tag appended. A request also
carries the 32-byte session id before its tag.
"""

import hashlib
import hmac
import os
import struct
import datetime

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID

from testbed.lib import secret_registry

HDR = struct.Struct("<HHHBB")
CLEAR_COMMANDS = {0x0002, 0x0140, 0x0141, 0x0FFF}
CMD_GET_CERTIFICATE = 0x0140
CMD_KEY_AGREEMENT = 0x0141
CMD_SESSION = 0x0078
CMD_CERT_LOGIN = 0x014A
TAG = 16
SESSION_ID = 32
# Context text of the session key derivation, the same bytes as the host's.
KDF_CONTEXT = b"KlixSecSession"
assert len(KDF_CONTEXT) == 14
ACCESS_DENIED = 0xFFFF0004
ALL_PRIVILEGES = 0x000001FF


def encrypted_kind(command, service):
    return service == 0 and (command & 0x7FFF) not in CLEAR_COMMANDS


def derive_session_key(shared_secret):
    """One counter-mode block: HMAC-SHA-512 keyed with SHA-384(secret) over
    u32 1 | "KLIX_KDF" | 0 | context | u32 512 (little-endian)."""
    k = hashlib.sha384(shared_secret).digest() + bytes(16)
    message = struct.pack("<I", 1) + b"KLIX_KDF" + b"\0" + KDF_CONTEXT + struct.pack("<I", 512)
    assert len(message) == 31
    return hmac.new(k, message, hashlib.sha512).digest()[:32]


def iv_with_counter(block, counter):
    return block[:8] + struct.pack("<I", counter & 0xFFFFFFFF)


def seal(key, iv12, packet):
    """Protects a reply: header in clear, PktLen covers the tag."""
    body = AESGCM(key).encrypt(iv12, bytes(packet[8:]), None)
    pktlen, seq, cmd, service, flags = HDR.unpack_from(packet)
    return HDR.pack(len(packet) + TAG, seq, cmd, service, flags | 1) + body


def open_request(key, iv12, packet):
    """(plain request without the session id, session id) or None."""
    if len(packet) < 8 + SESSION_ID + TAG:
        return None
    try:
        plain = AESGCM(key).decrypt(iv12, bytes(packet[8:]), None)
    except Exception:
        return None
    pktlen, seq, cmd, service, flags = HDR.unpack_from(packet)
    n = len(packet) - TAG - SESSION_ID
    return HDR.pack(n, seq, cmd, service, flags) + plain[:-SESSION_ID], plain[-SESSION_ID:]


class Identity:
    """The BMC's certificate (made when the simulator starts)."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP384R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "bmcsim")])
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                     .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=365))
                     .sign(self.key, hashes.SHA384()))
        self.der = self.cert.public_bytes(serialization.Encoding.DER)


class Session:
    """Security state of one open channel node."""

    def __init__(self):
        self.ecdh = None
        self.key = None
        self.host_iv = None      # the host's send IV block (its counter runs)
        self.host_counter = 0
        self.bmc_iv = None
        self.bmc_counter = 0
        self.session_id = bytes(SESSION_ID)
        self.user = None
        self.digest = None


class Security:
    def __init__(self, sim):
        self.sim = sim
        self.identity = Identity()

    def fault(self, name):
        return self.sim.fault(name)

    def accounts(self):
        return self.sim.control.get("accounts", {"admin": "password"})

    # ---------------------------------------------------------- wire

    def unwrap(self, state, packet):
        """(plain request, notes for the log) or (None, notes) when it must be
        refused."""
        pktlen, seq, cmd, service, flags = HDR.unpack_from(packet)
        if state.key is None or not encrypted_kind(cmd, service):
            return packet, {}
        iv = iv_with_counter(state.host_iv, state.host_counter)
        opened = open_request(state.key, iv, packet)
        state.host_counter += 1
        notes = {"encrypted": True, "iv": iv.hex()}
        if opened is None:
            notes["decrypt"] = "failed"
            return None, notes
        plain, session_id = opened
        notes["session_id_ok"] = session_id == state.session_id
        if session_id != state.session_id:
            return None, notes
        return plain, notes

    def wrap(self, state, reply):
        pktlen, seq, cmd, service, flags = HDR.unpack_from(reply)
        if state.key is None or not encrypted_kind(cmd, service):
            return reply
        iv = iv_with_counter(state.bmc_iv, state.bmc_counter)
        state.bmc_counter += 1
        if self.fault("bad_tag"):
            sealed = bytearray(seal(state.key, iv, reply))
            sealed[-1] ^= 0xFF
            self.sim.control["faults"].pop("bad_tag", None)
            return bytes(sealed)
        return seal(state.key, iv, reply)

    def required(self):
        return int(self.sim.control.get("security_state", 0)) > 3

    def may_serve(self, state, cmd, service):
        """A BMC that requires security serves encrypted kinds only to a
        logged-in session (the login itself needs only the key)."""
        if not self.required() or not encrypted_kind(cmd, service):
            return True
        if state.key is None:
            return False
        return cmd == CMD_SESSION or state.user is not None

    # ---------------------------------------------------------- commands

    def handle(self, state, seq, cmd, plain):
        """A reply (plain) for the security commands, else None."""
        gen = int(self.sim.control.get("generation", 6))
        if cmd in (CMD_GET_CERTIFICATE, CMD_KEY_AGREEMENT, CMD_SESSION, CMD_CERT_LOGIN) and gen < 5:
            return self.sim.error_reply(seq, 0xFFFF0001)
        if cmd == CMD_GET_CERTIFICATE:
            return self.certificate(state, seq)
        if cmd == CMD_KEY_AGREEMENT:
            return self.key_agreement(state, seq, plain)
        if cmd == CMD_SESSION:
            return self.session(state, seq, plain)
        if cmd == CMD_CERT_LOGIN:
            return self.cert_login(state, seq, plain)
        return None

    def certificate(self, state, seq):
        state.ecdh = ec.generate_private_key(ec.SECP384R1())
        pub = state.ecdh.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)
        digest = hashlib.sha512(pub).digest()
        sig = self.identity.key.sign(digest, ec.ECDSA(utils.Prehashed(hashes.SHA512())))
        if self.fault("bad_key_signature"):
            pub = bytes([pub[0]]) + bytes([pub[1] ^ 1]) + pub[2:]
        body = bytearray(3602)
        der = self.identity.der
        struct.pack_into("<H", body, 12, len(der))
        body[14:14 + len(der)] = der
        struct.pack_into("<H", body, 3086, len(pub))
        body[3088:3088 + len(pub)] = pub
        struct.pack_into("<H", body, 3344, len(sig))
        body[3346:3346 + len(sig)] = sig
        lie = self.fault("cert_length")   # a length field that overstates
        if lie:
            struct.pack_into("<H", body, {"cert": 12, "key": 3086, "sig": 3344}[lie], 0xFFFF)
        HDR.pack_into(body, 0, len(body), seq, CMD_GET_CERTIFICATE | 0x8000, 0, 1)
        return bytes(body)

    def key_agreement(self, state, seq, plain):
        reply = bytearray(28)
        HDR.pack_into(reply, 0, 28, seq, CMD_KEY_AGREEMENT | 0x8000, 0, 1)
        if state.ecdh is None or len(plain) < 901:
            struct.pack_into("<I", reply, 8, 1)
            return bytes(reply)
        n = struct.unpack_from("<H", plain, 8)[0]
        try:
            peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP384R1(),
                                                                bytes(plain[10:10 + n]))
            secret = state.ecdh.exchange(ec.ECDH(), peer)
        except (ValueError, TypeError):
            struct.pack_into("<I", reply, 8, 2)
            return bytes(reply)
        state.key = derive_session_key(secret)
        secret_registry.register(secret, "ECDH shared secret")
        secret_registry.register(state.key, "channel session key")
        state.host_iv = bytes(plain[884:900])
        state.host_counter = struct.unpack_from("<I", state.host_iv, 8)[0]
        if self.fault("same_iv"):
            bmc = state.host_iv[:8] + bytes(8)
        else:
            bmc = os.urandom(8) + bytes(8)
        state.bmc_iv = bmc
        state.bmc_counter = 0
        reply[12:28] = bmc
        state.digest = hashlib.sha384(bytes(plain[8:901]) + bytes(reply[8:28])).digest()
        state.session_id = bytes(SESSION_ID)
        state.user = None
        return bytes(reply)

    def session(self, state, seq, plain):
        reply = bytearray(56)
        HDR.pack_into(reply, 0, 56, seq, CMD_SESSION | 0x8000, 0, 1)
        op = struct.unpack_from("<I", plain, 8)[0] if len(plain) >= 12 else 99
        if op == 0 and len(plain) >= 268:
            user = bytes(plain[12:140]).split(b"\0")[0].decode("latin-1")
            password = bytes(plain[140:268]).split(b"\0")[0].decode("latin-1")
            secret_registry.register(password, "channel login password")
            if self.accounts().get(user) != password or self.fault("refuse_login"):
                struct.pack_into("<I", reply, 8, 5)
                return bytes(reply)
            state.user = user
            state.session_id = os.urandom(SESSION_ID)
            secret_registry.register(state.session_id, "channel session id")
            struct.pack_into("<I", reply, 20, ALL_PRIVILEGES)
            reply[24:56] = state.session_id
            return bytes(reply)
        if op == 1:
            state.user = None
            return bytes(reply)
        struct.pack_into("<I", reply, 8, 3)
        return bytes(reply)

    def cert_login(self, state, seq, plain):
        reply = bytearray(44)
        HDR.pack_into(reply, 0, 44, seq, CMD_CERT_LOGIN | 0x8000, 0, 1)
        ok = False
        try:
            cert_len, sig_len = struct.unpack_from("<II", plain, 16)
            sig = bytes(plain[24:24 + sig_len])
            cert = x509.load_der_x509_certificate(bytes(plain[536:536 + cert_len]))
            key = cert.public_key()
            if isinstance(key, ec.EllipticCurvePublicKey) and state.digest is not None:
                key.verify(sig, state.digest, ec.ECDSA(utils.Prehashed(hashes.SHA384())))
                ok = True
        except Exception:
            ok = False
        if not ok:
            struct.pack_into("<I", reply, 8, 5)
            return bytes(reply)
        state.user = "certificate"
        state.session_id = os.urandom(SESSION_ID)
        secret_registry.register(state.session_id, "channel session id")
        reply[12:44] = state.session_id
        return bytes(reply)
