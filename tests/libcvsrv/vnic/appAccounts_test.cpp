// The BMC's application accounts against the simulated BMC, with the token
// store over swtpm: create, re-create and delete keep the stored token (read
// by the test's own cipher) equal to the BMC's, and leave no session.
#include "appAccounts.h"
#include "appSimTest.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using cvsrv::String;
using namespace zavtest::app;
using zavtest::readAll;

namespace {

// Runs the VNIC account calls against the simulated BMC and checks each outcome from several
// sides: the returned code, the simulator's account list, and the token file, whose slot 0 is
// decrypted independently. The fixtures begin with an empty token file and nothing seeded, so a
// test first builds its state with Create, with SetAccounts and SaveAppToken, or with Seed. SetBmc
// chooses the simulator's faults, and clearRequests has to come after the setup and before the
// call whose requests are counted. Sessions is read afterwards to show that the logins were closed
// again.
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "password";
constexpr const char* kOther = "0000abcd-fe50-3a19-c5ee-a6fbe3a8ccf3"; // same last four
constexpr const char* kOther00b5 = "11111111-2222-3333-4444-5555555500b5"; // another tool's

class AppAccounts : public zavtest::AppSimTest {
  protected:
    // SetUp reads seed, so it has to be cleared here, before SetUp runs. With the default of true
    // a token and an account for kId would already exist, and the first Create would be refused.
    AppAccounts() { seed = false; }
    CVSRV_RC Create(const char* id = kId, const char* password = kPassword) {
        return VNIC::GenerateAndSaveAppTokenWithoutOwnerAuth(id, kName, kSalt, kUser, password);
    }
    CVSRV_RC Reactivate(const char* name = kName) {
        return VNIC::ReactivateAppTokenWithoutOwnerAuth(kId, name, kSalt, kUser, kPassword);
    }
    // exists starts as false, so a call that fails without setting it reads as "not stored", and
    // the EXPECT_EQ reports the failure itself.
    bool InStore() {
        bool exists = false;
        EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, &exists), 0);
        return exists;
    }
    // Counts the logged requests that match both fragments. The method is given bare and quoted
    // here: POST becomes "method": "POST".
    size_t Requests(const char* method) const {
        return bmc->requests({"\"event\": \"request\"", std::string("\"method\": \"") + method + "\""}).size();
    }
};

// Follows one id through its whole life, so the order matters: each step relies on the account and
// token left by the step before it.
TEST_F(AppAccounts, CreateLoginReactivateDelete) {
    ASSERT_EQ(Create(), 0);
    EXPECT_EQ(AccountField("HostAppId"), kId);
    EXPECT_EQ(Stored(), AccountToken()); // the header's token, as the BMC keeps it
    EXPECT_EQ(Sessions(), 0);
    // A second create is refused: both sides know the id.
    EXPECT_EQ(Create(), CVSRV_RC_AppIdAlreadyRegistered);
    {
        // The client gets a block of its own because its session lasts as long as the object; the
        // Sessions check at the end relies on it being gone.
        redfish::Client c("vnic:");
        ASSERT_EQ(c.Login(String(kId), String(kName), String(kSalt)), 0);
        EXPECT_EQ(Stored(), AccountToken());
    }
    // Re-created: the token is new, stored, and the next login derives from it.
    const std::string before = AccountToken();
    // This fault makes the recreate answer carry two arguments, and the checks below require the
    // second of them to be the token that is stored.
    SetBmc("\"faults\": {\"appaccount_two_args\": true}");
    ASSERT_EQ(Reactivate(), 0);
    EXPECT_NE(AccountToken(), before);
    EXPECT_EQ(Stored(), AccountToken()); // the second of the two arguments
    // Clears the fault, so that the login below meets a BMC with its ordinary answers.
    SetBmc("");
    {
        redfish::Client c("vnic:");
        ASSERT_EQ(c.Login(String(kId), String(kName), String(kSalt)), 0);
    }
    // kName is "ZAV"; a difference in case alone is enough for the account to count as absent,
    // although its id matches.
    EXPECT_EQ(Reactivate("zav"), CVSRV_RC_AppIdNotPresentInVyr); // the name compared exactly
    ASSERT_EQ(VNIC::RemoveAppToken(kId, kName, kSalt), 0);
    // AccountField prints one line per account, so an empty string means that the BMC's list is
    // empty.
    EXPECT_EQ(AccountField("Id"), "");
    EXPECT_FALSE(InStore());
    EXPECT_EQ(Sessions(), 0);
    std::string debug = DebugText();
    EXPECT_EQ(debug.find(kSalt), std::string::npos);
    // The closing quote ties the match to the password as the end of a quoted value; the plain
    // word "password" in a message would not count.
    EXPECT_EQ(debug.find(kPassword + std::string("\"")), std::string::npos);
    EXPECT_EQ(debug.find(before), std::string::npos);
}

// Each row sets up one side, both or neither, and names the code Create returns and what each side
// holds afterwards. A refusal must leave an existing token or account where it was.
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
        // The rows share one file and one BMC, so both sides are reset each time. Without this the
        // token kept by "only the store" would still be there for the 35-character id, whose
        // storedAfter is false.
        zavtest::writeAll(kFile, {});
        if (t.stored) {
            ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
        }
        if (t.account) {
            SetAccount(kSeed);
        } else {
            // Written out even when no account is wanted, since the account of the first row would
            // otherwise remain for the second.
            SetAccounts("[]");
        }
        SetBmc(t.control);
        // Drops what was logged before this point, so that Requests counts Create's own traffic.
        bmc->clearRequests();
        EXPECT_EQ(Create(t.id, t.password), t.rc);
        EXPECT_EQ(AccountField("Id"), t.accountsAfter);
        EXPECT_EQ(InStore(), t.storedAfter);
        EXPECT_EQ(Sessions(), 0);
        // A malformed id has to be refused before a login is tried: not one POST may reach the
        // BMC.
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
    // kId belongs to account 9 and kOther to account 10, and both end in "ccf3". Compared as
    // strings, "10" comes first because '1' is less than '9', so the calls below act on account
    // 10.
    SetAccounts(two);
    ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
    ASSERT_EQ(Reactivate(), 0);
    // The path carries the account number, so exactly one match shows that 10 was chosen and that
    // the action was sent once.
    EXPECT_EQ(bmc->requests({"\"path\": \"/redfish/v1/AccountService/Oem/Cvl/AppAccounts/10/Actions/"
                             "CvlVyrAppAccount.RecreateAccount/\""})
                  .size(),
              1u);
    // The reactivation replaced a token, so both sides are put back to kSeed before the removal is
    // tried.
    SetAccounts(two);
    ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
    ASSERT_EQ(VNIC::RemoveAppToken(kId, kName, kSalt), 0);
    // Account 10 was deleted and 9 remains, while the store, which goes by the full id, has
    // dropped kId.
    EXPECT_EQ(AccountField("Id"), "9");
    EXPECT_FALSE(InStore());
    // The BMC has none of the id left to match: the slot is still cleared.
    SetAccounts("[]");
    // The removal above emptied the slot; without a fresh token the InStore check below would pass
    // without showing anything.
    ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
    EXPECT_EQ(VNIC::RemoveAppToken(kId, kName, kSalt), 0);
    EXPECT_FALSE(InStore());
    EXPECT_EQ(Sessions(), 0);
}

// Two processes change the same token at once: the child by ten logins, the parent by four
// reactivations. No order between them is assumed, only that all calls succeed and that both sides
// hold the same token at the end.
TEST_F(AppAccounts, ReactivationRacingRotationsEndsWithTheBmcsToken) {
    ASSERT_EQ(Create(), 0);
    pid_t child = fork();
    if (child == 0) {
        int failed = 0;
        for (int i = 0; i < 10; ++i) {
            redfish::Client c("vnic:");
            // Adds 1 for a failed login. The count travels back as the exit status, because an
            // expectation failing in the child would not be recorded in the parent's test result.
            failed += c.Login(String(kId), String(kName), String(kSalt)) != 0;
        }
        // Ends the child here, so that it does not go on into the parent's checks and TearDown or
        // run exit handlers inherited from the parent.
        _exit(failed);
    }
    int failed = 0;
    for (int i = 0; i < 4; ++i)
        failed += Reactivate() != 0;
    // If waitpid fails and leaves -1 in place, WIFEXITED is false, because the low seven bits are
    // not zero, and the check below fails as it should.
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Stored(), AccountToken());
    EXPECT_EQ(Sessions(), 0);
}

// Covers answers from which no new token can be read. The call has to report the bad format and
// keep the stored token; the account's token on the BMC is not compared here.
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
        // Compared with the snapshot taken before the loop, byte for byte, so the second row also
        // starts from the file that Create wrote.
        EXPECT_EQ(readAll(kFile), file);
        EXPECT_EQ(Sessions(), 0);
    }
}

// The id-only variants: credentials of either kind, the delete matching by id
// alone with a second login, the token login sending the stored token as it is.
class AppAccountsByIdAlone : public AppAccounts {
  protected:
    // flag set to 1 selects the salt kind: first holds the salt with which the stored token is
    // decrypted for the login.
    static VNIC::Credentials BySalt(const char* salt = kSalt) {
        VNIC::Credentials c;
        c.first = salt;
        c.flag = 1;
        return c;
    }
    // Fills only the user and password and leaves flag as it was constructed. An empty password
    // makes the credentials incomplete, which Removals uses.
    static VNIC::Credentials ByPassword(const char* password = kPassword) {
        VNIC::Credentials c;
        c.second = kUser;
        c.third = password;
        return c;
    }
    // Puts kSeed on either side as asked; a null accountName leaves the BMC without accounts. The
    // fault reset and clearRequests come last, so that a row's counts start from zero.
    void Seed(bool stored, const char* accountName) {
        zavtest::writeAll(kFile, {});
        if (stored) {
            // A failing ASSERT_EQ returns from Seed only; the calling test goes on and its own
            // checks run.
            ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
        }
        if (accountName == nullptr) {
            SetAccounts("[]");
        } else {
            SetAccounts(std::string("[{\"Id\": \"1\", \"HostAppId\": \"") + kId + "\", \"HostAppName\": \"" +
                        accountName + "\", \"token\": \"" + kSeed + "\", \"active\": true}]");
        }
        SetBmc("");
        bmc->clearRequests();
    }
    // Counts logins that the simulator accepted (201) and marked as made with the stored token
    // itself rather than one derived from it. Refused logins are left out.
    size_t SeedLogins() const {
        return bmc->requests({"\"path\": \"/redfish/v1/SessionService/Sessions/\"", "\"app_login\": \"seed\"",
                              "\"status\": 201"})
            .size();
    }
};

// Where the BMC accepts the credentials, two session POSTs are expected, even if there is no
// account to delete. Refused credentials stop after one, and a token that cannot be decrypted
// leads to none.
TEST_F(AppAccountsByIdAlone, Removals) {
    struct Case {
        const char* name;
        std::function<CVSRV_RC()> remove;
        const char* accountName; // the BMC's account of the id (null: none)
        CVSRV_RC rc;
        const char* accountsAfter;
        bool storedAfter;
        size_t posts, seedLogins; // session POSTs, and those accepted with the stored token
    } cases[] = {
        {"BMC credentials; the name is not compared",
         [] { return VNIC::RemoveAppTokenWithVyrCredentials(kId, kUser, kPassword); }, "Other", 0, "", false,
         2, 0},
        // The BMC side only warns; the result is the store's.
        {"BMC credentials refused", [] { return VNIC::RemoveAppTokenWithVyrCredentials(kId, kUser, "wrong"); },
         kName, 0, "1", false, 1, 0},
        {"the stored token", [] { return VNIC::RemoveAppTokenWithCreds(kId, BySalt()); }, kName, 0, "", false,
         2, 2},
        // The stored token does not decrypt: no request at all.
        {"a wrong salt", [] { return VNIC::RemoveAppTokenWithCreds(kId, BySalt("other-salt")); }, kName, 0,
         "1", false, 0, 0},
        {"incomplete credentials", [] { return VNIC::RemoveAppTokenWithCreds(kId, ByPassword("")); }, kName,
         CVSRV_RC_InvalidParameter, "1", true, 0, 0},
        {"35-character id",
         [] { return VNIC::RemoveAppTokenWithVyrCredentials("77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf", kUser,
                                                             kPassword); },
         kName, CVSRV_RC_InvalidParameter, "1", true, 0, 0},
        {"BMC side only", [] { return VNIC::RemoveAppTokenVYRWithCreds(kId, ByPassword()); }, "Other", 0, "",
         true, 2, 0},
        {"BMC side only, no account", [] { return VNIC::RemoveAppTokenVYRWithCreds(kId, ByPassword()); },
         nullptr, 0, "", true, 2, 0},
        {"BMC side only by the stored token", [] { return VNIC::RemoveAppTokenVYRWithCreds(kId, BySalt()); },
         kName, 0, "", true, 2, 2},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Seed(true, t.accountName);
        EXPECT_EQ(t.remove(), t.rc);
        EXPECT_EQ(AccountField("Id"), t.accountsAfter);
        EXPECT_EQ(InStore(), t.storedAfter);
        EXPECT_EQ(SessionPosts().size(), t.posts);
        EXPECT_EQ(SeedLogins(), t.seedLogins);
        EXPECT_EQ(Sessions(), 0);
        // Only rows whose account survives have a token to compare; where the list is empty
        // AccountToken would return an empty string.
        if (t.accountName != nullptr && t.accountsAfter[0] != '\0') {
            EXPECT_EQ(AccountToken(), kSeed); // the older login rotates nothing
        }
    }
    const std::string debug = DebugText();
    for (const std::string& secret : {kSeed, std::string(kSalt), kPassword + std::string("\"")})
        EXPECT_EQ(debug.find(secret), std::string::npos) << secret;
}

// Tries each kind of credentials on the plain login and on the account list. Here a wrong salt is
// an error, unlike in Removals, where the store's result hides the BMC side's failure.
TEST_F(AppAccountsByIdAlone, LoginsAndTheAccountList) {
    // An Id that is not a plain path segment is not taken into the map.
    SetAccounts(std::string("[{\"Id\": \"1\", \"HostAppId\": \"") + kId + "\", \"HostAppName\": \"ZAV\", "
                "\"token\": \"" + kSeed + "\", \"active\": true}, {\"Id\": \"2\", \"HostAppId\": \"" + kOther00b5 +
                "\", \"HostAppName\": \"RST\", \"token\": \"" + kSeed + "\", \"active\": true}, {\"Id\": \"..\", "
                "\"HostAppId\": \"" + kOther00b5 + "\", \"HostAppName\": \"RST\", \"token\": \"" + kSeed +
                "\", \"active\": true}]");
    ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
    struct Case {
        const char* name;
        VNIC::Credentials creds;
        CVSRV_RC rc;
        size_t posts, seedLogins;
    } cases[] = {
        {"BMC credentials", ByPassword(), 0, 1, 0},
        {"the stored token", BySalt(), 0, 1, 1},
        {"wrong password", ByPassword("wrong"), CVSRV_RC_AccessDenied, 1, 0},
        {"wrong salt", BySalt("other-salt"), CVSRV_RC_InvalidParameter, 0, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        {
            bmc->clearRequests();
            redfish::Client c;
            EXPECT_EQ(VNIC::RedfishLoginWithCreds(kId, t.creds, c), t.rc);
            EXPECT_EQ(SessionPosts().size(), t.posts);
            EXPECT_EQ(SeedLogins(), t.seedLogins);
            EXPECT_EQ(Sessions(), t.rc == 0 ? 1 : 0); // the caller's client holds it
        }
        EXPECT_EQ(Sessions(), 0);
        {
            // A new client and map for the second call, so that neither the session nor the
            // entries of the first can influence it.
            redfish::Client c;
            VNIC::AccountMap accounts;
            EXPECT_EQ(VNIC::GetAppAccountIdsFromVYRWithCreds(kId, t.creds, c, accounts), t.rc);
            // Joins the entries as id=HostAppId/HostAppName, for example "2=" followed by
            // kOther00b5 and "/RST ". After a refused login the map has to be empty, which gives
            // an empty string.
            std::string listed;
            for (const auto& [id, account] : accounts)
                listed += id + "=" + account.first.c_str() + "/" + account.second.c_str() + " ";
            EXPECT_EQ(listed, t.rc == 0 ? std::string("1=") + kId + "/ZAV 2=" + kOther00b5 + "/RST " : "");
        }
        EXPECT_EQ(Sessions(), 0);
    }
    // All three accounts still hold kSeed, including the one with the id "..", so none of the
    // logins rotated a token.
    EXPECT_EQ(AccountField("token"), kSeed + "\n" + kSeed + "\n" + kSeed);
    EXPECT_EQ(Stored(), kSeed);
}

TEST_F(AppAccountsByIdAlone, CompareAppIds) {
    ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
    // A slot of another tool's id, as a shared file may hold (not written
    // through the store, which keeps each tool in its own folder).
    auto file = zavtest::readAll(kFile);
    const std::string foreign = "99999999-fe50-3a19-c5ee-a6fbe3a80000";
    // A slot takes 68 bytes: 36 of id and 32 of token. Slot 0 has its id at 78 and its token at
    // 114, so slot 1 has them at 146 and 182, the token ending at 214.
    std::copy(foreign.begin(), foreign.end(), file.begin() + 78 + 68);
    std::fill(file.begin() + 114 + 68, file.begin() + 146 + 68, 0x41);
    zavtest::writeAll(kFile, file);
    SetAccounts(std::string("[{\"Id\": \"1\", \"HostAppId\": \"") + kId + "\", \"HostAppName\": \"ZAV\", "
                "\"token\": \"" + kSeed + "\", \"active\": true}, {\"Id\": \"2\", \"HostAppId\": \"" + kOther00b5 +
                "\", \"HostAppName\": \"RST\", \"token\": \"" + kSeed + "\", \"active\": true}]");
    std::vector<VNIC::AppIdComparison> entries;
    ASSERT_EQ(VNIC::CompareAppIds(kId, kName, kSalt, entries), 0);
    // Each entry becomes "id name" and two digits, for the store and the BMC: 11 is known to both,
    // 10 only to the store, which has no name to give and shows NA, and 01 only to the BMC.
    std::vector<std::string> shown;
    for (const auto& e : entries)
        shown.push_back(std::string(e.hostAppId.c_str()) + " " + e.hostAppName.c_str() + " " +
                        std::to_string(e.inTpm) + std::to_string(e.inVyr));
    EXPECT_EQ(shown, (std::vector<std::string>{std::string(kId) + " ZAV 11", foreign + " NA 10",
                                               std::string(kOther00b5) + " RST 01"}));
    // It logged in with the derived token: the store followed the rotation.
    EXPECT_EQ(Stored(), AccountField("token").substr(0, 32));
    // Equality alone would also hold if nothing had changed; this shows that a rotation did take
    // place.
    EXPECT_NE(Stored(), kSeed);
    EXPECT_EQ(Sessions(), 0);

    struct Refusal {
        const char* name;
        const char* appName;
        const char* salt;
    } refusals[] = {{"no name", "", kSalt}, {"no salt", kName, ""}, {"wrong salt", kName, "other-salt"}};
    const auto before = zavtest::readAll(kFile);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        bmc->clearRequests();
        // The successful comparison filled entries, so it is emptied first; otherwise the check
        // for an empty list could not tell what the refused call added.
        entries.clear();
        EXPECT_EQ(VNIC::CompareAppIds(kId, r.appName, r.salt, entries), CVSRV_RC_InvalidParameter);
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(SessionPosts().size(), 0u);
        EXPECT_EQ(zavtest::readAll(kFile), before);
    }
}

} // namespace
