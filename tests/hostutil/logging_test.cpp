#include "logging.h"
#include "syslogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char* kAllMarkers[] = {
    "/tmp/zavdebug.text", "/scratch/log/zavdiag.text", "/tmp/zavAll.text",   "/tmp/zavd.text",
    "/tmp/entity.text",   "/tmp/kvrnic.text",          "/tmp/kvrnic2.text",  "/tmp/kvride.text",
    "/tmp/kvrsas.text",   "/tmp/kvrfca.text",          "/tmp/kvrseusb.text", "/tmp/kvrsepci.text",
    "/tmp/pciedisk.text", "/tmp/iscsi.text",           "/tmp/kvrhost.text",  "/tmp/kvrhoswver.text",
    "/tmp/jox.text",      "/tmp/smbios.text",          "/tmp/utils.text",    "/tmp/vyr.text"};

void touch(const char* path, uid_t owner = 0) {
    mkdir("/scratch/log", 0755);
    FILE* f = fopen(path, "w");
    ASSERT_NE(f, nullptr) << path;
    fclose(f);
    ASSERT_EQ(chown(path, owner, owner), 0) << "cannot give " << path << " its owner";
}

class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override {
        clear();
        g_debugEnabled = 0;
    }
    static void clear() {
        for (const char* p : kAllMarkers)
            unlink(p);
    }
    static std::string unique(const char* what) {
        static int n = 0;
        return std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    }
};

TEST_F(LoggingTest, InfoLinesCarryIdentPidFacilityAndPriority) {
    std::string tag = unique("info");
    logInfo("hello %s", tag.c_str());
    auto line = zavtest::findSyslog(tag);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->ident, "zavdv");
    EXPECT_EQ(line->pid, getpid());
    EXPECT_EQ(line->pri, LOG_DAEMON | LOG_INFO);

    std::string err = unique("err");
    logWithPriority(LOG_ERR, "%s", err.c_str());
    line = zavtest::findSyslog(err);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->pri, LOG_DAEMON | LOG_ERR);
}

TEST_F(LoggingTest, LongLinesAreCutAt511Characters) {
    std::string tag = unique("long");
    std::string text = tag + std::string(600, 'x');
    logInfo("%s", text.c_str());
    auto line = zavtest::findSyslog(tag);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->msg, text.substr(0, 511));
}

TEST_F(LoggingTest, PercentInAnArgumentIsWrittenAsIs) {
    std::string tag = unique("pct");
    std::string text = tag + " 100%s %d%n done";
    logInfo("%s", text.c_str());
    auto line = zavtest::findSyslog(tag);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->msg, text);
}

TEST_F(LoggingTest, DebugSwitchCountsOnlyRootOwnedFiles) {
    initDebugSwitch();
    EXPECT_EQ(g_debugEnabled, 0);

    touch("/tmp/zavdebug.text", 1000);
    initDebugSwitch();
    EXPECT_EQ(g_debugEnabled, 0) << "a switch file owned by another user must not count";

    touch("/scratch/log/zavdiag.text");
    initDebugSwitch();
    EXPECT_EQ(g_debugEnabled, 1);

    unlink("/scratch/log/zavdiag.text");
    touch("/tmp/zavdebug.text");
    initDebugSwitch();
    EXPECT_EQ(g_debugEnabled, 1);
}

TEST_F(LoggingTest, CategoryMarkersSelectMessages) {
    struct Case {
        const char* marker;
        uid_t owner;
        const char* message;
        bool passes;
    };
    const Case cases[] = {
        {nullptr, 0, "utils: anything", false},
        {"/tmp/zavAll.text", 1000, "no token at all", true},
        {"/tmp/utils.text", 0, "utils: check", true},
        {"/tmp/utils.text", 0, "kvrHost: check", false},
        {"/tmp/kvrsepci.text", 0, "pcie_disk: temp", true},
        {"/tmp/pciedisk.text", 0, "pcie_disk: temp", true},
        {"/tmp/jox.text", 0, "bb record", true},
        {"/tmp/jox.text", 0, "joxd record", true},
        {"/tmp/kvrnic.text", 0, "kvrnic lower case", false},
        {"/tmp/kvrnic2.text", 0, "kvrnic lower case", true},
        {"/tmp/kvrhost.text", 0, "the token kvrHost may stand anywhere", true},
        {"/scratch/log/zavdiag.text", 0, "vyrApi: status", true},
        {"/scratch/log/zavdiag.text", 1000, "vyrApi: status", false},
        {"/tmp/vyr.text", 1000, "vyrApi: status", true},
    };
    for (const Case& c : cases) {
        clear();
        if (c.marker)
            touch(c.marker, c.owner);
        EXPECT_EQ(isDebugCategoryEnabled(c.message) != 0, c.passes)
            << (c.marker ? c.marker : "(none)") << " owner " << c.owner << ": " << c.message;
    }
}

TEST_F(LoggingTest, DebugLinesNeedSwitchAndCategory) {
    std::string off = unique("utils: off");
    touch("/tmp/utils.text");
    initDebugSwitch();
    logDebug("%s", off.c_str());

    touch("/tmp/zavdebug.text");
    initDebugSwitch();
    std::string passes = unique("utils: on");
    std::string filtered = unique("kvrHost: on");
    logDebug("%s", filtered.c_str());
    logDebug("%s", passes.c_str());

    EXPECT_TRUE(zavtest::findSyslog(passes));
    EXPECT_FALSE(zavtest::findSyslog(off, std::chrono::milliseconds(0)));
    EXPECT_FALSE(zavtest::findSyslog(filtered, std::chrono::milliseconds(0)));
}

TEST_F(LoggingTest, DebugOffDoesNotFormatArguments) {
    g_debugEnabled = 0;
    // Formatting this would read through a wild pointer.
    logDebug("%s", reinterpret_cast<const char*>(16));
    g_qrndDebugEnabled = 0;
    logQrndDebug("%s", reinterpret_cast<const char*>(16));
}

TEST_F(LoggingTest, CvsrvSwitchCountsAnyOwner) {
    unlink("/scratch/log/libcvsrv.text");
    EXPECT_EQ(isCvsrvDebugEnabled(), 0);
    touch("/scratch/log/libcvsrv.text", 1000);
    EXPECT_EQ(isCvsrvDebugEnabled(), 1);
    unlink("/scratch/log/libcvsrv.text");
}

TEST_F(LoggingTest, TimestampHasDateTimeAndMicroseconds) {
    std::string stamp = getTimestampString();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{1,6})")))
        << stamp;
}

} // namespace
