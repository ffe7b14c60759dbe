#include "convert.h"
#include "debugLog.h"
#include "memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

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

std::vector<std::string> takeLines(ByteArray& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < ElementCount<String>(list); ++i)
        out.push_back(ElementAt<String>(list, i)->ToStdString());
    DestroyElements<String>(list);
    return out;
}

TEST(Convert, LowerCaseGuid) {
    uint8_t guid[16];
    for (int i = 0; i < 16; ++i)
        guid[i] = static_cast<uint8_t>(i);
    const char* plain = "03020100-0504-0706-0809-0a0b0c0d0e0f";
    const char* braced = "{03020100-0504-0706-0809-0a0b0c0d0e0f}";
    EXPECT_STREQ(GuidToLowerString(guid, false).c_str(), plain);
    EXPECT_STREQ(GuidToLowerString(guid, true).c_str(), braced);
    EXPECT_TRUE(GuidToLowerWString(guid, false) ==
                WString(L"03020100-0504-0706-0809-0a0b0c0d0e0f"));
    EXPECT_TRUE(GuidToLowerWString(guid, true) ==
                WString(L"{03020100-0504-0706-0809-0a0b0c0d0e0f}"));

    // Buffer sizes around the 36 (38) characters and the terminator.
    struct Case {
        bool braces;
        size_t size;
        int rc;
        const char* text;
    } cases[] = {{false, 37, 0, plain}, {false, 36, -1, ""}, {false, 1, -1, ""},
                 {true, 39, 0, braced}, {true, 38, -1, ""},  {true, 37, -1, ""}};
    for (auto c : cases) {
        char buf[48];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(GuidToLowerText(guid, c.braces, buf, c.size), c.rc) << c.size;
        EXPECT_STREQ(buf, c.text) << c.size;
        EXPECT_EQ(buf[c.size], 'x') << "wrote past " << c.size;
    }
    char untouched = 'x';
    EXPECT_EQ(GuidToLowerText(guid, false, &untouched, 0), -1);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(GuidToLowerText(guid, false, nullptr, 64), -1);
}

TEST(Convert, WideTexts) {
    wchar_t up[] = L"get Post 1", low[] = L"GET Post 1";
    EXPECT_EQ(std::wstring(WStrToUpper(up)), L"GET POST 1");
    EXPECT_EQ(std::wstring(WStrToLower(low)), L"get post 1");
    EXPECT_EQ(WStrToUpper(nullptr), nullptr);

    // One byte per character, only the low eight bits kept.
    const wchar_t wide[] = {L'A', 0x100, 0x1FF, L'\0', L'z'};
    WString w;
    w.Assign(wide, 5);
    ByteArray bytes = WStringToBytes(w);
    const uint8_t want[] = {0x41, 0x00, 0xFF, 0x00, 0x7A};
    ASSERT_EQ(bytes.Length(), 5u);
    EXPECT_EQ(memcmp(bytes.Data(), want, 5), 0);
    EXPECT_EQ(WStringToBytes(WString()).Length(), 0u);

    WString back = BytesToWString(ByteArray(want, 5));
    ASSERT_EQ(back.Length(), 5u);
    const wchar_t wantWide[] = {L'A', L'\0', 0xFF, L'\0', L'z'};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(back.c_str()[i], wantWide[i]) << i;
    EXPECT_EQ(back.c_str()[5], L'\0');
    EXPECT_EQ(BytesToWString(ByteArray()).Length(), 0u);

    for (size_t n : {0, 1, 7, 300}) {
        WString z = WStringOfZeros(n);
        EXPECT_EQ(z.Length(), n);
        EXPECT_EQ(std::wstring(z.c_str()), std::wstring(n, L'0'));
    }
}

TEST(Convert, HexText) {
    const uint8_t b[] = {0x00, 0xAB, 0x5F, 0x10, 0xFF};
    EXPECT_STREQ(BytesToHexText(ByteArray(b, sizeof b)).c_str(), "00AB5F10FF");
    EXPECT_STREQ(BytesToHexText(ByteArray()).c_str(), "");

    // Written at trace level, cut into lines the log does not truncate.
    std::string path = "/tmp/cvsrv_hextext.log";
    unlink(path.c_str());
    unsetenv("CVLDEBUGLOG");
    unsetenv("CVLDEBUGLEVEL");
    std::vector<uint8_t> big(600);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i);
    DebugInit(nullptr, path.c_str(), nullptr);
    DebugHexText(ByteArray(big.data(), big.size()));
    DebugHexText(ByteArray(b, 2));
    DebugReset();
    setenv("CVLDEBUGLEVEL", "E", 1);
    DebugInit(nullptr, path.c_str(), nullptr);
    DebugHexText(ByteArray(b, 3)); // below trace level: not written
    DebugReset();
    unsetenv("CVLDEBUGLEVEL");

    std::ifstream in(path);
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);)
        if (line.size() > 24 && line[4] == '/' && line[23] == ' ')
            texts.push_back(line.substr(24));
    ASSERT_EQ(texts.size(), 4u);
    std::string all;
    for (size_t i = 0; i < 3; ++i)
        all += texts[i];
    EXPECT_EQ(texts[0].size(), 512u);
    EXPECT_EQ(texts[1].size(), 512u);
    EXPECT_EQ(texts[2].size(), 176u);
    std::string want;
    for (size_t i = 0; i < big.size(); ++i) {
        char h[3];
        snprintf(h, sizeof h, "%02X", big[i]);
        want += h;
    }
    EXPECT_EQ(all, want);
    EXPECT_EQ(texts[3], "00AB");
}

TEST(Convert, HexDumpToList) {
    const char* text = "0123456789ABCDEFGHIJ";
    ByteArray list = HexDumpToList(text, 20);
    std::vector<std::string> lines = takeLines(list);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0000:  30 31 32 33 34 35 36 37-38 39 41 42 43 44 45 46  0123456789ABCDEF");
    EXPECT_EQ(lines[1],
              "0010:  47 48 49 4A" + std::string(36, ' ') + "  GHIJ" + std::string(12, ' '));

    const uint8_t odd[] = {0x00, 0x7F, 0xFF, 'a', ' '};
    list = HexDumpToList(odd, sizeof odd, "%08llx| ", 0x1000);
    lines = takeLines(list);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "00001000|  00 7F FF 61 20" + std::string(33, ' ') + "  ...a " +
                            std::string(11, ' '));

    // Formats that do not take exactly one unsigned long long fall back.
    struct Case {
        const char* format;
        const char* prefix;
    } cases[] = {{nullptr, "0010: "},      {"%s: ", "0010: "},        {"%llX %llX", "0010: "},
                 {"%d: ", "0010: "},       {"%n", "0010: "},          {"%999llX", "0010: "},
                 {"no address", "0010: "}, {"%", "0010: "},           {"%.4llX", "0010: "},
                 {"%lld> ", "16> "},       {"%%%06llo ", "%000020 "}, {"@%-5llu|", "@16   |"}};
    const std::string bytes(17, 'z');
    for (auto c : cases) {
        list = HexDumpToList(bytes.data(), bytes.size(), c.format);
        lines = takeLines(list);
        ASSERT_EQ(lines.size(), 2u) << (c.format ? c.format : "(null)");
        EXPECT_EQ(lines[1].substr(0, strlen(c.prefix)), c.prefix)
            << (c.format ? c.format : "(null)");
        EXPECT_EQ(lines[1].substr(strlen(c.prefix)),
                  " 7A" + std::string(45, ' ') + "  z" + std::string(15, ' '));
    }
    list = HexDumpToList(nullptr, 5);
    EXPECT_EQ(ElementCount<String>(list), 0u);
    list = HexDumpToList(text, 0);
    EXPECT_EQ(ElementCount<String>(list), 0u);
}

TEST(Convert, BitWords) {
    struct Case {
        std::vector<uint32_t> words;
        std::string text;
    } cases[] = {
        {{0x00000005}, std::string(29, '0') + "101"},
        {{0x80000000}, "1" + std::string(31, '0')},
        {{0x00000001, 0x80000000}, "1" + std::string(62, '0') + "1"},
        {{0xFFFFFFFF, 0}, std::string(32, '0') + std::string(32, '1')},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(BitWordsToText(c.words.data(), c.words.size()).c_str(), c.text.c_str());
        std::vector<uint32_t> back(c.words.size(), 0xDEADBEEF);
        EXPECT_EQ(TextToBitWords(c.text.c_str(), back.data(), back.size()), 0);
        EXPECT_EQ(back, c.words);
    }
    EXPECT_STREQ(BitWordsToText(nullptr, 3).c_str(), "");

    // Short texts fill the low bits; bad texts leave the words as they were.
    struct Parse {
        std::string text;
        int rc;
        std::vector<uint32_t> words;
    } parses[] = {
        {"101", 0, {5, 0}},
        {"", 0, {0, 0}},
        {"1" + std::string(32, '0'), 0, {0, 1}},
        {"1" + std::string(64, '0'), -1, {7, 7}}, // 65 bits into 64
        {"10a1", -1, {7, 7}},
        {"1 0", -1, {7, 7}},
        {"2", -1, {7, 7}},
    };
    for (const auto& p : parses) {
        std::vector<uint32_t> words = {7, 7};
        EXPECT_EQ(TextToBitWords(p.text.c_str(), words.data(), words.size()), p.rc) << p.text;
        EXPECT_EQ(words, p.words) << p.text;
    }
    EXPECT_EQ(TextToBitWords(nullptr, nullptr, 0), -1);
}

} // namespace
