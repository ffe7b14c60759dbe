// Crypto layer against outside references: FIPS 180-4 and RFC 4231/2202 vectors,
// GCM and SP 800-38A vectors, python3-cryptography and openssl-made certificates.
#include "crypto.h"
#include "cryptoSettings.h"
#include "debugLog.h"

#include "cryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace cvsrv::crypto;
using cryptotest::Hex;
using cryptotest::RunCommand;
using cryptotest::RunPython;
using cryptotest::Unhex;

namespace {

class CryptoEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        // The child of the not-yet-started check must begin without the module.
        if (getenv("CRYPTO_TEST_FRESH") == nullptr) {
            ASSERT_EQ(Initialize(), 0);
        }
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

} // namespace

// ---- module --------------------------------------------------------------

TEST(CryptoModule, DigestBeforeInitializeFailsAndInitializeIsIdempotent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("CRYPTO_TEST_FRESH", "1", 1);
    // A fresh process where nothing has started the module yet.
    EXPECT_EXIT(
        {
            uint8_t out[32];
            const int before = _CreateMsgDigest(kAlgSha256, "abc", 3, out, sizeof out);
            uint8_t random[4];
            const int randomBefore = GenerateRandomBytes(random, sizeof random);
            const bool ok = before == -1 && randomBefore == -1 && Initialize() == 0 &&
                            Initialize() == 0 &&
                            _CreateMsgDigest(kAlgSha256, "abc", 3, out, sizeof out) == 0;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("CRYPTO_TEST_FRESH");
}

TEST(CryptoModule, BackEndFacts) {
    EXPECT_STREQ(GetCryptoBackendName(), "openssl");
    // This machine runs OpenSSL 3.
    EXPECT_TRUE(IsOpenSSLVersion3OrLater());
}

TEST(CryptoModule, RandomBytesDiffer) {
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(GenerateRandomBytes(a, sizeof a), 0);
    ASSERT_EQ(GenerateRandomBytes(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

// ---- digests -------------------------------------------------------------

struct DigestCase {
    AlgorithmId algorithm;
    std::string message;
    std::string key; // empty: plain digest
    std::string expected;
};

class DigestVectors : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestVectors, MatchReference) {
    const DigestCase& c = GetParam();
    uint8_t out[64];
    const size_t size = c.expected.size() / 2;
    const void* key = c.key.empty() ? nullptr : c.key.data();
    ASSERT_EQ(_CreateMsgDigest(c.algorithm, c.message.data(), c.message.size(), out, sizeof out,
                               key, c.key.size()),
              0);
    EXPECT_EQ(Hex(out, size), c.expected);

    // Fed in two pieces through the object gives the same.
    MsgDigest digest(c.algorithm, key, c.key.size());
    EXPECT_EQ(digest->GetDigestSize(), size);
    const size_t half = c.message.size() / 2;
    ASSERT_EQ(digest->Update(c.message.data(), half), 0);
    ASSERT_EQ(digest->Update(c.message.data() + half, c.message.size() - half), 0);
    ASSERT_EQ(digest->Finish(out, size), 0);
    EXPECT_EQ(Hex(out, size), c.expected);
}

const std::string kAbc = "abc";
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                         "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const std::string kKey0b(20, '\x0b');
const std::string kKeyAa131(131, '\xaa');
const std::string kKeyAa80(80, '\xaa');
const std::string kHiThere = "Hi There";
const std::string kJefe = "what do ya want for nothing?";
const std::string kLargeKey = "Test Using Larger Than Block-Size Key - Hash Key First";

// FIPS 180-4 example messages.
INSTANTIATE_TEST_SUITE_P(
    Fips180, DigestVectors,
    ::testing::Values(
        DigestCase{kAlgSha1, kAbc, "", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        DigestCase{kAlgSha1, k448, "", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        DigestCase{kAlgSha256, kAbc, "",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{kAlgSha256, k448, "",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{kAlgSha384, kAbc, "",
                   "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc"
                   "2358baeca134c825a7"},
        DigestCase{kAlgSha384, k896, "",
                   "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2d"
                   "b966c3e9fa91746039"},
        DigestCase{kAlgSha512, kAbc, "",
                   "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1"
                   "a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        DigestCase{kAlgSha512, k896, "",
                   "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7"
                   "e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"}));

// RFC 4231 cases 1, 2 and 6 (key longer than a block); RFC 2202 for SHA-1.
INSTANTIATE_TEST_SUITE_P(
    Hmac, DigestVectors,
    ::testing::Values(
        DigestCase{kAlgSha1, kHiThere, kKey0b, "b617318655057264e28bc0b6fb378c8ef146be00"},
        DigestCase{kAlgSha1, kLargeKey, kKeyAa80, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        DigestCase{kAlgSha256, kHiThere, kKey0b,
                   "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        DigestCase{kAlgSha384, kHiThere, kKey0b,
                   "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede"
                   "7f4af152e8b2fa9cb6"},
        DigestCase{kAlgSha512, kHiThere, kKey0b,
                   "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a7"
                   "02038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        DigestCase{kAlgSha256, kJefe, "Jefe",
                   "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        DigestCase{kAlgSha384, kJefe, "Jefe",
                   "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2"
                   "c78b3239ecfab21649"},
        DigestCase{kAlgSha512, kJefe, "Jefe",
                   "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a99"
                   "4a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        DigestCase{kAlgSha256, kLargeKey, kKeyAa131,
                   "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        DigestCase{kAlgSha384, kLargeKey, kKeyAa131,
                   "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe"
                   "8296248df163f44952"},
        DigestCase{kAlgSha512, kLargeKey, kKeyAa131,
                   "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f25"
                   "98bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"}));

TEST(Digest, RefusalsLeaveNoDigest) {
    uint8_t out[64];
    EXPECT_EQ(_CreateMsgDigest(kAlgSha384, "abc", 3, out, 47), -18);
    // MD5 and unknown values have no digest context.
    EXPECT_EQ(_CreateMsgDigest(kAlgMd5, "abc", 3, out, sizeof out), -1);
    EXPECT_EQ(_CreateMsgDigest(0x01800003, "abc", 3, out, sizeof out), -1);
}

// ---- symmetric keys and ciphers --------------------------------------------

TEST(SymmetricKeyLength, KeysThatAreNot32BytesAreRefused) {
    // 0x02000203 asks for a 64-byte key, 0x00800203 for 16 bytes.
    for (AlgorithmId algorithm : {0x02000203u, 0x00800203u, 0x01800203u}) {
        SCOPED_TRACE(algorithm);
        SymmetricKey key(algorithm);
        uint8_t bytes[64] = {};
        EXPECT_EQ(key->SetAlgorithm(algorithm), -19);
        EXPECT_EQ(key->SetKeyBytes(bytes, key->GetKeyLength()), -19);
        EXPECT_EQ(key->GetKeyBytes(bytes, sizeof bytes), -19);
        EXPECT_EQ(key->GenerateRandomKey(), -19);
        EXPECT_EQ(key->KeyBytes(), nullptr);
        EXPECT_EQ(DeriveKey(kDeriveRawSecret, bytes, 48, key), -19);
        EXPECT_EQ(DeriveKey(kDeriveDrax, bytes, 48, key), -19);
        SymmetricCipher cipher;
        EXPECT_EQ(cipher->SetKey(&key), -19);
    }
    SymmetricKey good(kAlgAes256Gcm);
    EXPECT_EQ(good->GetKeyLength(), 32u);
    uint8_t bytes[32] = {};
    EXPECT_EQ(good->SetKeyBytes(bytes, 31), -17);
    EXPECT_EQ(good->GetKeyBytes(bytes, 31), -18);
}

struct GcmCase {
    const char* name;
    std::string key, iv, plain, cipher, tag;
};

// AES-256 GCM reference test cases 13, 14 and 15 (no additional data).
const GcmCase kGcmCases[] = {
    {"case13", std::string(64, '0'), std::string(24, '0'), "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

class Gcm : public ::testing::Test {
  protected:
    void Bind(const std::string& keyHex) {
        const auto k = Unhex(keyHex);
        ASSERT_EQ(key->SetKeyBytes(k.data(), k.size()), 0);
        ASSERT_EQ(cipher->SetKey(&key), 0);
    }
    SymmetricKey key{kAlgAes256Gcm};
    SymmetricCipher cipher;
};

TEST_F(Gcm, ReferenceVectorsBothWays) {
    for (const GcmCase& c : kGcmCases) {
        SCOPED_TRACE(c.name);
        Bind(c.key);
        // The channel keeps a 12-byte IV in a 16-byte block.
        std::vector<uint8_t> ivBlock = Unhex(c.iv);
        ivBlock.resize(16, 0xEE);
        const auto plain = Unhex(c.plain);
        std::vector<uint8_t> out(plain.size() + 1, 0xAA);
        uint8_t tag[16];
        size_t written = 99;
        ASSERT_EQ(cipher->EncryptAEAD(plain.data(), plain.size(), out.data(), &written,
                                      ivBlock.data(), 12, tag, sizeof tag),
                  0);
        EXPECT_EQ(written, plain.size());
        EXPECT_EQ(Hex(out.data(), written), c.cipher);
        EXPECT_EQ(Hex(tag, 16), c.tag);

        const auto cipherText = Unhex(c.cipher);
        const auto refTag = Unhex(c.tag);
        std::vector<uint8_t> back(cipherText.size() + 1, 0xAA);
        ASSERT_EQ(cipher->DecryptAEAD(cipherText.data(), cipherText.size(), back.data(), &written,
                                      ivBlock.data(), 12, refTag.data(), refTag.size()),
                  0);
        EXPECT_EQ(Hex(back.data(), written), c.plain);
    }
}

TEST_F(Gcm, FlippedTagGivesMinus21AndWipesOutput) {
    const GcmCase& c = kGcmCases[2];
    Bind(c.key);
    const auto iv = Unhex(c.iv);
    const auto cipherText = Unhex(c.cipher);
    for (size_t i = 0; i < 16; i += 15) {
        auto tag = Unhex(c.tag);
        tag[i] ^= 0x01;
        std::vector<uint8_t> out(cipherText.size(), 0xAA);
        size_t written = 0;
        EXPECT_EQ(cipher->DecryptAEAD(cipherText.data(), cipherText.size(), out.data(), &written,
                                      iv.data(), iv.size(), tag.data(), tag.size()),
                  -21);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << "unauthenticated text left";
    }
}

TEST_F(Gcm, BadTagOrIvLengthRefusedWithNothingWritten) {
    const GcmCase& c = kGcmCases[2];
    Bind(c.key);
    const auto plain = Unhex(c.plain);
    const auto iv = Unhex(c.iv);
    uint8_t ivBlock[32] = {};
    memcpy(ivBlock, iv.data(), iv.size());
    struct {
        size_t ivLength, tagLength;
    } bad[] = {{12, 15}, {12, 12}, {12, 17}, {0, 16}, {17, 16}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.ivLength * 100 + b.tagLength);
        std::vector<uint8_t> out(plain.size(), 0xAA);
        uint8_t tag[32];
        memset(tag, 0x55, sizeof tag);
        size_t written = 7;
        EXPECT_EQ(cipher->EncryptAEAD(plain.data(), plain.size(), out.data(), &written, ivBlock,
                                      b.ivLength, tag, b.tagLength),
                  -17);
        EXPECT_EQ(cipher->DecryptAEAD(plain.data(), plain.size(), out.data(), &written, ivBlock,
                                      b.ivLength, tag, b.tagLength),
                  -17);
        EXPECT_EQ(out, std::vector<uint8_t>(plain.size(), 0xAA));
        EXPECT_EQ(tag[0], 0x55);
        EXPECT_EQ(written, 7u);
    }
}

TEST(CipherModes, WrongModeOrNoKey) {
    uint8_t in[16] = {}, out[32], iv[16] = {}, tag[16];
    size_t n = 0;
    SymmetricCipher unbound;
    EXPECT_EQ(unbound->EncryptAEAD(in, 16, out, &n, iv, 12, tag, 16), -20);
    EXPECT_EQ(unbound->Encrypt(in, 16, out, sizeof out, &n, iv, 16), -20);

    SymmetricKey gcmKey(kAlgAes256Gcm), cbcKey(kAlgAes256Cbc);
    SymmetricCipher gcm(&gcmKey), cbc(&cbcKey);
    EXPECT_EQ(gcm->Encrypt(in, 16, out, sizeof out, &n, iv, 16), -4);
    EXPECT_EQ(gcm->Decrypt(in, 16, out, sizeof out, &n, iv, 16), -4);
    EXPECT_EQ(cbc->EncryptAEAD(in, 16, out, &n, iv, 12, tag, 16), -4);
    EXPECT_EQ(cbc->DecryptAEAD(in, 16, out, &n, iv, 12, tag, 16), -4);
}

class Cbc : public ::testing::Test {
  protected:
    void SetUp() override {
        // SP 800-38A F.2.5
        const auto k = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
        ASSERT_EQ(key->SetKeyBytes(k.data(), k.size()), 0);
        ASSERT_EQ(cipher->SetKey(&key), 0);
    }
    SymmetricKey key{kAlgAes256Cbc};
    SymmetricCipher cipher;
    std::vector<uint8_t> iv = Unhex("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> plain = Unhex("6bc1bee22e409f96e93d7e117393172a"
                                       "ae2d8a571e03ac9c9eb76fac45af8e51");
};

TEST_F(Cbc, ReferenceBlocksThenPaddingAndBack) {
    std::vector<uint8_t> out(48, 0xAA);
    size_t n = 0;
    ASSERT_EQ(cipher->Encrypt(plain.data(), plain.size(), out.data(), out.size(), &n, iv.data(),
                              iv.size()),
              0);
    ASSERT_EQ(n, 48u); // a whole block of padding
    EXPECT_EQ(Hex(out.data(), 32), "f58c4c04d6e5f1ba779eabfb5f7bfbd6"
                                   "9cfc4e967edb808d679f777bc6702c7d");
    std::vector<uint8_t> back(48, 0xAA);
    ASSERT_EQ(cipher->Decrypt(out.data(), n, back.data(), back.size(), &n, iv.data(), iv.size()),
              0);
    back.resize(n);
    EXPECT_EQ(back, plain);
}

TEST_F(Cbc, CapacityAndIvLengthChecked) {
    std::vector<uint8_t> out(47, 0xAA);
    size_t n = 5;
    EXPECT_EQ(cipher->Encrypt(plain.data(), plain.size(), out.data(), out.size(), &n, iv.data(),
                              iv.size()),
              -18);
    EXPECT_EQ(out, std::vector<uint8_t>(47, 0xAA));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(cipher->Encrypt(plain.data(), 15, out.data(), 15, &n, iv.data(), iv.size()), -18);
    EXPECT_EQ(cipher->Decrypt(plain.data(), 32, out.data(), 31, &n, iv.data(), iv.size()), -18);
    for (size_t ivLength : {0, 12, 15, 17})
        EXPECT_EQ(
            cipher->Encrypt(plain.data(), plain.size(), out.data(), 64, &n, iv.data(), ivLength),
            -17);
    EXPECT_EQ(out, std::vector<uint8_t>(47, 0xAA));
}

TEST_F(Cbc, BadPaddingFailsWithoutPlainText) {
    std::vector<uint8_t> out(32, 0xAA);
    size_t n = 0;
    // The reference cipher text decrypts to unpadded blocks: the padding check fails.
    const auto c = Unhex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
    EXPECT_EQ(cipher->Decrypt(c.data(), c.size(), out.data(), out.size(), &n, iv.data(), iv.size()),
              -1);
    EXPECT_EQ(Hex(out.data(), 16).find("6bc1bee2"), std::string::npos);
}

// ---- ECDH and key derivation ---------------------------------------------

namespace {

// The peer side in Python: a fresh P-384 key against our 97-byte point; prints
// its own point, the raw secret and the channel key derived from it.
const char kEcdhPeer[] = R"(
import sys, struct, hashlib, hmac
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization
ours = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP384R1(), bytes.fromhex(sys.argv[1]))
peer = ec.generate_private_key(ec.SECP384R1())
secret = peer.exchange(ec.ECDH(), ours)
point = peer.public_key().public_bytes(serialization.Encoding.X962,
                                       serialization.PublicFormat.UncompressedPoint)
k = hashlib.sha384(secret).digest() + bytes(16)
msg = struct.pack('<I', 1) + b'KLIX_KDF' + b'\x00' + b'KlixSecSession' + struct.pack('<I', 512)
print(point.hex())
print(secret.hex())
print(hmac.new(k, msg, hashlib.sha512).digest()[:32].hex())
)";

std::vector<uint8_t> KeyBytes(const SymmetricKey& key) {
    std::vector<uint8_t> bytes(32);
    EXPECT_EQ(key->GetKeyBytes(bytes.data(), bytes.size()), 0);
    return bytes;
}

} // namespace

TEST(Ecdh, OrderAndCurveRules) {
    ECDH ecdh;
    EXPECT_EQ(ecdh->GenerateKeyPair(), -20);
    EXPECT_EQ(ecdh->SetCurve(kAlgEcP384), -1);
    uint8_t point[97];
    EXPECT_EQ(ecdh->ImportPeerPublicKey(point, sizeof point), -20);
    ASSERT_EQ(ecdh->SetCurve(kAlgEcdhP384), 0);
    uint32_t length = sizeof point;
    EXPECT_EQ(ecdh->ExportOurPublicKey(point, &length), -20);
    ASSERT_EQ(ecdh->GenerateKeyPair(), 0);
    EXPECT_EQ(ecdh->GenerateKeyPair(), -20);
    EXPECT_EQ(ecdh->ComputeSharedSecret(), -20);
    SymmetricKey key(kAlgAes256Gcm);
    EXPECT_EQ(ecdh->DeriveKey(kDeriveRawSecret, key), -20);

    length = 96;
    EXPECT_EQ(ecdh->ExportOurPublicKey(point, &length), -18);
    length = sizeof point;
    ASSERT_EQ(ecdh->ExportOurPublicKey(point, &length), 0);
    EXPECT_EQ(length, 97u);
    EXPECT_EQ(point[0], 0x04);
    EXPECT_EQ(ecdh->Reserved1(), -4);
    EXPECT_EQ(ecdh->Reserved2(), 129);
}

TEST(Ecdh, InteroperatesWithPythonAndDerivesTheChannelKey) {
    ECDH ecdh;
    ASSERT_EQ(ecdh->SetCurve(kAlgEcdhP384), 0);
    ASSERT_EQ(ecdh->GenerateKeyPair(), 0);
    uint8_t point[128];
    uint32_t length = sizeof point;
    ASSERT_EQ(ecdh->ExportOurPublicKey(point, &length), 0);

    const std::string dir = cryptotest::MakeTempDir("ecdh");
    const auto r = RunPython(dir, kEcdhPeer, Hex(point, length));
    ASSERT_EQ(r.status, 0) << "python3-cryptography refused our point";
    std::istringstream lines(r.out);
    std::string peerHex, secretHex, draxHex;
    lines >> peerHex >> secretHex >> draxHex;
    const auto peer = Unhex(peerHex);
    const auto secret = Unhex(secretHex);
    ASSERT_EQ(peer.size(), 97u);
    ASSERT_EQ(secret.size(), 48u);

    ASSERT_EQ(ecdh->ImportPeerPublicKey(peer.data(), peer.size()), 0);
    EXPECT_EQ(ecdh->ImportPeerPublicKey(peer.data(), peer.size()), -20);
    ASSERT_EQ(ecdh->ComputeSharedSecret(), 0);

    SymmetricKey raw(kAlgAes256Gcm), channel(kAlgAes256Gcm), other(kAlgAes256Gcm);
    ASSERT_EQ(ecdh->DeriveKey(kDeriveRawSecret, raw), 0);
    EXPECT_EQ(Hex(KeyBytes(raw)), secretHex.substr(0, 64));
    ASSERT_EQ(ecdh->DeriveKey(kDeriveDrax, channel), 0);
    EXPECT_EQ(Hex(KeyBytes(channel)), draxHex);
    EXPECT_EQ(ecdh->DeriveKey(7, other), -19);
}

TEST(Ecdh, BadPeerPointsRefused) {
    // A valid point from Python, then broken copies of it.
    ECDH probe;
    ASSERT_EQ(probe->SetCurve(kAlgEcdhP384), 0);
    ASSERT_EQ(probe->GenerateKeyPair(), 0);
    uint8_t ours[97];
    uint32_t length = sizeof ours;
    ASSERT_EQ(probe->ExportOurPublicKey(ours, &length), 0);
    const std::string dir = cryptotest::MakeTempDir("ecdhbad");
    const auto r = RunPython(dir, kEcdhPeer, Hex(ours, length));
    ASSERT_EQ(r.status, 0);
    const auto peer = Unhex(r.out.substr(0, 194));
    ASSERT_EQ(peer.size(), 97u);

    auto offCurve = peer;
    offCurve[96] ^= 0x01;
    auto badPrefix = peer;
    badPrefix[0] = 0x05;
    const std::vector<uint8_t> cases[] = {
        offCurve, badPrefix, std::vector<uint8_t>(peer.begin(), peer.end() - 1),
        std::vector<uint8_t>(peer.begin(), peer.begin() + 48), std::vector<uint8_t>(97, 0)};
    for (const auto& c : cases) {
        ECDH ecdh;
        ASSERT_EQ(ecdh->SetCurve(kAlgEcdhP384), 0);
        ASSERT_EQ(ecdh->GenerateKeyPair(), 0);
        EXPECT_EQ(ecdh->ImportPeerPublicKey(c.data(), c.size()), -1) << Hex(c);
        EXPECT_EQ(ecdh->ComputeSharedSecret(), -20);
    }
}

TEST(DeriveKeyDrax, MatchesIndependentHmacOfTheMessage) {
    const char script[] = R"(
import sys, struct, hashlib, hmac
secret = bytes.fromhex(sys.argv[1])
k = hashlib.sha384(secret).digest() + bytes(16)
msg = struct.pack('<I', 1) + b'KLIX_KDF' + b'\x00' + b'KlixSecSession' + struct.pack('<I', 512)
assert len(msg) == 31
print(hmac.new(k, msg, hashlib.sha512).digest()[:32].hex())
)";
    std::vector<uint8_t> secret(48);
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string dir = cryptotest::MakeTempDir("drax");
    const auto r = RunPython(dir, script, Hex(secret));
    ASSERT_EQ(r.status, 0);
    uint8_t out[32];
    ASSERT_EQ(DeriveKey_DRAX(secret.data(), secret.size(), out, sizeof out), 0);
    EXPECT_EQ(Hex(out, sizeof out), r.out.substr(0, 64));

    uint8_t big[64];
    EXPECT_EQ(DeriveKey_DRAX(secret.data(), secret.size(), big, 31), -17);
    EXPECT_EQ(DeriveKey_DRAX(secret.data(), secret.size(), big, 64), -17);
}

TEST(DeriveKeyRaw, ShortSecretIsZeroFilled) {
    const uint8_t secret[4] = {1, 2, 3, 4};
    SymmetricKey key(kAlgAes256Gcm);
    ASSERT_EQ(DeriveKey(kDeriveRawSecret, secret, sizeof secret, key), 0);
    std::vector<uint8_t> expected(32, 0);
    memcpy(expected.data(), secret, 4);
    EXPECT_EQ(KeyBytes(key), expected);
}
