// The host utility library's vNIC entry points beside a generation-7 BMC.
#include "bmcSim.h"
#include "cvsrvEntry.h"
#include "vnic.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

const char* kDir = "/run/testbed/bmc-entry";

long LiveSessions() {
    std::ifstream f(std::string(kDir) + "/sessions.json");
    std::stringstream s;
    s << f.rdbuf();
    return zavtest::BmcSim::field(s.str(), "live");
}

TEST(CvsrvEntryVnic, ReadinessAndALoginThatStaysOpen) {
    VNIC::SetTiming({1000, 0, nullptr});
    {
        zavtest::BmcSim bmc(7, kDir);
        EXPECT_EQ(checkVnicReadyToUse(), 0);
        char* refused = redfishLoginWithCreds("admin", "wrong");
        ASSERT_NE(refused, nullptr);
        EXPECT_STREQ(refused, "");
        free(refused);
        char* token = redfishLoginWithCreds("admin", "password");
        ASSERT_NE(token, nullptr);
        EXPECT_GT(strlen(token), 0u);
        EXPECT_EQ(LiveSessions(), 1); // the client went, the session stays
        free(token);
    }
    EXPECT_EQ(checkVnicReadyToUse(), -50); // nothing answers on the vNIC now
    VNIC::SetTiming({});
}

} // namespace
