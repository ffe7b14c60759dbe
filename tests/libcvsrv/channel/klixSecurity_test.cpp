// Channel security: packet protection, key agreement, login and the status
// rules, against the simulator's independent implementation.
#include "blob.h"
#include "credentials.h"
#include "drax.h"
#include "klixChannelRecord.h"
#include "klixTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>

using zavtest::KlixSimTest;

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

class Security : public KlixSimTest {
  protected:
    void UseAccount(const char* user, const char* password) {
        KLIX_CREDENTIALS in{};
        in.CredentialType = KLIX_CredentialType_UserAndPassword;
        in.User.pszUserName = const_cast<char*>(user);
        in.User.pszPassword = const_cast<char*>(password);
        ASSERT_EQ(KlixUseCredentials(&in), KLIXERR_Success);
    }
    int Status(HCHANNEL c) {
        auto request = zavtest::Packet(8, 0x0002);
        uint8_t reply[100];
        return KlixPacketExchange(c, request.data(), reply, sizeof reply);
    }
    int Pelko(HCHANNEL c) {
        auto request = zavtest::Packet(8, 0x0124);
        uint8_t reply[24];
        return KlixPacketExchange(c, request.data(), reply, sizeof reply);
    }
    // Commands of the logged requests, in order.
    std::vector<long> CommandOrder() {
        std::vector<long> out;
        for (const std::string& e : bmc->requests({"\"event\": \"request\""}))
            out.push_back(zavtest::BmcSim::field(e, "command"));
        return out;
    }
};

// Wire bytes computed with Python's AES-GCM from the same key, IVs and
// session id (testbed cryptography, not this library).
TEST_F(Security, GcmPacketVectorBothWays) {
    StartBmc(6, "", true);
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    uint8_t key[32], sendIV[12], recvIV[12], sid[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(i);
        sid[i] = static_cast<uint8_t>(0xA0 + i);
    }
    for (int i = 0; i < 12; ++i) {
        sendIV[i] = static_cast<uint8_t>(0x10 + i);
        recvIV[i] = static_cast<uint8_t>(0x40 + i);
    }
    ASSERT_EQ(KlixSec_LoadSessionForTest(c, key, sendIV, recvIV, sid), KLIXERR_Success);

    uint8_t request[12] = {12, 0, 0x02, 0x01, 0x50, 0x00, 0, 0, 4, 0, 0, 0};
    uint8_t wire[4096];
    uint32_t wireLength = 0;
    ASSERT_EQ(KlixSec_PrepareSendPacket(c, request, 12, wire, &wireLength), KLIXERR_Success);
    EXPECT_EQ(ToHex(wire, wireLength),
              "3c0002015000000179fe9816e96898106ed0aebaa7d0c3f87bfde0a1ab73e502534c54d0e6edee60"
              "ec54e9bca6e5c09d11701745e0f9b83bf2374d04");

    auto reply =
        FromHex("2400020150800001e2b9ae23677ec4478882507e4c5bd979ef54a18490a93d3a55e26937");
    uint8_t plain[64] = {};
    uint32_t plainLength = sizeof plain;
    ASSERT_EQ(KlixSec_ProcessRecvPacket(c, reply.data(), static_cast<uint32_t>(reply.size()), plain,
                                        &plainLength),
              KLIXERR_Success);
    ASSERT_EQ(plainLength, 20u);
    EXPECT_EQ(ToHex(plain, 20), "1400020150800001000000004142434445464748");

    // The counters moved: the same request now encrypts differently, and a
    // replay of the reply no longer authenticates.
    uint8_t again[4096];
    ASSERT_EQ(KlixSec_PrepareSendPacket(c, request, 12, again, &wireLength), KLIXERR_Success);
    EXPECT_NE(std::memcmp(again, wire, wireLength), 0);
    plainLength = sizeof plain;
    EXPECT_EQ(KlixSec_ProcessRecvPacket(c, reply.data(), static_cast<uint32_t>(reply.size()), plain,
                                        &plainLength),
              KLIXERR_AccessDenied);

    // Size limits and short encrypted replies.
    std::vector<uint8_t> big(4049, 0);
    big[4] = 0x50;
    EXPECT_EQ(KlixSec_PrepareSendPacket(c, big.data(), 4048, wire, &wireLength), KLIXERR_Success);
    EXPECT_EQ(wireLength, 4096u);
    EXPECT_EQ(KlixSec_PrepareSendPacket(c, big.data(), 4049, wire, &wireLength),
              KLIXERR_InvalidParameter);
    for (uint16_t pktLen : {8, 23}) {
        uint8_t runt[24] = {};
        KLIXHDR h{pktLen, 1, 0x8050, 0, 1};
        std::memcpy(runt, &h, sizeof h);
        plainLength = sizeof plain;
        EXPECT_EQ(KlixSec_ProcessRecvPacket(c, runt, pktLen, plain, &plainLength),
                  KLIXERR_ProtocolError)
            << pktLen;
    }
    KlixClose(c);
}

// A reply decrypted into a destination shorter than itself: the plain bytes
// that fit, from the same vector as above.
TEST_F(Security, DecryptIntoAShortDestination) {
    StartBmc(6, "", true);
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    uint8_t key[32], sendIV[12], recvIV[12], sid[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(i);
        sid[i] = static_cast<uint8_t>(0xA0 + i);
    }
    for (int i = 0; i < 12; ++i) {
        sendIV[i] = static_cast<uint8_t>(0x10 + i);
        recvIV[i] = static_cast<uint8_t>(0x40 + i);
    }
    ASSERT_EQ(KlixSec_LoadSessionForTest(c, key, sendIV, recvIV, sid), KLIXERR_Success);
    auto reply =
        FromHex("2400020150800001e2b9ae23677ec4478882507e4c5bd979ef54a18490a93d3a55e26937");
    uint8_t plain[16];
    std::memset(plain, 0xEE, sizeof plain);
    uint32_t plainLength = 12;
    ASSERT_EQ(KlixSec_ProcessRecvPacket(c, reply.data(), static_cast<uint32_t>(reply.size()), plain,
                                        &plainLength),
              KLIXERR_Success);
    EXPECT_EQ(plainLength, 12u);
    EXPECT_EQ(ToHex(plain, 16), "140002015080000100000000eeeeeeee");
    KlixClose(c);
}

// Certificate login: the BMC checks the signature over the key agreement's
// digest with the client certificate (openssl made the key pair); the login
// gives every privilege and the digest is wiped after it.
TEST_F(Security, CertificateLogin) {
    const std::string dir = "/tmp/klix-cert";
    std::string cmd = "mkdir -p " + dir +
                      " && openssl req -x509 -newkey ec -pkeyopt "
                      "ec_paramgen_curve:P-384 -nodes -keyout " +
                      dir + "/key.pem -out " + dir + "/cert.pem -subj /CN=host -days 1 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    StartBmc(6, "\"security_state\": 4", true);
    KLIX_CREDENTIALS in{};
    in.CredentialType = KLIX_CredentialType_Certificate;
    std::string cert = dir + "/cert.pem", keyFile = dir + "/key.pem";
    in.Cert.pszCertFile = cert.data();
    in.Cert.pszKeyFile = keyFile.data();
    ASSERT_EQ(KlixUseCredentials(&in), KLIXERR_Success);
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    ASSERT_EQ(Pelko(c), KLIXERR_Success); // served only to a logged-in session
    EXPECT_EQ(Requests(0x014A).size(), 1u);
    EXPECT_TRUE(Requests(0x0078).empty());
    EXPECT_FALSE(KlixSec_HoldsSessionDigestForTest(c));
    uint32_t bits = 0;
    EXPECT_EQ(KlixGetUserPrivileges(&bits), KLIXERR_Success);
    EXPECT_EQ(bits, 0x7FFFFFFFu);
    // The session key: 32 bytes, refused into a shorter buffer.
    uint8_t sessionKey[32] = {};
    uint32_t length = 16;
    EXPECT_EQ(KlixGetSessionKey(c, sessionKey, &length), KLIXERR_BufferTooSmall);
    length = sizeof sessionKey;
    EXPECT_EQ(KlixGetSessionKey(c, sessionKey, &length), KLIXERR_Success);
    EXPECT_EQ(length, 32u);
    EXPECT_NE(sessionKey[0], 0);
    KlixClose(c);
}

// What a stored credential type does when a secured channel is prepared.
TEST_F(Security, StoredCredentialTypes) {
    StartBmc(6, "", true);
    const struct {
        uint32_t type;
        int expected;
    } cases[] = {{KLIX_CredentialType_Default, KLIXERR_Success},
                 {KLIX_CredentialType_None, KLIXERR_Success},
                 {KLIX_CredentialType_SystemService, KLIXERR_Success},
                 {KLIX_CredentialType_UserAndPassword, KLIXERR_AccessDenied}, // never obscured
                 {KLIX_CredentialType_SessionToken, KLIXERR_AccessDenied}};
    for (auto t : cases) {
        KlixSec_SetCredentialTypeForTest(t.type);
        bmc->clearRequests();
        HCHANNEL c = nullptr;
        ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
        EXPECT_EQ(Status(c), t.expected) << t.type;
        EXPECT_TRUE(Requests(0x0078).empty()) << t.type; // no login sent
        KlixClose(c);
    }
    KlixSec_SetCredentialTypeForTest(KLIX_CredentialType_Default);
}

TEST_F(Security, LongUserNameIsCutTo127Characters) {
    const std::string user(200, 'u');
    StartBmc(6, "\"security_state\": 4, \"accounts\": {\"" + user.substr(0, 127) + "\": \"pw\"}",
             true);
    UseAccount(user.c_str(), "pw");
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    EXPECT_EQ(Pelko(c), KLIXERR_Success);
    auto login = Requests(0x0078);
    ASSERT_FALSE(login.empty());
    std::string field = zavtest::BmcSim::text(login[0], "plain").substr(12 * 2, 128 * 2);
    EXPECT_EQ(field, ToHex(reinterpret_cast<const uint8_t*>(user.data()), 127) + "00");
    KlixClose(c);
}

TEST_F(Security, HasCredentials) {
    StartBmc(6, "", true);
    const struct {
        int generation;
        bool disabled, stored;
        int expected;
    } cases[] = {
        {6, true, false, 1}, {4, false, false, 1}, {6, false, false, 0}, {6, false, true, 1}};
    for (auto t : cases) {
        SetBmc(t.generation, "");
        KlixSec_ForgetStatus();
        ASSERT_EQ(UpdateStatus(), KLIXERR_Success);
        if (t.disabled)
            KlixDisableSecurity();
        if (t.stored)
            UseAccount("admin", "password");
        else
            KlixSec_SetCredentialTypeForTest(KLIX_CredentialType_Default);
        EXPECT_EQ(KlixHasCredentials(), t.expected) << t.generation << t.disabled << t.stored;
        KlixEnableSecurity();
    }
    KlixSec_SetCredentialTypeForTest(KLIX_CredentialType_Default);
}

TEST(SecurityRules, EncryptedKinds) {
    const struct {
        uint16_t command;
        uint8_t service;
        bool encrypted;
    } cases[] = {{0x0002, 0, false}, {0x0140, 0, false}, {0x8141, 0, false},
                 {0x0FFF, 0, false}, {0x0124, 0, true},  {0x0078, 0, true},
                 {0xFFFF, 0, true},  {0x011C, 5, false}, {0x8032, 0, true}};
    for (auto t : cases) {
        KLIXHDR h{8, 1, t.command, t.service, 0};
        EXPECT_EQ(KlixSec_ShouldEncryptPacket(&h), t.encrypted) << t.command;
    }
}

TEST(SecurityRules, ContextRoomIsTheChannelLayouts) {
    EXPECT_EQ(KlixSec_GetContextSize(), 688u);
}

TEST(SecurityRules, TranslateErrorCode) {
    const std::pair<CVSRV_RC, int> cases[] = {{0, 0},   {-2, 22},  {-14, 22}, {-15, 71}, {-16, 71},
                                              {-4, 95}, {-31, 84}, {-8, 13},  {-99, 5},  {-1, 5}};
    for (auto [rc, klix] : cases)
        EXPECT_EQ(TranslateErrorCode(rc), klix) << rc;
}

TEST_F(Security, StatusRulesByChipGenerationAndState) {
    StartBmc(6, "", true);
    const struct {
        const char* control;
        uint32_t generation, state;
        int required;
    } cases[] = {
        {"\"chip\": 3", 1, 3, 0},
        {"\"chip\": 4", 2, 3, 0},
        {"\"chip\": 5", 3, 3, 0},
        {"\"chip\": 6, \"generation\": 0", 3, 3, 0},
        {"\"generation\": 4, \"security_state\": 9", 4, 3, 0},
        {"\"generation\": 5, \"security_state\": 4", 5, 4, 1},
        {"\"generation\": 6, \"security_state\": 2", 6, 2, 0},
    };
    for (auto t : cases) {
        bmc->control(std::string("{") + t.control + "}");
        KlixSec_ForgetStatus();
        ASSERT_EQ(UpdateStatus(), KLIXERR_Success);
        EXPECT_EQ(KlixSec_CachedGeneration(), t.generation) << t.control;
        EXPECT_EQ(KlixSec_CachedSecurityState(), t.state) << t.control;
        EXPECT_EQ(KlixIsSecurityRequired(), t.required) << t.control;
        EXPECT_EQ(KlixGetSecuritySupport(), t.required ? 3 : (t.generation < 5 ? 1 : 2));
    }
}

TEST_F(Security, RequiredSessionEndToEnd) {
    StartBmc(6, "\"security_state\": 4, \"accounts\": {\"operator\": \"s3cr3t-pass\"}", true);
    UseAccount("operator", "s3cr3t-pass");
    KLIX::Channel ch(0u);
    ASSERT_EQ(ch.Status(), 0u);
    auto data = std::vector<uint8_t>(7641);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 253);
    for (size_t n : {7640u, 7641u}) {
        std::string key = "k" + std::to_string(n);
        ASSERT_EQ(Vyr::BLOB::Create(&ch, "volatile", key.c_str(), nullptr, nullptr), 0u);
        ASSERT_EQ(Vyr::BLOB::Write(&ch, "volatile", key.c_str(), data.data(), n, nullptr, nullptr),
                  0u);
        cvsrv::ByteArray back;
        ASSERT_EQ(Vyr::BLOB::Read(&ch, "volatile", key.c_str(), &back, nullptr, nullptr), 0u);
        ASSERT_EQ(back.Length(), n);
        EXPECT_EQ(std::memcmp(back.Data(), data.data(), n), 0);
        EXPECT_EQ(Vyr::BLOB::Delete(&ch, "volatile", key.c_str(), nullptr), 0u);
    }
    EXPECT_TRUE(KlixIsChannelSecured(ch.Handle()));
    ch.Close();

    // status, certificate, key agreement, login, then only BLOB commands,
    // ending with the logout.
    std::vector<long> order = CommandOrder();
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(std::vector<long>(order.begin(), order.begin() + 5),
              (std::vector<long>{2, 2, 0x0140, 0x0141, 0x0078}));
    EXPECT_EQ(order.back(), 0x0078);
    for (size_t i = 5; i + 1 < order.size(); ++i)
        EXPECT_EQ(order[i], 0x011C);
    auto login = bmc->requests({"\"command\": 120,"});
    ASSERT_EQ(login.size(), 2u);
    EXPECT_NE(login[0].find("\"encrypted\": true"), std::string::npos);
    EXPECT_EQ(login[0].find(ToHex(reinterpret_cast<const uint8_t*>("s3cr3t-pass"), 11)),
              std::string::npos); // neither on the wire nor in the simulator's log
    EXPECT_EQ(zavtest::BmcSim::text(login[1], "plain").substr(16, 8), "01000000"); // logout
    for (const std::string& blob : Requests(0x011C))
        EXPECT_NE(blob.find("\"session_id_ok\": true"), std::string::npos);
    std::ifstream store("/run/testbed/bmc-unit/blobs.json");
    std::string text((std::istreambuf_iterator<char>(store)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{}");
}

TEST_F(Security, RecoveryAfterTheBmcDropsTheChannel) {
    StartBmc(6, "\"faults\": {\"drop\": {\"command\": 284}}", true);
    KLIX::Channel ch(0u);
    std::vector<uint8_t> data(100, 7);
    ASSERT_EQ(Vyr::BLOB::Create(&ch, "volatile", "r", nullptr, nullptr), 0u);
    auto agreements = Requests(0x0141);
    ASSERT_EQ(agreements.size(), 2u); // negotiated again after the reset
    std::string iv1 = zavtest::BmcSim::text(agreements[0], "data").substr(884 * 2, 24);
    std::string iv2 = zavtest::BmcSim::text(agreements[1], "data").substr(884 * 2, 24);
    EXPECT_NE(iv1, iv2);
    EXPECT_EQ(Requests(0x011C).size(), 2u); // the dropped one and its resend
    EXPECT_EQ(Vyr::BLOB::Delete(&ch, "volatile", "r", nullptr), 0u);
    ch.Close();
}

TEST_F(Security, RefusalsOnASecuredChannel) {
    StartBmc(6, "", true);
    struct Case {
        const char* control;
        int expected;
    } cases[] = {
        {"\"faults\": {\"refuse\": {\"command\": 292, \"code\": 4294901764}}",
         KLIXERR_AccessDenied},
        {"\"faults\": {\"refuse\": {\"command\": 292, \"code\": 4294901761}}",
         KLIXERR_CommandFailed},
        {"\"faults\": {\"reply_command\": {\"command\": 292, \"reply\": 32770}}",
         KLIXERR_ProtocolError},
        {"\"faults\": {\"bad_tag\": true}", KLIXERR_AccessDenied},
    };
    for (const Case& t : cases) {
        SetBmc(6, t.control);
        HCHANNEL c = nullptr;
        ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
        ASSERT_EQ(Status(c), KLIXERR_Success); // prepares and negotiates
        EXPECT_EQ(Pelko(c), t.expected) << t.control;
        SetBmc(6, "");
        EXPECT_EQ(Pelko(c), KLIXERR_Success) << "next packet after " << t.control;
        KlixClose(c);
    }
}

TEST_F(Security, NegotiationRefusals) {
    StartBmc(6, "", true);
    struct Case {
        int generation;
        const char* control;
        int expected;
    } cases[] = {
        {6, "\"faults\": {\"same_iv\": true}", KLIXERR_AccessDenied},
        {6, "\"faults\": {\"bad_key_signature\": true}", KLIXERR_AccessDenied},
        {6, "\"faults\": {\"cert_length\": \"sig\"}", KLIXERR_BrokenPipe},
        {5, "\"firmware\": \"1.39\", \"security_state\": 6", KLIXERR_AccessDenied},
        {5, "\"firmware\": \"1.40\", \"security_state\": 6", KLIXERR_Success},
    };
    for (const Case& t : cases) {
        SetBmc(t.generation, t.control);
        KlixSec_ForgetStatus();
        HCHANNEL c = nullptr;
        ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
        EXPECT_EQ(Status(c), t.expected) << t.control;
        KlixClose(c);
    }
}

TEST_F(Security, Generation4RunsInClear) {
    StartBmc(4, "", true);
    EXPECT_EQ(KlixIsSecuritySupported(), 0);
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    EXPECT_EQ(Pelko(c), KLIXERR_Success);
    EXPECT_FALSE(KlixIsChannelSecured(c));
    EXPECT_EQ(Logout(c), KLIXERR_NotSupported);
    KlixClose(c);
}

TEST_F(Security, CredentialsAndPrivileges) {
    StartBmc(6, "\"security_state\": 4", true);
    UseAccount("admin", "wrong");
    EXPECT_EQ(KlixVerifyCredentials(), KLIXERR_AccessDenied);
    UseAccount("admin", "password");
    uint32_t bits = 0;
    EXPECT_EQ(KlixGetUserPrivileges(&bits), KLIXERR_Success);
    EXPECT_EQ(bits, 0x1FFu);
    EXPECT_EQ(KlixUseCredentials(nullptr), KLIXERR_InvalidParameter);
}

} // namespace
