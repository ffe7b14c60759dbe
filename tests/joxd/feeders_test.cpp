// Feeder layer against the simulated BMC: registration, descriptor uploads
// and their handles, re-registration after a reset or a forgetful BMC.
#include "blackbox.h"
#include "feeders.h"

#include "feederSim.h"
#include "../hostutil/syslogCapture.h"
#include "klixSecurity.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using zavtest::BmcSim;

namespace {

// Drives the feeder layer through its public calls and checks both ends: the return values and
// global handles it keeps, and the requests the simulated BMC logged. InitFeeders comes before the
// descriptor uploads, because it stores the class number and handles they are sent with. Control
// sets faults in the simulator, Ops reads the logged requests back, and clearRequests separates
// one step's traffic from what went before. The handles are globals, so the base fixture puts them
// back to -1 for each test.
class Feeders : public zavtest::FeederSimTest {
  protected:
    // The pause gives the simulator time to log what was just sent; without it a count could be
    // read too early. The op is matched with its closing quote, so a longer op name that merely
    // starts the same does not count.
    std::vector<std::string> Ops(const std::string& op) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return bmc->requests({"\"event\": \"blackbox\"", "\"op\": \"" + op + "\""});
    }
    // The argument is pasted in as JSON members, so callers escape their own quotes. An empty
    // string sends an empty faults object, which the tests use to end a fault.
    void Control(const std::string& faults) {
        bmc->control("{\"generation\": 6, \"faults\": {" + faults + "}}");
    }
};

TEST_F(Feeders, RegisterTheClassAndBothFeedersOnce) {
    ASSERT_EQ(InitFeeders(), 1);
    // The second call must succeed without sending anything; otherwise the counts of 1 below would
    // be 2.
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
    // The array feeder is registered under the class number the allocation returned, so the
    // allocation has to come first.
    EXPECT_EQ(BmcSim::field(array[0], "class"), g_bbClass);
    EXPECT_TRUE(zavtest::findSyslog("joxlog: InitFeeders: ZAV class = " +
                                    std::to_string(g_bbClass)));
}

TEST_F(Feeders, CodeThirteenDescribedOnTheArrayHandle) {
    ASSERT_EQ(InitFeeders(), 1);
    // Same call, two destinations: the code picks the handle, the array one for kCodeProcUsage and
    // the main one for kCodeOsInfo.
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
    // Two descriptors of 96 bytes for each processor: 16 * 2 * 96 = 3072. A full part holds ten of
    // them, so three parts of 960 leave 192 bytes, the last two descriptors.
    std::vector<uint8_t> list = FieldDescriptors(g_bbClass, kCodeProcUsage, 16);
    ASSERT_EQ(list.size(), 3072u);
    // Success is 0 here but 1 for doCodeDescriptor.
    EXPECT_EQ(UploadFieldDescriptors(list), 0);
    auto parts = Ops("Describe");
    ASSERT_EQ(parts.size(), 4u);
    long sizes[4];
    for (int i = 0; i < 4; ++i) {
        sizes[i] = BmcSim::field(parts[i], "size");
        EXPECT_EQ(BmcSim::field(parts[i], "handle"), g_bbMainHandle);
    }
    EXPECT_EQ(std::vector<long>(sizes, sizes + 4), (std::vector<long>{960, 960, 960, 192}));
    // The index keeps counting across parts: processor 15 owns descriptors 30 and 31, and 31 is
    // the last one in the fourth part.
    EXPECT_NE(parts[3].find("\"index\": 31, \"level\": 4, \"size\": 1, \"flags\": 1, "
                            "\"name\": \"PCPU 15 UTIL %\""),
              std::string::npos)
        << parts[3];
}

TEST_F(Feeders, DescriptorBytes) {
    uint8_t d[96];
    // Only the low four bits of the level reach byte 4, so 0x34 is stored as 0x04. The
    // 100-character name checks the cut.
    BuildCodeDescriptor(d, 7, 22, 0x34, 1, std::string(100, 'n').c_str());
    const uint8_t head[8] = {0x84, 7, 22, 0, 0x04, 0, 1, 0};
    EXPECT_EQ(std::memcmp(d, head, 8), 0);
    // The name field is 96 - 8 = 88 bytes, so a length of 87 shows that the last byte stayed NUL.
    EXPECT_EQ(strnlen(reinterpret_cast<char*>(d + 8), 88), 87u);
    BuildFieldDescriptor(d, 7, 12, 3, 4, 8, "Virtual Memory Free");
    // A field descriptor starts with 0x8C instead of 0x84 and carries index 3, level 4 and size 8
    // in bytes 3 to 5. The flag 1 in byte 6 is set without being passed in.
    const uint8_t field[8] = {0x8C, 7, 12, 3, 4, 8, 1, 0};
    EXPECT_EQ(std::memcmp(d, field, 8), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(d + 8), "Virtual Memory Free");
    // The index is one byte: only the first 128 processors are described.
    std::vector<uint8_t> many = FieldDescriptors(1, kCodeProcUsage, 1024);
    // 1024 processors would need 2048 descriptors; the list stops at 256, where processor 127's
    // second one has index 127 * 2 + 1 = 255.
    ASSERT_EQ(many.size(), 256u * 96);
    EXPECT_EQ(many[255 * 96 + 3], 255);
    EXPECT_STREQ(reinterpret_cast<char*>(many.data() + 255 * 96 + 8), "PCPU 127 UTIL %");
    std::vector<uint8_t> info = FieldDescriptors(1, kCodeOsInfo);
    ASSERT_EQ(info.size(), 10u * 96);
    EXPECT_EQ(info[9 * 96 + 5], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(info.data() + 9 * 96 + 8), "Kernel Version");
}

TEST_F(Feeders, BatchFlagsMarkFirstAndLast) {
    // Bit 4 is set on every batch here, 1 is added for the first and 2 for the last, so a lone
    // batch gets 4 + 1 + 2 = 7.
    EXPECT_EQ(BatchFlags(0, 1), 7);
    EXPECT_EQ(BatchFlags(0, 3), 5);
    EXPECT_EQ(BatchFlags(1, 3), 4);
    EXPECT_EQ(BatchFlags(2, 3), 6);
    // After the code and a zero byte each string is followed by its NUL, so an empty string still
    // takes one byte.
    EXPECT_EQ(BatchRecord(5, {"a", ""}), (std::vector<uint8_t>{5, 0, 'a', 0, 0}));
}

TEST_F(Feeders, AResetGetsANewClassAndMainFeederOnly) {
    ASSERT_EQ(InitFeeders(), 1);
    // Saved by value, since the reset and the next InitFeeders overwrite the globals.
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
    // The call still returns 1: the layer registers again and repeats the descriptor before it
    // returns.
    EXPECT_EQ(doCodeDescriptor(g_bbClass, kCodeOsInfo, 5, 1, "OS Info"), 1);
    EXPECT_NE(g_bbMainHandle, main);
    EXPECT_TRUE(zavtest::findSyslog("UploadCodeDescriptor: Invalid handle; calling InitFeeders"));
    // Answered 5 every time: one more registration, then the failure.
    Control("\"blackbox_result\": {\"function\": 4, \"code\": 5}");
    bmc->clearRequests();
    EXPECT_EQ(doCodeDescriptor(g_bbClass, kCodeOsInfo, 5, 1, "OS Info"), 0);
    EXPECT_EQ(Ops("RegisterBlackboxFeeder").size(), 1u);
    // One Describe before the new registration and one after it; a second refusal ends the
    // attempt, so a BMC that keeps refusing cannot cause a loop.
    EXPECT_EQ(Ops("Describe").size(), 2u);
    EXPECT_TRUE(zavtest::findSyslog("UploadCodeDescriptor: DescribeBlackboxCode failed (5)"));
}

TEST_F(Feeders, OnlyOneTo255BecomesTheClass) {
    // 0 and 256 lie just outside the accepted range, and -61 stands for a negative answer.
    for (int bad : {0, 256, -61}) {
        Control("\"blackbox_result\": {\"function\": 13, \"code\": " + std::to_string(bad) + "}");
        EXPECT_EQ(InitFeeders(), 0) << bad;
        EXPECT_EQ(g_bbClass, -1) << bad;
    }
    EXPECT_TRUE(zavtest::findSyslog("joxlog: InitFeeders: Can't allocate ZAV class"));
    // The earlier failures must leave nothing behind that blocks a later registration.
    Control("");
    EXPECT_EQ(InitFeeders(), 1);
    EXPECT_GE(g_bbClass, 1);
}

// The status request as the simulator decodes it: PktLen 1008, Command 0,
// ServiceId 17, Flags 0, group 3, function 11, the argument at 16 and
// nothing else; the answer is the reply's word at 12.
TEST_F(Feeders, StatusRequestOverTheRawChannel) {
    // 305419896 is 0x12345678; its four bytes all differ, so a swapped or shifted read would show.
    Control("\"blackbox_status_value\": 305419896");
    EXPECT_EQ(bb_status_request(9), 0x12345678);
    auto s = Ops("status");
    ASSERT_EQ(s.size(), 1u);
    const std::pair<const char*, long> fields[] = {
        {"pkt_len", 1008}, {"command", 0}, {"service", 17}, {"flags", 0},
        {"group", 3},      {"function", 11}, {"argument", 9}};
    for (const auto& [name, value] : fields)
        EXPECT_EQ(BmcSim::field(s[0], name), value) << name << ": " << s[0];
    EXPECT_NE(s[0].find("\"nonzero\": []"), std::string::npos) << s[0];
    // A good exchange leaves the registration alone.
    EXPECT_EQ(GET_BB_STATUS(), 0);
    // With argument 0 bb_reset does not raise the reset flag, unlike bb_reset(1).
    bb_reset(0);
    EXPECT_EQ(GET_BB_STATUS(), 0);
}

// The raw send writes the packet's length into PktLen (the channel refuses
// a packet whose PktLen disagrees) and refuses more than 4096 bytes.
TEST_F(Feeders, RawSendSetsPktLen) {
    uint8_t packet[20] = {};
    // PktLen is still zero on entry, so the 20 the simulator reports can only have been written by
    // bb_raw_send.
    packet[6] = kBlackboxServiceId;
    ASSERT_EQ(bb_raw_send(packet, sizeof packet), 0);
    uint8_t reply[592];
    EXPECT_GE(bb_raw_recv(reply, sizeof reply), 12);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(bmc->requests({"\"reason\": \"request of 20 bytes\""}).size(), 1u);
    EXPECT_TRUE(bmc->requests({"\"event\": \"refused\""}).empty());
    // One byte over the limit. The empty log below shows the refusal came before anything was
    // sent.
    std::vector<uint8_t> big(4097);
    bmc->clearRequests();
    EXPECT_EQ(bb_raw_send(big.data(), static_cast<int>(big.size())), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(bmc->requests().empty());
    bb_reset(0);
}

// No reply, or one too short for its word at 8: -1, and the reset flag
// makes the next cycle register again (class and main feeder forgotten,
// the array feeder kept).
TEST_F(Feeders, AFailedRawExchangeResets) {
    // The second reply ends at byte 10, but a four-byte word at offset 8 needs 12.
    for (const char* fault : {"\"silence\": true", "\"short_reply\": 10"}) {
        // The first pass leaves the reset flag up, so it is dropped before registering again.
        bb_clear_reset();
        ASSERT_EQ(InitFeeders(), 1) << fault;
        int array = g_bbArrayHandle;
        Control(fault);
        EXPECT_EQ(bb_status_request(1), -1) << fault;
        EXPECT_EQ(GET_BB_STATUS(), 1) << fault;
        EXPECT_EQ(g_bbClass, -1);
        EXPECT_EQ(g_bbMainHandle, -1);
        EXPECT_EQ(g_bbArrayHandle, array);
        Control("");
    }
    EXPECT_TRUE(zavtest::findSyslog("GET_BB_STATUS: bb_reset detected.  Skip bb_status check."));
}

} // namespace
