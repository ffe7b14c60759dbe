// Application-id logins against the simulated BMC's application accounts,
// with the token store over swtpm: the stored token follows the BMC's
// rotation, checked by the test's own Python (the store's cipher and the
// simulator's derivation).
#include "../vnic/appSimTest.h"
#include "constants.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/mount.h>

using cvsrv::String;
using namespace zavtest::app;
using zavtest::readAll;

namespace {

class AppLogin : public zavtest::AppSimTest {
  protected:
    CVSRV_RC Login(redfish::Client& c, const char* salt = kSalt) { return c.Login(kId, kName, salt); }
};

TEST_F(AppLogin, EachLoginRotatesTheStoredTokenWithTheBmc) {
    std::string previous = kSeed;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        redfish::Client c("vnic:");
        ASSERT_EQ(Login(c), 0);
        EXPECT_EQ(Sessions(), 1);
        std::string now = Stored();
        EXPECT_EQ(now, Derive(previous));
        EXPECT_EQ(now, AccountToken());
        previous = now;
        // The location is a path, so the session is deleted.
        EXPECT_EQ(c.Logout(), 0);
        EXPECT_EQ(Sessions(), 0);
    }
    auto posts = SessionPosts();
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_NE(posts[0].find("\"ComputedAT\": true"), std::string::npos) << posts[0];
    EXPECT_NE(posts[0].find("\"HostAppName\": \"ZAV\""), std::string::npos);
    // No token reaches the debug log.
    std::string debug = DebugText();
    EXPECT_EQ(debug.find(kSeed), std::string::npos);
    EXPECT_EQ(debug.find(previous), std::string::npos);
    EXPECT_EQ(debug.find(kSalt), std::string::npos);
    EXPECT_NE(debug.find("Redfish::Client::Login new appToken saved successfully"), std::string::npos);
}

TEST_F(AppLogin, AnswersOfTheBmc) {
    const std::string ahead = Derive(kSeed), twoAhead = Derive(Derive(kSeed));
    struct Case {
        const char* name;
        std::string account; // the BMC's token before the login
        bool active;
        const char* control;
        CVSRV_RC rc;
        size_t posts;
        std::string stored; // after the login ("" : the file unchanged)
        long sessions; // left live by the login
    } cases[] = {
        {"one rotation ahead", ahead, true, "", 0, 2, twoAhead, 1},
        {"inactive", kSeed, false, "", CVSRV_RC_InactiveAppAccount, 1, "", 0},
        {"legacy takes the seed", kSeed, true, "\"faults\": {\"appaccount_legacy\": true}", 0, 2, "", 1},
        {"neither derivation", "ffeeddccbbaa99887766554433221100", true, "", CVSRV_RC_AccessDenied, 2, "", 0},
        // Rotated by then: the save is kept, but there is no session.
        {"no session token", kSeed, true, "\"faults\": {\"redfish_no_token\": true}",
         CVSRV_RC_InvalidDataFormat, 1, ahead, 1}, // the BMC's session: no token to end it
        {"absolute location", kSeed, true, "\"faults\": {\"redfish_location\": \"absolute\"}", 0, 1, ahead, 1},
    };
    const auto original = readAll(kFile);
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        zavtest::writeAll(kFile, original);
        SetAccount(t.account, t.active);
        SetBmc(t.control);
        bmc->clearRequests();
        const long before = Sessions();
        {
            redfish::Client c("vnic:");
            EXPECT_EQ(Login(c), t.rc);
            EXPECT_EQ(SessionPosts().size(), t.posts);
            EXPECT_EQ(Sessions() - before, t.sessions);
            if (t.stored.empty()) {
                EXPECT_EQ(readAll(kFile), original);
            } else {
                EXPECT_EQ(Stored(), t.stored);
            }
            if (t.rc == 0) {
                EXPECT_EQ(c.Logout(), 0);
            }
        }
        if (t.rc == 0) {
            EXPECT_EQ(Sessions(), before);
        }
        SetBmc("");
    }
}

TEST_F(AppLogin, RefusedBeforeAnyRequest) {
    const auto original = readAll(kFile);
    struct Case {
        const char* name;
        const char* server;
        const char* id;
        const char* salt;
        CVSRV_RC rc;
    } cases[] = {
        // Decrypts to something that is not a token: nothing is derived or sent.
        {"wrong salt", "vnic:", kId, "another-salt", CVSRV_RC_InvalidParameter},
        {"35-character id", "vnic:", "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf", kSalt, CVSRV_RC_InvalidParameter},
        {"empty salt", "vnic:", kId, "", CVSRV_RC_InvalidParameter},
        {"not the vNIC", zavtest::kVnicUrl, kId, kSalt, CVSRV_RC_NotSupported},
        {"no transport", nullptr, kId, kSalt, CVSRV_RC_NotConnected},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        redfish::Client c(t.server);
        EXPECT_EQ(c.Login(t.id, kName, t.salt), t.rc);
        EXPECT_EQ(c.Login(String(t.id), String(t.salt)), t.rc); // the older form
    }
    redfish::Client c("vnic:");
    EXPECT_EQ(c.Login(String("no-colon")), CVSRV_RC_InvalidParameter);
    {
        // The system UUID (part of the key) changed since the token was saved.
        const std::string smbios = "/vmfs/devices/char/mem/smbios";
        const auto table = readAll(smbios);
        ASSERT_EQ(Python("-c 'import sys\np = sys.argv[1]; b = bytearray(open(p, \"rb\").read()); at = 0x1F\n"
                         "while b[at] != 1:\n    e = at + b[at + 1]\n    while b[e:e + 2] != b\"\\0\\0\": e += 1\n"
                         "    at = e + 2\nb[at + 8] ^= 0xFF; open(p, \"wb\").write(b)' " + smbios),
                  "");
        cvsrv::g_smbios.Unload();
        redfish::Client moved("vnic:");
        EXPECT_EQ(moved.Login(kId, kName, kSalt), CVSRV_RC_InvalidParameter);
        zavtest::writeAll(smbios, table);
        cvsrv::g_smbios.Unload();
    }
    EXPECT_TRUE(SessionPosts().empty());
    EXPECT_EQ(readAll(kFile), original);
}

TEST_F(AppLogin, SeedFormSendsTheStoredToken) {
    {
        redfish::Client c("vnic:");
        ASSERT_EQ(c.Login(String((std::string(kId) + ":" + kSalt).c_str())), 0);
        EXPECT_EQ(Sessions(), 1);
    }
    EXPECT_EQ(Sessions(), 0); // logged out by the destructor
    auto posts = SessionPosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].find("ComputedAT"), std::string::npos);
    EXPECT_EQ(Stored(), kSeed); // no rotation
    EXPECT_EQ(AccountToken(), kSeed);
}

TEST_F(AppLogin, FailedSaveEndsTheNewSessionAndTheNextLoginRecovers) {
    // A vital folder with no room for the rewrite's temporary file.
    const auto original = readAll(kFile);
    ASSERT_EQ(mount("tmpfs", "/opt/zavdv/vital", "tmpfs", 0, "size=4k,mode=0700"), 0);
    zavtest::writeAll(kFile, original);
    {
        redfish::Client c("vnic:");
        EXPECT_EQ(Login(c), CVSRV_RC_VitalFileWriteFailed);
        EXPECT_TRUE(c.SessionToken().IsEmpty());
    }
    EXPECT_EQ(Sessions(), 0);
    EXPECT_EQ(readAll(kFile), original);
    EXPECT_EQ(AccountToken(), Derive(kSeed)); // the BMC is one rotation ahead
    ASSERT_EQ(umount("/opt/zavdv/vital"), 0);
    zavtest::writeAll(kFile, original);
    redfish::Client c("vnic:");
    ASSERT_EQ(Login(c), 0);
    EXPECT_EQ(Stored(), Derive(Derive(kSeed)));
    EXPECT_EQ(Stored(), AccountToken());
}

TEST_F(AppLogin, TwoProcessesRotatingAtOnceEndWithTheBmcsToken) {
    constexpr int kRounds = 8;
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        if (child == 0) {
            int failed = 0;
            for (int i = 0; i < kRounds; ++i) {
                redfish::Client c("vnic:");
                failed += c.Login(kId, kName, kSalt) != 0 || c.Logout() != 0;
            }
            _exit(failed);
        }
    }
    for (pid_t child : children) {
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string token = AccountToken(), expected = kSeed;
    for (int i = 0; i < 2 * kRounds; ++i)
        expected = Derive(expected);
    EXPECT_EQ(token, expected);
    EXPECT_EQ(Stored(), token);
    EXPECT_EQ(Sessions(), 0);
}

} // namespace
