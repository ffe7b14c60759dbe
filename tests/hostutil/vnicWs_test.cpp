// The BMC channel over the vNIC websocket, driven through the channel calls
// against the simulated BMC's websocket service, with a live session token.
#include "bmcSim.h"
#include "channel.h"
#include "hostFlags.h"
#include "logging.h"
#include "syslogCapture.h"
#include "vnicSession.h"
#include "vnicWs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

using zavtest::BmcSim;
using namespace zav::channel;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// An 8-byte channel request of one command.
struct Request {
    uint8_t bytes[8];
    Request(uint16_t command, uint16_t sequence) {
        uint16_t h[3] = {8, sequence, command};
        memcpy(bytes, h, 6);
        bytes[6] = bytes[7] = 0;
    }
};

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

class VnicWsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sim = new BmcSim(7);
        token = new std::string(zavtest::vnicSessionToken());
    }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
        delete token;
        token = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(token->empty()) << "no session from the simulated BMC";
        initVnicHandles();
        g_isVyr7OrAbove = 1;
        g_vnicAuthToken = token->c_str();
        g_childRunning = 1;
        g_qrndDebugEnabled = 1;
        sim->control("{}");
        sim->clearRequests();
    }
    void TearDown() override {
        for (int fd : open)
            closeMP(fd);
        open.clear();
        g_isVyr7OrAbove = 0;
        g_vnicAuthToken = nullptr;
        g_qrndDebugEnabled = 0;
    }
    int openChannel() {
        int fd = openMP(nullptr);
        if (fd >= 0)
            open.push_back(fd);
        return fd;
    }
    void closeChannel(int fd) {
        closeMP(fd);
        std::erase(open, fd);
    }
    // The websocket service's entries of one event.
    static std::vector<std::string> wsEvents(const std::string& event) {
        return sim->requests({"\"iface\": \"websocket\"", "\"event\": \"" + event + "\""});
    }

    static BmcSim* sim;
    static std::string* token;
    std::vector<int> open;
};
BmcSim* VnicWsTest::sim = nullptr;
std::string* VnicWsTest::token = nullptr;

TEST_F(VnicWsTest, HandshakeAndAddressQueries) {
    sim->control(R"({"ipv4": "10.20.30.40",
                     "ipv6": {"status": 0, "options": 3,
                              "entries": [{"address": "fe80::1", "state": 1},
                                          {"address": "2001:db8::ff00:42:8329", "state": 0}]}})");
    char v4[16] = {0};
    ASSERT_EQ(get_Vyr_IPv4(v4), 0);
    EXPECT_STREQ(v4, "10.20.30.40");
    char v6[128] = {0};
    int v6on = -1, v4on = -1;
    ASSERT_EQ(get_Vyr_IPv6(v6, &v6on, &v4on), 0);
    EXPECT_STREQ(v6, "2001:0db8::ff00:0042:8329");
    EXPECT_EQ(v6on, 1);
    EXPECT_EQ(v4on, 1);

    auto handshakes = wsEvents("handshake");
    ASSERT_EQ(handshakes.size(), 2u);
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    for (const std::string& h : handshakes) {
        EXPECT_EQ(BmcSim::text(h, "origin"), "http://origin") << h;
        EXPECT_EQ(BmcSim::text(h, "host"), host) << h;
        EXPECT_NE(h.find("\"protocols\": [\"protocol-vnic\"]"), std::string::npos) << h;
        EXPECT_NE(h.find("\"token_live\": true"), std::string::npos) << h;
    }
    // Each channel came from the host's vNIC address, on a port of the
    // kernel's choosing.
    auto connects = sim->requests({"\"event\": \"connect\""});
    ASSERT_EQ(connects.size(), 2u);
    for (const std::string& c : connects)
        EXPECT_NE(c.find("\"peer\": [\"169.254.95.120\""), std::string::npos) << c;
    EXPECT_NE(connects[0], connects[1]);
    // The token reaches neither the log nor the simulator's record.
    for (const zavtest::SyslogLine& line : zavtest::readSyslog())
        EXPECT_EQ(line.msg.find(*token), std::string::npos) << line.msg;
    EXPECT_TRUE(sim->requests({*token}).empty());
}

TEST_F(VnicWsTest, BmcLinkHello) {
    int fd = openChannel();
    ASSERT_GE(fd, 0);
    // SNMP hello, subtype 1: pktsize, seqno, cmdno 0x0093, svc 13, subtype.
    uint8_t hello[16] = {16, 0, 0x34, 0x12, 0x93, 0x00, 13, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(writeMP(fd, hello, sizeof hello), 16);
    uint8_t reply[64] = {0};
    ASSERT_EQ(readMP(fd, reply, sizeof reply), 12);
    EXPECT_EQ(u16(reply + 2), 0x1234);
    EXPECT_EQ(u16(reply + 4), 0x8093);
    EXPECT_EQ(reply[8], 0); // accepted
    EXPECT_EQ(sim->requests({"\"hello\": \"accepted\""}).size(), 1u);
}

// Every way the connection can end: reads give 0 and writes -1 at once from
// then on, the relay's run flag drops, nothing hangs.
TEST_F(VnicWsTest, EndedConnectionIsSticky) {
    struct Case {
        const char* name;
        const char* control;
        const char* token; // null: the live one
    };
    const Case cases[] = {
        {"dead token", "{}", "0123456789abcdef0123456789abcdef"},
        {"peer close", R"({"faults": {"websocket": "close"}})", nullptr},
        {"peer drop", R"({"faults": {"websocket": "drop"}})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->control(c.control);
        g_vnicAuthToken = c.token != nullptr ? c.token : token->c_str();
        g_childRunning = 1;
        auto start = Clock::now();
        int fd = openChannel();
        ASSERT_GE(fd, 0);
        Request status(kCmdStatus, 1);
        // The first write may go out before the end is known (the packet
        // that provokes a close or a drop); it never claims a lost packet.
        int first = writeMP(fd, status.bytes, sizeof status.bytes);
        EXPECT_TRUE(first == -1 || first == 8) << first;
        uint8_t reply[128];
        EXPECT_EQ(readMP(fd, reply, sizeof reply), 0);
        EXPECT_EQ(g_childRunning, 0);
        EXPECT_EQ(writeMP(fd, status.bytes, sizeof status.bytes), -1);
        EXPECT_EQ(errno, ENOTCONN);
        EXPECT_EQ(readMP(fd, reply, sizeof reply), 0);
        EXPECT_EQ(readMPr(fd, reply, sizeof reply), 0);
        // getResponse gives up at once instead of retrying a busy channel.
        EXPECT_EQ(getResponse(fd, kCmdStatus, status.bytes, 8, reply, sizeof reply, nullptr), -1);
        // The descriptor reports the hang-up to a poll.
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 1);
        EXPECT_NE(p.revents & (POLLHUP | POLLIN), 0);
        EXPECT_EQ(vnicPending(fd), 0);
        closeChannel(fd);
        EXPECT_LT(secondsSince(start), 5.0);
    }
    g_vnicAuthToken = token->c_str();
    EXPECT_EQ(wsEvents("refused").size(), 1u);
}

TEST_F(VnicWsTest, NoTokenOpensNothing) {
    g_vnicAuthToken = nullptr;
    EXPECT_EQ(openMP(nullptr), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_TRUE(sim->requests({"\"event\": \"connect\""}).empty());
}

TEST_F(VnicWsTest, TenChannelsTheEleventhRefused) {
    for (int i = 0; i < 10; ++i)
        ASSERT_GE(openChannel(), 0) << i;
    EXPECT_EQ(openMP(nullptr), -1);
    EXPECT_TRUE(zavtest::findSyslog("Could not find a free lws handle"));
    // Each works, on a port of its own.
    for (size_t i = 0; i < open.size(); ++i) {
        Request status(kCmdStatus, static_cast<uint16_t>(100 + i));
        uint8_t reply[128] = {0};
        ASSERT_EQ(writeMP(open[i], status.bytes, 8), 8);
        ASSERT_EQ(readMP(open[i], reply, sizeof reply), 100);
        EXPECT_EQ(u16(reply + 2), 100 + i);
    }
    // A freed slot is taken again.
    closeChannel(open.front());
    EXPECT_GE(openChannel(), 0);
}

TEST_F(VnicWsTest, PacketSizeLimit) {
    int fd = openChannel();
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> packet(4097, 0x5a);
    EXPECT_EQ(writeMP(fd, packet.data(), 4097), -1);
    EXPECT_TRUE(zavtest::findSyslog("buffer to send is too large 4097"));
    EXPECT_EQ(writeMP(fd, packet.data(), 4096), 4096);
    // The simulator answers the unknown command with an error reply.
    uint8_t reply[64] = {0};
    EXPECT_EQ(readMP(fd, reply, sizeof reply), 12);
    auto messages = wsEvents("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(BmcSim::field(messages[0], "length"), 4096);
}

TEST_F(VnicWsTest, ReplyLongerOrShorterThanTheRead) {
    sim->control(R"({"faults": {"short_reply": 300}})");
    int fd = openChannel();
    ASSERT_GE(fd, 0);
    struct Case {
        int length;
        int got;
        const char* line;
    };
    const Case cases[] = {
        {100, 100, "readMP_vNIC: recieved len 300 greater than expected recieve len 100"},
        {500, 300, "readMP_vNIC: recieved len 300 less than expected recieve len 500"},
    };
    for (const Case& c : cases) {
        Request v6(kCmdIPv6, 7);
        ASSERT_EQ(writeMP(fd, v6.bytes, 8), 8);
        std::vector<uint8_t> reply(c.length, 0xee);
        EXPECT_EQ(readMP(fd, reply.data(), c.length), c.got);
        EXPECT_EQ(u16(reply.data() + 4), 0x8120);
        EXPECT_TRUE(zavtest::findSyslog(c.line)) << c.line;
        // Nothing past the packet is touched.
        if (c.length > c.got) {
            EXPECT_EQ(reply[c.got], 0xee);
        }
    }
}

TEST_F(VnicWsTest, RetryingReadGivesUpAfterFiveSeconds) {
    sim->control(R"({"faults": {"websocket": "silence"}})");
    int fd = openChannel();
    ASSERT_GE(fd, 0);
    Request status(kCmdStatus, 3);
    ASSERT_EQ(writeMP(fd, status.bytes, 8), 8);
    uint8_t reply[128];
    auto start = Clock::now();
    EXPECT_EQ(readMPr(fd, reply, sizeof reply), 0);
    double took = secondsSince(start);
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 7.0);
    EXPECT_EQ(g_childRunning, 1); // silence is not an end
}

TEST_F(VnicWsTest, TwoPacketsInOneRecordAreBothRead) {
    sim->control(R"({"faults": {"websocket": "coalesce"}})");
    int fd = openChannel();
    ASSERT_GE(fd, 0);
    Request status(kCmdStatus, 21), v4(kCmdIPv4, 22);
    ASSERT_EQ(writeMP(fd, status.bytes, 8), 8);
    ASSERT_EQ(writeMP(fd, v4.bytes, 8), 8);
    uint8_t reply[512];
    ASSERT_EQ(readMP(fd, reply, sizeof reply), 100);
    EXPECT_EQ(u16(reply + 2), 21);
    // The second waits in the queue, where a poll on the socket cannot see it.
    EXPECT_EQ(vnicPending(fd), 1);
    ASSERT_EQ(readMP(fd, reply, sizeof reply), 276);
    EXPECT_EQ(u16(reply + 2), 22);
    EXPECT_EQ(vnicPending(fd), 0);
}

// A burst of replies in one TLS record, which one service pass takes in
// whole: every packet arrives, in order.
TEST_F(VnicWsTest, BurstInOneRecordLosesNothing) {
    constexpr int kBurst = 96; // 96 x 102 bytes of frames: one record
    sim->control(R"({"faults": {"websocket": "coalesce", "websocket_batch": )" +
                 std::to_string(kBurst) + "}}");
    int fd = openChannel();
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kBurst; ++i) {
        Request status(kCmdStatus, static_cast<uint16_t>(i));
        ASSERT_EQ(writeMP(fd, status.bytes, 8), 8) << i;
    }
    uint8_t reply[512];
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_EQ(readMP(fd, reply, sizeof reply), 100) << i;
        EXPECT_EQ(u16(reply + 2), i) << i;
    }
    EXPECT_EQ(vnicPending(fd), 0);
    EXPECT_FALSE(zavtest::findSyslog("receive queue full", std::chrono::milliseconds(0)));
}

TEST_F(VnicWsTest, TwoChannelsAtOnce) {
    int a = openChannel(), b = openChannel();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    Request status(kCmdStatus, 31), v4(kCmdIPv4, 32);
    ASSERT_EQ(writeMP(a, status.bytes, 8), 8);
    ASSERT_EQ(writeMP(b, v4.bytes, 8), 8);
    uint8_t reply[512];
    ASSERT_EQ(readMP(b, reply, sizeof reply), 276);
    EXPECT_EQ(u16(reply + 2), 32);
    ASSERT_EQ(readMP(a, reply, sizeof reply), 100);
    EXPECT_EQ(u16(reply + 2), 31);
    // Closing one leaves the other working.
    closeChannel(a);
    EXPECT_EQ(getResponse(b, kCmdStatus, status.bytes, 8, reply, sizeof reply, nullptr), 0);
    EXPECT_EQ(g_childRunning, 1);
}

TEST_F(VnicWsTest, CloseOfAnUnknownDescriptor) {
    int fd = openChannel();
    ASSERT_GE(fd, 0);
    closeMP(fd + 100);
    EXPECT_TRUE(zavtest::findSyslog("Incorrect handle found for fd " + std::to_string(fd + 100)));
    Request status(kCmdStatus, 5);
    uint8_t reply[128];
    EXPECT_EQ(getResponse(fd, kCmdStatus, status.bytes, 8, reply, sizeof reply, nullptr), 0);
    closeChannel(fd);
    EXPECT_EQ(writeMP(fd, status.bytes, 8), -1);
}

// Nothing listens on the BMC's vNIC port: the connection ends at once.
TEST(VnicWsRefusedTest, RefusedPortEndsWithoutHanging) {
    initVnicHandles();
    g_isVyr7OrAbove = 1;
    g_vnicAuthToken = "0123456789abcdef";
    g_childRunning = 1;
    auto start = Clock::now();
    // The refusal shows at the first service, as a sticky end.
    int fd = openMP(nullptr);
    EXPECT_GE(fd, 0);
    Request status(kCmdStatus, 1);
    uint8_t reply[128];
    EXPECT_EQ(readMP(fd, reply, sizeof reply), 0);
    EXPECT_EQ(writeMP(fd, status.bytes, 8), -1);
    EXPECT_EQ(errno, ENOTCONN);
    closeMP(fd);
    EXPECT_EQ(g_childRunning, 0);
    EXPECT_LT(secondsSince(start), 2.0);
    g_isVyr7OrAbove = 0;
    g_vnicAuthToken = nullptr;
}

} // namespace
