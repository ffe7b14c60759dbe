#include "../hostutil/syslogCapture.h"
#include "qrndvrev.h"
#include "revConfig.h"
#include "revTrap.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace qrnd::rev;

namespace {

// A Notify-PDU written by hand, in either byte order.
class PduWriter {
  public:
    explicit PduWriter(bool big) : m_big(big) {}
    PduWriter& u8(std::initializer_list<uint8_t> v) {
        m_bytes.insert(m_bytes.end(), v);
        return *this;
    }
    PduWriter& u16(uint16_t v) {
        return m_big ? u8({uint8_t(v >> 8), uint8_t(v)}) : u8({uint8_t(v), uint8_t(v >> 8)});
    }
    PduWriter& u32(uint32_t v) {
        return m_big ? u8({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)})
                     : u8({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    PduWriter& oid(uint8_t prefix, std::initializer_list<uint32_t> subs) {
        u8({uint8_t(subs.size()), prefix, 0, 0});
        for (uint32_t s : subs)
            u32(s);
        return *this;
    }
    PduWriter& octets(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        while (m_bytes.size() % 4)
            m_bytes.push_back(0);
        return *this;
    }
    PduWriter& head(uint16_t type, uint16_t reserved = 0) { return u16(type).u16(reserved); }
    // The whole PDU: header (flags with the byte order) and the payload.
    std::vector<uint8_t> pdu(uint8_t flags = 0, int payloadDelta = 0) const {
        PduWriter h(m_big);
        h.u8({1, 12, uint8_t(flags | (m_big ? 0x10 : 0)), 0}).u32(1).u32(2).u32(3);
        h.u32(static_cast<uint32_t>(static_cast<int>(m_bytes.size()) + payloadDelta));
        std::vector<uint8_t> out = h.m_bytes;
        out.insert(out.end(), m_bytes.begin(), m_bytes.end());
        return out;
    }

  private:
    bool m_big;
    std::vector<uint8_t> m_bytes;
};

// sysUpTime.0 = 12345, snmpTrapOID.0 = 1.3.6.1.4.1.232.0.11003, then a
// Counter32, a Counter64, an OCTET STRING with a NUL byte, the community,
// an OID value without prefix and an Opaque.
PduWriter sample(bool big, bool context = false) {
    PduWriter w(big);
    if (context)
        w.octets("ctx");
    w.head(67).oid(2, {1, 1, 3, 0}).u32(12345);
    w.head(6).oid(6, {3, 1, 1, 4, 1, 0}).oid(4, {1, 232, 0, 11003});
    w.head(65).oid(4, {1, 232, 1}).u32(3000000000u);
    w.head(70).oid(4, {1, 232, 2}).u32(1).u32(0);
    w.head(4).oid(4, {1, 232, 3}).octets(std::string("a\0b", 3));
    w.head(4).oid(6, {3, 18, 1, 4, 0}).octets("secret");
    w.head(6).oid(4, {1, 232, 4}).oid(0, {2, 5, 4});
    w.head(68).oid(4, {1, 232, 5}).octets(std::string("\x9f\x78\x04\0", 4));
    return w;
}

TEST(ReadNotify, VarbindsInEitherByteOrderAndAfterAContext) {
    struct Case {
        const char* name;
        std::vector<uint8_t> pdu;
    } cases[] = {
        {"host order", sample(false).pdu()},
        {"network order", sample(true).pdu()},
        {"non-default context", sample(false, true).pdu(0x08)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Notification n = readNotify(c.pdu.data(), c.pdu.size());
        EXPECT_FALSE(n.cut);
        EXPECT_EQ(n.read, 8);
        EXPECT_EQ(n.timestamp, 12345u);
        ASSERT_TRUE(n.hasTrapOid);
        EXPECT_EQ(oidText(n.trapOid), "1.3.6.1.4.1.232.0.11003");
        ASSERT_EQ(n.varbinds.size(), 4u);
        EXPECT_EQ(oidText(n.varbinds[0].name), "1.3.6.1.4.1.232.1");
        EXPECT_EQ(n.varbinds[0].type, kCounter32);
        EXPECT_EQ(n.varbinds[0].number, 3000000000u);
        EXPECT_EQ(n.varbinds[1].type, kOctetString);
        EXPECT_EQ(n.varbinds[1].bytes, (std::vector<uint8_t>{'a', 0, 'b'}));
        EXPECT_EQ(n.varbinds[2].type, kObjectId);
        EXPECT_EQ(oidText(n.varbinds[2].value), "2.5.4");
        EXPECT_EQ(n.varbinds[3].type, kOpaque);
        EXPECT_EQ(n.varbinds[3].bytes, (std::vector<uint8_t>{0x9f, 0x78, 0x04, 0}));
    }
}

TEST(ReadNotify, WalkEndsAtAVarbindPastThePdu) {
    std::vector<uint8_t> whole = sample(false).pdu();
    struct Case {
        const char* name;
        std::vector<uint8_t> pdu;
        size_t kept;
        int read;
    } cases[] = {
        // Cut inside the Counter32's value: the first two varbinds stay.
        {"received bytes end",
         std::vector<uint8_t>(whole.begin(), whole.begin() + 20 + 28 + 52 + 22), 0, 2},
        // The header's length ends inside the Counter64.
        {"payload length ends", sample(false).pdu(0, -(28 + 40 + 36 + 32) - 4), 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Notification n = readNotify(c.pdu.data(), c.pdu.size());
        EXPECT_TRUE(n.cut);
        EXPECT_EQ(n.read, c.read);
        EXPECT_EQ(n.varbinds.size(), c.kept);
        EXPECT_TRUE(n.hasTrapOid);
    }
}

TEST(ReadNotify, WellKnownNamesByWholeSubIdentifiers) {
    PduWriter w(false);
    // sysUpTime is 1.3.6.1.2.1.1.3; 1.3.6.1.2.1.1.30 is not it.
    w.head(2).oid(2, {1, 1, 30, 0}).u32(7);
    // A trap OID value of no sub-identifiers is 0.0.
    w.head(6).oid(6, {3, 1, 1, 4, 1, 0}).oid(0, {});
    // No prefix: all of the name is in the sub-identifiers.
    w.head(66).oid(0, {1, 3, 6, 1, 4, 1, 232, 9}).u32(42);
    std::vector<uint8_t> pdu = w.pdu();
    Notification n = readNotify(pdu.data(), pdu.size());
    EXPECT_EQ(n.timestamp, 0u);
    EXPECT_EQ(oidText(n.trapOid), "0.0");
    ASSERT_EQ(n.varbinds.size(), 2u);
    EXPECT_EQ(oidText(n.varbinds[0].name), "1.3.6.1.2.1.1.30.0");
    EXPECT_EQ(n.varbinds[0].number, 7u);
    EXPECT_EQ(oidText(n.varbinds[1].name), "1.3.6.1.4.1.232.9");
    EXPECT_EQ(n.varbinds[1].type, kGauge32);
}

Oid parse(const std::string& text) {
    Oid out;
    size_t at = 0;
    while (at < text.size()) {
        size_t dot = text.find('.', at);
        out.push_back(static_cast<uint32_t>(std::stoul(text.substr(at, dot - at))));
        at = dot == std::string::npos ? text.size() : dot + 1;
    }
    return out;
}

TEST(V1Header, StandardAndEnterpriseTraps) {
    struct Case {
        const char* trapOid;
        const char* trapEnterprise; // snmpTrapEnterprise.0, or null
        const char* enterprise;
        int generic;
        uint32_t specific;
        size_t varbindsLeft;
    } cases[] = {
        {"1.3.6.1.4.1.232.0.11003", nullptr, "1.3.6.1.4.1.232", 6, 11003, 1},
        {"1.3.6.1.4.1.99.5", nullptr, "1.3.6.1.4.1.99", 6, 5, 1},
        {"1.3.6.1.6.3.1.1.5.1", nullptr, "1.3.6.1.6.3.1.1.5", 0, 0, 1},
        {"1.3.6.1.6.3.1.1.5.3", nullptr, "1.3.6.1.6.3.1.1.5", 2, 0, 1},
        {"1.3.6.1.6.3.1.1.5.3", "1.3.6.1.4.1.232", "1.3.6.1.4.1.232", 2, 0, 1},
        {"1.3.6.1.6.3.1.1.5.6", "1.3.6.1.4.1.8072", "1.3.6.1.4.1.8072", 5, 0, 1},
        {"1.3.6.1.6.3.1.1.5.7", nullptr, "1.3.6.1.6.3.1.1.5", 6, 7, 1},
        {"1.3.6.1.4.1.232.0.250001", "1.3.6.1.4.1.8072", "1.3.6.1.4.1.232", 6, 250001, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trapOid);
        Notification n;
        n.hasTrapOid = true;
        n.trapOid = parse(c.trapOid);
        n.varbinds.push_back(Varbind{parse("1.3.6.1.2.1.2.2.1.1.1"), kInteger, 1, {}, {}});
        if (c.trapEnterprise)
            n.varbinds.push_back(
                Varbind{parse("1.3.6.1.6.3.1.1.4.3.0"), kObjectId, 0, {}, parse(c.trapEnterprise)});
        V1Header h = v1HeaderOf(n);
        EXPECT_EQ(oidText(h.enterprise), c.enterprise);
        EXPECT_EQ(h.generic, c.generic);
        EXPECT_EQ(h.specific, c.specific);
        EXPECT_EQ(n.varbinds.size(), c.varbindsLeft);
    }
}

std::vector<Target> targetsOf(const std::string& xml) {
    FILE* f = fmemopen(const_cast<char*>(xml.data()), xml.size(), "r");
    std::vector<Target> t = snmpXmlTargets(f);
    fclose(f);
    return t;
}

TEST(SnmpXml, EnabledAndTargets) {
    std::string c200(200, 'c');
    struct Case {
        const char* name;
        std::string xml;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"four targets, first three kept",
         " <targets>127.0.0.1@162 public;127.0.0.2@9162 second;127.0.0.3@162 third;"
         "127.0.0.4@162 fourth</targets>\n",
         {{"127.0.0.1", "public"}, {"127.0.0.2", "second"}, {"127.0.0.3", "third"}}},
        {"no targets", "<targets></targets>\n", {}},
        {"no closing tag", "<targets>127.0.0.1@162 public\n", {}},
        {"entry without a community", "<targets>10.0.0.1@162</targets>\n", {{"10.0.0.1", ""}}},
        {"long community cut to 127",
         "<targets>host-1.lab@162 " + c200 + "</targets>\n",
         {{"host-1.lab", std::string(127, 'c')}}},
        {"long address cut to 31",
         "<targets>" + std::string(40, 'a') + "@162 x</targets>\n",
         {{std::string(31, 'a'), "x"}}},
        {"bad address skipped but counted",
         "<targets>udp:10.0.0.9:1234@162 a;10.0.0.1@162 b;bad/host@162 c;10.0.0.3@162 "
         "d</targets>\n",
         {{"10.0.0.1", "b"}}},
        {"two lines",
         "<targets>a@1 x</targets>\n<targets>b@2 y;c@3 z;d@4 w</targets>\n",
         {{"a", "x"}, {"b", "y"}, {"c", "z"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Target> got = targetsOf(c.xml);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].address, c.want[i].first);
            EXPECT_EQ(got[i].community, c.want[i].second);
        }
    }
    for (auto [xml, enabled] : {std::pair<std::string, bool>{"<enable>true</enable>\n", true},
                                {"<enable>false</enable>\n", false},
                                {"x <enable>true", true},
                                {"<enable> true</enable>\n", false}}) {
        FILE* f = fmemopen(xml.data(), xml.size(), "r");
        EXPECT_EQ(snmpXmlEnabled(f), enabled) << xml;
        fclose(f);
    }
}

TEST(Ipv4Listing, Vmk0Address) {
    const char* head = "Name  IPv4 Address  IPv4 Netmask   IPv4 Broadcast  Address Type  "
                       "Gateway     DHCP DNS\n"
                       "----  ------------  -------------  --------------  ------------  "
                       "----------  --------\n";
    struct Case {
        const char* name;
        std::string rows;
        std::string want;
    } cases[] = {
        {"vmk1 first",
         "vmk1  10.130.2.122  255.255.255.0  10.130.2.255    STATIC        10.130.2.1  false\n"
         "vmk0  10.130.2.121  255.255.255.0  10.130.2.255    STATIC        10.130.2.1  false\n",
         "10.130.2.121"},
        {"no vmk0", "vmk1  10.0.0.1  255.0.0.0  10.255.255.255  STATIC  10.0.0.254  false\n", ""},
        {"vmk0 without an address", "vmk0\n", ""},
        {"a long word is cut", "vmk0  " + std::string(300, '9') + "\n", std::string(31, '9')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = head + c.rows;
        FILE* f = fmemopen(text.data(), text.size(), "r");
        EXPECT_EQ(vmk0AddressOf(f), c.want);
        fclose(f);
    }
    // The two heading lines are never taken for rows.
    std::string only = "vmk0 1.2.3.4\nvmk0 5.6.7.8\n";
    FILE* f = fmemopen(only.data(), only.size(), "r");
    EXPECT_EQ(vmk0AddressOf(f), "");
    fclose(f);
}

TEST(SendTrapToHost, ResultsAndDrops) {
    HostSettings& settings = hostSettings();
    settings.snmpEnabled = true;
    settings.targets.clear();
    struct Case {
        const char* name;
        std::vector<uint32_t> trapOid; // empty: no snmpTrapOID varbind
        int result;
        const char* line;
    } cases[] = {
        {"no snmpTrapOID", {}, 0, "qrnrev: Notify without snmpTrapOID dropped."},
        {"BMC reset", {1, 232, 0, 6061}, 1, "qrnrev: no trap destinations defined!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PduWriter w(false);
        w.head(67).oid(2, {1, 1, 3, 0}).u32(5);
        if (!c.trapOid.empty()) {
            w.head(6).oid(6, {3, 1, 1, 4, 1, 0}).u8({uint8_t(c.trapOid.size()), 4, 0, 0});
            for (uint32_t sub : c.trapOid)
                w.u32(sub);
        }
        std::vector<uint8_t> pdu = w.pdu();
        EXPECT_EQ(send_trap_to_host(pdu.data(), static_cast<int>(pdu.size())), c.result);
        EXPECT_TRUE(zavtest::findSyslog(c.line));
    }
    // With the host agent off nothing is read at all.
    settings.snmpEnabled = false;
    std::vector<uint8_t> pdu = sample(false).pdu();
    EXPECT_EQ(send_trap_to_host(pdu.data(), static_cast<int>(pdu.size())), 0);
}

} // namespace
