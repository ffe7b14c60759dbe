// Phase 1's order of logins and its replies, with scripted steps and the
// pauses counted instead of slept.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers" // the scripts name only what they set
#include "vnicPhase1.h"

#include "credentials.h"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <vector>

static std::vector<unsigned> g_pauses;
extern "C" void __wrap_zavPauseMs(unsigned ms) {
    g_pauses.push_back(ms);
}

namespace {

struct Req {
    uint16_t code;
    long pid;
    std::string user;
    std::string password;
};
struct Reply {
    long pid;
    int32_t status;
    int32_t detail;
    bool operator==(const Reply&) const = default;
};

// The script: results handed out in order (the last repeats).
struct Script {
    int notReady = 0;
    bool tokenStored = false;
    std::deque<CVSRV_RC> appLogins;
    std::deque<CVSRV_RC> credentialLogins;
    std::deque<CVSRV_RC> creations;
    std::deque<Req> requests;
    // What happened.
    std::vector<Reply> replies;
    std::vector<std::string> calls;
    int appLoginCount = 0;
};
Script* g_script;

CVSRV_RC take(std::deque<CVSRV_RC>& q) {
    CVSRV_RC rc = q.empty() ? CVSRV_RC_GeneralFailure : q.front();
    if (q.size() > 1)
        q.pop_front();
    return rc;
}

const qrnd::Phase1Ops kOps{
    [] { return g_script->notReady-- > 0 ? CVSRV_RC_GeneralFailure : CVSRV_RC_Success; },
    [](bool* exists) {
        *exists = g_script->tokenStored;
        return CVSRV_RC_Success;
    },
    [](redfish::Client&) {
        ++g_script->appLoginCount;
        CVSRV_RC rc = take(g_script->appLogins);
        if (g_script->calls.empty() || g_script->calls.back().rfind("app", 0) != 0 || rc == 0)
            g_script->calls.push_back("app " + std::to_string(rc));
        return rc;
    },
    [](redfish::Client&, const char* user, const char* password) {
        CVSRV_RC rc = take(g_script->credentialLogins);
        g_script->calls.push_back("cred " + std::string(user) + "/" + password + " " +
                                  std::to_string(rc));
        return rc;
    },
    [](const char* user, const char*) {
        CVSRV_RC rc = take(g_script->creations);
        g_script->calls.push_back("create " + std::string(user) + " " + std::to_string(rc));
        return rc;
    },
    [](_ZAV_MESSAGE_PACKET* packet) {
        if (g_script->requests.empty())
            return false;
        Req r = g_script->requests.front();
        g_script->requests.pop_front();
        g_script->calls.push_back("request " + std::to_string(r.code));
        uint32_t size = static_cast<uint32_t>(32 + r.user.size() + r.password.size());
        packet->header.headerSize = 9;
        packet->header.messageCode = r.code;
        packet->clientPID = static_cast<uint32_t>(r.pid);
        EXPECT_TRUE(allocPayload(packet, size));
        packet->header.payloadSize = size;
        _ZAV_CLI_LOGIN_INFO info{0, r.user.size(), r.user.size(), r.password.size()};
        memcpy(packet->payload, &info, sizeof info);
        memcpy(packet->payload + 32, r.user.data(), r.user.size());
        memcpy(packet->payload + 32 + r.user.size(), r.password.data(), r.password.size());
        return true;
    },
    [](long pid, int32_t status, int32_t detail) {
        g_script->replies.push_back({pid, status, detail});
    },
};

constexpr CVSRV_RC kInactive = CVSRV_RC_InactiveAppAccount;
constexpr CVSRV_RC kRefused = -7;

struct Case {
    const char* name;
    Script script;
    bool session;
    std::vector<Reply> replies;
};

TEST(Phase1, EachRequestGetsOneReplyWithItsFinalOutcome) {
    std::vector<Case> cases = {
        {"259, login works", {.credentialLogins = {0}, .requests = {{259, 11, "admin", "pw"}}},
         true, {{11, 0, 0}}},
        {"259 wrong then right password",
         {.credentialLogins = {kRefused, 0},
          .requests = {{259, 11, "admin", "bad"}, {259, 12, "admin", "pw"}}},
         true, {{11, -1, kRefused}, {12, 0, 0}}},
        {"260 made, its login works",
         {.appLogins = {0}, .creations = {0}, .requests = {{260, 13, "admin", "pw"}}}, true,
         {{13, 0, 0}}},
        {"260 made, its login fails, credentials work",
         {.appLogins = {CVSRV_RC_GeneralFailure}, .credentialLogins = {0}, .creations = {0},
          .requests = {{260, 14, "admin", "pw"}}},
         true, {{14, 0, -1}}},
        {"260 not made, credentials work",
         {.credentialLogins = {0}, .creations = {kRefused}, .requests = {{260, 15, "admin", "pw"}}},
         true, {{15, 0, -2}}},
        {"260 not made, credentials refused",
         {.credentialLogins = {kRefused}, .creations = {kRefused},
          .requests = {{260, 16, "admin", "pw"}}},
         false, {{16, -1, kRefused}}},
        {"stored token accepted", {.tokenStored = true, .appLogins = {0}}, true, {}},
        {"inactive, reactivated: one reply",
         {.tokenStored = true, .appLogins = {kInactive, 0}, .requests = {{261, 17, "admin", "pw"}}},
         true, {{17, 0, 0}}},
        {"inactive, both logins refused: one reply, then the next request",
         {.tokenStored = true,
          .appLogins = {kInactive, kRefused},
          .credentialLogins = {kRefused, 0},
          .requests = {{261, 18, "admin", "pw"}, {259, 19, "admin", "pw2"}}},
         true, {{18, -1, kRefused}, {19, 0, 0}}},
        {"260 while inactive keeps its detail",
         {.tokenStored = true, .appLogins = {kInactive, 0}, .requests = {{260, 20, "admin", "pw"}}},
         true, {{20, 0, -2}}},
        {"the request FIFO fails", {}, false, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_script = &c.script;
        redfish::Client client;
        bool session = qrnd::runPhase1(kOps, client);
        bool lastLoginOk = !c.script.calls.empty() && c.script.calls.back().ends_with(" 0");
        EXPECT_EQ(session, c.session && lastLoginOk);
        EXPECT_EQ(c.script.replies, c.replies);
        EXPECT_TRUE(c.script.requests.empty()) << "requests left unread";
    }
}

TEST(Phase1, ReadinessSleepsTenToSixtyThenTenAgain) {
    Script script{.notReady = 8, .credentialLogins = {0}, .requests = {{259, 1, "u", "p"}}};
    g_script = &script;
    g_pauses.clear();
    redfish::Client client;
    ASSERT_TRUE(qrnd::runPhase1(kOps, client));
    std::vector<unsigned> expected = {10000, 20000, 30000, 40000, 50000, 60000, 10000, 20000};
    EXPECT_EQ(g_pauses, expected);
}

TEST(Phase1, SixtyTokenLoginsFifteenSecondsApartThenTheCredentialsKept) {
    Script script{.appLogins = {CVSRV_RC_GeneralFailure},
                  .credentialLogins = {0},
                  .creations = {0},
                  .requests = {{260, 5, "admin", "secret"}}};
    g_script = &script;
    g_pauses.clear();
    redfish::Client client;
    ASSERT_TRUE(qrnd::runPhase1(kOps, client));
    EXPECT_EQ(script.appLoginCount, 60);
    EXPECT_EQ(g_pauses, std::vector<unsigned>(60, 15000));
    std::vector<std::string> calls = {"request 260", "create admin 0", "app -1",
                                      "cred admin/secret 0"};
    EXPECT_EQ(script.calls, calls);
    // Kept for the relay children, the password only in its obscured form.
    qrnd::LoginInputs& kept = qrnd::loginInputs();
    EXPECT_STREQ(kept.user.c_str(), "admin");
    ASSERT_NE(kept.obscuredPassword, nullptr);
    EXPECT_STRNE(kept.obscuredPassword, "secret");
    char* plain = UnobscureString(kept.obscuredPassword);
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(plain, "secret");
    FreeUnobscuredString(plain);
    EXPECT_TRUE(kept.appTokenExists);
}

TEST(Phase1, NoTokenAndNoUserWaitsForTheToolAfterSixtyLogins) {
    Script script{.tokenStored = true,
                  .appLogins = {CVSRV_RC_GeneralFailure},
                  .credentialLogins = {0},
                  .requests = {{259, 6, "admin", "pw"}}};
    g_script = &script;
    redfish::Client client;
    ASSERT_TRUE(qrnd::runPhase1(kOps, client));
    std::vector<std::string> calls = {"app -1", "request 259", "cred admin/pw 0"};
    EXPECT_EQ(script.calls, calls);
    EXPECT_EQ(script.replies, (std::vector<Reply>{{6, 0, 0}}));
}

} // namespace
