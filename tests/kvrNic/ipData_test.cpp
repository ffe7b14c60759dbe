// The IP data from the host's network commands in their real layouts
// (tests/kvrNic/data holds captured outputs).
#include "hostProfile.h"
#include "nicData.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kData = std::string(ZAV_SOURCE_DIR) + "/tests/kvrNic/data/";

std::string file(const std::string& name) {
    std::ifstream in(kData + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kIpv4Header =
    "Name  IPv4 Address  IPv4 Netmask   IPv4 Broadcast  Address Type  Gateway     DHCP DNS\n"
    "----  ------------  -------------  --------------  ------------  ----------  --------\n";
const std::string kIpv6Header = "Interface  Address  Netmask  Type  Status\n"
                                "---------  -------  -------  ----  ------\n";

std::string addr(uint32_t a) {
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, out, sizeof out);
    return out;
}

class IpDataTest : public testing::Test {
  protected:
    void SetUp() override {
        p_.answer("localcli network ip interface ipv4 get",
                  kIpv4Header + "vmk0  172.30.30.21  255.255.255.0  172.30.30.255  DHCP  "
                                "172.30.30.1  false\n");
        p_.answer("localcli network ip interface list", file("ip-interface-list.txt"));
        p_.answer("localcli network vswitch standard list", file("vswitch-standard-list.txt"));
        p_.answer("localcli network vswitch dvs vmware list", file("vswitch-dvs-list.txt"));
        p_.answer("localcli network ip interface ipv6 address list", kIpv6Header);
        p_.answer("localcli network ip route ipv4 list",
                  "Network      Netmask        Gateway      Interface  Source\n"
                  "-----------  -------------  -----------  ---------  ------\n"
                  "default      0.0.0.0        172.30.30.1  vmk0       MANUAL\n"
                  "172.30.30.0  255.255.255.0  0.0.0.0      vmk0       MANUAL\n"
                  "10.0.0.0     255.0.0.0      0.0.0.0      vmk7       MANUAL\n");
    }
    void TearDown() override {
        free(v_.ipv4);
        free(v_.ipv6);
        free(v_.routes);
        free(v_.phys);
    }
    void build() {
        nicRebuildIpv6(&v_);
        nicRebuildIpv4(&v_);
        updateIpAddrIfIndex(&v_);
        nicRebuildRoutes(&v_);
    }
    std::vector<std::string> uplinks(const IpV4Record& r) {
        return {r.uplinks, r.uplinks + r.uplinkCount};
    }

    zavtest::HostProfile p_{"ipdata"};
    NicMibVarsT v_{};
};

// The interface list starts with its first interface's line.
TEST_F(IpDataTest, StandardSwitchFromTheHostsLayout) {
    v_.phys = static_cast<PhysNic*>(calloc(1, sizeof(PhysNic)));
    v_.physCount = 1;
    strcpy(v_.phys[0].name, "vmnic0");
    v_.phys[0].ifIndex = 1;
    build();
    ASSERT_EQ(v_.ipv4Count, 1);
    const IpV4Record& r = v_.ipv4[0];
    EXPECT_EQ(std::string(r.vswitch), "vSwitch0");
    EXPECT_EQ(uplinks(r), std::vector<std::string>({"vmnic0"}));
    EXPECT_EQ(r.uplinkIfIndex[0], 1u);
    EXPECT_EQ(r.mtu, 1500u);
    EXPECT_EQ((std::vector<std::string>{addr(r.address), addr(r.netmask)}),
              (std::vector<std::string>{"172.30.30.21", "255.255.255.0"}));
    EXPECT_EQ(r.broadcastFlag, 1u);
    EXPECT_EQ(r.ipv4Origin, 1u);
    ASSERT_EQ(v_.routeCount, 3);
    EXPECT_EQ(addr(v_.routes[0].dest), "0.0.0.0");
    EXPECT_EQ(addr(v_.routes[0].nextHop), "172.30.30.21");
    EXPECT_EQ(v_.routes[0].ifIndex, 1u);
    EXPECT_EQ(addr(v_.routes[2].nextHop), "0.0.0.0"); // vmk7 has no IPv4 record
    EXPECT_EQ(v_.routes[2].ifIndex, 0u);
}

// The distributed switch's Name, MTU and Uplinks are read by key.
TEST_F(IpDataTest, DistributedSwitchFromTheHostsLayout) {
    p_.answer("localcli network ip interface list", file("ip-interface-list-dvs.txt"));
    build();
    ASSERT_EQ(v_.ipv4Count, 1);
    EXPECT_EQ(std::string(v_.ipv4[0].vswitch), "VDS-Prod");
    EXPECT_EQ(uplinks(v_.ipv4[0]), std::vector<std::string>({"vmnic2", "vmnic3"}));
    EXPECT_EQ(v_.ipv4[0].mtu, 1500u);
}

TEST_F(IpDataTest, Ipv6Addresses) {
    p_.answer("localcli network ip interface ipv6 address list",
              kIpv6Header + "vmk0  fe80::1  64  MANUAL  PREFERRED\n\n"
                            "vmk0  2001:db8::10  0x40  STATIC  DEPRECATED\n");
    build();
    ASSERT_EQ(v_.ipv6Count, 2); // the blank line is no record
    EXPECT_EQ(std::string(v_.ipv4[0].ipv6Text), "fe80::1 2001:db8::10");
    EXPECT_EQ(v_.ipv4[0].ipv6PrefixLen, 64u); // read with its base prefix
    EXPECT_EQ(v_.ipv4[0].ipv6Origin, 2u);
    // The address table reads the prefix as a decimal number: "0x40" stops
    // its scan there (prefix 0, no type, no status).
    EXPECT_EQ((std::vector<uint32_t>{v_.ipv6[0].prefixLen, v_.ipv6[0].origin, v_.ipv6[0].status,
                                     v_.ipv6[1].prefixLen, v_.ipv6[1].origin, v_.ipv6[1].status}),
              (std::vector<uint32_t>{64, 3, 1, 0, 3, 5}));
    EXPECT_EQ(std::string(v_.ipv6[1].vswitch), "vSwitch0");
    EXPECT_EQ(v_.ipv6[1].uplinkCount, 1u);
}

TEST(Ipv6Text, ToBytes) {
    struct {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"fe80::1", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::", std::vector<uint8_t>(16, 0)},
        {"2001:db8:0:1:2:3:4:5", {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}},
        {"::ffff:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
        {"fe80::1::2", std::vector<uint8_t>(16, 0)},
        {"fe80::1%vmk0", std::vector<uint8_t>(16, 0)},
    };
    for (auto& c : cases) {
        uint8_t out[16];
        memset(out, 0xAA, sizeof out);
        nicIpv6TextToBytes(c.text, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), c.bytes) << c.text;
    }
}

// Long IPv6 texts: each interface's text keeps 41 characters of room; the
// NIC's text takes a later interface's text cut to the room left.
TEST_F(IpDataTest, LongIpv6TextsStayInTheirFields) {
    p_.answer("localcli network ip interface ipv4 get",
              kIpv4Header + "vmk0  172.30.30.21  255.255.255.0  172.30.30.255  STATIC  x  false\n"
                            "vmk0b  172.30.31.21  255.255.255.0  172.30.31.255  STATIC  x  false\n");
    std::string interfaces = file("ip-interface-list.txt"), second = interfaces;
    second.replace(second.find("vmk0"), 4, "vmk0b");
    second.replace(second.find("Name: vmk0"), 10, "Name: vmk0b");
    p_.answer("localcli network ip interface list", interfaces + second);
    std::string lines;
    auto address = [](char iface, int k) {
        char a[48];
        snprintf(a, sizeof a, "2001:0db8:0000:0000:0000:0000:000%c:000%d", iface, k);
        return std::string(a); // 39 characters
    };
    for (int k = 0; k < 8; ++k)
        lines += "vmk0  " + address('a', k) + "  64  STATIC  PREFERRED\n";
    for (int k = 0; k < 8; ++k)
        lines += "vmk0b  " + address('b', k) + "  64  STATIC  PREFERRED\n";
    lines += "vmk0  " + std::string(300, 'f') + "  64  STATIC  PREFERRED\n";
    p_.answer("localcli network ip interface ipv6 address list", kIpv6Header + lines);
    build();
    ASSERT_EQ(v_.ipv4Count, 2);
    // 39 + 5 × 40 = 239 characters; 16 left is not room for another.
    std::string first = v_.ipv4[0].ipv6Text;
    EXPECT_EQ(first.size(), 239u);
    EXPECT_EQ(first.substr(0, 40), address('a', 0) + " ");
    NicIpInfo out{};
    vmw_get_ip("vmnic0", &out, &v_);
    EXPECT_EQ(std::string(out.ipv6), first); // 16 left: no append
    // With 5 addresses (199 characters) the next text is cut to 55.
    v_.ipv4[0].ipv6Text[199] = '\0';
    vmw_get_ip("vmnic0", &out, &v_);
    std::string joined = std::string(out.ipv6);
    EXPECT_EQ(joined.size(), 255u);
    EXPECT_EQ(joined, first.substr(0, 199) + " " + std::string(v_.ipv4[1].ipv6Text).substr(0, 55));
    EXPECT_EQ(std::string(out.ipv6b), joined);
    NicIpInfo none{};
    vmw_get_ip("vmnic9", &none, &v_);
    EXPECT_EQ(std::string(none.ipv6), "N/A");
    EXPECT_EQ(std::string(none.ipv4), "");
}

} // namespace
