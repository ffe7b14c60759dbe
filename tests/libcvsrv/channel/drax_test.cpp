// DRAX commands, BMC information and the BLOB store against the simulator.
#include "blob.h"
#include "debugLog.h"
#include "drax.h"
#include "klixTestSupport.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

using zavtest::FastClock;
using zavtest::KlixSimTest;

namespace {

class Drax : public KlixSimTest {
  protected:
    void SetUp() override { Vyr::ForgetCachedGeneration(); }
};

TEST_F(Drax, StatusReplyFieldsAndVersionText) {
    // 2017-12-21 is the date u16 0x6F2A.
    StartBmc(5, "\"firmware\": \"1.40\", \"firmware_date\": \"2017-12-21\", \"security_state\": 2");
    KLIX::Channel ch(0u);
    uint32_t major = 0, minor = 0, generation = 0, dateWord = 0;
    ASSERT_TRUE(Vyr::GetFirmwareVersion(&ch, &major, &minor, &generation, &dateWord));
    EXPECT_EQ(dateWord >> 16, 0x6F2Au);
    EXPECT_EQ(Vyr::GetPackedFirmwareVersion(&ch), 0x05012800u);
    Vyr::FirmwareVersion v{};
    ASSERT_TRUE(Vyr::GetFirmwareVersion(&ch, &v));
    EXPECT_EQ(v.year * 10000 + v.month * 100 + v.day, 20171221u);
    EXPECT_STREQ(Vyr::GetFirmwareVersionString(&ch).c_str(), "Vyr 5 version 1.40 (12/21/2017)");
    EXPECT_EQ(Vyr::GetSecurityState(&ch), 2u);
    EXPECT_EQ(Vyr::GetGeneration(&ch), 5u);
    EXPECT_STREQ(Vyr::GetPassString(&ch).c_str(), "simpass");
    ch.Close();
}

TEST_F(Drax, OlderGenerationsReportSecurityStateThree) {
    StartBmc(4, "\"security_state\": 7");
    EXPECT_EQ(Vyr::GetSecurityState(nullptr), 3u); // on a channel of its own
}

TEST_F(Drax, CommandStatusAndTransportFailures) {
    StartBmc(6, "\"faults\": {\"command_status\": {\"command\": 2, \"status\": 5}}");
    KLIX::Channel ch(0u);
    DRAX::CMD::GetStatus refused(&ch);
    EXPECT_EQ(refused.TransactionStatus(), 0u);
    EXPECT_EQ(refused.CommandStatus(), 5u);

    // A protocol error triggers one reset and one resend; access denied none.
    SetBmc(6, "\"faults\": {\"wrong_sequence\": {\"command\": 2, \"replies\": 3}}");
    DRAX::CMD::GetStatus broken(&ch);
    EXPECT_EQ(broken.TransactionStatus(), static_cast<uint32_t>(KLIXERR_ProtocolError));
    EXPECT_EQ(Requests(2).size(), 3u); // first try, its resend (after the reset's ping)
    SetBmc(6, "\"faults\": {\"error_reply\": 4294901764}");
    bmc->clearRequests();
    DRAX::CMD::GetStatus denied(&ch);
    EXPECT_EQ(denied.TransactionStatus(), static_cast<uint32_t>(KLIXERR_AccessDenied));
    EXPECT_TRUE(Logged({"\"event\": \"request\""}, 1).size() == 1u);
    ch.Close();
}

TEST_F(Drax, VersionTextFailureLineCarriesTheStatus) {
    StartBmc(6);
    const std::string log = "/tmp/drax_failure_line.log";
    std::remove(log.c_str());
    DebugInit("DRAXTEST", log.c_str(), nullptr);
    const struct {
        const char* faults;
        const char* line;
    } cases[] = {
        {"\"command_status\": {\"command\": 2, \"status\": 5}",
         "Vyr::GetFirmwareVersionString: Command failed (5)"},
        {"\"error_reply\": 4294901761", "Vyr::GetFirmwareVersionString: Transaction failed (8)"},
    };
    KLIX::Channel ch(0u);
    for (const auto& t : cases) {
        SetBmc(6, std::string("\"faults\": {") + t.faults + "}");
        EXPECT_STREQ(Vyr::GetFirmwareVersionString(&ch).c_str(), "");
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(t.line), std::string::npos) << text;
    }
    ch.Close();
    DebugReset();
}

TEST(BlobCodes, GetRetCode) {
    const struct {
        uint32_t transaction, command, expected;
    } cases[] = {{0, 0, 0}, {0, 205, 5}, {0, 100, 1},    {0, 101, 6},
                 {0, 7, 7}, {0, 200, 0}, {11, 0, 65535}, {32, 5, 65535}};
    for (auto c : cases)
        EXPECT_EQ(Vyr::BLOB::GetRetCode(c.transaction, c.command), c.expected) << c.command;
    char name[32];
    ASSERT_TRUE(Vyr::BLOB::GetRandomName(name));
    EXPECT_EQ(std::strlen(name), 31u);
    for (char ch : std::string(name))
        EXPECT_TRUE(ch >= 'A' && ch <= 'Z');
}

class Blob : public KlixSimTest {
  protected:
    std::vector<uint8_t> Data(size_t n) {
        std::vector<uint8_t> d(n);
        for (size_t i = 0; i < n; ++i)
            d[i] = static_cast<uint8_t>(i * 7 + i / 251);
        return d;
    }
    // (operation, key) of every BLOB request the simulator saw, in order;
    // `only` keeps one operation.
    std::vector<std::pair<int, std::string>> Ops(int only = 0) {
        std::vector<std::pair<int, std::string>> out;
        for (const std::string& e : Requests(DRAXCMD_BLOB)) {
            std::string plain = zavtest::BmcSim::text(e, "plain");
            if (plain.size() < 120)
                continue;
            int op = std::stoi(plain.substr(16, 2), nullptr, 16);
            if (only == 0 || op == only)
                out.emplace_back(op, plain.substr(56, 64));
        }
        return out;
    }
    // Write offsets the simulator saw, in order.
    std::vector<long> WriteOffsets() {
        std::vector<long> out;
        for (const std::string& e : Requests(DRAXCMD_BLOB)) {
            std::string plain = zavtest::BmcSim::text(e, "plain");
            if (plain.size() >= 18 && plain.substr(16, 2) == "02")
                out.push_back(std::stol(plain.substr(248, 2), nullptr, 16) |
                              std::stol(plain.substr(250, 2), nullptr, 16) << 8);
        }
        return out;
    }
};

TEST_F(Blob, WritesAndReadsAcrossChunkBoundaries) {
    StartBmc(6);
    KLIX::Channel ch(0u);
    for (size_t n : {7640u, 7641u}) {
        bmc->clearRequests();
        auto data = Data(n);
        const char* key = n == 7640 ? "even" : "odd";
        ASSERT_EQ(Vyr::BLOB::Create(&ch, "volatile", key, nullptr, nullptr), 0u);
        ASSERT_EQ(Vyr::BLOB::Write(&ch, "volatile", key, data.data(), n, nullptr, nullptr), 0u);
        cvsrv::ByteArray back;
        ASSERT_EQ(Vyr::BLOB::Read(&ch, "volatile", key, &back, nullptr, nullptr), 0u);
        ASSERT_EQ(back.Length(), n);
        EXPECT_EQ(std::memcmp(back.Data(), data.data(), n), 0);
        std::vector<long> expected = {0, 3820};
        if (n == 7641)
            expected.push_back(7640);
        EXPECT_EQ(WriteOffsets(), expected);
    }
    std::vector<cvsrv::String> names;
    ASSERT_EQ(Vyr::BLOB::List(&ch, "volatile", &names), 0u);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_STREQ(names[0].c_str(), "even");
    for (const char* key : {"even", "odd"})
        EXPECT_EQ(Vyr::BLOB::Delete(&ch, "volatile", key, nullptr), 0u);
    EXPECT_EQ(Vyr::BLOB::Delete(&ch, "volatile", "odd", nullptr), 4u); // status 204
    EXPECT_EQ(Vyr::BLOB::Create(&ch, "", "k", nullptr, nullptr), 2u);
    ch.Close();
}

TEST_F(Blob, ListAcrossPages) {
    StartBmc(6, "\"blob_list_page\": 2");
    KLIX::Channel ch(0u);
    for (const char* key : {"a1", "b2", "c3"})
        ASSERT_EQ(Vyr::BLOB::Create(&ch, "ns", key, nullptr, nullptr), 0u);
    std::vector<cvsrv::String> names;
    ASSERT_EQ(Vyr::BLOB::List(&ch, "ns", &names), 0u);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_STREQ(names[2].c_str(), "c3");
    ch.Close();
}

TEST_F(Blob, PartialListThatNeverMovesOnFails) {
    StartBmc(6, "\"blob_list_page\": 1, \"blob_list_stall\": true");
    KLIX::Channel ch(0u);
    for (const char* key : {"a1", "b2"})
        ASSERT_EQ(Vyr::BLOB::Create(&ch, "ns", key, nullptr, nullptr), 0u);
    std::vector<cvsrv::String> names;
    EXPECT_EQ(Vyr::BLOB::List(&ch, "ns", &names), 65535u);
    ch.Close();
}

TEST_F(Blob, ListBusyIsRetriedOnceAfterAPause) {
    StartBmc(6);
    KLIX::Channel ch(0u);
    ASSERT_EQ(Vyr::BLOB::Create(&ch, "ns", "a1", nullptr, nullptr), 0u);
    for (bool once : {true, false}) {
        SetBmc(6, std::string("\"faults\": {\"command_status\": {\"command\": 264, "
                              "\"status\": 101") +
                      (once ? ", \"count\": 1" : "") + "}}");
        bmc->clearRequests();
        FastClock::sleeps.clear();
        std::vector<cvsrv::String> names;
        EXPECT_EQ(Vyr::BLOB::List(&ch, "ns", &names), once ? 0u : 6u);
        EXPECT_EQ(names.size(), once ? 1u : 0u);
        EXPECT_EQ(FastClock::Count(2500), 1u);
        EXPECT_EQ(Requests(DRAXCMD_LegacyBLOB).size(), 2u);
    }
    ch.Close();
}

// A BLOB or an answer that ends before what its own fields claim fails and
// hands back nothing; one over 32 MiB is refused before any Read.
TEST_F(Blob, ShortOrOversizedDataFails) {
    StartBmc(6);
    KLIX::Channel ch(0u);
    auto data = Data(100);
    ASSERT_EQ(Vyr::BLOB::Create(&ch, "volatile", "short", nullptr, nullptr), 0u);
    ASSERT_EQ(Vyr::BLOB::Write(&ch, "volatile", "short", data.data(), 100, nullptr, nullptr), 0u);
    const struct {
        const char* faults;
        size_t reads;
    } cases[] = {
        {"\"blob_info_length\": 150", 2},                          // the second Read gets no bytes
        {"\"blob_info_length\": 33554433", 0},                     // 0x2000001: refused
        {"\"blob_reply_length\": {\"op\": 4, \"length\": 26}", 1}, // count 100, 10 carried
    };
    for (const auto& t : cases) {
        SetBmc(6, std::string("\"faults\": {") + t.faults + "}");
        bmc->clearRequests();
        cvsrv::ByteArray back;
        back.Append(reinterpret_cast<const uint8_t*>("old"), 3);
        EXPECT_EQ(Vyr::BLOB::Read(&ch, "volatile", "short", &back, nullptr, nullptr), 65535u)
            << t.faults;
        EXPECT_EQ(back.Length(), 0u) << t.faults;
        EXPECT_EQ(Ops(4).size(), t.reads) << t.faults;
    }
    // Redfish answers: inline past the reply's end, and through a BLOB that
    // stops short (whose BLOB is still deleted).
    for (const char* faults :
         {"\"blob_reply_length\": {\"op\": 7, \"length\": 30}", "\"blob_info_length\": 9100"}) {
        SetBmc(6, std::string("\"redfish_response_bytes\": ") +
                      (std::string(faults).find("9100") != std::string::npos ? "9000" : "0") +
                      ", \"faults\": {" + faults + "}");
        cvsrv::ByteArray answer;
        EXPECT_EQ(Vyr::BLOB::Redfish(&ch, "GET", 3, &answer), 65535u) << faults;
        EXPECT_EQ(answer.Length(), 0u) << faults;
    }
    SetBmc(6, "\"faults\": {\"redfish_empty\": true}");
    cvsrv::ByteArray empty;
    empty.Append(reinterpret_cast<const uint8_t*>("old"), 3);
    EXPECT_EQ(Vyr::BLOB::Redfish(&ch, "GET", 3, &empty), 0u);
    EXPECT_EQ(empty.Length(), 0u);
    SetBmc(6, "");
    std::vector<cvsrv::String> left;
    ASSERT_EQ(Vyr::BLOB::List(&ch, "volatile", &left), 0u);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(left[0].c_str(), "short");
    ch.Close();
}

// Every failure of the tunnel deletes what it created (the response BLOB
// only when the BMC took the request), and the channel's status stays what
// the failing step left.
TEST_F(Blob, RedfishCleansUpAfterEachFailure) {
    StartBmc(6);
    KLIX::Channel ch(0u);
    const struct {
        const char* faults;
        size_t requestBytes;
        uint32_t result;
        std::vector<int> ops; // BLOB operations sent, in order
    } cases[] = {
        {"\"blob_status\": {\"op\": 1, \"status\": 212}", 3821, 12, {1}},
        {"\"blob_status\": {\"op\": 2, \"status\": 202}", 3821, 2, {1, 2, 5, 5}},
        {"\"blob_status\": {\"op\": 7, \"status\": 205}", 3821, 5, {1, 2, 2, 7, 5, 5}},
        {"\"blob_status\": {\"op\": 7, \"error\": 4294901761}", 3821, 65535, {1, 2, 2, 7, 5}},
        {"\"blob_status\": {\"op\": 4, \"status\": 202}", 10, 2, {7, 3, 4, 5}},
        {"\"blob_status\": {\"op\": 5, \"error\": 4294901761}", 10, 0, {7, 3, 4, 4, 4, 5}},
    };
    for (const auto& t : cases) {
        SetBmc(6, std::string("\"redfish_response_bytes\": 9000, \"faults\": {") + t.faults + "}");
        bmc->clearRequests();
        std::string request(t.requestBytes, 'q');
        cvsrv::ByteArray answer;
        EXPECT_EQ(
            Vyr::BLOB::Redfish(&ch, request.data(), static_cast<uint32_t>(request.size()), &answer),
            t.result)
            << t.faults;
        std::vector<int> ops;
        for (const auto& [op, key] : Ops())
            ops.push_back(op);
        EXPECT_EQ(ops, t.ops) << t.faults;
        // The failing step's status: 8 after an error reply to the exchange,
        // else 0, whatever the deletions met.
        EXPECT_EQ(ch.Status(), t.result == 65535 ? 8u : 0u) << t.faults;
        SetBmc(6, "");
        std::vector<cvsrv::String> left;
        ASSERT_EQ(Vyr::BLOB::List(&ch, "volatile", &left), 0u);
        for (const cvsrv::String& name : left)
            Vyr::BLOB::Delete(&ch, "volatile", name.c_str(), nullptr);
        // Left behind only where a deletion was refused.
        EXPECT_EQ(left.size(),
                  std::string(t.faults).find("\"op\": 5") != std::string::npos ? 1u : 0u)
            << t.faults;
    }
    ch.Close();
}

TEST_F(Blob, RedfishInlineAndThroughBlobs) {
    StartBmc(6);
    KLIX::Channel ch(0u);
    for (size_t n : {3820u, 3821u}) {
        bmc->clearRequests();
        std::string request(n, 'r');
        cvsrv::ByteArray answer;
        ASSERT_EQ(Vyr::BLOB::Redfish(&ch, request.data(), n, &answer), 0u);
        std::string text(reinterpret_cast<const char*>(answer.Data()), answer.Length());
        EXPECT_NE(text.find("\"request_bytes\": " + std::to_string(n)), std::string::npos);
        std::vector<long> expected;
        if (n == 3821)
            expected = {0, 3820};
        EXPECT_EQ(WriteOffsets(), expected);
    }
    SetBmc(6, "\"redfish_response_bytes\": 9000");
    cvsrv::ByteArray big;
    ASSERT_EQ(Vyr::BLOB::Redfish(&ch, "GET", 3, &big), 0u);
    EXPECT_EQ(big.Length(), 9000u);
    std::vector<cvsrv::String> left;
    ASSERT_EQ(Vyr::BLOB::List(&ch, "volatile", &left), 0u);
    EXPECT_TRUE(left.empty()); // every temporary BLOB deleted
    ch.Close();
}

} // namespace
