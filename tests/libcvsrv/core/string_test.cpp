#include "cvsrvString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

using cvsrv::ByteArray;
using cvsrv::String;
using cvsrv::WString;

namespace {

constinit const String kBorrowed{"hello"};

TEST(NextPowerOfTwo, StrictlyGreaterAndSaturates) {
    struct Case {
        uint32_t in, out;
    } cases[] = {{1, 2},
                 {2, 4},
                 {3, 4},
                 {63, 64},
                 {64, 128},
                 {128, 256},
                 {0x40000000, 0x80000000},
                 {0x7FFFFFFF, 0x80000000},
                 {0x80000000, 0xFFFFFFFF},
                 {0xFFFFFFFF, 0xFFFFFFFF}};
    for (auto c : cases)
        EXPECT_EQ(cvsrv::NextPowerOfTwo(c.in), c.out) << c.in;
}

TEST(String, BorrowedTextsAllocateNothing) {
    EXPECT_EQ(kBorrowed.Capacity(), 0u);
    EXPECT_EQ(kBorrowed.Length(), 5u);
    String null(nullptr), empty("");
    EXPECT_EQ(null.c_str(), cvsrv::kEmptyText);
    EXPECT_EQ(empty.c_str(), cvsrv::kEmptyText);
    EXPECT_EQ(null.Capacity(), 0u);
    const char* lit = "abc";
    String s(lit);
    EXPECT_EQ(s.c_str(), lit);
}

// Capacity after growth, for both rules, at the bucket edges.
TEST(String, CapacityTable) {
    struct Case {
        size_t n;
        uint32_t rounded, exact;
    } cases[] = {{1, 15, 15},     {14, 15, 15},      {15, 31, 31},    {30, 31, 31},
                 {31, 47, 47},    {46, 47, 47},      {47, 63, 63},    {62, 63, 63},
                 {63, 127, 63},   {64, 127, 64},     {126, 127, 126}, {127, 255, 127},
                 {128, 255, 128}, {1000, 1023, 1000}};
    for (auto c : cases) {
        String r, e;
        r.Reserve(c.n, false);
        e.Reserve(c.n, true);
        EXPECT_EQ(r.Capacity(), c.rounded) << c.n;
        EXPECT_EQ(e.Capacity(), c.exact) << c.n;
        String viaLength;
        viaLength.SetLength(c.n);
        EXPECT_EQ(viaLength.Capacity(), c.rounded) << c.n;
        EXPECT_EQ(viaLength.c_str()[c.n], '\0');
    }
}

TEST(String, AppendToBorrowedCopiesOnceAndKeepsLiteral) {
    String s(kBorrowed); // a copy owns its text
    EXPECT_TRUE(s.IsOwned());
    String b = String("hello");
    b += "!";
    EXPECT_EQ(b.Length(), 6u);
    EXPECT_EQ(b.Capacity(), 15u);
    EXPECT_STREQ(b.c_str(), "hello!");
    EXPECT_STREQ(kBorrowed.c_str(), "hello");
    EXPECT_EQ(kBorrowed.Capacity(), 0u);
}

TEST(String, ClearAndZeroLengthRelease) {
    String s = String::Copy("some text");
    ASSERT_TRUE(s.IsOwned());
    s.Clear();
    EXPECT_EQ(s.Capacity(), 0u);
    EXPECT_EQ(s.c_str(), cvsrv::kEmptyText);
    String b("borrowed");
    b.SetLength(0);
    EXPECT_EQ(b.c_str(), cvsrv::kEmptyText);
}

// The source lies in the string's own buffer, which moves while growing;
// AddressSanitizer catches a read from the freed block.
TEST(String, SelfOperationsSurviveBufferMove) {
    String s = String::Copy("0123456789abcd"); // 14 chars, capacity 15: full
    ASSERT_EQ(s.Capacity(), 15u);
    s.Append(s.c_str(), s.Length());
    EXPECT_STREQ(s.c_str(), "0123456789abcd0123456789abcd");
    for (int i = 0; i < 4; ++i)
        s += s;
    EXPECT_EQ(s.Length(), 28u * 16);
    EXPECT_EQ(memcmp(s.c_str() + 420, "0123456789abcd0123456789abcd", 28), 0);

    String f = String::Copy("abcdefghij");
    f.Format("%s-%s-%s-%s-%s-%s-%s", f.c_str(), f.c_str(), f.c_str(), f.c_str(), f.c_str(),
             f.c_str(), f.c_str());
    EXPECT_EQ(f.ToStdString(), "abcdefghij-abcdefghij-abcdefghij-abcdefghij-abcdefghij-abcdefghij-"
                               "abcdefghij");

    String a = String::Copy("prefix-and-tail");
    a.Assign(a.c_str() + 7, 8);
    EXPECT_STREQ(a.c_str(), "and-tail");
}

TEST(String, FormatGrowsOnceAndKeepsOnBadFormat) {
    String s;
    std::string longText(300, 'x');
    s.Format("%s", longText.c_str());
    EXPECT_EQ(s.ToStdString(), longText);
    uint32_t cap = s.Capacity();
    EXPECT_EQ(cap, 511u);
    const char* data = s.c_str();
    s.Format("%s", longText.c_str());
    EXPECT_EQ(s.Capacity(), cap);
    EXPECT_EQ(s.c_str(), data);
    s.Format("%s", ""); // an empty result empties the string
    EXPECT_EQ(s.Length(), 0u);
    String k = String::Copy("kept");
    const char* emptyFormat = "";
    k.Format(emptyFormat);
    EXPECT_STREQ(k.c_str(), "kept");
    EXPECT_STREQ(String::Formatted("%d-%s", 42, "x").c_str(), "42-x");
    EXPECT_EQ(String::Formatted(emptyFormat).Length(), 0u);
}

TEST(String, SubstringRightAndTrim) {
    String s("abcd");
    EXPECT_EQ(s.Substring(10, 5).Length(), 0u);
    EXPECT_STREQ(s.Substring(2, 100).c_str(), "cd");
    EXPECT_STREQ(String("abcdef").Right(3).c_str(), "def");
    EXPECT_STREQ(String("abc").Right(10).c_str(), "abc");

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"word \t\n", "word"}, {"   ", ""}, {"a b", "a b"}, {"", ""}};
    for (auto c : cases) {
        String t(c.in);
        t.TrimRight();
        EXPECT_STREQ(t.c_str(), c.out) << c.in;
        EXPECT_STREQ(c.in, c.in);
    }
    String withNul = String::Copy("xy");
    withNul.Append("\0\0 ", 3);
    withNul.TrimRight();
    EXPECT_EQ(withNul.Length(), 2u);
}

TEST(String, FindLastOf) {
    EXPECT_EQ(String("").FindLastOf("/"), String::npos);
    EXPECT_EQ(String("/tmp/x.log").FindLastOf("/"), 4u);
    EXPECT_EQ(String("/tmp/x.log").FindLastOf("/", 3, 1), 0u);
    EXPECT_EQ(String("abc").FindLastOf("xyz"), String::npos);
}

TEST(String, HttpTextHelpers) {
    String s = String::Copy("  Keep-Alive; a=b \r\n");
    EXPECT_EQ(s.FindChar(';'), 12u);
    EXPECT_EQ(s.FindChar(';', 13), String::npos);
    EXPECT_EQ(s.FindFirstOf("=;"), 12u);
    EXPECT_EQ(s.Find("a=b"), 14u);
    EXPECT_EQ(s.Find("a=b", 15), String::npos);
    EXPECT_EQ(s.FindLastChar('e'), 11u);
    s.Trim();
    EXPECT_STREQ(s.c_str(), "Keep-Alive; a=b");
    EXPECT_TRUE(s.Equals("Keep-Alive; a=b"));
    EXPECT_FALSE(s.Equals("Keep-Alive"));
    s.Erase(10, 100);
    EXPECT_STREQ(s.c_str(), "Keep-Alive");
    s.Erase(0, 5);
    EXPECT_STREQ(s.c_str(), "Alive");
    String lines = String::Copy("a\nb\n\nc");
    lines.ReplaceAll("\n", "\r\n");
    EXPECT_STREQ(lines.c_str(), "a\r\nb\r\n\r\nc");
    lines.ReplaceAll("\r\n\r\n", "|");
    EXPECT_STREQ(lines.c_str(), "a\r\nb|c");
    String f;
    f.AppendFormat("%s:%u", "h", 8443u);
    f.AppendChar('/');
    f.AssignRange(f.c_str(), f.c_str() + 1);
    EXPECT_STREQ(f.c_str(), "h");
    String moved;
    moved.Move(f);
    EXPECT_STREQ(moved.c_str(), "h");
    EXPECT_TRUE(f.IsEmpty());
    moved.Wipe();
    EXPECT_TRUE(moved.IsEmpty());
}

TEST(String, ComparisonRules) {
    EXPECT_LT(String("abc").Compare(String("abcd"), false), 0);
    EXPECT_TRUE(String("abc") < String("abcd"));
    EXPECT_FALSE(String("abcd") < String("abc"));
    EXPECT_TRUE(String("Content-Type").Equals(String("content-type"), true));
    EXPECT_FALSE(String("Content-Type").Equals(String("content-type"), false));
    EXPECT_EQ(String("ABC").CompareNoCase("abc"), 0);
    EXPECT_EQ(String("ABC").CompareNoCase(nullptr), 1);

    // Ordering agrees with equality on texts holding NUL bytes.
    String a, b;
    a.Assign("x\0a", 3);
    b.Assign("x\0b", 3);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a < b || b < a);
    std::map<String, int> m;
    m[a] = 1;
    m[b] = 2;
    EXPECT_EQ(m.size(), 2u);
}

TEST(String, CopiesMovesAndAssignBytes) {
    String src = String::Copy("text");
    String copy(src);
    EXPECT_NE(copy.c_str(), src.c_str());
    EXPECT_TRUE(copy == src);
    String moved(std::move(copy));
    EXPECT_STREQ(moved.c_str(), "text");
    EXPECT_EQ(copy.c_str(), cvsrv::kEmptyText);
    String target = String::Copy("old");
    target = std::move(moved);
    EXPECT_STREQ(target.c_str(), "text");
    EXPECT_EQ(moved.Capacity(), 0u);

    String e(String(""));
    EXPECT_EQ(e.Capacity(), 0u);

    String t = String::Copy("abc");
    t.AssignBytes("\0zz", 3);
    EXPECT_EQ(t.Capacity(), 0u);
    t.AssignBytes("line", 4);
    EXPECT_STREQ(t.c_str(), "line");
    EXPECT_EQ(t.Capacity(), 15u);

    EXPECT_STREQ((String("a") + "b").c_str(), "ab");
    EXPECT_STREQ(("a" + String("b")).c_str(), "ab");
    String sum = String("abc") + String("def");
    EXPECT_EQ(sum.Capacity(), 15u);
    EXPECT_STREQ(sum.c_str(), "abcdef");
}

TEST(String, GetEnv) {
    String s("keep");
    unsetenv("CVSRV_TEST_VAR");
    EXPECT_FALSE(s.GetEnv("CVSRV_TEST_VAR"));
    EXPECT_STREQ(s.c_str(), "keep");
    setenv("CVSRV_TEST_VAR", "value", 1);
    EXPECT_TRUE(s.GetEnv("CVSRV_TEST_VAR"));
    EXPECT_STREQ(s.c_str(), "value");
}

TEST(WString, CapacityTableAndBorrowing) {
    // s = 4n + 4 bytes, bucketed, capacity (s - 1) / 4.
    struct Case {
        size_t n;
        uint32_t rounded, exact;
    } cases[] = {{1, 3, 3},    {3, 7, 7},    {7, 11, 11},  {11, 15, 15},
                 {15, 31, 15}, {16, 31, 16}, {31, 63, 31}, {100, 127, 100}};
    for (auto c : cases) {
        WString r, e;
        r.Reserve(c.n, false);
        e.Reserve(c.n, true);
        EXPECT_EQ(r.Capacity(), c.rounded) << c.n;
        EXPECT_EQ(e.Capacity(), c.exact) << c.n;
    }
    const wchar_t* lit = L"wide";
    WString w(lit);
    EXPECT_EQ(w.Capacity(), 0u);
    w.Append(L"!", 1);
    EXPECT_EQ(w.Length(), 5u);
    EXPECT_STREQ(lit, L"wide");
    EXPECT_EQ(wcscmp(w.c_str(), L"wide!"), 0);
    w.Append(w.c_str(), w.Length());
    EXPECT_EQ(wcscmp(w.c_str(), L"wide!wide!"), 0);
    w.Assign(w.c_str() + 5, 5);
    EXPECT_EQ(wcscmp(w.c_str(), L"wide!"), 0);
    w.SetLength(0);
    EXPECT_EQ(w.c_str(), cvsrv::kEmptyWideText);
}

TEST(ByteArray, CapacityTable) {
    struct Case {
        uint64_t n, rounded, exact;
    } cases[] = {{1, 16, 16},  {7, 16, 16},   {8, 32, 16},     {15, 32, 16},   {16, 48, 32},
                 {20, 48, 32}, {31, 48, 32},  {32, 64, 48},    {47, 64, 48},   {48, 64, 64},
                 {63, 64, 64}, {64, 128, 64}, {100, 128, 100}, {128, 256, 128}};
    for (auto c : cases) {
        ByteArray r, e;
        r.Reserve(c.n, false);
        e.Reserve(c.n, true);
        EXPECT_EQ(r.Capacity(), c.rounded) << c.n;
        EXPECT_EQ(e.Capacity(), c.exact) << c.n;
    }
    ByteArray a;
    a.Reserve(0, false);
    EXPECT_EQ(a.Data(), nullptr);
}

// A request above 4 GiB must not be cut to 32 bits and allocate a tiny block.
TEST(ByteArray, GrowthAbove4GiBDoesNotWrap) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an 8 GiB block is too much for the sanitizer's shadow memory";
#endif
    ByteArray a;
    const uint64_t n = (uint64_t{1} << 32) + 10;
    try {
        a.Reserve(n, false);
        EXPECT_GE(a.Capacity(), n);
        a.Data()[n - 1] = 1; // inside the block
    } catch (const std::bad_alloc&) {
        EXPECT_EQ(a.Capacity(), 0u); // refused, not wrapped
    }
}

TEST(ByteArray, AppendCopyRotate) {
    ByteArray a("abcdef", 6);
    a.Append(a.Data(), a.Length());
    a.Append(a.Data(), a.Length());
    a.Append(a.Data(), a.Length());
    EXPECT_EQ(a.Length(), 48u);
    EXPECT_EQ(memcmp(a.Data() + 42, "abcdef", 6), 0);
    ByteArray b(a);
    EXPECT_TRUE(a == b);
    uint8_t r[] = {'1', '2', '3', 'a', 'b'};
    cvsrv::RotateBytes(r, r + 3, r + 5);
    EXPECT_EQ(memcmp(r, "ab123", 5), 0);
    cvsrv::RotateBytes(r, r + 1, r + 5);
    EXPECT_EQ(memcmp(r, "b123a", 5), 0);
}

TEST(ByteArray, StringPairListLookup) {
    ByteArray headers;
    cvsrv::AppendElement<cvsrv::StringPair>(headers, String("Host"), String("bmc"));
    cvsrv::AppendElement<cvsrv::StringPair>(headers, String("Content-Type"),
                                            String("application/json"));
    for (int i = 0; i < 20; ++i) // forces the raw buffer to move
        cvsrv::AppendElement<cvsrv::StringPair>(headers, String::Formatted("X-%d", i),
                                                String::Formatted("%d", i));
    EXPECT_STREQ(cvsrv::FindStringPairValue(headers, String("content-type")).c_str(),
                 "application/json");
    EXPECT_STREQ(cvsrv::FindStringPairValue(headers, String("x-19")).c_str(), "19");
    EXPECT_EQ(cvsrv::FindStringPairValue(headers, String("absent")).Length(), 0u);
    cvsrv::DestroyElements<cvsrv::StringPair>(headers);
    EXPECT_EQ(headers.Length(), 0u);

    cvsrv::StringPair p(String::Copy("n"), String::Copy("v"));
    cvsrv::StringPair q(std::move(p));
    EXPECT_STREQ(q.name.c_str(), "n");
    EXPECT_EQ(p.name.c_str(), cvsrv::kEmptyText);
    EXPECT_EQ(p.value.c_str(), cvsrv::kEmptyText);
}

} // namespace
