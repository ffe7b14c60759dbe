#include "debugLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class DebugLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DebugReset();
        for (const char* v :
             {"CVLDEBUGLOG", "CVLDEBUGLEVEL", "ZAV_libcvsrvDEBUGLOG", "ZAV_libcvsrvDEBUGLEVEL"})
            unsetenv(v);
        path_ = "/tmp/cvsrv_debug_" + std::to_string(counter_++) + ".log";
        unlink(path_.c_str());
        unlink("/tmp/server.debug.log");
    }
    void TearDown() override { DebugReset(); }
    std::string path_;
    static inline int counter_ = 0;
};

TEST_F(DebugLogTest, OffUntilInit) {
    for (int code : {0, 2, 8, 15, 0x3F02})
        EXPECT_FALSE(DebugIsEnabled(code));
    DebugPrint("nothing\n");
    EXPECT_NE(access("/tmp/server.debug.log", F_OK), 0);
}

// DEBUGLEVEL value -> the level every category gets.
TEST_F(DebugLogTest, LevelTable) {
    struct Case {
        const char* value; // null: unset
        int level;
    } cases[] = {{"12", 12}, {"20", 4}, {"3abc", 3},   {"E", 2},  {"e", 2}, {"W", 4},     {"t", 6},
                 {"I", 8},   {"s", 10}, {"Error", 15}, {"x", 15}, {"", 15}, {nullptr, 15}};
    for (auto c : cases) {
        if (c.value)
            setenv("ZAV_libcvsrvDEBUGLEVEL", c.value, 1);
        else
            unsetenv("ZAV_libcvsrvDEBUGLEVEL");
        DebugInit("ZAV_libcvsrv", path_.c_str(), nullptr);
        for (int category : {0, 1, 63}) {
            int code = category << 8;
            EXPECT_TRUE(DebugIsEnabled(code | c.level)) << (c.value ? c.value : "unset");
            if (c.level < 15) {
                EXPECT_FALSE(DebugIsEnabled(code | (c.level + 1))) << (c.value ? c.value : "unset");
            }
        }
    }
}

TEST_F(DebugLogTest, OffValuesSwitchLoggingOff) {
    for (const char* v : {"none", "NUL", "Null", "/DEV/NULL"}) {
        setenv("CVLDEBUGLOG", v, 1);
        DebugInit(nullptr, nullptr, nullptr);
        EXPECT_FALSE(DebugIsEnabled(2)) << v;
        DebugPrint("silent\n");
    }
    EXPECT_NE(access("/tmp/server.debug.log", F_OK), 0);
    setenv("CVLDEBUGLOG", path_.c_str(), 1);
    DebugInit(nullptr, "/tmp/other.log", nullptr);
    EXPECT_TRUE(DebugIsEnabled(8));
    DebugPrint("to the variable's file\n");
    EXPECT_NE(readFile(path_).find("to the variable's file"), std::string::npos);
}

TEST_F(DebugLogTest, BannerAndLineFormat) {
    DebugInit("ZAV_libcvsrv", path_.c_str(), "Agent Title");
    DebugPrint("first %d\n", 1);
    DebugPrint("second\n");
    DebugReset();
    std::string text = readFile(path_);
    std::string dashes(79, '-');
    std::regex banner("^" + dashes +
                      "\n\n\t\tAgent Title -  Libcvsrv Version 4.1.0\n\n\t\t"
                      "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n\n" +
                      dashes + "\n\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, banner)) << text;
    std::string rest = text.substr(m.length());
    // Not the default file: no prefix on the lines; DebugReset adds a line feed.
    std::regex lines("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} first 1\n"
                     "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} second\n\n");
    EXPECT_TRUE(std::regex_match(rest, lines)) << rest;
}

TEST_F(DebugLogTest, DefaultFileCarriesPrefix) {
    DebugInit("ZAV_libcvsrv", nullptr, nullptr);
    DebugPrint("shared\n");
    DebugReset();
    DebugInit(nullptr, nullptr, nullptr);
    DebugPrint("plain\n");
    DebugReset();
    std::string text = readFile("/tmp/server.debug.log");
    EXPECT_TRUE(std::regex_search(text, std::regex("\\.\\d{3} <ZAV_libcvsrv> shared\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\\.\\d{3} plain\n"))) << text;
    struct stat st;
    ASSERT_EQ(stat("/tmp/server.debug.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLogTest, LongLineIsCut) {
    DebugInit("P", path_.c_str(), nullptr);
    std::string big(3000, 'a');
    DebugPrint("%s\n", big.c_str());
    DebugReset();
    std::string text = readFile(path_);
    // "<P> " takes 4 of the 1023 characters, so 1019 of the message remain.
    EXPECT_NE(text.find(" " + std::string(1019, 'a') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(1020, 'a')), std::string::npos);
}

// A planted link, a file of another owner or a second hard link: nothing is
// written through it, one line on stderr, then silence.
TEST_F(DebugLogTest, RefusesUnsafeLogFiles) {
    const std::string target = "/tmp/victim";
    struct Setup {
        const char* what;
        void (*plant)(const std::string& path, const std::string& target);
    } setups[] = {
        {"symlink", [](const std::string& p,
                       const std::string& t) { ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0); }},
        {"other owner",
         [](const std::string& p, const std::string&) {
             FILE* f = fopen(p.c_str(), "w");
             fclose(f);
             ASSERT_EQ(chown(p.c_str(), 4321, 4321), 0);
         }},
        {"hard link", [](const std::string& p,
                         const std::string& t) { ASSERT_EQ(link(t.c_str(), p.c_str()), 0); }},
    };
    for (auto& s : setups) {
        { std::ofstream(target) << "keep\n"; }
        unlink("/tmp/server.debug.log");
        s.plant("/tmp/server.debug.log", target);
        testing::internal::CaptureStderr();
        DebugInit(nullptr, nullptr, nullptr);
        DebugPrint("one\n");
        DebugPrint("two\n");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "Failed to open log file: /tmp/server.debug.log\n") << s.what;
        EXPECT_EQ(readFile(target), "keep\n") << s.what;
        DebugReset();
        unlink(target.c_str());
    }
    unlink("/tmp/server.debug.log");
}

TEST_F(DebugLogTest, SetLevelAndHexDump) {
    DebugInit(nullptr, path_.c_str(), nullptr);
    EXPECT_EQ(DebugSetLevel(0x0500, 3), 15);
    EXPECT_FALSE(DebugIsEnabled(0x0504));
    EXPECT_TRUE(DebugIsEnabled(0x0404));
    EXPECT_EQ(DebugSetLevel(0x0500, 7), 3);
    EXPECT_EQ(DebugSetLevel(-1, 2), 0);
    EXPECT_FALSE(DebugIsEnabled(0x0404));

    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(0x41 + i);
    bytes[3] = 0x01;
    DebugHexDump(bytes, sizeof bytes);
    DebugReset();
    std::string text = readFile(path_);
    EXPECT_NE(
        text.find(" 0000:  41 42 43 01 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50  ABC.EFGHIJKLMNOP\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(" 0010:  51 52 53 54" + std::string(36, ' ') + "  QRST" +
                        std::string(12, ' ') + "\n"),
              std::string::npos)
        << text;
}

} // namespace
