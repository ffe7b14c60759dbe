#include "swInstalled.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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
