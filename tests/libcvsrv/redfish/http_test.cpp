// The HTTP client against the simulated BMC's vNIC service: bodies of every
// kind, keep-alive and close, and the limits on what a peer may send.
#include "httpClient.h"
#include "redfishTestSupport.h"

#include <gtest/gtest.h>

using zavtest::RedfishSimTest;

namespace {

class Http : public RedfishSimTest {
  protected:
    // One GET of the service root on a client made for it.
    CVSRV_RC Get(HttpResponse& response, const char* path = "/redfish/v1") {
        cvsrv::HttpClient client;
        cvsrv::HttpClient::Create(&client);
        URL url;
        EXPECT_TRUE(url.Parse(zavtest::kVnicUrl));
        EXPECT_EQ(client->Connect(url), 0);
        HttpRequest request;
        request.method = "get";
        request.path = path;
        CVSRV_RC rc = client->SendRequest(request);
        if (rc != 0)
            return rc;
        return client->ReceiveResponse(response);
    }
};

TEST_F(Http, BodiesFixedChunkedCutAndOversized) {
    StartBmc();
    HttpResponse plain;
    ASSERT_EQ(Get(plain), 0);
    EXPECT_EQ(plain.status, 200);
    EXPECT_STREQ(plain.statusText.c_str(), "OK");
    ASSERT_GT(plain.body.Length(), 40u);
    EXPECT_NE(plain.body.ToStdString().find("\"PRODGEN\": \"Vyr 7\""), std::string::npos);

    const struct {
        const char* fault;
        CVSRV_RC rc;
        bool samebody;
    } cases[] = {
        {"\"redfish_chunked\": 5", 0, true},
        {"\"redfish_chunked\": 4096", 0, true},
        {"\"redfish_cut_body\": true", CVSRV_RC_IOError, false},
        {"\"redfish_cut_chunk\": true", CVSRV_RC_IOError, false},
        {"\"redfish_huge_length\": 17825792", CVSRV_RC_InvalidDataFormat, false},
        {"\"redfish_huge_length\": 99999999999999999999", CVSRV_RC_InvalidDataFormat, false},
        {"\"redfish_long_header\": 5000", CVSRV_RC_InvalidDataFormat, false},
    };
    for (const auto& t : cases) {
        SetBmc(std::string("\"faults\": {") + t.fault + "}");
        HttpResponse r;
        EXPECT_EQ(Get(r), t.rc) << t.fault;
        if (t.samebody) {
            EXPECT_EQ(r.body.ToStdString(), plain.body.ToStdString()) << t.fault;
        }
    }
    // A status line and the blank line only: no headers, an empty body.
    SetBmc("\"faults\": {\"redfish_no_headers\": true}");
    HttpResponse bare;
    EXPECT_EQ(Get(bare), 0);
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.headers.Count(), 0u);
    EXPECT_TRUE(bare.body.IsEmpty());
}

TEST_F(Http, SilentPeerEndsWithinTheTimeout) {
    StartBmc("\"faults\": {\"redfish_silence\": true}");
    cvsrv::SetNetTimeouts({2000, 500});
    auto start = std::chrono::steady_clock::now();
    HttpResponse r;
    EXPECT_EQ(Get(r), CVSRV_RC_IOError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Http, KeepAliveUsesOneConnectionCloseOneEach) {
    StartBmc();
    for (bool close : {false, true}) {
        SetBmc(close ? "\"faults\": {\"redfish_close\": true}" : "");
        bmc->clearRequests();
        cvsrv::HttpClient client;
        cvsrv::HttpClient::Create(&client);
        URL url;
        ASSERT_TRUE(url.Parse(zavtest::kVnicUrl));
        ASSERT_EQ(client->Connect(url), 0);
        for (int i = 0; i < 5; ++i) {
            HttpRequest request;
            request.method = "GET";
            request.path = "/redfish/v1";
            ASSERT_EQ(client->SendRequest(request), 0);
            HttpResponse r;
            ASSERT_EQ(client->ReceiveResponse(r), 0);
            EXPECT_EQ(r.status, 200);
        }
        EXPECT_EQ(Connections(), close ? 5u : 1u);
    }
}

TEST_F(Http, CallOrder) {
    StartBmc();
    cvsrv::HttpClient client;
    cvsrv::HttpClient::Create(&client);
    HttpRequest request;
    request.method = "GET";
    request.path = "/redfish/v1";
    HttpResponse r;
    EXPECT_EQ(client->SendRequest(request), CVSRV_RC_NotConnected);
    URL url;
    EXPECT_EQ(client->Connect(url), CVSRV_RC_InvalidServerName);
    ASSERT_TRUE(url.Parse("ftp://169.254.95.118"));
    EXPECT_EQ(client->Connect(url), CVSRV_RC_InvalidDataFormat);
    ASSERT_TRUE(url.Parse(zavtest::kVnicUrl));
    ASSERT_EQ(client->Connect(url), 0);
    EXPECT_EQ(client->ReceiveResponse(r), CVSRV_RC_InvalidOperation);
    ASSERT_EQ(client->SendRequest(request), 0);
    EXPECT_EQ(client->SendRequest(request), CVSRV_RC_InvalidOperation);
    EXPECT_EQ(client->ReceiveResponse(r), 0);
    // The request line went out with the method upper-cased and the fixed headers.
    auto logged = Requests("/redfish/v1");
    ASSERT_EQ(logged.size(), 1u);
    for (const char* h : {"\"host\": \"169.254.95.118\"", "\"connection\": \"Keep-Alive\"",
                          "\"user-agent\": \"libcvsrv/4.1.0.0 (VMware)\"",
                          "\"accept-encoding\": \"identity\"", "\"method\": \"GET\""})
        EXPECT_NE(logged[0].find(h), std::string::npos) << h << "\n" << logged[0];
}

TEST_F(Http, BasicCredentialsNeverReachTheLog) {
    StartBmc("\"redfish_resources\": {\"/redfish/v1/Managers\": {\"Members\": []}}");
    cvsrv::HttpClient client;
    cvsrv::HttpClient::Create(&client);
    URL url;
    ASSERT_TRUE(url.Parse("https://admin:password@169.254.95.118"));
    ASSERT_EQ(client->Connect(url), 0);
    for (const char* path : {"/redfish/v1/Managers", "/redfish/v1/Managers"}) {
        HttpRequest request;
        request.method = "GET";
        request.path = path;
        ASSERT_EQ(client->SendRequest(request), 0);
        HttpResponse r;
        ASSERT_EQ(client->ReceiveResponse(r), 0);
        EXPECT_EQ(r.status, 200);
    }
    std::string debug = DebugText();
    EXPECT_EQ(debug.find("password"), std::string::npos);
    EXPECT_EQ(debug.find("YWRtaW46cGFzc3dvcmQ"), std::string::npos); // base64 of the pair
}

} // namespace
