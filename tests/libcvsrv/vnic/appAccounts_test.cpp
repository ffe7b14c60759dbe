// The BMC's application accounts against the simulated BMC, with the token
// store over swtpm: create, re-create and delete keep the stored token (read
// by the test's own cipher) equal to the BMC's, and leave no session.
#include "appAccounts.h"
#include "appSimTest.h"

#include <gtest/gtest.h>

using cvsrv::String;
using namespace zavtest::app;
using zavtest::readAll;

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "password";
constexpr const char* kOther = "0000abcd-fe50-3a19-c5ee-a6fbe3a8ccf3"; // same last four

class AppAccounts : public zavtest::AppSimTest {
  protected:
    AppAccounts() { seed = false; }
    CVSRV_RC Create(const char* id = kId, const char* password = kPassword) {
        return VNIC::GenerateAndSaveAppTokenWithoutOwnerAuth(id, kName, kSalt, kUser, password);
    }
    CVSRV_RC Reactivate(const char* name = kName) {
        return VNIC::ReactivateAppTokenWithoutOwnerAuth(kId, name, kSalt, kUser, kPassword);
    }
    bool InStore() {
        bool exists = false;
        EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, &exists), 0);
        return exists;
    }
    size_t Requests(const char* method) const {
        return bmc->requests({"\"event\": \"request\"", std::string("\"method\": \"") + method + "\""}).size();
    }
};

TEST_F(AppAccounts, CreateLoginReactivateDelete) {
    ASSERT_EQ(Create(), 0);
    EXPECT_EQ(AccountField("HostAppId"), kId);
    EXPECT_EQ(Stored(), AccountToken()); // the header's token, as the BMC keeps it
    EXPECT_EQ(Sessions(), 0);
    // A second create is refused: both sides know the id.
    EXPECT_EQ(Create(), CVSRV_RC_AppIdAlreadyRegistered);
    {
        redfish::Client c("vnic:");
        ASSERT_EQ(c.Login(String(kId), String(kName), String(kSalt)), 0);
        EXPECT_EQ(Stored(), AccountToken());
    }
    // Re-created: the token is new, stored, and the next login derives from it.
    const std::string before = AccountToken();
    SetBmc("\"faults\": {\"appaccount_two_args\": true}");
    ASSERT_EQ(Reactivate(), 0);
    EXPECT_NE(AccountToken(), before);
    EXPECT_EQ(Stored(), AccountToken()); // the second of the two arguments
    SetBmc("");
    {
        redfish::Client c("vnic:");
        ASSERT_EQ(c.Login(String(kId), String(kName), String(kSalt)), 0);
    }
    EXPECT_EQ(Reactivate("zav"), CVSRV_RC_AppIdNotPresentInVyr); // the name compared exactly
    ASSERT_EQ(VNIC::RemoveAppToken(kId, kName, kSalt), 0);
    EXPECT_EQ(AccountField("Id"), "");
    EXPECT_FALSE(InStore());
    EXPECT_EQ(Sessions(), 0);
    std::string debug = DebugText();
    EXPECT_EQ(debug.find(kSalt), std::string::npos);
    EXPECT_EQ(debug.find(kPassword + std::string("\"")), std::string::npos);
    EXPECT_EQ(debug.find(before), std::string::npos);
}

TEST_F(AppAccounts, CreateRefusals) {
    struct Case {
        const char* name;
        bool stored, account;
        const char* control;
        const char* id;
        const char* password;
        CVSRV_RC rc;
        const char* accountsAfter; // the BMC's account ids afterwards
        bool storedAfter;
    } cases[] = {
        {"only the BMC", false, true, "", kId, kPassword, CVSRV_RC_AppIdPresentInVyr, "1", false},
        {"only the store", true, false, "", kId, kPassword, CVSRV_RC_AppIdPresentInTpm, "", true},
        {"35-character id", false, false, "", "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf", kPassword,
         CVSRV_RC_InvalidParameter, "", false},
        {"wrong password", false, false, "", kId, "wrong", CVSRV_RC_AccessDenied, "", false},
        // The new account without a usable token is deleted again.
        {"no token header", false, false, "\"faults\": {\"appaccount_no_token\": true}", kId, kPassword,
         CVSRV_RC_NotFound, "", false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        zavtest::writeAll(kFile, {});
        if (t.stored) {
            ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
        }
        if (t.account) {
            SetAccount(kSeed);
        } else {
            SetAccounts("[]");
        }
        SetBmc(t.control);
        bmc->clearRequests();
        EXPECT_EQ(Create(t.id, t.password), t.rc);
        EXPECT_EQ(AccountField("Id"), t.accountsAfter);
        EXPECT_EQ(InStore(), t.storedAfter);
        EXPECT_EQ(Sessions(), 0);
        if (t.rc == CVSRV_RC_InvalidParameter) {
            EXPECT_EQ(Requests("POST"), 0u);
        }
    }
}

TEST_F(AppAccounts, MatchingByTheLastFourCharacters) {
    // Two accounts share the last four characters: "10" sorts before "9".
    const std::string two = std::string("[{\"Id\": \"9\", \"HostAppId\": \"") + kId +
                            "\", \"HostAppName\": \"ZAV\", \"token\": \"" + kSeed + "\", \"active\": true},"
                            " {\"Id\": \"10\", \"HostAppId\": \"" + kOther +
                            "\", \"HostAppName\": \"ZAV\", \"token\": \"" + kSeed + "\", \"active\": true}]";
    SetAccounts(two);
    ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
    ASSERT_EQ(Reactivate(), 0);
    EXPECT_EQ(bmc->requests({"\"path\": \"/redfish/v1/AccountService/Oem/Cvl/AppAccounts/10/Actions/"
                             "CvlVyrAppAccount.RecreateAccount/\""})
                  .size(),
              1u);
    SetAccounts(two);
    ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
    ASSERT_EQ(VNIC::RemoveAppToken(kId, kName, kSalt), 0);
    EXPECT_EQ(AccountField("Id"), "9");
    EXPECT_FALSE(InStore());
    // The BMC has none of the id left to match: the slot is still cleared.
    SetAccounts("[]");
    ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
    EXPECT_EQ(VNIC::RemoveAppToken(kId, kName, kSalt), 0);
    EXPECT_FALSE(InStore());
    EXPECT_EQ(Sessions(), 0);
}

TEST_F(AppAccounts, ReactivationRacingRotationsEndsWithTheBmcsToken) {
    ASSERT_EQ(Create(), 0);
    pid_t child = fork();
    if (child == 0) {
        int failed = 0;
        for (int i = 0; i < 10; ++i) {
            redfish::Client c("vnic:");
            failed += c.Login(String(kId), String(kName), String(kSalt)) != 0;
        }
        _exit(failed);
    }
    int failed = 0;
    for (int i = 0; i < 4; ++i)
        failed += Reactivate() != 0;
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Stored(), AccountToken());
    EXPECT_EQ(Sessions(), 0);
}

TEST_F(AppAccounts, ReactivateAnswers) {
    ASSERT_EQ(Create(), 0);
    const auto file = readAll(kFile);
    struct Case {
        const char* control;
        CVSRV_RC rc;
    } cases[] = {
        {"\"faults\": {\"appaccount_bodiless\": true}", CVSRV_RC_InvalidDataFormat},
        {"\"faults\": {\"redfish_non_json\": true}", CVSRV_RC_InvalidDataFormat},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.control);
        SetBmc(t.control);
        EXPECT_EQ(Reactivate(), t.rc);
        EXPECT_EQ(readAll(kFile), file);
        EXPECT_EQ(Sessions(), 0);
    }
}

} // namespace
