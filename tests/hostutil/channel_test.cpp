#include "bmcSim.h"
#include "channel.h"
#include "devio.h"
#include "hostFlags.h"
#include "logging.h"
#include "syslogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>

namespace {

using zavtest::BmcSim;

class ChannelTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim = new BmcSim(6); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    void SetUp() override {
        g_isVyr7OrAbove = 0;
        sim->control("{}");
        sim->clearRequests();
    }
    // The device of the last open the simulator saw.
    static long lastOpenedDevice() {
        auto opens = sim->requests({"\"event\": \"open\""});
        return opens.empty() ? -1 : BmcSim::field(opens.back(), "device");
    }
    static BmcSim* sim;
};
BmcSim* ChannelTest::sim = nullptr;

TEST_F(ChannelTest, DeviceRangeFollowsCallerName) {
    struct Case {
        const char* name;
        const char* faults;
        long device; // -1: no device opens
    };
    const Case cases[] = {
        {nullptr, "{}", 4},
        {"joxd", "{}", 9},
        {"zav-joxd-1", "{}", 9},
        {"qrnd", "{}", 15},
        {"qrnd", R"({"missing": [10, 11, 12, 13, 14, 15]})", 9},
        // Without a name the devices above 4 are never tried.
        {nullptr, R"({"busy": [0, 1, 2, 3, 4]})", -1},
        {"joxd", R"({"missing": [9], "busy": [8, 7]})", 6},
    };
    g_qrndDebugEnabled = 1;
    for (const Case& c : cases) {
        sim->control(std::string(R"({"faults": )") + c.faults + "}");
        sim->clearRequests();
        int fd = openMP(c.name);
        EXPECT_EQ(fd >= 0 ? lastOpenedDevice() : -1, c.device)
            << (c.name ? c.name : "(null)") << " " << c.faults;
        closeMP(fd);
    }
    g_qrndDebugEnabled = 0;
    EXPECT_TRUE(zavtest::findSyslog("vyr_chrdev: Failed: no available CVL Vyr channels"));
}

TEST_F(ChannelTest, HeldDeviceIsSkipped) {
    int holder = devio::open("/vmfs/devices/char/vmkdriver/cvvyr-d0ccb4", O_RDWR | O_EXCL);
    ASSERT_GE(holder, 0);
    int second = devio::open("/vmfs/devices/char/vmkdriver/cvvyr-d0ccb4", O_RDWR | O_EXCL);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(errno, EBUSY);
    int fd = openMP(nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lastOpenedDevice(), 3);
    closeMP(fd);
    devio::close(holder);
}

TEST_F(ChannelTest, GenerationSevenOpensNoDevice) {
    g_isVyr7OrAbove = 1;
    EXPECT_EQ(openMP("qrnd"), -1);
    g_isVyr7OrAbove = 0;
    EXPECT_TRUE(sim->requests({"\"event\": \"open\""}).empty());
}

TEST_F(ChannelTest, HeaderIsStampedExceptForRawCommand) {
    int fd = openMP(nullptr);
    ASSERT_GE(fd, 0);
    uint8_t request[8];
    memset(request, 0xAB, sizeof request);
    uint8_t reply[100];
    int received = -1;
    ASSERT_EQ(getResponse(fd, 0x0002, request, sizeof request, reply, sizeof reply, &received), 0);
    EXPECT_EQ(received, 100);
    // Raw: the caller's header goes out as it is (an unknown command: error reply).
    uint8_t raw[8] = {0x08, 0x00, 0x34, 0x12, 0xFF, 0x00, 0x05, 0x06};
    EXPECT_EQ(getResponse(fd, 0x00FF, raw, sizeof raw, reply, sizeof reply, nullptr), -1);
    closeMP(fd);

    auto sent = sim->requests({"\"event\": \"request\""});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(BmcSim::field(sent[0], "pktlen"), 8);
    EXPECT_EQ(BmcSim::field(sent[0], "sequence"), 0xDEAD);
    EXPECT_EQ(BmcSim::field(sent[0], "command"), 2);
    EXPECT_EQ(BmcSim::field(sent[0], "service"), 0);
    EXPECT_EQ(BmcSim::field(sent[0], "flags"), 0);
    EXPECT_EQ(BmcSim::text(sent[0], "data"), "0800adde02000000");
    EXPECT_EQ(BmcSim::text(sent[1], "data"), "08003412ff000506");
}

TEST_F(ChannelTest, ReplyValidity) {
    struct Case {
        const char* faults;
        int expected;
        int received;
    };
    const Case cases[] = {
        {"{}", 0, 100},
        {R"({"short_reply": 50})", 0, 50},
        {R"({"short_reply": 4})", -1, -1},
        {R"({"error_reply": 5})", -1, -1},
        {R"({"silence": true})", -1, -1},
    };
    for (const Case& c : cases) {
        sim->control(std::string(R"({"faults": )") + c.faults + "}");
        int fd = openMP(nullptr);
        ASSERT_GE(fd, 0);
        uint8_t request[8] = {0};
        uint8_t reply[120];
        memset(reply, 0xEE, sizeof reply);
        int received = -1;
        EXPECT_EQ(getResponse(fd, 0x0002, request, sizeof request, reply, sizeof reply, &received),
                  c.expected)
            << c.faults;
        EXPECT_EQ(received, c.received) << c.faults;
        if (c.expected == 0) {
            // What did not arrive reads as zeros, not as old buffer contents.
            EXPECT_EQ(reply[c.received], 0) << c.faults;
            EXPECT_EQ(reply[sizeof reply - 1], 0) << c.faults;
        }
        closeMP(fd);
    }
}

TEST_F(ChannelTest, BmcIPv4Address) {
    sim->control(R"({"ipv4": "1.2.3.4"})");
    char text[16] = "unchanged";
    EXPECT_EQ(get_Vyr_IPv4(text), 0);
    EXPECT_STREQ(text, "1.2.3.4");
    sim->control(R"({"ipv4": "192.168.250.17", "faults": {"error_reply": 1}})");
    EXPECT_EQ(get_Vyr_IPv4(text), -1);
    EXPECT_STREQ(text, "1.2.3.4");
    sim->control(R"({"faults": {"missing": true}})");
    EXPECT_EQ(get_Vyr_IPv4(text), 1);
}

TEST_F(ChannelTest, BmcIPv6Address) {
    struct Case {
        const char* ipv6;
        int result;
        const char* text;
        int v6, v4;
    };
    const Case cases[] = {
        {R"({"options": 3, "entries": [{"address": "fe80::1", "state": 0}]})", 0, "fe80::0001", 1,
         1},
        {R"({"options": 1, "entries": [{"address": "2001:db8::1", "state": 2},
            {"address": "2001:db8::ff00:42:8329", "state": 0}]})",
         0, "2001:0db8::ff00:0042:8329", 1, 0},
        {R"({"options": 2, "entries": [{"address": "fe80::1", "state": 0}]})", 0, "", 0, 1},
        {R"({"options": 1, "entries": [{"address": "fe80::1", "state": 1}]})", 0, "", 1, 0},
        // A status other than 0 leaves every output as it was.
        {R"({"status": 1, "options": 3, "entries": []})", 0, "old", 7, 7},
    };
    for (const Case& c : cases) {
        sim->control(std::string(R"({"ipv6": )") + c.ipv6 + "}");
        char text[128] = "old";
        int v6 = 7, v4 = 7;
        EXPECT_EQ(get_Vyr_IPv6(text, &v6, &v4), c.result) << c.ipv6;
        EXPECT_STREQ(text, c.text) << c.ipv6;
        EXPECT_EQ(v6, c.v6) << c.ipv6;
        EXPECT_EQ(v4, c.v4) << c.ipv6;
    }
    sim->control(R"({"faults": {"silence": true}})");
    char text[128] = "old";
    EXPECT_EQ(get_Vyr_IPv6(text, nullptr, nullptr), -1);
    EXPECT_STREQ(text, "old");
}

TEST(IPv6TextTest, FirstZeroRunBecomesDoubleColon) {
    struct Case {
        uint8_t bytes[16];
        const char* text;
    };
    const Case cases[] = {
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fe80::0001"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0x42, 0x83, 0x29},
         "2001:0db8::ff00:0042:8329"},
        {{0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::0001"},
        {{0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "2001::"},
        // Only the first run shrinks; a later zero group keeps four digits.
        {{0x20, 0x01, 0, 0, 0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "2001::abcd:0000:0000:0000:0000:0001"},
        {{0x20, 0x01, 0x0d, 0xb8, 0x85, 0xa3, 0x08, 0xd3, 0x13, 0x19, 0x8a, 0x2e, 0x03, 0x70, 0x73,
          0x44},
         "2001:0db8:85a3:08d3:1319:8a2e:0370:7344"},
    };
    for (const Case& c : cases) {
        char text[48];
        formatVyrIPv6(c.bytes, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

} // namespace
