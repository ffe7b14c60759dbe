#include "bmcSim.h"
#include "hostFlags.h"
#include "supported.h"
#include "syslogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using zav::supported::kStatusCache;
using zavtest::BmcSim;

std::string cacheText() {
    std::ifstream in(kStatusCache);
    if (!in)
        return "(none)";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SupportedBmcTest, CasesAgainstTheBmc) {
    BmcSim sim(6);
    struct Case {
        const char* name;
        const char* control;
        const char* cache; // nullptr: no cache file before the check
        uid_t owner;
        int vyr7;
        int expected;
        const char* cacheAfter;
        bool asked;
    };
    const Case cases[] = {
        {"generation 6", R"({"generation": 6})", nullptr, 0, 0, 1, "Vyr6\r\n", true},
        {"generation 5", R"({"generation": 5})", nullptr, 0, 0, 0, "Vyr5\r\n", true},
        {"generation 5 cached", R"({"generation": 6})", "Vyr5\r\n", 0, 0, 0, "Vyr5\r\n", false},
        {"generation 6 cached", R"({"generation": 5})", "Vyr6\r\n", 0, 0, 1, "Vyr6\r\n", false},
        {"cache not root's", R"({"generation": 5})", "Vyr6\r\n", 1000, 0, 0, "Vyr5\r\n", true},
        {"silent BMC", R"({"faults": {"silence": true}})", nullptr, 0, 0, 0, "(none)", true},
        {"error reply", R"({"faults": {"error_reply": 1}})", nullptr, 0, 0, 0, "(none)", true},
        // A reply that stops before the generation byte must not cache "Vyr0".
        {"short reply", R"({"faults": {"short_reply": 40}})", nullptr, 0, 0, 0, "(none)", true},
        {"no channel", R"({"faults": {"missing": true}})", nullptr, 0, 0, 0, "(none)", false},
        {"generation 7 flag", R"({"generation": 5})", "Vyr5\r\n", 0, 1, 1, "Vyr5\r\n", false},
    };
    for (const Case& c : cases) {
        unlink(kStatusCache);
        if (c.cache != nullptr) {
            std::ofstream(kStatusCache) << c.cache;
            ASSERT_EQ(chown(kStatusCache, c.owner, c.owner), 0);
        }
        sim.control(c.control);
        sim.clearRequests();
        g_isVyr7OrAbove = c.vyr7;
        EXPECT_EQ(checkSystemSupported(), c.expected) << c.name;
        EXPECT_EQ(cacheText(), c.cacheAfter) << c.name;
        EXPECT_EQ(!sim.requests({"\"command\": 2"}).empty(), c.asked) << c.name;
        g_isVyr7OrAbove = 0;
    }
}

TEST(SupportedBmcTest, FirmwareLineAndCacheFileMode) {
    BmcSim sim(6);
    sim.control(R"({"firmware": "2.40", "firmware_date": "2025-04-09"})");
    unlink(kStatusCache);
    ASSERT_EQ(checkSystemSupported(), 1);
    EXPECT_TRUE(zavtest::findSyslog("Vyr6: 2.40 (2025/4/9)"));
    struct stat st;
    ASSERT_EQ(lstat(kStatusCache, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(SupportedBmcTest, SymlinkedCacheIsNotFollowed) {
    BmcSim sim(6);
    unlink(kStatusCache);
    std::ofstream("/tmp/victim") << "keep\n";
    ASSERT_EQ(symlink("/tmp/victim", kStatusCache), 0);
    checkSystemSupported();
    std::ifstream in("/tmp/victim");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "keep");
    unlink(kStatusCache);
}

} // namespace
