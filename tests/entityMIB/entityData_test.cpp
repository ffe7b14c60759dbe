// The entity module's back end: SMBIOS texts, the BIOS date, the host SNMP
// settings and interface script parses, the 120 s poll and the 1800 s
// description file driven through the module's clock, and the file write.
#include "data_access/entityData.h"
#include "entityMIB.h"
#include "hostFlags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace zav::entity;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string profile(const std::string& file) {
    return std::string(getenv("ZAV_TESTBED")) + "/esxi/hosts/" + file;
}

TEST(EntityPhysical, BiosDate) {
    struct Case {
        const char* text;
        uint8_t date[8];
    };
    const Case cases[] = {
        {"05/12/2023", {7, 231, 5, 12, 0, 0, 0, 0}},
        {"12/31/1999", {7, 207, 12, 31, 0, 0, 0, 0}},
        {"05/12/2023 extra", {7, 231, 5, 12, 0, 0, 0, 0}},
        {"05/12", {0, 0, 5, 12, 0, 0, 0, 0}}, // shorter: only what is there
        {"0", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t out[8];
        memset(out, 0xAA, sizeof out);
        biosDateToDateAndTime(c.text, out);
        EXPECT_EQ(0, memcmp(out, c.date, 8)) << c.text;
    }
}

TEST(EntityPhysical, TextsFromTheRecords) {
    SmBiosSystemInfo system = {};
    strcpy(system.manufacturer, "Maker %s%n");
    strcpy(system.productName, "Box 100%");
    strcpy(system.serialNumber, "0123456789abcdefghijklmnopqrstuvwxyz");
    strcpy(system.uuid, "50313233-3135-5331-4e0a-0b0c0d0e0f10");
    SmBiosBiosInfo bios = {};
    strcpy(bios.version, "U54 v2.30");
    strcpy(bios.releaseDate, "03/14/2024");

    PhysicalTexts t;
    derivePhysical(&system, &bios, &t);
    EXPECT_STREQ(t.descr, "Maker %s%n Box 100%");
    EXPECT_STREQ(t.serial, "0123456789abcdefghijklmnopqrstu"); // 31 characters
    EXPECT_STREQ(t.mfgName, "Maker %s%n");
    EXPECT_STREQ(t.modelName, "Box 100%");
    EXPECT_STREQ(t.firmwareRev, "U54 v2.30");
    EXPECT_STREQ(t.uris, "urn:uuid:50313233-3135-5331-4e0a-0b0c0d0e0f10");
    const uint8_t date[8] = {7, 232, 3, 14, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(t.mfgDate, date, 8));

    derivePhysical(&system, nullptr, &t);
    EXPECT_STREQ(t.firmwareRev, "");
    EXPECT_EQ(0, memcmp(t.mfgDate, "\0\0\0\0\0\0\0\0", 8));
    derivePhysical(nullptr, nullptr, &t);
    EXPECT_STREQ(t.descr, "");
    EXPECT_STREQ(t.uris, "");
}

// A settings output in the XML formatter's layout, with the lists given.
std::string snmpGet(const char* enable, const std::string& communities,
                    const std::string& remoteUsers, const std::string& users) {
    return "<?xml version=\"1.0\" ?>\n<root>\n"
           "<field name=\"communities\">\n<list type=\"string\">\n" +
           communities +
           "</list>\n</field>\n"
           "<field name=\"enable\">\n<boolean>" +
           enable +
           "</boolean>\n</field>\n"
           "<field name=\"engineid\">\n<string>80001f88</string>\n</field>\n"
           "<field name=\"remoteusers\">\n<list type=\"string\">\n" +
           remoteUsers +
           "</list>\n</field>\n"
           "<field name=\"users\">\n<list type=\"string\">\n" +
           users + "</list>\n</field>\n</root>\n";
}

TEST(EntityLogical, SnmpSettings) {
    const std::string big(300, 'c');
    struct Case {
        const char* what;
        std::string output;
        bool enabled;
        std::string community;
        std::string contextEngineId;
    };
    const Case cases[] = {
        {"users", snmpGet("true", "<string>ro1</string>\n<string>ro2</string>\n", "",
                          "<string>u/SHA1/AES128/priv</string>\n"),
         true, "ro1", "80001f88"},
        {"no users, a remote user", snmpGet("true", "<string>ro1</string>\n",
                                            "<string>r/SHA1/none/auth</string>\n", ""),
         true, "ro1", ""},
        {"no community", snmpGet("true", "", "", ""), true, "", ""},
        {"long community", snmpGet("true", "<string>" + big + "</string>\n", "", ""), true,
         big.substr(0, 127), ""},
        {"no closing tag", snmpGet("true", "<string>open\n", "", ""), true, "open", ""},
        {"disabled", snmpGet("false", "<string>ro1</string>\n", "", ""), false, "before",
         "before"},
    };
    for (const Case& c : cases) {
        LogicalState state;
        strcpy(state.community, "before");
        strcpy(state.contextEngineId, "before");
        auto lines = linesOf(c.output);
        ASSERT_TRUE(looksLikeXml(lines)) << c.what;
        parseSnmpGet(lines, &state);
        EXPECT_EQ(state.enabled, c.enabled) << c.what;
        EXPECT_EQ(state.community, c.community) << c.what;
        EXPECT_EQ(state.contextEngineId, c.contextEngineId) << c.what;
    }
    EXPECT_FALSE(looksLikeXml(linesOf(readFile(profile("broken/snmp-get-text.txt")))));
    EXPECT_FALSE(looksLikeXml({}));

    // The profile's own output.
    LogicalState state;
    parseSnmpGet(linesOf(readFile(profile("default/snmp-get.xml"))), &state);
    EXPECT_TRUE(state.enabled);
    EXPECT_STREQ(state.community, "public");
    EXPECT_STREQ(state.contextEngineId, "0000006300");
}

TEST(EntityLogical, InterfaceScript) {
    const std::string big(100, '1');
    struct Case {
        const char* what;
        std::string output;
        std::string address;
        bool ipv6;
    };
    const Case cases[] = {
        {"IPv4", "IPv4: {u'Address': u'10.1.2.3', u'Netmask': u'255.0.0.0'}\nIPv6: []\n",
         "10.1.2.3", false},
        {"link-local, then global",
         "x\nIPv4: {}\nIPv6: [{u'Address': u'fe80::1', u'PrefixLength': 64}, "
         "{u'Address': u'2001:db8::5', u'PrefixLength': 64}]\n",
         "2001:db8::5", true},
        {"global last in its line", "IPv4: {}\nIPv6: [{u'Address': u'2001:db8::6'}]\n",
         "2001:db8::6", true},
        {"only link-local", "IPv4: {}\nIPv6: [{u'Address': u'fe80::9'}]\n", "before", false},
        {"an entry without an address", "IPv4: {}\nIPv6: [{u'Prefix': 64}, {u'Address': u'2001::7'}]\n",
         "2001::7", true},
        {"IPv6 not on the next line", "IPv4: {}\n\nIPv6: [{u'Address': u'2001::8'}]\n", "before",
         false},
        {"no IPv4 line", "IPv6: [{u'Address': u'2001::9'}]\n", "before", false},
        {"nothing after Address", "IPv4: {u'Address':\n", "", false},
        {"long address", "IPv4: {u'Address': u'" + big + "'}\n", big.substr(0, 63),
         false},
    };
    for (const Case& c : cases) {
        LogicalState state;
        strcpy(state.address, "before");
        state.ipv6 = true;
        parseInterfaceScript(linesOf(c.output), &state);
        EXPECT_EQ(state.address, c.address) << c.what;
        EXPECT_EQ(state.ipv6, c.ipv6) << c.what;
    }
    LogicalState state;
    buildDescription(std::string(300, 'p').c_str(), &state);
    EXPECT_EQ(std::string(state.description), std::string(222, 'p') + " SNMP Agent over IPv4");
}

// ---------------------------------------------------------------- schedules

time_t g_now = 0;
time_t fakeNow() {
    return g_now;
}

size_t callsOf(const std::string& line) {
    std::ifstream in(getenv("ZAV_CALLS"));
    size_t n = 0;
    std::string quoted;
    std::istringstream words(line);
    for (std::string w; words >> w;)
        quoted += (quoted.empty() ? "[\"" : ", \"") + w + "\"";
    quoted += "]";
    for (std::string l; std::getline(in, l);)
        n += l.find("\"argv\": " + quoted) != std::string::npos;
    return n;
}

class EntitySchedule : public ::testing::Test {
protected:
    void SetUp() override {
        setClock(fakeNow);
        host = "/tmp/entity-host";
        fs::remove_all(host);
        fs::copy(profile("default"), host, fs::copy_options::recursive);
        setenv("ZAV_PROFILE", host.c_str(), 1);
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    }
    void TearDown() override { setClock(nullptr); }
    void touchSnmpXml(time_t mtime) {
        struct utimbuf times = {mtime, mtime};
        ASSERT_EQ(utime("/etc/vmware/snmp.xml", &times), 0);
    }
    std::string host;
};

const char* kSnmpGet = "localcli --formatter=xml system snmp get";
const char* kScript = "python /opt/zavdv/data/intf-mgmt.py";

TEST_F(EntitySchedule, LogicalPollAtMostEvery120Seconds) {
    touchSnmpXml(5000);
    LogicalState state;
    size_t get0 = callsOf(kSnmpGet), script0 = callsOf(kScript);
    g_now = 100000;
    pollLogical(&state);
    EXPECT_TRUE(state.enabled);
    EXPECT_STREQ(state.address, "192.0.2.10");
    EXPECT_STREQ(state.description, "VMware ESXi SNMP Agent over IPv4");
    EXPECT_EQ(callsOf(kSnmpGet), get0 + 1);
    EXPECT_EQ(callsOf(kScript), script0 + 1);

    // The host agent is switched off, but snmp.xml has not changed yet.
    fs::copy_file(profile("broken/snmp-get-disabled.xml"), host + "/snmp-get.xml",
                  fs::copy_options::overwrite_existing);
    g_now = 100119;
    pollLogical(&state);
    EXPECT_EQ(callsOf(kSnmpGet), get0 + 1);
    g_now = 100120;
    pollLogical(&state);
    EXPECT_EQ(callsOf(kSnmpGet), get0 + 2);
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(callsOf(kScript), script0 + 2); // the address is read at every poll

    touchSnmpXml(6000);
    g_now = 100239;
    pollLogical(&state);
    EXPECT_TRUE(state.enabled);
    g_now = 100240;
    pollLogical(&state);
    EXPECT_FALSE(state.enabled);
    EXPECT_EQ(callsOf(kScript), script0 + 2);

    // Switched on again, with a change of snmp.xml: the row's data is back
    // at the first poll 120 s after the last.
    fs::copy_file(profile("default/snmp-get.xml"), host + "/snmp-get.xml",
                  fs::copy_options::overwrite_existing);
    touchSnmpXml(7000);
    g_now = 100300;
    pollLogical(&state);
    EXPECT_FALSE(state.enabled);
    g_now = 100360;
    pollLogical(&state);
    EXPECT_TRUE(state.enabled);
    EXPECT_STREQ(state.community, "public");
}

TEST_F(EntitySchedule, DescriptionFileEvery1800Seconds) {
    const char* file = "/etc/config/ent_mib/zav.xml";
    fs::create_directories("/etc/config/ent_mib");
    fs::remove(file);
    const std::string expected = "<vmw_ent_mib version=\"1.0\">\n<logical>\n"
                                 "<Descr>BMC SNMP Management Agent</Descr>\n"
                                 "<Type>1.3.6.1.2.1</Type>\n<Community>public</Community>\n"
                                 "<TAddress>169.254.95.120</TAddress>\n"
                                 "<TDomain>1.3.6.1.2.1.100.1.1</TDomain>\n"
                                 "<ContextEngineID>None</ContextEngineID>\n"
                                 "<ContextName>None</ContextName>\n</logical>\n"
                                 "</vmw_ent_mib>\n";
    // Generation 7: the host's end of the vNIC.
    g_isVyr7OrAbove = 1;
    g_now = 200000;
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_EQ(readFile(file), expected);
    fs::remove(file);
    g_now = 201799;
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_FALSE(fs::exists(file));
    g_now = 201800;
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_EQ(readFile(file), expected);

    // Below 7 without a BMC channel: the address query fails, no file, and
    // the next try is 1800 s later.
    fs::remove(file);
    g_isVyr7OrAbove = 0;
    g_now = 203600;
    EXPECT_EQ(update_ent_mib_xml(), 1);
    EXPECT_FALSE(fs::exists(file));
    g_isVyr7OrAbove = 1;
    g_now = 205399;
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_FALSE(fs::exists(file));

    // A folder that cannot take the file: 1, and the line that says so.
    fs::remove_all("/etc/config/ent_mib");
    g_now = 205400;
    EXPECT_EQ(update_ent_mib_xml(), 1);
    g_isVyr7OrAbove = 0;
    // The syslog catcher is asynchronous.
    bool logged = false;
    for (int i = 0; i < 200 && !logged; ++i, usleep(10000))
        logged = readFile(getenv("ZAV_SYSLOG")).find(
                     "Failed to create file /etc/config/ent_mib/zav.xml") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(EntityDescriptionFile, ReplacesAPlantedLinkAndLeavesNoTemporaryFile) {
    const std::string folder = "/tmp/entity-xml";
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder + "/target") << "keep\n";
    fs::create_symlink(folder + "/target", folder + "/zav.xml");
    ASSERT_TRUE(writeDescriptionFile((folder + "/zav.xml").c_str(), "new\n"));
    EXPECT_FALSE(fs::is_symlink(folder + "/zav.xml"));
    EXPECT_EQ(readFile(folder + "/zav.xml"), "new\n");
    EXPECT_EQ(readFile(folder + "/target"), "keep\n");
    struct stat st;
    ASSERT_EQ(stat((folder + "/zav.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(folder))
        entries += e.path().filename() != "target";
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(writeDescriptionFile("/tmp/entity-xml-missing/zav.xml", "x\n"));
}

} // namespace
