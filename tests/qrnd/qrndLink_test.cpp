#include "../hostutil/syslogCapture.h"
#include "fakeBmcNode.h"
#include "logging.h"
#include "qrndLink.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>

using namespace zavtest;

namespace {

constexpr int kDaemonAlert = LOG_DAEMON | LOG_ALERT;
constexpr int kDaemonErr = LOG_DAEMON | LOG_ERR;

Bytes helloAnswer(uint16_t seqno, uint32_t errcode) {
    Bytes b = linkPacket(12, seqno, 0x8093, errcode, 0);
    b.resize(12);
    return b;
}

Bytes reverseAnswer(uint16_t seqno, uint16_t more) {
    Bytes b = linkPacket(32, seqno, 0x8193, 0, 0, Bytes(16, 0));
    put16(b, 14, more);
    return b;
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_qrndSeqno = 5;
        g_klixDumpEnabled = 0;
        g_agentxDumpEnabled = 0;
        g_qrndDebugEnabled = 0;
    }
    FakeBmcNode node;
};

TEST_F(LinkTest, ForwardHelloIsTwelveBytesAndWaitsForItsOwnSequence) {
    node.push(helloAnswer(4, 0)); // an answer to somebody else's hello
    node.push(helloAnswer(5, 0));
    EXPECT_EQ(do_hello_fwd(node.hostFd()), 0);
    EXPECT_EQ(g_qrndSeqno, 6u);
    auto sent = node.next();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (Bytes{12, 0, 5, 0, 0x93, 0, 13, 0, 1, 0, 4, 0}));
}

TEST_F(LinkTest, ForwardHelloFailures) {
    struct Case {
        const char* name;
        Bytes answer;
        const char* line;
    } cases[] = {
        {"refused", helloAnswer(5, 3), "do_hello_fwd(): Failed: read()<errcode pkt.error=3"},
        {"short", Bytes{8, 0, 5, 0, 0x93, 0x80, 13, 0},
         "do_hello_fwd(): Failed: read() bytes=8 < rlen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_qrndSeqno = 5;
        node.push(c.answer);
        EXPECT_EQ(do_hello_fwd(node.hostFd()), -1);
        auto line = findSyslog(c.line);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->pri, kDaemonErr);
        node.next();
    }
}

TEST_F(LinkTest, ReverseHelloTakesNearSequencesAndFollowsMore) {
    // +3 is not an answer to this hello; +2 with more set keeps it reading.
    node.push(reverseAnswer(8, 0));
    node.push(reverseAnswer(7, 1));
    node.push(reverseAnswer(6, 0));
    EXPECT_EQ(do_hello_rev(node.hostFd()), 0);
    auto sent = node.next();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (Bytes{16, 0, 5, 0, 0x93, 1, 13, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    // All three were read: nothing is left for the next reader.
    uint8_t rest[64];
    EXPECT_LT(devio::read(node.hostFd(), rest, sizeof rest), 0);
}

TEST_F(LinkTest, ReverseAnswersShorterThanSeventeenBytesFail) {
    node.push(linkPacket(16, 5, 0x8193, 0, 0));
    EXPECT_EQ(do_hello_rev(node.hostFd()), -1);
}

TEST_F(LinkTest, ConnectSendsSequenceZeroAndTheParameter) {
    node.push(reverseAnswer(2, 0));
    EXPECT_EQ(do_connect_rev(node.hostFd(), 0x01020304), 0);
    auto sent = node.next();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (Bytes{16, 0, 0, 0, 0x93, 1, 13, 0, 3, 0, 0, 0, 4, 3, 2, 1}));
    EXPECT_EQ(g_qrndSeqno, 5u);
}

TEST_F(LinkTest, GoodbyeSendsByeWithSequenceZeroAndCloses) {
    node.push(helloAnswer(0, 0));
    g_qrndLinkFd = node.hostFd();
    go_bye(node.hostFd(), false);
    node.hostClosed();
    EXPECT_EQ(g_qrndLinkFd, -1);
    auto sent = node.next();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (Bytes{12, 0, 0, 0, 0x93, 0, 13, 0, 2, 0, 4, 0}));
    EXPECT_TRUE(node.peerGone());
}

// The receive path's verdict on packets from the BMC.
TEST_F(LinkTest, ReceivePathPassesOnlyWholeGoodAgentxData) {
    Bytes pdu = agentxPdu(18, 8, 9, 0xAB);
    auto padded = [&](uint16_t cmd, uint32_t status) {
        Bytes b = linkPacket(48, 1, cmd, status, pdu.size(), pdu);
        b.resize(48);
        return b;
    };
    Bytes big = linkPacket(4096, 1, 0x0094, 0, 4081, Bytes(4080, 1));
    struct Case {
        const char* name;
        Bytes packet;
        int length;
    } cases[] = {
        {"response", padded(0x8094, 0), 28},
        {"request", padded(0x0094, 0), 28},
        {"8194", padded(0x8194, 0), 28},
        {"unknown command", padded(0x0777, 0), 28},
        {"16 bytes", linkPacket(16, 1, 0x0094, 0, 0), 0},
        {"status set", padded(0x8094, 5), 0},
        {"zero length", linkPacket(32, 1, 0x0094, 0, 0, Bytes(16)), 0},
        {"pktsize over read", linkPacket(100, 1, 0x0094, 0, 28, pdu), 0},
        {"pdu over 4080", big, 0},
        {"pdu past read", linkPacket(44, 1, 0x0094, 0, 40, pdu), 0},
        {"late hello answer", linkPacket(32, 1, 0x8093, 2, 0, Bytes(16)), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.push(c.packet);
        uint8_t out[qrnd::kMaxPacket];
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(link_recv(node.hostFd(), out), c.length);
        if (c.length > 0) {
            EXPECT_EQ(Bytes(out, out + c.length), pdu);
        }
        EXPECT_FALSE(node.next(50)) << "nothing is acknowledged";
    }
    EXPECT_TRUE(findSyslog("bmc_recv(): agentx_resp_len 4081 > expected: size=4080, rc=4096"));
}

TEST_F(LinkTest, BmcLogTextGoesToSyslogAndIsAcknowledged) {
    std::string text = "Fan 3 failed % %s";
    Bytes data(text.begin(), text.end());
    node.push(linkPacket(16 + data.size(), 40, 0x0095, data.size(), 0, data));
    uint8_t out[qrnd::kMaxPacket];
    EXPECT_EQ(link_recv(node.hostFd(), out), 0);
    auto line = findSyslog("Fan 3 failed");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->msg, text);
    EXPECT_EQ(line->pri, kDaemonAlert);
    auto ack = node.next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{16, 0, 5, 0, 0x95, 0x80, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g_qrndSeqno, 6u);

    // A length beyond the bytes sent ends the text where the packet ends.
    std::string cut = "Short note";
    node.push(linkPacket(16 + cut.size(), 41, 0x0095, 3000, 0, Bytes(cut.begin(), cut.end())));
    EXPECT_EQ(link_recv(node.hostFd(), out), 0);
    line = findSyslog("Short note");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->msg, cut);
}

// Timer children become ours when their starter goes, so the test can see
// how they ended.
class ShutdownTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        initShutdownTimerRecord();
    }
    static Bytes request(uint16_t seqno, uint32_t action, uint32_t delay, const std::string& why) {
        return linkPacket(16 + why.size(), seqno, 0x0195, action, delay,
                          Bytes(why.begin(), why.end()));
    }
    static bool killedBySigkill(pid_t pid) {
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid)
                return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(ShutdownTest, RequestStartsATimerAndIsAcknowledgedWithTheNextSequence) {
    uint8_t out[qrnd::kMaxPacket];
    node.push(request(300, 1, 600, "thermal event"));
    EXPECT_EQ(link_recv(node.hostFd(), out), 0);
    auto ack = node.next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{12, 0, 0x2D, 1, 0x95, 0x81, 13, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g_qrndSeqno, 302u);
    auto line = findSyslog("System will reboot in 600 seconds due to thermal event.");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->pri, kDaemonAlert);
    pid_t timer = shutdownTimerPid();
    ASSERT_GT(timer, 0);

    // The next shutdown request replaces the pending timer.
    node.push(request(310, 0, 600, "power budget"));
    EXPECT_EQ(link_recv(node.hostFd(), out), 0);
    EXPECT_TRUE(findSyslog("System will shutdown in 600 seconds due to power budget."));
    EXPECT_TRUE(killedBySigkill(timer));
    pid_t second = shutdownTimerPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, timer);
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
}

TEST_F(ShutdownTest, AbortReachesATimerThatAnotherProcessStarted) {
    // One relay child starts the timer and goes away; a later one aborts.
    pid_t first = fork();
    if (first == 0) {
        do_shutdown(1, 600, "first child");
        _exit(0);
    }
    waitpid(first, nullptr, 0);
    pid_t timer = shutdownTimerPid();
    ASSERT_GT(timer, 0);

    uint8_t out[qrnd::kMaxPacket];
    node.push(request(20, 2, 0, "operator"));
    EXPECT_EQ(link_recv(node.hostFd(), out), 0);
    EXPECT_TRUE(findSyslog("Shutdown due to operator has been Aborted."));
    EXPECT_TRUE(findSyslog("Terminating Shutdown timer ( PID [" + std::to_string(timer) + "])"));
    EXPECT_TRUE(killedBySigkill(timer));
    EXPECT_EQ(shutdownTimerPid(), 0);
    EXPECT_TRUE(node.next());

    // With nothing pending an abort only says so.
    node.push(request(30, 2, 0, "again"));
    EXPECT_EQ(link_recv(node.hostFd(), out), 0);
    EXPECT_TRUE(findSyslog("Shutdown due to again has been Aborted."));
    EXPECT_TRUE(node.next());
}

TEST(LinkDumps, RawDumpLinesAreSixteenBytesThenTheRest) {
    g_qrndDebugEnabled = 1;
    g_klixDumpEnabled = 1;
    Bytes p = linkPacket(20, 0x0102, 0x0094, 7, 4, Bytes{0xDE, 0xAD, 0xBE, 0xEF});
    dumpLinkPacket(p.data(), static_cast<int>(p.size()));
    g_qrndDebugEnabled = 0;
    g_klixDumpEnabled = 0;
    EXPECT_TRUE(findSyslog(" pktsize = 20, seqno = 258, cmdno = 94, svc = d"));
    EXPECT_TRUE(findSyslog(" errcode = 7, pktsize = 20, agentx_resp_len = 4"));
    EXPECT_TRUE(findSyslog("dump_raw(): size of buf is [20], count1 [16], count2 [4]"));
    EXPECT_TRUE(findSyslog("14 00 02 01  94 00 0d 00  07 00 00 00  04 00 00 00"));
    EXPECT_TRUE(findSyslog("de ad be ef "));
}

} // namespace
