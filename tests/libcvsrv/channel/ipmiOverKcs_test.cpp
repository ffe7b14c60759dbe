#include "../../hostutil/bmcSim.h"
#include "ipmiOverKcs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zavtest::BmcSim;

std::vector<uint8_t> getRequest(const char* name, uint16_t size) {
    std::vector<uint8_t> r = {4, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
    r.insert(r.end(), name, name + strlen(name));
    r.push_back(0);
    return r;
}

class IpmiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim = new BmcSim(6); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    void SetUp() override {
        sim->control("{}");
        sim->variables("{}");
        kcs.Init();
    }
    static BmcSim* sim;
    IPMI::OverKCS kcs;
};
BmcSim* IpmiTest::sim = nullptr;

TEST_F(IpmiTest, CompletionCodeOutputDecidesWhoJudges) {
    sim->control(R"({"faults": {"ipmi_completion": 193}})");
    ASSERT_TRUE(kcs.IsAvailable());
    EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 0, nullptr, 0, nullptr, nullptr));
    uint8_t code = 0;
    uint32_t length = 99;
    EXPECT_TRUE(kcs.Execute(0x06, 0x01, nullptr, 0, nullptr, 0, &length, &code));
    EXPECT_EQ(code, 0xC1);
    EXPECT_EQ(length, 0u);
}

TEST_F(IpmiTest, LongResponseIsCutToCapacity) {
    sim->variables(R"({"ZRHVM8": "0102030405060708090a"})");
    auto request = getRequest("ZRHVM8", 4);
    uint8_t response[6];
    memset(response, 0xEE, sizeof response);
    uint32_t length = 0;
    uint8_t code = 0xFF;
    ASSERT_TRUE(
        kcs.Execute(0x36, 0x02, request.data(), request.size(), response, 5, &length, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(length, 14u); // byte 0, status, u16 length and the 10 value bytes
    EXPECT_EQ(response[1], 0);
    EXPECT_EQ(response[2], 10);
    EXPECT_EQ(response[4], 0x01);
    EXPECT_EQ(response[5], 0xEE);

    // The request on the wire: system interface, BMC channel, id 42.
    auto sent = sim->requests({"\"iface\": \"ipmi\"", "\"netfn\": 54"});
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(BmcSim::field(sent.back(), "addr_type"), 0x0C);
    EXPECT_EQ(BmcSim::field(sent.back(), "channel"), 0x0F);
    EXPECT_EQ(BmcSim::field(sent.back(), "msgid"), 42);
    EXPECT_EQ(BmcSim::text(sent.back(), "data"), "0404005a5248564d3800");
}

TEST_F(IpmiTest, ArgumentChecks) {
    uint8_t buffer[4];
    uint8_t code = 0;
    EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 3, buffer, 4, nullptr, &code));
    EXPECT_FALSE(kcs.Execute(0x06, 0x01, buffer, 0, buffer, 4, nullptr, &code));
    EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 0, nullptr, 4, nullptr, &code));
    EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 0, buffer, 0, nullptr, &code));
    EXPECT_EQ(code, 0xFF);
    kcs.Uninit();
    EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 0, nullptr, 0, nullptr, &code));
}

TEST_F(IpmiTest, GetDeviceIdWantsFifteenBytes) {
    uint8_t id[15];
    EXPECT_TRUE(IPMI::GetDeviceID(&kcs, id, nullptr, nullptr));
    sim->control(R"({"device_id_length": 11})");
    uint32_t length = 0;
    EXPECT_FALSE(IPMI::GetDeviceID(&kcs, id, &length, nullptr));
    EXPECT_EQ(length, 11u);
    EXPECT_FALSE(IPMI::GetDeviceID(nullptr, id, nullptr, nullptr));
}

TEST_F(IpmiTest, SilentBmcFailsAfterTheWait) {
    sim->control(R"({"faults": {"ipmi_silence": true}})");
    uint8_t code = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 0, nullptr, 0, nullptr, &code));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 0xFF);
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_LT(waited, std::chrono::milliseconds(12000));
}

TEST_F(IpmiTest, MissingDeviceIsUnavailable) {
    sim->control(R"({"faults": {"ipmi_missing": true}})");
    IPMI::OverKCS other;
    other.Init();
    EXPECT_FALSE(other.IsAvailable());
}

} // namespace
