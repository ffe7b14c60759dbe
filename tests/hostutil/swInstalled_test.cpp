#include "swInstalled.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* kDir = "/tmp/bulletins/";

void bulletin(const std::string& file, const std::string& body) {
    std::filesystem::create_directories(kDir);
    std::ofstream(kDir + file) << body;
}

std::string component(const std::string& name, const std::string& vendor,
                      const std::string& summary = "S") {
    return "<bulletin>\n  <vendor>" + vendor + "</vendor>\n  <summary>" + summary +
           "</summary>\n  <description>D</description>\n  <releaseDate>2023-05-12T10:20:30"
           "</releaseDate>\n  <componentNameSpec name=\"" +
           name + "\" uiString=\"" + name +
           "\"/>\n  <componentVersionSpec version=\"1.2-3\" "
           "uiString=\"1.2-3\"/>\n</bulletin>\n";
}

class SwInstalledTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove_all(kDir);
        init_sw_installed_table();
    }
    void TearDown() override { deinit_sw_installed_table(); }
};

TEST_F(SwInstalledTest, RowsInFileOrderWithSkipsAndCuts) {
    bulletin("b-second.xml", component("Dup", "Second"));
    bulletin("a-first.xml", component("Dup", "First", std::string(300, 's')));
    bulletin(".hidden.xml", component("Hidden", "X"));
    bulletin("c-unstable.xml", component("Unstable", "X"));
    bulletin("d-notags.xml", "<bulletin>\n</bulletin>\n");
    bulletin("e-open.xml", "<vendor>No end\n<componentNameSpec name=\"Open\n");

    uint32_t count = 0;
    sw_installed_entry* rows = zav::swinst::buildFrom(kDir, &count);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(count, 4u);
    EXPECT_STREQ(rows[0].name, "Dup");
    EXPECT_STREQ(rows[0].vendor, "First");
    EXPECT_EQ(strlen(rows[0].summary), 255u);
    EXPECT_STREQ(rows[0].version, "1.2-3");
    EXPECT_STREQ(rows[0].description, "D");
    EXPECT_STREQ(rows[0].releaseDate, "2023-05-12T10:20:30");
    EXPECT_STREQ(rows[1].vendor, "Second");
    EXPECT_STREQ(rows[2].name, ""); // a file without tags still counts
    EXPECT_STREQ(rows[3].name, ""); // values without their end are not taken
    EXPECT_STREQ(rows[3].vendor, "");

    sw_installed_entry found;
    EXPECT_EQ(get_software_installed_entry("Dup", &found), 1);
    EXPECT_STREQ(found.vendor, "First");
    EXPECT_EQ(get_software_installed_entry("Du", &found), 0);
    EXPECT_EQ(get_software_installed_entry(nullptr, &found), 0);
}

TEST_F(SwInstalledTest, OlderBulletinLayout) {
    bulletin("a-net.xml", "<vib>\n  <name>net-tg3</name>\n  <version>3.1-1</version>\n"
                          "  <vendor>VendorA</vendor>\n  <summary>Sum</summary>\n"
                          "  <description>Desc</description>\n"
                          "  <release-date>2019-01-02</release-date>\n"
                          "  <installdate>2020-03-04</installdate>\n"
                          "  <acceptance-level>certified</acceptance-level>\n"
                          "  <tags><tag>driver</tag></tags>\n</vib>\n");
    bulletin("b-mod.xml", "<name>mod</name>\n<tag>module</tag>\n<version>open\n");
    bulletin("c-orig.xml", "<name>skipped</name>\n");
    bulletin("d.sig", "<name>skipped</name>\n");
    bulletin("e-empty.xml", "<vib/>\n");

    dirent** list = nullptr;
    int n = scandir(kDir, &list, nullptr, alphasort);
    ASSERT_GT(n, 0);
    std::vector<sw_installed_entry> rows(static_cast<size_t>(n));
    uint32_t count = zav::swinst::parse_bulletin_xml_files(list, n, kDir, rows.data());
    for (int i = 0; i < n; ++i)
        free(list[i]);
    free(list);
    ASSERT_EQ(count, 3u); // "." and ".." are no bulletins
    EXPECT_STREQ(rows[0].name, "net-tg3");
    EXPECT_STREQ(rows[0].version, "3.1-1");
    EXPECT_STREQ(rows[0].kind, "driver");
    EXPECT_STREQ(rows[0].vendor, "VendorA");
    EXPECT_STREQ(rows[0].summary, "Sum");
    EXPECT_STREQ(rows[0].description, "Desc");
    EXPECT_STREQ(rows[0].releaseDate, "2019-01-02");
    EXPECT_STREQ(rows[0].installDate, "2020-03-04");
    EXPECT_STREQ(rows[0].acceptanceLevel, "certified");
    EXPECT_STREQ(rows[1].name, "mod");
    EXPECT_STREQ(rows[1].kind, "module");
    EXPECT_STREQ(rows[1].version, "");
    EXPECT_STREQ(rows[2].name, "");
}

TEST_F(SwInstalledTest, EmptyOrMissingFolderAndRelock) {
    uint32_t count = 9;
    EXPECT_EQ(zav::swinst::buildFrom("/tmp/no-such-bulletins/", &count), nullptr);
    EXPECT_EQ(count, 0u);
    std::filesystem::create_directories(kDir);
    EXPECT_EQ(zav::swinst::buildFrom(kDir, &count), nullptr);
    EXPECT_EQ(count, 0u);

    // Error-checking mutex: a second lock by the same thread fails instead of hanging.
    ASSERT_EQ(lock_swtbl_mutex(), 0);
    EXPECT_NE(lock_swtbl_mutex(), 0);
    sw_installed_entry found;
    EXPECT_EQ(get_software_installed_entry("x", &found), 0);
    EXPECT_EQ(unlock_swtbl_mutex(), 0);
}

} // namespace
