// Feeder layer against the simulated BMC: registration, descriptor uploads
// and their handles, re-registration after a reset or a forgetful BMC.
#include "blackbox.h"
#include "feeders.h"

#include "feederSim.h"
#include "../hostutil/syslogCapture.h"
#include "klixSecurity.h"

#include <cstring>
#include <gtest/gtest.h>

using zavtest::BmcSim;

namespace {

class Feeders : public zavtest::FeederSimTest {
  protected:
    std::vector<std::string> Ops(const std::string& op) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return bmc->requests({"\"event\": \"blackbox\"", "\"op\": \"" + op + "\""});
    }
    void Control(const std::string& faults) {
        bmc->control("{\"generation\": 6, \"faults\": {" + faults + "}}");
    }
};

TEST_F(Feeders, RegisterTheClassAndBothFeedersOnce) {
    ASSERT_EQ(InitFeeders(), 1);
    EXPECT_EQ(InitFeeders(), 1);
    auto alloc = Ops("AllocateBlackboxClass");
    ASSERT_EQ(alloc.size(), 1u);
    EXPECT_NE(alloc[0].find("\"name\": \"ZAV\""), std::string::npos);
    auto main = Ops("RegisterBlackboxFeeder");
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(BmcSim::field(main[0], "flags"), 0x2000000);
    EXPECT_EQ(BmcSim::field(main[0], "size"), 976);
    EXPECT_EQ(BmcSim::field(main[0], "count"), 0);
    auto array = Ops("RegisterBlackboxArrayFeeder");
    ASSERT_EQ(array.size(), 1u);
    EXPECT_EQ(BmcSim::field(array[0], "flags"), 0x8000000);
    EXPECT_EQ(BmcSim::field(array[0], "size"), 2);
    EXPECT_EQ(BmcSim::field(array[0], "count"), 256);
    EXPECT_EQ(BmcSim::field(array[0], "class"), g_bbClass);
    EXPECT_TRUE(zavtest::findSyslog("joxlog: InitFeeders: ZAV class = " +
                                    std::to_string(g_bbClass)));
}

TEST_F(Feeders, CodeThirteenDescribedOnTheArrayHandle) {
    ASSERT_EQ(InitFeeders(), 1);
    ASSERT_EQ(doCodeDescriptor(g_bbClass, kCodeProcUsage, 4, kDescriptorFlags, "Processor Usage"), 1);
    ASSERT_EQ(doCodeDescriptor(g_bbClass, kCodeOsInfo, 5, kDescriptorFlags, "OS Info"), 1);
    auto d = Ops("Describe");
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(BmcSim::field(d[0], "handle"), g_bbArrayHandle);
    EXPECT_EQ(BmcSim::field(d[1], "handle"), g_bbMainHandle);
    EXPECT_NE(d[1].find("\"level\": 5, \"flags\": 1, \"name\": \"OS Info\""), std::string::npos)
        << d[1];
    // 16 processors: 32 descriptors in parts of 960, 960, 960 and 192 bytes,
    // all on the main handle.
    bmc->clearRequests();
    std::vector<uint8_t> list = FieldDescriptors(g_bbClass, kCodeProcUsage, 16);
    ASSERT_EQ(list.size(), 3072u);
    EXPECT_EQ(UploadFieldDescriptors(list), 0);
    auto parts = Ops("Describe");
    ASSERT_EQ(parts.size(), 4u);
    long sizes[4];
    for (int i = 0; i < 4; ++i) {
        sizes[i] = BmcSim::field(parts[i], "size");
        EXPECT_EQ(BmcSim::field(parts[i], "handle"), g_bbMainHandle);
    }
    EXPECT_EQ(std::vector<long>(sizes, sizes + 4), (std::vector<long>{960, 960, 960, 192}));
    EXPECT_NE(parts[3].find("\"index\": 31, \"level\": 4, \"size\": 1, \"flags\": 1, "
                            "\"name\": \"PCPU 15 UTIL %\""),
              std::string::npos)
        << parts[3];
}

TEST_F(Feeders, DescriptorBytes) {
    uint8_t d[96];
    BuildCodeDescriptor(d, 7, 22, 0x34, 1, std::string(100, 'n').c_str());
    const uint8_t head[8] = {0x84, 7, 22, 0, 0x04, 0, 1, 0};
    EXPECT_EQ(std::memcmp(d, head, 8), 0);
    EXPECT_EQ(strnlen(reinterpret_cast<char*>(d + 8), 88), 87u);
    BuildFieldDescriptor(d, 7, 12, 3, 4, 8, "Virtual Memory Free");
    const uint8_t field[8] = {0x8C, 7, 12, 3, 4, 8, 1, 0};
    EXPECT_EQ(std::memcmp(d, field, 8), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(d + 8), "Virtual Memory Free");
    // The index is one byte: only the first 128 processors are described.
    std::vector<uint8_t> many = FieldDescriptors(1, kCodeProcUsage, 1024);
    ASSERT_EQ(many.size(), 256u * 96);
    EXPECT_EQ(many[255 * 96 + 3], 255);
    EXPECT_STREQ(reinterpret_cast<char*>(many.data() + 255 * 96 + 8), "PCPU 127 UTIL %");
    std::vector<uint8_t> info = FieldDescriptors(1, kCodeOsInfo);
    ASSERT_EQ(info.size(), 10u * 96);
    EXPECT_EQ(info[9 * 96 + 5], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(info.data() + 9 * 96 + 8), "Kernel Version");
}

TEST_F(Feeders, BatchFlagsMarkFirstAndLast) {
    EXPECT_EQ(BatchFlags(0, 1), 7);
    EXPECT_EQ(BatchFlags(0, 3), 5);
    EXPECT_EQ(BatchFlags(1, 3), 4);
    EXPECT_EQ(BatchFlags(2, 3), 6);
    EXPECT_EQ(BatchRecord(5, {"a", ""}), (std::vector<uint8_t>{5, 0, 'a', 0, 0}));
}

TEST_F(Feeders, AResetGetsANewClassAndMainFeederOnly) {
    ASSERT_EQ(InitFeeders(), 1);
    int cls = g_bbClass, array = g_bbArrayHandle;
    bb_reset(1);
    EXPECT_EQ(GET_BB_STATUS(), 1);
    EXPECT_EQ(g_bbClass, -1);
    bb_clear_reset();
    EXPECT_EQ(GET_BB_STATUS(), 0);
    ASSERT_EQ(InitFeeders(), 1);
    EXPECT_NE(g_bbClass, cls);
    EXPECT_EQ(g_bbArrayHandle, array);
    EXPECT_EQ(Ops("AllocateBlackboxClass").size(), 2u);
    EXPECT_EQ(Ops("RegisterBlackboxFeeder").size(), 2u);
    EXPECT_EQ(Ops("RegisterBlackboxArrayFeeder").size(), 1u);
}

TEST_F(Feeders, AForgottenHandleRegistersAgainOnce) {
    ASSERT_EQ(InitFeeders(), 1);
    int main = g_bbMainHandle;
    Control("\"blackbox_forget\": 1");
    EXPECT_EQ(doCodeDescriptor(g_bbClass, kCodeOsInfo, 5, 1, "OS Info"), 1);
    EXPECT_NE(g_bbMainHandle, main);
    EXPECT_TRUE(zavtest::findSyslog("UploadCodeDescriptor: Invalid handle; calling InitFeeders"));
    // Answered 5 every time: one more registration, then the failure.
    Control("\"blackbox_result\": {\"function\": 4, \"code\": 5}");
    bmc->clearRequests();
    EXPECT_EQ(doCodeDescriptor(g_bbClass, kCodeOsInfo, 5, 1, "OS Info"), 0);
    EXPECT_EQ(Ops("RegisterBlackboxFeeder").size(), 1u);
    EXPECT_EQ(Ops("Describe").size(), 2u);
    EXPECT_TRUE(zavtest::findSyslog("UploadCodeDescriptor: DescribeBlackboxCode failed (5)"));
}

TEST_F(Feeders, OnlyOneTo255BecomesTheClass) {
    for (int bad : {0, 256, -61}) {
        Control("\"blackbox_result\": {\"function\": 13, \"code\": " + std::to_string(bad) + "}");
        EXPECT_EQ(InitFeeders(), 0) << bad;
        EXPECT_EQ(g_bbClass, -1) << bad;
    }
    EXPECT_TRUE(zavtest::findSyslog("joxlog: InitFeeders: Can't allocate ZAV class"));
    Control("");
    EXPECT_EQ(InitFeeders(), 1);
    EXPECT_GE(g_bbClass, 1);
}

TEST_F(Feeders, StatusRequestOverTheRawChannel) {
    EXPECT_EQ(bb_status_request(9), 1);
    auto s = Ops("status");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(BmcSim::field(s[0], "argument"), 9);
    bb_reset(0);
    EXPECT_EQ(GET_BB_STATUS(), 0);
}

} // namespace
