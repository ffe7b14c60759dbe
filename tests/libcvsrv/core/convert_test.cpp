#include "convert.h"
#include "memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace cvsrv;

namespace {

std::string encode(const std::string& bytes, const char* prefix = nullptr) {
    char* t = Base64Encode(bytes.data(), bytes.size(), prefix);
    std::string s = t ? t : "(null)";
    FreeMem(t);
    return s;
}

std::string decode(const std::string& text, bool* ok) {
    size_t n = 0;
    uint8_t* p = Base64Decode(text.data(), text.size(), &n);
    *ok = p != nullptr;
    std::string s(reinterpret_cast<char*>(p), p ? n : 0);
    FreeMem(p);
    return s;
}

std::string run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* coded;
    } cases[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto c : cases) {
        EXPECT_EQ(encode(c.plain), c.coded);
        bool ok;
        EXPECT_EQ(decode(c.coded, &ok), c.plain);
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(encode(""), "(null)");
    EXPECT_EQ(encode("user:pw", "Basic "), "Basic dXNlcjpwdw==");
}

// Against the openssl tool: the same text, and its 64-column lines (LF and
// CR LF) decode to the same bytes.
TEST(Base64, AgreesWithOpenssl) {
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>((i * 131 + 7) & 0xFF);
    { std::ofstream("/tmp/b64.bin", std::ios::binary) << bytes; }
    std::string wrapped = run("openssl base64 -in /tmp/b64.bin");
    std::string oneLine = run("openssl base64 -A -in /tmp/b64.bin");
    ASSERT_FALSE(oneLine.empty());
    EXPECT_EQ(encode(bytes), oneLine);

    std::string ours = encode(bytes);
    ByteArray text(ours.data(), ours.size());
    InsertLineBreaks64(text);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.Data()), text.Length()) + "\n", wrapped);

    bool ok;
    EXPECT_EQ(decode(wrapped, &ok), bytes);
    std::string crlf;
    for (char c : wrapped)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(decode(crlf, &ok), bytes);
    EXPECT_EQ(run("printf '%s' '" + encode("zav \x01\xff") + "' | openssl base64 -d -A"),
              "zav \x01\xff");
}

TEST(Base64, MalformedTextWritesNothing) {
    const char* bad[] = {"QU JD", "QUJD\t",   "QU\rJD", "QUJD\r", "Q===", "QQ==QQ",  "QU-D",
                         "QU_D",  "\x80QUJD", " QUJD",  "QQ= =",  "QQ=A", "QUJD \tx"};
    for (const char* t : bad) {
        uint8_t buf[16];
        memset(buf, 0xAA, sizeof buf);
        size_t n = 99;
        EXPECT_EQ(Base64DecodeTo(buf, sizeof buf, &n, t, strlen(t)), -1) << t;
        for (uint8_t b : buf)
            ASSERT_EQ(b, 0xAA) << t;
        bool ok;
        decode(t, &ok);
        EXPECT_FALSE(ok) << t;
    }
}

TEST(Base64, AcceptedLayoutsAndSizes) {
    struct Case {
        const char* text;
        const char* plain;
    } cases[] = {{"QUJD  ", "ABC"},
                 {"QUJD \nREVG", "ABCDEF"},
                 {"QUJD\r\nREVG", "ABCDEF"},
                 {"QUJD\nREVG\n", "ABCDEF"},
                 {"QUJDREVGRw==  ", "ABCDEFG"}};
    for (auto c : cases) {
        bool ok;
        EXPECT_EQ(decode(c.text, &ok), c.plain) << c.text;
        EXPECT_TRUE(ok) << c.text;
    }
    // Six characters: measured 5, decoded 3 (the incomplete quartet is dropped).
    size_t n = 0;
    EXPECT_EQ(Base64DecodeTo(nullptr, 0, &n, "QUJDRE", 6), -1);
    EXPECT_EQ(n, 5u);
    uint8_t buf[5];
    EXPECT_EQ(Base64DecodeTo(buf, 4, &n, "QUJDRE", 6), -1); // too small
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(Base64DecodeTo(buf, sizeof buf, &n, "QUJDRE", 6), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(Base64DecodeTo(buf, sizeof buf, &n, "   ", 3), 0);
    EXPECT_EQ(n, 0u);
    bool ok;
    decode("", &ok);
    EXPECT_FALSE(ok);
}

TEST(Convert, LineBreaks) {
    struct Case {
        size_t in, out;
    } cases[] = {{0, 0}, {64, 64}, {65, 66}, {128, 129}, {129, 131}, {192, 194}, {193, 196}};
    for (auto c : cases) {
        std::string s(c.in, 'A');
        ByteArray a(s.data(), s.size());
        InsertLineBreaks64(a);
        ASSERT_EQ(a.Length(), c.out) << c.in;
        for (uint64_t i = 0; i < a.Length(); ++i)
            EXPECT_EQ(a.Data()[i] == '\n', i % 65 == 64) << c.in << " at " << i;
    }
}

TEST(Convert, GuidCaseNumbersBytes) {
    uint8_t guid[16];
    for (int i = 0; i < 16; ++i)
        guid[i] = static_cast<uint8_t>(i);
    String s("old");
    GuidToString(guid, s);
    EXPECT_STREQ(s.c_str(), "03020100-0504-0706-0809-0A0B0C0D0E0F");

    char up[] = "get Post", low[] = "GET Post";
    EXPECT_STREQ(StrToUpper(up), "GET POST");
    EXPECT_STREQ(StrToLower(low), "get post");

    struct Case {
        const char* text;
        uint32_t value;
    } nums[] = {{"42", 42}, {"  7x", 7}, {"abc", 0}, {"", 0}, {"+9", 9}};
    for (auto c : nums) {
        uint32_t v = 12345;
        EXPECT_EQ(StringToUInt(String(c.text), v), 0);
        EXPECT_EQ(v, c.value) << c.text;
    }

    String withNul;
    withNul.Assign("a\0b", 3);
    ByteArray bytes = StringToBytes(withNul);
    EXPECT_EQ(bytes.Length(), 3u);
    String back = BytesToString(bytes);
    EXPECT_EQ(back.Length(), 3u);
    EXPECT_TRUE(back == withNul);

    char secret[] = "password";
    WipeBytes(secret, sizeof secret);
    for (char c : secret)
        EXPECT_EQ(c, 0);
    char* d = DuplicateText(nullptr);
    EXPECT_STREQ(d, "");
    FreeMem(d);
    d = DuplicateText("copy");
    EXPECT_STREQ(d, "copy");
    FreeMem(d);
}

} // namespace
