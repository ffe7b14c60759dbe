// The service library's vNIC entry points: the readiness check's lines, the
// token store's lookup, and the handed-on session's token: live, and in no log.
#include "../libcvsrv/vnic/appSimTest.h"
#include "cvsrvEntry.h"
#include "syslogCapture.h"
#include "vnic.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace zavtest::app;

namespace {

void NoSleep(uint32_t) {}

TEST(VnicEntry, NotReadyLogsBothLines) {
    VNIC::SetTiming({200, 0, &NoSleep});
    EXPECT_EQ(checkVnicReadyToUse(), CVSRV_RC_VnicConnectFailure); // no BMC at all
    VNIC::SetTiming({});
    EXPECT_TRUE(zavtest::findSyslog("ReadyToUse: return code: -50"));
    EXPECT_TRUE(zavtest::findSyslog("Virtual NIC (VNIC) is not enabled. Please configure VNIC and restart ZAV "
                                    "qrnd service."));
}

class VnicEntryBmc : public zavtest::AppSimTest {
  protected:
    VnicEntryBmc() { seed = false; }
};

TEST_F(VnicEntryBmc, TokenLookupAndHandedOnSession) {
    bool exists = true;
    EXPECT_EQ(appIdExistsInTpm(nullptr, &exists), CVSRV_RC_InvalidParameter);
    EXPECT_EQ(appIdExistsInTpm(kId, &exists), 0); // an empty file holds no token
    EXPECT_FALSE(exists);
    std::filesystem::remove(kFile);
    EXPECT_EQ(appIdExistsInTpm(kId, &exists), CVSRV_RC_InvalidVitalFilePath);

    char* session = redfishLoginWithCreds("admin", "password");
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(strlen(session), 32u);
    EXPECT_EQ(Sessions(), 1); // left open for the caller
    {
        redfish::Client c(zavtest::kVnicUrl);
        ASSERT_EQ(c.UseAuthToken(session, nullptr), 0);
        HttpResponse r;
        EXPECT_EQ(c.Transaction("GET", "/redfish/v1/SessionService/Sessions", nullptr, nullptr, nullptr, &r), 0);
    }
    // A failed login hands back an empty text, never a null pointer.
    struct Failure {
        const char* user;
        const char* password;
        const char* line;
    } failures[] = {
        {"admin", "wrong-password", "redfish.Login with Username/Password(1): return code: -8 "},
        {"", "password", "redfish.Login with Username/Password(1): return code: -2 "},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.line);
        char* empty = redfishLoginWithCreds(f.user, f.password);
        ASSERT_NE(empty, nullptr);
        EXPECT_STREQ(empty, "");
        free(empty);
        EXPECT_TRUE(zavtest::findSyslog(f.line));
        EXPECT_EQ(Sessions(), 1); // nothing opened
    }
    for (const auto& line : zavtest::readSyslog()) {
        EXPECT_EQ(line.msg.find("password"), std::string::npos) << line.msg;
        EXPECT_EQ(line.msg.find(session), std::string::npos);
    }
    EXPECT_EQ(DebugText().find(session), std::string::npos);
    free(session);
}

} // namespace
