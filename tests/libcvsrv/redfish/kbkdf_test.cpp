// The application-token derivation against `openssl kdf` run by the test on
// the same inputs (feedback mode, HMAC-SHA-384, the key's SHA-384 as seed)
// and against the simulated BMC's Python.
#include "../vnic/tokenTestSupport.h"
#include "redfishClient.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>

namespace {

using zavtest::run;

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

// openssl prints the key as colon-separated upper-case pairs.
std::string opensslKbkdf(const std::string& keyHex, const std::string& seedHex,
                         const std::string& label, const std::string& context) {
    std::string out = run("openssl kdf -keylen 16 -kdfopt mac:HMAC -kdfopt digest:SHA384 -kdfopt "
                          "mode:FEEDBACK -kdfopt hexkey:" + keyHex + " -kdfopt salt:" + label +
                          " -kdfopt info:" + context + " -kdfopt hexseed:" + seedHex + " KBKDF");
    std::string s;
    for (char c : out)
        if (c != ':')
            s += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

TEST(Kbkdf, AppTokenAgreesWithOpenssl) {
    const char* token = "0123456789abcdef0f1e2d3c4b5a6978";
    const std::string label = "ZAV", context = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";
    cvsrv::String out;
    ASSERT_EQ(redfish::Client::KeyBasedKeyDeriveAppToken(token, 32, label.c_str(), label.size(),
                                                         context.c_str(), context.size(), out),
              CVSRV_RC_Success);
    uint8_t key[16], seed[48];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(std::stoul(std::string(token + 2 * i, 2), nullptr, 16));
    unsigned int n = 0;
    EVP_Digest(key, sizeof key, seed, &n, EVP_sha384(), nullptr);
    std::string expected = opensslKbkdf(hex(key, 16), hex(seed, 48), label, context);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(std::string(out.c_str(), out.Length()), expected);
    // The simulated BMC's own derivation agrees too.
    EXPECT_EQ(run("/usr/bin/python3 " + std::string(std::getenv("ZAV_TESTBED")) +
                  "/bmcsim/appaccounts.py derive " + token + " " + label + " " + context),
              expected);
}

TEST(Kbkdf, Refusals) {
    cvsrv::String out;
    struct Case {
        const char* token;
        size_t length;
        const char* label;
        const char* context;
    } cases[] = {
        {"0123456789abcdef0123456789abcde", 31, "ZAV", "id"},
        {"0123456789abcdef0123456789abcdeg", 32, "ZAV", "id"}, // not hexadecimal
        {"0123456789abcdef0123456789abcdef", 32, "", "id"},
        {"0123456789abcdef0123456789abcdef", 32, "ZAV", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(redfish::Client::KeyBasedKeyDeriveAppToken(c.token, c.length, c.label,
                                                             c.label ? strlen(c.label) : 0,
                                                             c.context,
                                                             c.context ? strlen(c.context) : 0, out),
                  CVSRV_RC_InvalidParameter)
            << c.token;
    uint8_t key[16] = {1}, o[16];
    EXPECT_EQ(redfish::Client::KeyBasedKeyDeriveGeneric(key, 16, nullptr, 0, nullptr, 0, nullptr, 0,
                                                        o, 16, "SHA384", "sideways", "HMAC"),
              CVSRV_RC_GeneralFailure);
    EXPECT_EQ(redfish::Client::KeyBasedKeyDeriveGeneric(key, 16, nullptr, 0, nullptr, 0, nullptr, 0,
                                                        o, 16, "SHA384", "counter", "GMAC"),
              CVSRV_RC_GeneralFailure);
    EXPECT_EQ(redfish::Client::KeyBasedKeyDeriveGeneric(nullptr, 16, nullptr, 0, nullptr, 0, nullptr,
                                                        0, o, 16, "SHA384", "counter", "HMAC"),
              CVSRV_RC_InvalidParameter);
}
