// Certificates and keys of the crypto layer against certificates made by the
// openssl tool at test time, with Python checking signatures and RSA texts.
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
using cryptotest::ReadBytes;
using cryptotest::RunCommand;
using cryptotest::RunPython;
using cryptotest::Unhex;

namespace {

std::string g_dir;

std::string P(const std::string& name) {
    return g_dir + "/" + name;
}

void Make(const std::string& command) {
    const auto r = RunCommand("cd " + g_dir + " && " + command);
    ASSERT_EQ(r.status, 0) << command;
}

class Certificates : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(Initialize(), 0);
        g_dir = cryptotest::MakeTempDir("certs");
        const std::string req = "openssl req -x509 -nodes -days 30 ";
        // A CA and an RSA-2048 leaf it signs; the same leaf expired.
        Make(req + "-newkey rsa:2048 -keyout ca.key -out ca.pem -subj '/CN=Test Root CA'");
        Make("openssl req -new -nodes -newkey rsa:2048 -keyout leaf.key -out leaf.csr "
             "-subj '/O=Test/CN=leaf'");
        Make("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
             "-sha256 -out leaf.pem");
        Make("openssl x509 -in leaf.pem -outform DER -out leaf.der");
        Make("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 "
             "-out expired.pem");
        // A leaf under the BMC's built-in default issuer.
        Make(req + "-newkey rsa:2048 -keyout dca.key -out dca.pem -subj '/C=US/ST=Texas/"
                   "L=Houston/O=Zav Systems Company LP/OU=Vyr BMC/CN=Default Issuer (Do not "
                   "trust)'");
        Make("openssl x509 -req -in leaf.csr -CA dca.pem -CAkey dca.key -CAcreateserial -days 30 "
             "-out dleaf.pem");
        // Key types: P-384 accepted, P-256 and RSA-3072 not.
        Make(req + "-sha384 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -keyout p384.key "
                   "-out p384.pem -subj '/CN=p384'");
        Make(req + "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout p256.key -out p256.pem "
                   "-subj '/CN=p256'");
        Make(req + "-newkey rsa:3072 -keyout rsa3072.key -out rsa3072.pem -subj '/CN=r3072'");
        Make(req + "-newkey rsa:2048 -keyout quoted.key -out quoted.pem "
                   "-subj '/O=Zed Lab/CN=Doe, \"Jr\"'");
        // PKCS #12 and encrypted PKCS #8 forms of the leaf key.
        Make("openssl pkcs12 -export -inkey leaf.key -in leaf.pem -out leaf.p12 "
             "-passout 'pass:s3cret pass'");
        Make("openssl pkcs8 -topk8 -in leaf.key -out leaf.enc.pem -passout pass:kp");
        Make("openssl pkcs8 -topk8 -in leaf.key -outform DER -out leaf.enc.der -passout pass:kp");
    }
    void TearDown() override {
        unlink(kVyrCaFile);
        unlink(kBmcCaFile);
    }

    static CVSRV_RC Import(PublicKeyContext& ctx, const std::string& name, int encoding = 0) {
        const auto data = ReadBytes(P(name));
        return ctx->ImportCertificate(data.data(), data.size(), encoding);
    }
    static CVSRV_RC ImportKey(PublicKeyContext& ctx, const std::string& name, const char* password,
                              int encoding = 0) {
        const auto data = ReadBytes(P(name));
        return ctx->ImportPrivateKey(data.data(), data.size(), password, encoding);
    }
};

} // namespace

TEST_F(Certificates, KeyTypesAndEncodings) {
    struct {
        const char* file;
        int encoding;
        CVSRV_RC rc;
        AlgorithmId algorithm;
    } cases[] = {
        {"leaf.pem", kEncodingDetect, 0, kAlgRsa2048},
        {"leaf.der", kEncodingDetect, 0, kAlgRsa2048},
        {"leaf.der", kEncodingDer, 0, kAlgRsa2048},
        {"leaf.pem", kEncodingDer, -3, 0},
        {"p384.pem", kEncodingPem, 0, kAlgEcP384},
        {"p256.pem", kEncodingDetect, -19, 0},
        {"rsa3072.pem", kEncodingDetect, -19, 0},
        {"leaf.key", kEncodingDetect, -3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        PublicKeyContext ctx;
        EXPECT_EQ(Import(ctx, c.file, c.encoding), c.rc);
        EXPECT_EQ(ctx->GetKeyAlgorithm(), c.algorithm);
        EXPECT_EQ(ctx->HasCertificate(), c.rc == 0);
    }
    PublicKeyContext ctx;
    ASSERT_EQ(Import(ctx, "leaf.pem"), 0);
    EXPECT_EQ(Import(ctx, "p384.pem"), -20);
    EXPECT_EQ(ctx->GetKeyAlgorithm(), kAlgRsa2048);
    EXPECT_EQ(ctx->GetSignatureSize(), 256u);
}

TEST_F(Certificates, SignatureAlgorithm) {
    PublicKeyContext rsa, ec, none;
    uint32_t kind = 9;
    AlgorithmId digest = 9;
    EXPECT_EQ(none->GetSignatureAlgorithm(&kind, &digest), -1);
    ASSERT_EQ(Import(rsa, "leaf.pem"), 0);
    ASSERT_EQ(rsa->GetSignatureAlgorithm(&kind, &digest), 0);
    EXPECT_EQ(kind, 4u);
    EXPECT_EQ(digest, kAlgSha256);
    ASSERT_EQ(Import(ec, "p384.pem"), 0);
    ASSERT_EQ(ec->GetSignatureAlgorithm(&kind, &digest), 0);
    EXPECT_EQ(kind, 7u);
    EXPECT_EQ(digest, kAlgSha384);
}

TEST_F(Certificates, ExportGivesTheToolsDer) {
    PublicKeyContext ctx;
    ASSERT_EQ(Import(ctx, "leaf.pem"), 0);
    const auto der = ReadBytes(P("leaf.der"));
    std::vector<uint8_t> out(der.size(), 0);
    uint32_t length = static_cast<uint32_t>(der.size() - 1);
    EXPECT_EQ(ctx->ExportCertificate(out.data(), &length, kEncodingDer), -17);
    EXPECT_EQ(ctx->ExportCertificate(out.data(), &length, kEncodingPem), -3);
    length = static_cast<uint32_t>(out.size());
    ASSERT_EQ(ctx->ExportCertificate(out.data(), &length, kEncodingDer), 0);
    EXPECT_EQ(length, der.size());
    EXPECT_EQ(out, der);
}

TEST_F(Certificates, Validation) {
    struct {
        const char* file;
        const char* caFile; // copied there first, or null
        CVSRV_RC rc;
    } cases[] = {
        {"leaf.pem", nullptr, -27},  {"leaf.pem", kVyrCaFile, 0},
        {"leaf.pem", kBmcCaFile, 0}, {"expired.pem", kVyrCaFile, -27},
        {"ca.pem", kVyrCaFile, -25}, {"quoted.pem", nullptr, -25},
        {"dleaf.pem", nullptr, -26}, {"dleaf.pem", kVyrCaFile, -26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + (c.caFile ? c.caFile : "-"));
        unlink(kVyrCaFile);
        unlink(kBmcCaFile);
        if (c.caFile)
            Make(std::string("cp ca.pem ") + c.caFile);
        PublicKeyContext ctx;
        ASSERT_EQ(Import(ctx, c.file), 0);
        EXPECT_EQ(ctx->IsSelfSigned(), c.rc == -25);
        EXPECT_EQ(ctx->IsDefaultCertificate(), c.rc == -26);
        EXPECT_EQ(ctx->ValidateCertificate(), c.rc);
    }
}

TEST_F(Certificates, NamesRenderedOnOneLineWithEscapes) {
    const std::string log = g_dir + "/names.log";
    DebugInit("CERT", log.c_str(), nullptr);
    PublicKeyContext ctx;
    EXPECT_EQ(Import(ctx, "quoted.pem"), 0);
    DebugReset();
    const std::string text = cryptotest::ReadText(log);
    // The same rendering as the openssl tool's
    // -nameopt esc_2253,esc_ctrl,esc_msb,use_quote,utf8,dump_unknown,dump_der,sep_comma_plus_space
    EXPECT_NE(text.find("crypto::PublicKeyImpl: Subject: O=Zed Lab, CN=\"Doe, \\\"Jr\\\"\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("crypto::PublicKeyImpl: Issuer:  O=Zed Lab, CN=\"Doe, \\\"Jr\\\"\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("crypto::PublicKeyImpl: Self-signed certificate\n"), std::string::npos);
}

TEST_F(Certificates, Pkcs12) {
    const auto p12 = ReadBytes(P("leaf.p12"));
    const auto pem = ReadBytes(P("leaf.pem"));
    PublicKeyContext good, wrong, empty, notDer, busy;
    ASSERT_EQ(good->ImportPFX(p12.data(), p12.size(), "s3cret pass", kEncodingDer), 0);
    EXPECT_TRUE(good->HasCertificate());
    EXPECT_TRUE(good->HasPrivateKey());
    EXPECT_EQ(good->GetKeyAlgorithm(), kAlgRsa2048);
    EXPECT_EQ(wrong->ImportPFX(p12.data(), p12.size(), "s3cret pasS", kEncodingDer), -3);
    EXPECT_EQ(empty->ImportPFX(p12.data(), p12.size(), nullptr, kEncodingDer), -3);
    EXPECT_FALSE(wrong->HasCertificate());
    EXPECT_FALSE(wrong->HasPrivateKey());
    EXPECT_EQ(notDer->ImportPFX(pem.data(), pem.size(), "x", kEncodingPem), -3);
    ASSERT_EQ(Import(busy, "leaf.pem"), 0);
    EXPECT_EQ(busy->ImportPFX(p12.data(), p12.size(), "s3cret pass", kEncodingDer), -20);
}

TEST_F(Certificates, PrivateKeys) {
    struct {
        const char* key;
        const char* password;
        CVSRV_RC rc;
    } cases[] = {
        {"leaf.key", nullptr, 0},      {"leaf.enc.pem", "kp", 0},
        {"leaf.enc.der", "kp", 0},     {"leaf.enc.pem", "kq", -3},
        {"leaf.enc.der", nullptr, -3}, {"ca.key", nullptr, -3}, // another certificate's key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        PublicKeyContext ctx;
        ASSERT_EQ(Import(ctx, "leaf.pem"), 0);
        EXPECT_EQ(ImportKey(ctx, c.key, c.password), c.rc);
        EXPECT_EQ(ctx->HasPrivateKey(), c.rc == 0);
        if (c.rc == 0) {
            EXPECT_EQ(ImportKey(ctx, "leaf.key", nullptr), -20);
        }
    }
    PublicKeyContext noCert;
    EXPECT_EQ(ImportKey(noCert, "leaf.key", nullptr), -20);
}

namespace {

const char kVerify[] = R"(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, ec
cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
sig = bytes.fromhex(sys.argv[2])
pub = cert.public_key()
if isinstance(pub, ec.EllipticCurvePublicKey):
    pub.verify(sig, b'sign me', ec.ECDSA(hashes.SHA256()))
else:
    pub.verify(sig, b'sign me', padding.PKCS1v15(), hashes.SHA256())
print('ok')
)";

const char kSign[] = R"(
import sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, ec
key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)
if isinstance(key, ec.EllipticCurvePrivateKey):
    print(key.sign(b'sign me', ec.ECDSA(hashes.SHA256())).hex())
else:
    print(key.sign(b'sign me', padding.PKCS1v15(), hashes.SHA256()).hex())
)";

} // namespace

TEST_F(Certificates, SignAndVerifyAgreeWithPython) {
    uint8_t digest[32];
    ASSERT_EQ(_CreateMsgDigest(kAlgSha256, "sign me", 7, digest, sizeof digest), 0);
    for (const char* name : {"leaf", "p384"}) {
        SCOPED_TRACE(name);
        const std::string cert = std::string(name) + ".pem", key = std::string(name) + ".key";
        PublicKeyContext ctx;
        ASSERT_EQ(Import(ctx, cert), 0);
        uint8_t signature[512];
        uint32_t length = sizeof signature;
        EXPECT_EQ(ctx->SignMsgDigest(kAlgSha256, digest, sizeof digest, signature, &length), -20);
        ASSERT_EQ(ImportKey(ctx, key, nullptr), 0);
        ASSERT_EQ(ctx->SignMsgDigest(kAlgSha256, digest, sizeof digest, signature, &length), 0);
        auto r = RunPython(g_dir, kVerify, P(cert) + " " + Hex(signature, length));
        EXPECT_EQ(r.out, "ok\n") << "Python did not accept our signature";

        r = RunPython(g_dir, kSign, P(key));
        ASSERT_EQ(r.status, 0);
        auto theirs = Unhex(r.out);
        EXPECT_EQ(
            ctx->VerifyMsgDigest(kAlgSha256, digest, sizeof digest, theirs.data(), theirs.size()),
            0);
        theirs[theirs.size() / 2] ^= 0x10;
        EXPECT_EQ(
            ctx->VerifyMsgDigest(kAlgSha256, digest, sizeof digest, theirs.data(), theirs.size()),
            -22);
    }
}

TEST_F(Certificates, RsaEncryptDecryptWithPython) {
    const char script[] = R"(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
if sys.argv[1] == 'enc':
    cert = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())
    print(cert.public_key().encrypt(b'plain words', padding.PKCS1v15()).hex())
else:
    key = serialization.load_pem_private_key(open(sys.argv[2], 'rb').read(), None)
    print(key.decrypt(bytes.fromhex(sys.argv[3]), padding.PKCS1v15()).decode())
)";
    PublicKeyContext ctx;
    ASSERT_EQ(Import(ctx, "leaf.pem"), 0);
    uint8_t out[256];
    uint32_t length = sizeof out;
    ASSERT_EQ(ctx->Encrypt(reinterpret_cast<const uint8_t*>("our words"), 9, out, &length), 0);
    auto r = RunPython(g_dir, script, "dec " + P("leaf.key") + " " + Hex(out, length));
    EXPECT_EQ(r.out, "our words\n");

    r = RunPython(g_dir, script, "enc " + P("leaf.pem"));
    const auto theirs = Unhex(r.out);
    length = sizeof out;
    EXPECT_EQ(ctx->Decrypt(theirs.data(), theirs.size(), out, &length), -20);
    ASSERT_EQ(ImportKey(ctx, "leaf.key", nullptr), 0);
    ASSERT_EQ(ctx->Decrypt(theirs.data(), theirs.size(), out, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "plain words");

    PublicKeyContext ec;
    ASSERT_EQ(Import(ec, "p384.pem"), 0);
    length = sizeof out;
    EXPECT_EQ(ec->Encrypt(out, 4, out, &length), -4);
}
