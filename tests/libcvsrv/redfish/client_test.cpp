// redfish::Client against the simulated BMC: sessions over the vNIC's HTTPS
// service and over the BMC channel's BLOB tunnel.
#include "klixSecurity.h"
#include "redfishClient.h"
#include "redfishTestSupport.h"
#include "vnic.h"

#include <gtest/gtest.h>

using zavtest::RedfishSimTest;

namespace {

constexpr const char* kSessions = "/redfish/v1/SessionService/Sessions";

class Redfish : public RedfishSimTest {
  protected:
    CVSRV_RC Get(redfish::Client& c, const char* path, HttpResponse* r = nullptr) {
        HttpResponse own;
        return c.Transaction("GET", path, nullptr, nullptr, nullptr, r ? r : &own);
    }
    size_t SessionPosts(const char* iface = "redfish") const {
        return bmc->requests({"\"iface\": \"" + std::string(iface) + "\"", "\"method\": \"POST\"",
                              std::string("\"path\": \"") + kSessions})
            .size();
    }
};

TEST_F(Redfish, SessionLoginUseAndLogout) {
    StartBmc();
    {
        redfish::Client c(zavtest::kVnicUrl);
        EXPECT_EQ(Get(c, kSessions), CVSRV_RC_AccessDenied); // no session yet: 401
        ASSERT_EQ(c.Login("admin", "password"), 0);
        EXPECT_FALSE(c.SessionToken().IsEmpty());
        EXPECT_EQ(Sessions(), 1);
        EXPECT_EQ(c.Login("admin", "password"), CVSRV_RC_NotSupported); // one at a time
        HttpResponse r;
        ASSERT_EQ(Get(c, kSessions, &r), 0);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(IsJsonContentType(r));
        EXPECT_EQ(c.Logout(), 0);
        EXPECT_EQ(Sessions(), 0);
        EXPECT_TRUE(c.SessionToken().IsEmpty());
        ASSERT_EQ(c.Login("admin", "password"), 0);
    }
    // The destructor logged the second session out.
    EXPECT_EQ(Sessions(), 0);
    auto deletes = bmc->requests({"\"method\": \"DELETE\"", "\"deleted\": true"});
    EXPECT_EQ(deletes.size(), 2u);
    // The token is in neither the simulator's log nor the debug log.
    std::string debug = DebugText();
    EXPECT_EQ(debug.find("password\""), std::string::npos);
    EXPECT_NE(debug.find("redfish::Client::Login: AuthToken = (hidden)"), std::string::npos);
}

TEST_F(Redfish, BorrowedSessionStaysOpen) {
    StartBmc();
    redfish::Client owner(zavtest::kVnicUrl);
    ASSERT_EQ(owner.Login("admin", "password"), 0);
    owner.KeepSessionOnDestruction();
    std::string token = owner.SessionToken().ToStdString();
    std::string where = owner.SessionLocation().ToStdString();
    {
        redfish::Client borrower(zavtest::kVnicUrl);
        EXPECT_EQ(borrower.UseAuthToken("", nullptr), CVSRV_RC_InvalidParameter);
        ASSERT_EQ(borrower.UseAuthToken(token.c_str(), where.c_str()), 0);
        EXPECT_FALSE(borrower.LogsOutOnDestruction());
        EXPECT_EQ(Get(borrower, kSessions), 0);
    }
    EXPECT_EQ(Sessions(), 1);
    {
        // A session-token credential is borrowed too.
        redfish::Client borrower(zavtest::kVnicUrl);
        KLIX_CREDENTIALS c{};
        c.CredentialType = KLIX_CredentialType_SessionToken;
        c.Token.TokenLength = static_cast<uint32_t>(token.size());
        std::memcpy(c.Token.szToken, token.data(), token.size());
        ASSERT_EQ(borrower.Login(&c), 0);
        EXPECT_EQ(Get(borrower, kSessions), 0);
    }
    EXPECT_EQ(Sessions(), 1);
}

TEST_F(Redfish, LoginAnswers) {
    StartBmc();
    const struct {
        const char* control;
        const char* password;
        CVSRV_RC rc;
        long live;
    } cases[] = {
        {"", "wrong", CVSRV_RC_AccessDenied, 0},
        // Quote and backslash travel escaped: the account logs in.
        {"\"accounts\": {\"admin\": \"pa\\\"ss\\\\w\\\"}\"}", "pa\"ss\\w\"}", 0, 1},
        {"\"accounts\": {\"admin\": \"\"}", "", 0, 1}, // an empty password is sent
        // 201 without a token is no session.
        {"\"faults\": {\"redfish_no_token\": true}", "password", CVSRV_RC_InvalidDataFormat, 1},
        // An absolute Location is kept as its path: the logout still finds it.
        {"\"faults\": {\"redfish_location\": \"absolute\"}", "password", 0, 1},
    };
    for (const auto& t : cases) {
        SetBmc(t.control);
        redfish::Client c(zavtest::kVnicUrl);
        EXPECT_EQ(c.Login("admin", t.password), t.rc) << t.control;
        EXPECT_EQ(Sessions(), t.live) << t.control;
        if (t.rc == 0) {
            EXPECT_EQ(c.SessionLocation().ToStdString().rfind(kSessions, 0), 0u) << t.control;
            EXPECT_EQ(c.Logout(), 0) << t.control;
        }
        bmc.reset(); // a fresh BMC without sessions for the next case
        StartBmc();
    }
}

TEST_F(Redfish, RedirectsAndStatuses) {
    StartBmc("\"faults\": {\"redfish_redirect\": \"absolute\"}");
    redfish::Client c(zavtest::kVnicUrl);
    HttpResponse r;
    ASSERT_EQ(Get(c, "/redfish/v1", &r), 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Requests("/redfish/v1").size(), 1u);
    EXPECT_EQ(Requests("/moved/redfish/v1").size(), 1u);
    SetBmc("\"faults\": {\"redfish_redirect\": \"relative\"}");
    EXPECT_EQ(Get(c, "/redfish/v1", &r), CVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(r.status, 308);
    SetBmc("\"faults\": {\"redfish_status\": 500}");
    EXPECT_EQ(Get(c, "/redfish/v1", &r), CVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(r.status, 500);
    EXPECT_STREQ(redfish::GetStatusText(CVSRV_RC_HttpErrorStatus),
                 GetResultCodeText(CVSRV_RC_HttpErrorStatus));
}

TEST_F(Redfish, BodyLineEndsAndHeaders) {
    StartBmc();
    redfish::Client c(zavtest::kVnicUrl);
    ASSERT_EQ(c.Login("admin", "password"), 0);
    const char body[] = "{\n\"Name\": 1\n}";
    HttpResponse r;
    EXPECT_EQ(c.Post("/redfish/v1/Systems", body, &r), CVSRV_RC_HttpErrorStatus); // 404
    auto logged = Requests("/redfish/v1/Systems");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("\"content-type\": \"application/json\""), std::string::npos);
    EXPECT_NE(logged[0].find("\"content-length\": \"15\""), std::string::npos); // 13 + 2 CRs
    EXPECT_NE(logged[0].find("\"odata-version\": \"4.0\""), std::string::npos);
    EXPECT_NE(logged[0].find("\"x-auth-token\": \"(hidden)\""), std::string::npos);
    EXPECT_EQ(c.Transaction("GET", "", nullptr, nullptr, nullptr, &r), CVSRV_RC_InvalidParameter);
    size_t n = 3;
    EXPECT_EQ(c.Transaction("POST", "/x", nullptr, nullptr, &n, &r), CVSRV_RC_InvalidParameter);
}

TEST_F(Redfish, ServerNames) {
    StartBmc();
    redfish::Client c;
    EXPECT_EQ(c.Login("admin", "password"), CVSRV_RC_NotConnected);
    EXPECT_EQ(c.SetServerName(""), CVSRV_RC_InvalidParameter);
    VNIC::SetTiming({1000, 0, nullptr});
    ASSERT_EQ(c.SetServerName("VNIC:"), 0);
    EXPECT_TRUE(c.VnicMode());
    EXPECT_EQ(c.SetServerName("vnic:"), CVSRV_RC_NotSupported);
    EXPECT_EQ(Get(c, "/redfish/v1"), 0);
    c.Reset();
    EXPECT_FALSE(c.VnicMode());
    // A URL's user and password are dropped; the scheme is always https.
    ASSERT_EQ(c.SetServerName("http://someone:secret@169.254.95.118"), 0);
    EXPECT_EQ(Get(c, "/redfish/v1"), 0);
    c.Reset();
    // A URL the transport cannot take is installed all the same; it then
    // reports not connected.
    ASSERT_EQ(c.SetServerName("https://169.254.95.118:0"), 0);
    EXPECT_EQ(Get(c, "/redfish/v1"), CVSRV_RC_NotConnected);
    c.Reset();
    // Nothing answers on the vNIC: no transport.
    bmc.reset();
    EXPECT_EQ(c.SetServerName("vnic:"), CVSRV_RC_InvalidServerName);
    EXPECT_EQ(c.Logout(), CVSRV_RC_NotConnected);
    VNIC::SetTiming({});
}

// The local transport: the same HTTP/1.1 text through the channel.
class LocalRedfish : public Redfish {
  protected:
    void TearDown() override {
        KlixEnableSecurity();
        Redfish::TearDown();
    }
};

TEST_F(LocalRedfish, SecuredChannelTakesTheChannelSession) {
    StartBmc("\"security_state\": 4", 6);
    {
        redfish::Client c("local:");
        ASSERT_EQ(c.Login("admin", "password"), 0);
        EXPECT_FALSE(c.SessionToken().IsEmpty());
        EXPECT_FALSE(c.LogsOutOnDestruction());
        HttpResponse r;
        ASSERT_EQ(Get(c, kSessions, &r), 0);
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(SessionPosts("redfish_blob"), 0u);
    auto logged = bmc->requests({"\"iface\": \"redfish_blob\"", "\"channel_token\": true"});
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_EQ(Sessions(), 0);
}

TEST_F(LocalRedfish, ClearChannelLogsInAndParsesAnswers) {
    StartBmc("", 6);
    redfish::Client c("klix:");
    KlixDisableSecurity();
    // Security off: the session POST carries no credentials and is refused.
    EXPECT_EQ(c.Login("admin", "password"), CVSRV_RC_AccessDenied);
    HttpResponse r;
    ASSERT_EQ(Get(c, "/redfish/v1", &r), 0);
    EXPECT_NE(r.body.ToStdString().find("\"PRODGEN\": \"Vyr 6\""), std::string::npos);
    SetBmc("\"faults\": {\"redfish_no_headers\": true}", 6);
    EXPECT_EQ(Get(c, "/redfish/v1", &r), CVSRV_RC_InvalidDataFormat);
    const struct {
        const char* text;
        CVSRV_RC rc;
        int status;
    } answers[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", 0, 200},
        {"HTTP/1.1 404 Not Found\nContent-Length: 0\n\n", 0, 404},
        {"HTTP/1.1 200 OK\r\n\r\n", CVSRV_RC_InvalidDataFormat, 200},
        {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", CVSRV_RC_InvalidDataFormat, 200},
        {"HTTP/1.0 200 OK\r\nA: b\r\n\r\n", CVSRV_RC_InvalidDataFormat, 0},
        {"HTTP/1.1 2x0 OK\r\nA: b\r\n\r\n", CVSRV_RC_InvalidDataFormat, 0},
    };
    for (const auto& t : answers) {
        cvsrv::ByteArray bytes(t.text, strlen(t.text));
        HttpResponse parsed;
        EXPECT_EQ(redfish::LocalTransport::ParseHttpResponse(bytes, parsed), t.rc) << t.text;
        EXPECT_EQ(parsed.status, t.status) << t.text;
    }
    SetBmc("", 6);
    // A caller's channel serves and stays open after the client.
    KLIX::Channel channel(0u);
    {
        redfish::Client c;
        ASSERT_EQ(c.UseLocalServer(&channel), 0);
        EXPECT_EQ(c.UseLocalServer(&channel), CVSRV_RC_NotSupported);
        EXPECT_EQ(Get(c, "/redfish/v1"), 0);
    }
    EXPECT_NE(channel.Handle(), nullptr);
    EXPECT_EQ(KlixPing(channel.Handle()), 0);
    channel.Close();
}

TEST(RedfishMaps, KlixErrors) {
    const struct {
        int klix;
        CVSRV_RC rc;
    } cases[] = {{0, 0},   {8, -13}, {11, -13}, {16, -13}, {32, -13}, {110, -13}, {13, -8},
                 {19, -5}, {22, -2}, {34, -2},  {71, -3},  {95, -4},  {5, -7},    {84, -7}};
    for (const auto& t : cases)
        EXPECT_EQ(redfish::KlixErrorToRedfishError(t.klix), t.rc) << t.klix;
}

} // namespace
