#include "bmcSim.h"
#include "cvsrvEntry.h"
#include "hostFlags.h"
#include "nvram.h"

#include <gtest/gtest.h>

namespace {

using zavtest::BmcSim;

class NvramTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim = new BmcSim(6, "/run/testbed/bmc-nvram"); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    void SetUp() override {
        g_isVyr7OrAbove = 0;
        sim->control("{}");
        sim->variables("{}");
        sim->clearRequests();
    }
    static std::vector<std::string> evs() { return sim->requests({"\"ev\""}); }
    static BmcSim* sim;
};
BmcSim* NvramTest::sim = nullptr;

TEST_F(NvramTest, MissingIntervalIsCreatedDisabled) {
    EXPECT_EQ(getIntervalEV(IntervalEvHeartbeat), 0);
    auto sent = evs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find(R"("op": "get", "name": "ZRHVM8", "size": 4)"), std::string::npos);
    EXPECT_NE(sent[1].find(R"("op": "set", "name": "ZRHVM8", "size": 4, "value": "00000000")"),
              std::string::npos);
    // Now it exists: one get, no set.
    sim->clearRequests();
    EXPECT_EQ(getIntervalEV(IntervalEvHeartbeat), 0);
    EXPECT_EQ(evs().size(), 1u);
}

TEST_F(NvramTest, ValuesRoundTrip) {
    const struct {
        IntervalEvKind kind;
        long seconds;
        const char* stored;
    } cases[] = {
        {IntervalEvHeartbeat, 30, R"("ZRHVM8": "1e000000")"},
        {IntervalEvCpuMem, 3600, R"("ZRHVM9": "100e0000")"},
        {IntervalEvDisk, 604800, R"("ZRHVMA": "803a0900")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(setIntervalEV(c.kind, c.seconds), 0);
        EXPECT_EQ(getIntervalEV(c.kind), c.seconds);
        EXPECT_NE(sim->variables().find(c.stored), std::string::npos) << sim->variables();
    }
    EXPECT_EQ(setRevModeConfig(1), 0);
    EXPECT_EQ(getRevModeConfig(), 1);
    EXPECT_NE(sim->variables().find(R"("ZRHVM6": "01")"), std::string::npos);
}

TEST_F(NvramTest, ValueLongerThanTheBufferIsNotCopied) {
    sim->variables(R"({"ZRHVM8": "010203040506"})");
    EXPECT_EQ(getIntervalEV(IntervalEvHeartbeat), 0);
    uint8_t value[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    uint8_t status = 0xFF;
    uint32_t length = 77;
    EXPECT_EQ(OsGetEV(-1, "ZRHVM8", value, sizeof value, &status, &length), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(value[0], 0xAA);
    EXPECT_EQ(value[3], 0xAA);
}

TEST_F(NvramTest, OtherKindSendsNothing) {
    EXPECT_EQ(setIntervalEV(static_cast<IntervalEvKind>(7), 30), 0);
    EXPECT_TRUE(evs().empty());
}

TEST_F(NvramTest, GenerationSevenReadOpensNoChannel) {
    sim->variables(R"({"ZRHVM9": "3c000000"})");
    g_isVyr7OrAbove = 1;
    EXPECT_EQ(getIntervalEV(IntervalEvCpuMem), 60);
    g_isVyr7OrAbove = 0;
    EXPECT_TRUE(sim->requests({"\"event\": \"open\""}).empty());
}

TEST_F(NvramTest, FailuresReadAsZeroAndWritesFail) {
    sim->variables(R"({"ZRHVM8": "1e000000"})");
    // No channel device: readers give 0, writers 1, nothing reaches the BMC.
    sim->control(R"({"faults": {"missing": true}})");
    EXPECT_EQ(getIntervalEV(IntervalEvHeartbeat), 0);
    EXPECT_EQ(setIntervalEV(IntervalEvHeartbeat, 60), 1);
    EXPECT_TRUE(evs().empty());
    // A refused write reports failure and leaves the value.
    sim->control(R"({"faults": {"nvram_set_status": 129}})");
    EXPECT_EQ(setIntervalEV(IntervalEvHeartbeat, 60), 1);
    EXPECT_EQ(setRevModeConfig(1), 1);
    EXPECT_EQ(getIntervalEV(IntervalEvHeartbeat), 30);
}

TEST_F(NvramTest, KcsEntryPointWithoutDevice) {
    sim->control(R"({"faults": {"ipmi_missing": true}})");
    uint8_t response[8];
    uint32_t length = 0;
    uint8_t code = 0;
    KcsRequest r{0x06, 0x01, nullptr, 0, response, sizeof response, &length, &code};
    EXPECT_EQ(OsKcsExecCmd(&r), 1);
    EXPECT_TRUE(sim->requests({"\"iface\": \"ipmi\""}).empty());
}

} // namespace
