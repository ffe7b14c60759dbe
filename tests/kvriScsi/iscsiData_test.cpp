/*
 * Feeds iSCSI command listings to the parsers as plain text and compares the records they fill
 * with values written out by hand. The listings come from the default host profile or are made up
 * in a test, and TextLines hands them to the readers line by line. Order matters: adapters are
 * read first, because portals, sessions and connections look up their adapter index in those
 * slots, and connections also look up their session. The three profile listings below the adapters
 * are read twice, as stored and with their blanks damaged, and must give the same records. The
 * last tests check the name lookups, the cutting of long texts and the matching of connections
 * between two passes.
 */
#include "iscsiData.h"
#include "iscsiParse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace zav::iscsi;

const std::string kProfile = std::string(ZAV_SOURCE_DIR) + "/testbed/esxi/hosts/default/";

// A file that can't be opened gives an empty string, not an error, so a missing profile file shows
// up later as a wrong record count or an empty field.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The damage of the published captures: runs of blanks made one, indents gone.
std::string damaged(const std::string& text) {
    // Blanks are collapsed first so that an indent is a single blank when the second step removes
    // it: "\n   Target" becomes "\n Target", then "\nTarget". In the other order one blank would
    // be left. The very first line has no newline before it, so an indent there shrinks to one
    // blank but stays.
    std::string out = std::regex_replace(text, std::regex("[ ]+"), " ");
    return std::regex_replace(out, std::regex("\n "), "\n");
}

class TextLines : public LineSource {
  public:
    explicit TextLines(std::string text) : m_in(std::move(text)) {}
    // An empty line still returns true with an empty text; just the end of the text returns false.
    // The readers that go by line position depend on this. getline takes the whole line, so what
    // doesn't fit into buf is dropped and doesn't come back as the next line.
    bool next(char* buf, size_t size) override {
        std::string line;
        if (!std::getline(m_in, line))
            return false;
        copyCut(buf, size, line.c_str());
        return true;
    }

  private:
    std::istringstream m_in;
};

// Gives the adapters as they stand after a first pass: index 1 is vmhba6 and index 2 is vmhba64.
// The other profile tests build on these slots, so a wrong result here makes their adapter indexes
// wrong too.
std::vector<AdapterRecord> profileAdapters() {
    std::vector<AdapterRecord> slots(2, AdapterRecord{});
    TextLines list(readFile(kProfile + "iscsi-adapter-list.txt"));
    // True is expected because this pass fills empty slots. A second pass over filled slots
    // returns false, which AdaptersOfTheProfile checks.
    EXPECT_TRUE(readAdapterList(list, slots));
    for (AdapterRecord& a : slots) {
        // The slot's name selects the details file, so the list has to be read before this loop.
        TextLines get(readFile(kProfile + "iscsi-adapter-get-" + a.name + ".txt"));
        readAdapterDetails(get, a);
    }
    return slots;
}

// The default limit of 100 is far above the three sessions of the profile, so it cuts nothing
// unless a test passes a smaller one. The flag written through &saw is not checked here.
std::vector<SessionRecord> sessionsOf(const std::string& text,
                                      const std::vector<AdapterRecord>& adapters,
                                      size_t limit = 100) {
    std::vector<SessionRecord> out;
    bool saw = false;
    TextLines lines(text);
    EXPECT_TRUE(readSessionList(lines, limit, adapters, out, &saw));
    return out;
}

// Takes the sessions as well as the adapters, since a connection's sessionIndex is found by
// comparing its adapter, target and ISID with the session records. With no sessions the index
// stays 0.
std::vector<ConnectionRecord> connectionsOf(const std::string& text,
                                            const std::vector<AdapterRecord>& adapters,
                                            const std::vector<SessionRecord>& sessions,
                                            size_t limit = 100) {
    std::vector<ConnectionRecord> out;
    bool saw = false;
    TextLines lines(text);
    EXPECT_TRUE(readConnectionList(lines, limit, adapters, sessions, out, &saw));
    return out;
}

TEST(IscsiDataTest, AdaptersOfTheProfile) {
    std::vector<AdapterRecord> a = profileAdapters();
    EXPECT_EQ(a[0].index, 1u);
    EXPECT_STREQ(a[0].name, "vmhba6");
    EXPECT_STREQ(a[0].driver, "zqx2i");
    EXPECT_STREQ(a[0].description, "Zorvan ZQ-10G iSCSI Offload Adapter");
    EXPECT_STREQ(a[0].vendor, "Zorvan Networks");
    EXPECT_STREQ(a[0].driverVersion, "2.78.76.v70.1-1vmw");
    EXPECT_EQ(a[0].link, 1);
    EXPECT_EQ(a[1].index, 2u);
    EXPECT_STREQ(a[1].name, "vmhba64");
    EXPECT_STREQ(a[1].description, "iSCSI Software Adapter");
    EXPECT_STREQ(a[1].vendor, "VMware");
    EXPECT_STREQ(a[1].driverVersion, "");

    // A later pass keeps names and texts and only follows the link state.
    std::string relisted = readFile(kProfile + "iscsi-adapter-list.txt");
    // The pattern must match the profile's spacing exactly. If the columns of that file change,
    // nothing is replaced, the link stays 1 and the check for 0 below fails.
    relisted = std::regex_replace(relisted, std::regex("vmhba6   zqx2i      online"),
                                  "vmhba6   zqx2i      offline");
    // Changes a description in the list so that the last check can tell a kept text from one that
    // was read again.
    relisted = std::regex_replace(relisted, std::regex("Software Adapter"), "Renamed");
    TextLines list(relisted);
    // Works on the slots already filled above, hence false: no slot was filled in this pass.
    EXPECT_FALSE(readAdapterList(list, a));
    EXPECT_EQ(a[0].link, 0);
    EXPECT_STREQ(a[1].description, "iSCSI Software Adapter");
}

TEST(IscsiDataTest, AdapterLines) {
    // column is the offset at which the description starts, as descriptionColumn finds it in the
    // header. In the first case "vmhba1  drv  online  uid  " is 26 characters long, so the text at
    // 26 is "Some Adapter". A line needs four words to be accepted; "vmhba1 drv online" has three
    // and is refused.
    struct Case {
        std::string line;
        size_t column;
        bool ok;
        std::string name;
        std::string description;
    };
    // Longer than the 63 characters kept of a name. The line built from it has 91 characters, so
    // its column of 93 lies past the end and the description is empty.
    const std::string longName(80, 'n');
    const Case cases[] = {
        {"vmhba1  drv  online  uid  Some Adapter\n", 26, true, "vmhba1", "Some Adapter"},
        // Shorter than the column: no description, no read past the line.
        {"vmhba1 drv online uid", 26, true, "vmhba1", ""},
        {"vmhba1 drv online", 26, false, "", ""},
        {"", 0, false, "", ""},
        // No "Description" in the header: the whole line.
        {"vmhba1 drv online uid", 0, true, "vmhba1", "vmhba1 drv online uid"},
        {longName + " d online u", 80 + 13, true, std::string(63, 'n'), ""},
        {"vmhba1 d online u " + std::string(200, 'x'), 18, true, "vmhba1", std::string(127, 'x')},
    };
    for (const Case& c : cases) {
        AdapterLine out;
        EXPECT_EQ(parseAdapterLine(c.line.c_str(), c.column, &out), c.ok) << c.line;
        // For a refused line just the return value counts; the content of out is not checked.
        if (!c.ok)
            continue;
        EXPECT_EQ(out.name, c.name) << c.line;
        EXPECT_EQ(out.description, c.description) << c.line;
    }
    // Counted from 0: "Adapter" and two blanks make 9, "Driver" and five make 20, "State" and
    // three make 28, "UID" and two make 33. A header without the word gives 0, which
    // parseAdapterLine takes as a column like any other.
    EXPECT_EQ(descriptionColumn("Adapter  Driver     State   UID  Description"), 33u);
    EXPECT_EQ(descriptionColumn("Adapter  Driver"), 0u);
}

TEST(IscsiDataTest, PortalsOfTheProfile) {
    std::vector<AdapterRecord> a = profileAdapters();
    for (const std::string& text : {readFile(kProfile + "iscsi-portal-list.txt"),
                                    damaged(readFile(kProfile + "iscsi-portal-list.txt"))}) {
        std::vector<PortalRecord> p;
        TextLines lines(text);
        readPortalList(lines, 10, a, p);
        ASSERT_EQ(p.size(), 3u);
        // number counts through the whole listing and does not restart for each adapter: the one
        // portal of adapter 1 is number 3, after the two of adapter 2. type is 1 for the IPv4
        // addresses and 2 for the IPv6 one.
        struct Row {
            uint32_t adapter, number, type, port, tag;
            const char* address;
        };
        const Row expected[] = {{2, 1, 1, 3260, 1, "192.0.2.20"},
                                {2, 2, 1, 3261, 2, "192.0.2.21"},
                                {1, 3, 2, 3260, 3, "2001:db8::20"}};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(p[i].adapterIndex, expected[i].adapter) << i;
            EXPECT_EQ(p[i].portalNumber, expected[i].number) << i;
            EXPECT_EQ(p[i].addressType, expected[i].type) << i;
            EXPECT_EQ(p[i].port, expected[i].port) << i;
            EXPECT_EQ(p[i].groupTag, expected[i].tag) << i;
            EXPECT_STREQ(p[i].address, expected[i].address) << i;
        }
        EXPECT_STREQ(p[2].targetName, "iqn.2005-03.net.example:vault.lun0");
        // The counted number bounds the records.
        std::vector<PortalRecord> two;
        TextLines again(text);
        readPortalList(again, 2, a, two);
        EXPECT_EQ(two.size(), 2u);
    }
}

TEST(IscsiDataTest, SessionsByLinePosition) {
    std::vector<AdapterRecord> a = profileAdapters();
    const std::string text = readFile(kProfile + "iscsi-session-list.txt");
    for (const std::string& t : {text, damaged(text)}) {
        std::vector<SessionRecord> s = sessionsOf(t, a);
        ASSERT_EQ(s.size(), 3u);
        // As with portals, number runs through the whole listing, so the session of adapter 1 is
        // number 3. The first two rows have the same adapter and ISID and differ by target, which
        // is why a lookup needs the target too.
        struct Row {
            uint32_t adapter, number;
            const char* target;
            const char* isid;
            uint32_t pdu, seq, erl, imm, r2t, burst, outstanding, tsih;
        };
        const Row expected[] = {
            {2, 1, "iqn.2005-03.net.example:tank.lun0", "00023d000001", 1, 2, 0, 1, 2, 262144, 1,
             14},
            {2, 2, "iqn.2005-03.net.example:tank.lun1", "00023d000001", 2, 1, 1, 2, 1, 524288, 2,
             15},
            {1, 3, "iqn.2005-03.net.example:vault.lun0", "400001370000", 1, 1, 2, 1, 1, 1048576, 3,
             9},
        };
        for (size_t i = 0; i < 3; ++i) {
            const Row& e = expected[i];
            EXPECT_EQ(s[i].adapterIndex, e.adapter) << i;
            EXPECT_EQ(s[i].targetIndex, 1u) << i;
            EXPECT_EQ(s[i].sessionNumber, e.number) << i;
            EXPECT_STREQ(s[i].targetName, e.target) << i;
            EXPECT_STREQ(s[i].isid, e.isid) << i;
            EXPECT_EQ(s[i].dataPduInOrder, e.pdu) << i;
            EXPECT_EQ(s[i].dataSequenceInOrder, e.seq) << i;
            EXPECT_EQ(s[i].errorRecoveryLevel, e.erl) << i;
            EXPECT_EQ(s[i].immediateData, e.imm) << i;
            EXPECT_EQ(s[i].initialR2T, e.r2t) << i;
            EXPECT_EQ(s[i].maxBurstLength, e.burst) << i;
            EXPECT_EQ(s[i].maxOutstandingR2T, e.outstanding) << i;
            EXPECT_EQ(s[i].tsih, e.tsih) << i;
        }
        // Records beyond the counted number are left out.
        EXPECT_EQ(sessionsOf(t, a, 2).size(), 2u);
    }
}

TEST(IscsiDataTest, ConnectionsByLinePosition) {
    std::vector<AdapterRecord> a = profileAdapters();
    // The sessions come from the undamaged listing in both rounds, so a difference between the
    // rounds can come from the connection text alone.
    std::vector<SessionRecord> s = sessionsOf(readFile(kProfile + "iscsi-session-list.txt"), a);
    const std::string text = readFile(kProfile + "iscsi-connection-list.txt");
    for (const std::string& t : {text, damaged(text)}) {
        std::vector<ConnectionRecord> c = connectionsOf(t, a, s);
        ASSERT_EQ(c.size(), 4u);
        // number counts connections through the listing, while cid is the id within a session:
        // rows 3 and 4 both belong to session 3 and have cid 0 and 1. The two address types are
        // told apart as for portals, 1 for IPv4 and 2 for IPv6.
        struct Row {
            uint32_t adapter, session, number, cid, state;
            uint32_t dataDigest, headerDigest, ifMarker, recv, transmit, ofMarker;
            const char* remote;
            uint32_t remoteType;
            const char* local;
            uint32_t localType;
        };
        // The second connection shares its ISID with the first one's session
        // but belongs to the session of its own target.
        const Row expected[] = {
            {2, 1, 1, 0, 2, 1, 4, 2, 131072, 32768, 1, "192.0.2.20", 1, "192.0.2.101", 1},
            {2, 2, 2, 0, 2, 4, 1, 1, 262144, 65536, 2, "192.0.2.21", 1, "192.0.2.101", 1},
            {1, 3, 3, 0, 2, 1, 1, 2, 65536, 16384, 2, "2001:db8::20", 2, "2001:db8::65", 2},
            {1, 3, 4, 1, 0, 4, 4, 1, 8192, 8192, 1, "2001:db8::20", 2, "2001:db8::66", 2},
        };
        for (size_t i = 0; i < 4; ++i) {
            const Row& e = expected[i];
            EXPECT_EQ(c[i].adapterIndex, e.adapter) << i;
            EXPECT_EQ(c[i].targetIndex, 1u) << i;
            EXPECT_EQ(c[i].sessionIndex, e.session) << i;
            EXPECT_EQ(c[i].connectionNumber, e.number) << i;
            EXPECT_EQ(c[i].connectionId, e.cid) << i;
            EXPECT_EQ(c[i].state, e.state) << i;
            EXPECT_EQ(c[i].dataDigest, e.dataDigest) << i;
            EXPECT_EQ(c[i].headerDigest, e.headerDigest) << i;
            EXPECT_EQ(c[i].ifMarker, e.ifMarker) << i;
            EXPECT_EQ(c[i].maxRecvDataSegment, e.recv) << i;
            EXPECT_EQ(c[i].maxTransmitDataSegment, e.transmit) << i;
            EXPECT_EQ(c[i].ofMarker, e.ofMarker) << i;
            EXPECT_STREQ(c[i].remoteAddress, e.remote) << i;
            EXPECT_EQ(c[i].remoteAddressType, e.remoteType) << i;
            EXPECT_STREQ(c[i].localAddress, e.local) << i;
            EXPECT_EQ(c[i].localAddressType, e.localType) << i;
        }
        EXPECT_EQ(connectionsOf(t, a, s, 3).size(), 3u);
    }
}

TEST(IscsiDataTest, RelationsByEqualNames) {
    std::vector<AdapterRecord> a(3, AdapterRecord{});
    a[0].index = 1;
    strcpy(a[0].name, "vmhba6");
    a[1].index = 2;
    strcpy(a[1].name, "vmhba64");
    // a[2] never filled: its empty name matches nothing.
    struct Case {
        const char* name;
        uint32_t index;
    };
    // Names must be equal in full, and 0 means no adapter. "vmhba" is the start of both names and
    // "vmhba640" goes on past one of them; a comparison by prefix would wrongly match either.
    for (const Case& c : {Case{"vmhba6", 1}, Case{"vmhba64", 2}, Case{"vmhba", 0},
                          Case{"vmhba640", 0}, Case{"", 0}})
        EXPECT_EQ(adapterIndexByName(a, c.name), c.index) << c.name;

    std::vector<SessionRecord> s(2, SessionRecord{});
    // Both sessions get the same adapter and ISID, so the target names set below are the sole
    // difference between them.
    for (int i = 0; i < 2; ++i) {
        s[i].sessionNumber = i + 1;
        strcpy(s[i].adapterName, "vmhba64");
        strcpy(s[i].isid, "00023d000001");
    }
    strcpy(s[0].targetName, "iqn.x:lun0");
    strcpy(s[1].targetName, "iqn.x:lun1");
    struct SessionCase {
        const char* adapter;
        const char* target;
        const char* isid;
        uint32_t index;
    };
    // A session is found when adapter, target and ISID are all equal; otherwise the result is 0.
    // The last two cases have an ISID one digit shorter and one digit longer than the held
    // "00023d000001".
    for (const SessionCase& c : {SessionCase{"vmhba64", "iqn.x:lun1", "00023d000001", 2},
                                 SessionCase{"vmhba64", "iqn.x:lun0", "00023d000001", 1},
                                 SessionCase{"vmhba6", "iqn.x:lun0", "00023d000001", 0},
                                 SessionCase{"vmhba64", "iqn.x:lun0", "00023d00000", 0},
                                 SessionCase{"vmhba64", "iqn.x:lun0", "00023d0000011", 0}})
        EXPECT_EQ(sessionIndexFor(s, c.adapter, c.target, c.isid), c.index)
            << c.adapter << " " << c.target << " " << c.isid;
}

TEST(IscsiDataTest, CutTexts) {
    std::vector<AdapterRecord> a(1, AdapterRecord{});
    a[0].index = 1;
    strcpy(a[0].name, "vmhba1");
    const std::string target(300, 't');
    const std::string isid(300, 'i');
    const std::string name(100, 'v');
    // A record of four lines that ends with the text: it must still be counted, though the other
    // fields are missing. The three long values are cut to 63 or 255 characters.
    std::vector<ConnectionRecord> c = connectionsOf(
        "   Adapter: " + name + "\n   Target: " + target + "\n   ISID: " + isid + "\n   CID: 7\n",
        a, {});
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(std::string(c[0].adapterName), std::string(63, 'v'));
    EXPECT_EQ(std::string(c[0].targetName), std::string(255, 't'));
    EXPECT_EQ(std::string(c[0].isid), std::string(255, 'i'));
    EXPECT_EQ(c[0].connectionId, 7u); // the cut words did not shift the lines
    // The 100-letter name is not the held "vmhba1", and no sessions were passed, so both relations
    // are 0.
    EXPECT_EQ(c[0].adapterIndex, 0u);
    EXPECT_EQ(c[0].sessionIndex, 0u);

    PortalRecord p;
    // The long target is cut in the record, but the words after it must still land in their own
    // fields.
    EXPECT_TRUE(parsePortalLine(("vmhba1 " + target + " 192.0.2.1 3260 1").c_str(), &p));
    EXPECT_EQ(std::string(p.targetName), std::string(255, 't'));
    EXPECT_STREQ(p.address, "192.0.2.1");
    // Refused lines: the group tag is missing, the port is not a number, the tag has a letter
    // after its digits, and the line is empty.
    for (const char* bad : {"vmhba1 iqn 192.0.2.1 3260", "vmhba1 iqn 192.0.2.1 port 1",
                            "vmhba1 iqn 192.0.2.1 3260 1x", ""})
        EXPECT_FALSE(parsePortalLine(bad, &p)) << bad;
}

TEST(IscsiDataTest, ConnectionChangeDetection) {
    // Starts from a zeroed record, so matched is 0 until matchConnections sets it.
    auto conn = [](const char* adapter, const char* target, const char* isid, uint32_t cid) {
        ConnectionRecord c{};
        strcpy(c.adapterName, adapter);
        strcpy(c.targetName, target);
        strcpy(c.isid, isid);
        c.connectionId = cid;
        return c;
    };
    const ConnectionRecord a = conn("vmhba64", "t0", "00023d000001", 0);
    const ConnectionRecord b = conn("vmhba64", "t1", "00023d000001", 0);
    const ConnectionRecord b1 = conn("vmhba64", "t1", "00023d000001", 1);
    const ConnectionRecord d = conn("vmhba6", "t1", "00023d000001", 0);
    // match has one entry per held connection, its position in the new listing or -1 when it is
    // gone. matched has one flag per listed connection, 0 for a new one. With {a, b} held and {b,
    // a} listed, a is found at 1 and b at 0, which gives {1, 0}.
    struct Case {
        std::vector<ConnectionRecord> held;
        std::vector<ConnectionRecord> listed;
        std::vector<long> match;
        std::vector<uint32_t> matched;
    };
    const Case cases[] = {
        {{a, b}, {a, b}, {0, 1}, {1, 1}},   {{a, b}, {b, a}, {1, 0}, {1, 1}},
        {{a, b}, {a, b1}, {0, -1}, {1, 0}}, // same session, other connection id
        {{a, b}, {d}, {-1, -1}, {0}},       // other adapter
        {{a}, {a, a}, {0}, {1, 0}},         // a record matches one row only
        {{a, b}, {}, {-1, -1}, {}},         {{}, {a}, {}, {0}},
    };
    for (const Case& c : cases) {
        std::vector<ConnectionKey> held;
        for (const ConnectionRecord& h : c.held)
            held.push_back({h.adapterName, h.targetName, h.isid, h.connectionId});
        // A copy, because matchConnections writes the matched flags into the listed records and
        // the case is const.
        std::vector<ConnectionRecord> listed = c.listed;
        EXPECT_EQ(matchConnections(held, listed), c.match);
        std::vector<uint32_t> matched;
        for (const ConnectionRecord& l : listed)
            matched.push_back(l.matched);
        EXPECT_EQ(matched, c.matched);
    }
}

} // namespace
