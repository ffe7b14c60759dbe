#include "agentxIdentity.h"
#include "snmpLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace zav;

void le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
void be32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// An Open as a stock sub-agent sends it, laid out field by field.
Bytes stockOpen(bool network) {
    auto w = network ? be32 : le32;
    Bytes b = {1, 1, uint8_t(network ? 0x10 : 0), 0};
    w(b, 0);                                    // session id
    w(b, 0);                                    // transaction id
    w(b, 7);                                    // packet id
    w(b, 60);                                   // payload length
    b.insert(b.end(), {0, 0, 0, 0});            // timeout, reserved
    b.insert(b.end(), {5, 4, 0, 0});            // 1.3.6.1.4 + 5 sub-ids
    for (uint32_t s : {1u, 8072u, 3u, 2u, 10u}) // .1.8072.3.2.10
        w(b, s);
    const char descr[] = "Net-SNMP AgentX sub-agent";
    w(b, 25);
    b.insert(b.end(), descr, descr + 25);
    b.insert(b.end(), 3, 0);
    return b;
}

Bytes expectedOpen(bool network, uint8_t timeout) {
    auto w = network ? be32 : le32;
    Bytes b = {1, 1, uint8_t(network ? 0x10 : 0), 0};
    w(b, 0);
    w(b, 0);
    w(b, 7);
    w(b, 72);
    b.insert(b.end(), {timeout, 0, 0, 0});
    b.insert(b.end(), {8, 4, 0, 0}); // 1.3.6.1.4 + 1.232.11.2.2.4.0.25
    for (uint32_t s : {1u, 232u, 11u, 2u, 2u, 4u, 0u, 25u})
        w(b, s);
    const char descr[] = "ZAV VMware AgentX sub-agent";
    w(b, 27);
    b.insert(b.end(), descr, descr + 27);
    b.push_back(0);
    return b;
}

const oid kId[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 2, 4, 0, 25};

TEST(AgentxOpenTest, RewritesIdentityInEitherByteOrder) {
    for (bool network : {false, true}) {
        Bytes in = stockOpen(network);
        ASSERT_EQ(in.size(), 80u);
        Bytes out = agentx::rewriteOpen(in.data(), in.size(), kId, 13, agentx::kDescription, 120);
        EXPECT_EQ(out, expectedOpen(network, 120)) << "network byte order " << network;
    }
}

TEST(AgentxOpenTest, TimeoutAboveOneByteIsClampedNotWrapped) {
    Bytes in = stockOpen(false);
    Bytes out = agentx::rewriteOpen(in.data(), in.size(), kId, 13, agentx::kDescription, 300);
    EXPECT_EQ(out, expectedOpen(false, 255));
}

TEST(AgentxOpenTest, LeavesOtherOrDamagedPdusAlone) {
    Bytes open = stockOpen(false);
    Bytes notify = open;
    notify[1] = 12;
    Bytes shortLen = open;
    shortLen[16] = 61; // payload length disagrees with the bytes
    for (const Bytes& b : {notify, shortLen, Bytes(open.begin(), open.begin() + 19)})
        EXPECT_TRUE(agentx::rewriteOpen(b.data(), b.size(), kId, 13, "x", 1).empty());
}

class ReverseCopyTest : public ::testing::Test {
  protected:
    int peer = -1;
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        g_qrnrevSockFd = sv[0];
        g_qrnrevConnResult = 0;
        peer = sv[1];
    }
    void TearDown() override {
        agentx::closeReverseLink();
        if (peer != -1)
            close(peer);
    }
};

TEST_F(ReverseCopyTest, WholePduArrives) {
    Bytes pdu = stockOpen(false);
    pdu[1] = 12;
    agentx::copyToReverse(pdu.data(), pdu.size());
    Bytes got(pdu.size());
    ASSERT_EQ(recv(peer, got.data(), got.size(), MSG_WAITALL), ssize_t(pdu.size()));
    EXPECT_EQ(got, pdu);
    EXPECT_NE(g_qrnrevSockFd, -1);
}

TEST_F(ReverseCopyTest, PeerGoneClosesTheLink) {
    close(peer);
    peer = -1;
    Bytes pdu(64, 0xAB);
    agentx::copyToReverse(pdu.data(), pdu.size());
    EXPECT_EQ(g_qrnrevSockFd, -1);
    EXPECT_EQ(g_qrnrevConnResult, -1);
}

// A peer that stops reading sees only whole PDUs: copies go out until the
// next one would not fit, which is dropped with the link.
TEST_F(ReverseCopyTest, FullPeerSeesOnlyWholePdus) {
    const struct {
        size_t pduSize;
        size_t atMost; // copies tried
    } cases[] = {{1000, 1000}, {1 << 20, 1}};
    for (const auto& t : cases) {
        TearDown();
        SetUp();
        int size = 4096;
        setsockopt(g_qrnrevSockFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        Bytes pdu(t.pduSize, 0x5A);
        pdu[0] = 1;
        pdu[1] = 12; // Notify
        size_t tries = 0;
        while (g_qrnrevSockFd != -1 && tries++ < t.atMost)
            agentx::copyToReverse(pdu.data(), pdu.size());
        EXPECT_EQ(g_qrnrevSockFd, -1) << t.pduSize << ": the PDU that did not fit drops the link";
        Bytes got;
        uint8_t chunk[4096];
        ssize_t n;
        while ((n = recv(peer, chunk, sizeof chunk, 0)) > 0)
            got.insert(got.end(), chunk, chunk + n);
        EXPECT_EQ(got.size() % t.pduSize, 0u) << t.pduSize << ": a partial PDU reached the peer";
        if (t.pduSize == 1000) {
            EXPECT_GT(got.size(), 0u);
        }
    }
}

TEST(SnmpLogTest, ConnectLineNamesTheAgent) {
    char buf[512];
    std::string line = snmplog::rewriteMessage("NET-SNMP version 5.9.3 AgentX subagent connected\n",
                                               buf, sizeof buf);
    EXPECT_EQ(line, std::string("NET-SNMP version ") + netsnmp_get_version() +
                        " ZAV AgentX subagent connected\n");
    const char* other = "Warning: Failed to connect to the agentx master agent (x)\n";
    EXPECT_EQ(snmplog::rewriteMessage(other, buf, sizeof buf), other);
    EXPECT_STREQ(snmplog::rewriteMessage("Warning: Failed to connect to the agentx master agent "
                                         "(zavagentx:/opt/zavdv/sockets/agentx/bmc)\n",
                                         buf, sizeof buf),
                 "Warning: Failed to connect to the agentx master agent "
                 "(/opt/zavdv/sockets/agentx/bmc)\n");
}

} // namespace
