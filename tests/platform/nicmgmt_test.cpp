// The NIC-management stand-in against ethtool and ip on the sandbox's veths,
// and its profile overrides and array capacities.
#include "hostProfile.h"
#include "nicmgmt.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

// "Key: value" of ethtool's output.
std::string field(const std::string& text, const std::string& key) {
    size_t at = text.find(key + ": ");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

struct Props {
    NicMgmtProperties p{};
    char ports[4][NICMGMT_INFO_ELEMENT]{}, modes[4][NICMGMT_INFO_ELEMENT]{},
        wake[4][NICMGMT_INFO_ELEMENT]{};
    explicit Props(uint32_t capacity = 4) {
        p.supportedPortsInfo = {0, capacity, ports};
        p.advLinkModesInfo = {0, capacity, modes};
        p.wakeOnOptionsInfo = {0, capacity, wake};
    }
};

class NicMgmtTest : public testing::Test {
  protected:
    void SetUp() override {
        if (access("/sys/class/net/vmnic0", F_OK) != 0)
            GTEST_SKIP() << "no veths in this sandbox";
    }
    zavtest::HostProfile profile_{"nicmgmt"};
};

TEST_F(NicMgmtTest, KernelFactsAsEthtoolAndIpShowThem) {
    for (const char* nic : {"vmnic0", "vmnic3"}) {
        SCOPED_TRACE(nic);
        std::string ethtool = run(std::string("ethtool ") + nic);
        Props props;
        ASSERT_EQ(NicMgmtCall(NICMGMT_GET_PROPERTIES, nic, &props.p), 0);
        bool up = field(ethtool, "Link detected") == "yes";
        EXPECT_STREQ(props.p.linkStatus, up ? "Up" : "Down");
        // A down NIC reads as the host lists one: no speed, half duplex.
        EXPECT_EQ(std::to_string(props.p.speed) + "Mb/s", up ? field(ethtool, "Speed") : "0Mb/s");
        EXPECT_EQ(std::string(props.p.duplex), up ? field(ethtool, "Duplex") : "Half");
        std::string address = run(std::string("ip -br link show ") + nic);
        EXPECT_NE(address.find(props.p.macAddress), std::string::npos) << address;

        std::string info = run(std::string("ethtool -i ") + nic);
        NicMgmtDriverInfo d{};
        ASSERT_EQ(NicMgmtCall(NICMGMT_GET_DRIVER_INFO, nic, &d), 0);
        EXPECT_EQ(std::string(d.driver), field(info, "driver"));
        EXPECT_EQ(std::string(d.version), field(info, "version"));
        EXPECT_EQ(std::string(d.firmwareVersion), field(info, "firmware-version"));
    }
    EXPECT_EQ(run("ethtool vmnic3 | grep 'Link detected'"), "\tLink detected: no\n");
}

// Seven raw frames of 114 bytes from the wire side: the receiving end counts
// them as ip -s link does (dropped, no protocol takes them).
TEST_F(NicMgmtTest, CountersAsIpShowsThem) {
    std::string send =
        "nsenter --net=/run/netns/wire /usr/bin/python3 -c '"
        "import socket\n"
        "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
        "s.bind((\"vmnic2\", 0))\n"
        "frame = bytes.fromhex(\"ffffffffffff\") + bytes.fromhex(\"0200000000aa\") + "
        "b\"\\x88\\xb5\" + bytes(100)\n"
        "[s.send(frame) for _ in range(7)]'";
    NicMgmtStatistics before{};
    ASSERT_EQ(NicMgmtCall(NICMGMT_GET_STATISTICS, "vmnic2", &before), 0);
    ASSERT_EQ(system(send.c_str()), 0);
    NicMgmtStatistics s{};
    ASSERT_EQ(NicMgmtCall(NICMGMT_GET_STATISTICS, "vmnic2", &s), 0);
    EXPECT_EQ(s.rxPackets - before.rxPackets, 7u);
    EXPECT_EQ(s.rxBytes - before.rxBytes, 7u * 114);
    EXPECT_EQ(s.rxDropped - before.rxDropped, 7u);
    EXPECT_EQ(s.txPackets - before.txPackets, 0u);
    // ip's own view of the same counters
    std::string ip = run("ip -s -o link show vmnic2");
    size_t rx = ip.find("mcast");
    ASSERT_NE(rx, std::string::npos) << ip;
    unsigned long long bytes = 0, packets = 0, errors = 0, dropped = 0;
    ASSERT_EQ(sscanf(ip.c_str() + ip.find('\\', rx) + 1, "%llu %llu %llu %llu", &bytes, &packets,
                     &errors, &dropped),
              4)
        << ip;
    EXPECT_EQ(std::vector<unsigned long long>({bytes, packets, dropped}),
              std::vector<unsigned long long>({s.rxBytes, s.rxPackets, s.rxDropped}));
}

TEST_F(NicMgmtTest, ProfileOverridesAndFailures) {
    profile_.write("nicmgmt.json", R"({
      "vmnic0": {"driver": "nmlx4_en", "speed": 25000, "stats": {"136": 5000000000},
                 "advLinkModes": ["1000baseT/Full", "10000baseT/Full", "25000baseCR/Full"]},
      "vmnic1": {"fail": [6]},
      "zfake0": {"link": "Up", "speed": 100, "duplex": "Half", "mac": "00:11:22:33:44:55"}})");
    Props small(2);
    EXPECT_EQ(NicMgmtCall(NICMGMT_GET_PROPERTIES, "vmnic0", &small.p), -1); // 3 modes, room for 2
    EXPECT_EQ(small.p.advLinkModesInfo.numFilled, 3u);
    EXPECT_EQ(small.modes[0][0], '\0'); // nothing written past or into a too-small array
    Props props;
    ASSERT_EQ(NicMgmtCall(NICMGMT_GET_PROPERTIES, "vmnic0", &props.p), 0);
    EXPECT_EQ(props.p.speed, 25000u);
    EXPECT_STREQ(props.modes[2], "25000baseCR/Full");
    NicMgmtStatistics s{};
    ASSERT_EQ(NicMgmtCall(NICMGMT_GET_STATISTICS, "vmnic0", &s), 0);
    EXPECT_EQ(s.txErrors, 5000000000u);
    EXPECT_EQ(NicMgmtCall(NICMGMT_GET_STATISTICS, "vmnic1", &s), -1);
    EXPECT_EQ(NicMgmtCall(NICMGMT_GET_PROPERTIES, "vmnic1", &props.p), 0);
    ASSERT_EQ(NicMgmtCall(NICMGMT_GET_PROPERTIES, "zfake0", &props.p), 0);
    EXPECT_STREQ(props.p.duplex, "Half");
    EXPECT_STREQ(props.p.macAddress, "00:11:22:33:44:55");
    EXPECT_EQ(NicMgmtCall(NICMGMT_GET_PROPERTIES, "vmnic42", &props.p), -1); // in neither
    EXPECT_EQ(NicMgmtCall(7, "vmnic0", &props.p), -1);
}

TEST(NicMgmtNames, OnlyKernelInterfaceNames) {
    struct {
        const char* name;
        bool ok;
    } cases[] = {{"vmnic0", true}, {"a", true}, {"fifteen-chars-x", true},
                 {"sixteen-chars-xy", false}, {"", false}, {".", false}, {"..", false},
                 {"../etc", false}, {"vm nic", false}, {"vmnic0\n", false}};
    for (auto& c : cases)
        EXPECT_EQ(zav::platform::isInterfaceName(c.name), c.ok) << c.name;
    Props props;
    EXPECT_EQ(NicMgmtCall(NICMGMT_GET_PROPERTIES, "../../proc", &props.p), -1);
    EXPECT_EQ(NicMgmtCall(NICMGMT_GET_PROPERTIES, nullptr, &props.p), -1);
}

} // namespace
