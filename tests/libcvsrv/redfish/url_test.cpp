// URL parsing, the header list and the JSON escape, by tables worked out by hand.
#include "httpRecords.h"
#include "redfishClient.h"
#include "url.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Url, Parse) {
    const struct {
        const char* text;
        bool ok;
        const char *scheme, *user, *password, *host;
        uint32_t port;
        const char *path, *query, *fragment, *requestPath;
    } cases[] = {
        {"https://bmc.example", true, "https", "", "", "bmc.example", 0, "", "", "", "/"},
        {"bmc.example:8443/redfish/v1?$top=2#frag", true, "", "", "", "bmc.example", 8443,
         "/redfish/v1", "?$top=2", "#frag", "/redfish/v1?$top=2"},
        {"https://root:se:cret@10.0.0.1:443/a", true, "https", "root", "se:cret", "10.0.0.1", 443,
         "/a", "", "", "/a"},
        {"http://u@h/p", true, "http", "u", "", "h", 0, "/p", "", "", "/p"},
        {"https://169.254.95.118", true, "https", "", "", "169.254.95.118", 0, "", "", "", "/"},
        {"https://h:0/", false, "", "", "", "", 0, "", "", "", ""},
        {"https://h:80a/", false, "", "", "", "", 0, "", "", "", ""},
        {"https://h:65536/", false, "", "", "", "", 0, "", "", "", ""},
        {"https://h:/", false, "", "", "", "", 0, "", "", "", ""},
        {":8443/x", false, "", "", "", "", 0, "", "", "", ""},
    };
    for (const auto& t : cases) {
        URL u;
        ASSERT_EQ(u.Parse(t.text), t.ok) << t.text;
        if (!t.ok)
            continue;
        EXPECT_STREQ(u.scheme.c_str(), t.scheme) << t.text;
        EXPECT_STREQ(u.user.c_str(), t.user) << t.text;
        EXPECT_STREQ(u.password.c_str(), t.password) << t.text;
        EXPECT_STREQ(u.host.c_str(), t.host) << t.text;
        EXPECT_EQ(u.port, t.port) << t.text;
        EXPECT_STREQ(u.path.c_str(), t.path) << t.text;
        EXPECT_STREQ(u.query.c_str(), t.query) << t.text;
        EXPECT_STREQ(u.fragment.c_str(), t.fragment) << t.text;
        EXPECT_STREQ(u.GetRequestPath().c_str(), t.requestPath) << t.text;
    }
    URL u;
    ASSERT_TRUE(u.Parse("https://root:pw@h:8443/p?q#f"));
    EXPECT_STREQ(u.ToString().c_str(), "https://root:pw@h:8443/p?q#f");
    EXPECT_STREQ(URL::Encode("a b/%~é").c_str(), "a%20b%2F%25~%C3%A9");
    EXPECT_FALSE(URL::NeedsEncoding("redfish-v1_x.y~"));
    EXPECT_TRUE(URL::NeedsEncoding("a=b"));
}

TEST(Url, NumericAddress) {
    const struct {
        const char* text;
        bool numeric;
    } cases[] = {{"169.254.95.118", true}, {"::1", true}, {"fe80::1%2", true}, {"fe80::1%vusb0", false},
                 {"[::1]", true},          {"bmc.example", false}, {"1234", false},
                 {"deadbeef", false},      {"", false}};
    for (const auto& t : cases)
        EXPECT_EQ(IsNumericAddress(t.text), t.numeric) << t.text;
}

std::string Serialized(const HttpHeaderList& h) {
    return h.Serialize().ToStdString();
}

TEST(HeaderList, SetReplaceAndFurtherEntries) {
    HttpHeaderList h;
    h.Add("  Accept", "  */*");
    h.Set("accept", "application/json", false); // kept
    EXPECT_EQ(Serialized(h), "Accept: */*\r\n");
    h.Set("ACCEPT", "  application/json", true);
    EXPECT_EQ(Serialized(h), "Accept: application/json\r\n");
    for (const char* name : {"Via", "Cookie", "Set-Cookie", "Connection", "Server-Timing"}) {
        HttpHeaderList l;
        l.Set(name, "one", true);
        l.Set(name, "two", true);
        EXPECT_EQ(l.Count(), 2u) << name;
    }
    HttpHeaderList other;
    other.Add("Via", "proxy");
    other.Add("Accept", "text/plain");
    h.Add("Via", "first");
    h.Merge(other);
    EXPECT_EQ(Serialized(h), "Accept: text/plain\r\nVia: first\r\nVia: proxy\r\n");
    EXPECT_EQ(h.SerializedLength(), Serialized(h).size());
    EXPECT_EQ(h.Find("via"), 1u);
    EXPECT_EQ(h.Find("Host"), h.Count());
}

TEST(HeaderList, ExtractLines) {
    const std::string text = "one\r\ntwo\nthree\rfour";
    cvsrv::String line;
    size_t at = 0;
    std::string seen;
    while (ExtractLineFromResponse(text.data(), text.size(), &at, &line))
        seen += line.ToStdString() + "|";
    EXPECT_EQ(seen, "one|two|three|four|");
    at = 2;
    ExtractStringFromResponse(text.data(), text.size(), &at, 4, &line);
    EXPECT_EQ(line.ToStdString(), "e\r\nt");
    EXPECT_EQ(at, 6u);
}

TEST(Json, Escape) {
    EXPECT_EQ(redfish::JsonEscape("pa\"ss\\w\nd").ToStdString(), "pa\\\"ss\\\\w\\u000ad");
    EXPECT_EQ(redfish::JsonEscape(nullptr).ToStdString(), "");
}

} // namespace
