#include "hostFlags.h"
#include "supported.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using zav::supported::kStatusCache;

void writeCache(const char* text, uid_t owner = 0) {
    mkdir("/opt/zavdv", 0755);
    mkdir("/opt/zavdv/tmp", 0755);
    std::ofstream(kStatusCache) << text;
    ASSERT_EQ(chown(kStatusCache, owner, owner), 0);
}

TEST(SupportedTest, CacheFileDecidesWithoutTheBmc) {
    struct Case {
        const char* text;
        uid_t owner;
        int vyr7;
        int expected;
    };
    // Without a BMC channel any case that must ask the BMC reports unsupported.
    const Case cases[] = {
        {"Vyr6\r\n", 0, 0, 1},    {"Vyr5\r\n", 0, 0, 0},    {"", 0, 0, 0},
        {"garbage\r\n", 0, 0, 0}, {"Vyr6\r\n", 1000, 0, 0}, {"Vyr5\r\n", 0, 1, 1},
    };
    for (const Case& c : cases) {
        writeCache(c.text, c.owner);
        g_isVyr7OrAbove = c.vyr7;
        EXPECT_EQ(checkSystemSupported(), c.expected)
            << "cache '" << c.text << "' owner " << c.owner << " vyr7 " << c.vyr7;
    }
    g_isVyr7OrAbove = 0;
    unlink(kStatusCache);
    EXPECT_EQ(checkSystemSupported(), 0);
}

} // namespace
