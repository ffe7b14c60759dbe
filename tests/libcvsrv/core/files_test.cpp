#include "files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace cvsrv;

namespace {

std::string writeTemp(const std::string& name, const std::string& content) {
    std::string path = "/tmp/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::vector<std::string> lines(const std::string& content) {
    TextFileReader r;
    EXPECT_TRUE(r.Load(writeTemp("lines.txt", content).c_str()));
    std::vector<std::string> out;
    while (char* l = r.ReadLine())
        out.push_back(l);
    return out;
}

TEST(TextFileReader, Lines) {
    using V = std::vector<std::string>;
    struct Case {
        std::string content;
        V want;
    } cases[] = {
        {"a\r\nb", {"a", "b"}}, {"a\nb\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}}, {"", {}},
        {"\n", {""}},           {"x\ry\n", {"x"}},      {"no end", {"no end"}},
    };
    for (auto& c : cases)
        EXPECT_EQ(lines(c.content), c.want) << c.content;

    TextFileReader r;
    EXPECT_EQ(r.ReadLine(), nullptr);
    EXPECT_FALSE(r.Load("/tmp/does-not-exist"));
}

TEST(TextFileReader, Split) {
    struct Case {
        const char* line;
        bool ok;
        const char* key;
        const char* value;
    } cases[] = {
        {"  user \t=  admin  ", true, "user", "admin"},
        {"key=", true, "key", ""},
        {"name = two words ", true, "name", "two words"},
        {"a=b=c", true, "a", "b=c"},
        {"no separator", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
        {"   ", false, nullptr, nullptr},
    };
    for (auto& c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.line);
        char *k = nullptr, *v = nullptr;
        ASSERT_EQ(TextFileReader::Split(buf, &k, &v, '='), c.ok) << c.line;
        if (c.ok) {
            EXPECT_STREQ(k, c.key) << c.line;
            EXPECT_STREQ(v, c.value) << c.line;
        }
    }
}

TEST(FileData, LoadKeepsTwoNulsAndLimits) {
    FileData d;
    ASSERT_TRUE(d.Load(writeTemp("empty.bin", "").c_str()));
    EXPECT_EQ(d.data.Length(), 0u);
    ASSERT_TRUE(d.Load(writeTemp("data.bin", std::string("ab\0c", 4)).c_str()));
    ASSERT_EQ(d.data.Length(), 4u);
    EXPECT_EQ(memcmp(d.data.Data(), "ab\0c\0\0", 6), 0);
    ASSERT_TRUE(d.LoadAndAppend("/tmp/data.bin"));
    EXPECT_EQ(d.data.Length(), 8u);
    EXPECT_FALSE(d.Load("/tmp/does-not-exist"));

    // One byte over the limit is refused by both readers (sparse file).
    std::string big = "/tmp/big.bin";
    FILE* f = fopen(big.c_str(), "w");
    ASSERT_EQ(ftruncate(fileno(f), kMaxFileSize + 1), 0);
    fclose(f);
    EXPECT_FALSE(d.Load(big.c_str()));
    TextFileReader r;
    EXPECT_FALSE(r.Load(big.c_str()));
    unlink(big.c_str());
}

TEST(Path, SplitCombineExtensions) {
    struct Split {
        const char *path, *dir, *file;
    } splits[] = {{"/tmp/x.log", "/tmp/", "x.log"}, {"x.log", "", "x.log"}, {"/tmp/", "/tmp/", ""}};
    for (auto& c : splits) {
        String d("junk"), f("junk");
        Path::SplitPath(String(c.path), d, f);
        EXPECT_STREQ(d.c_str(), c.dir) << c.path;
        EXPECT_STREQ(f.c_str(), c.file) << c.path;
    }
    const char* p1[] = {"/p", "q", "/r", "s"};
    EXPECT_STREQ(Path::Combine(4, p1).c_str(), "/r/s");
    const char* p2[] = {"p/", "q"};
    EXPECT_STREQ(Path::Combine(2, p2).c_str(), "p/q");
    const char* p3[] = {"a", nullptr, "", "b"};
    EXPECT_STREQ(Path::Combine(4, p3).c_str(), "a/b");

    EXPECT_STREQ(Path::GetFileNameWithoutExtension(String("/d/name.tar.gz")).c_str(), "name.tar");
    EXPECT_STREQ(Path::GetFileNameWithoutExtension(String("/d/.hidden")).c_str(), "");
    EXPECT_STREQ(Path::GetFileNameWithoutExtension(String("/d/plain")).c_str(), "plain");
    EXPECT_STREQ(Path::GetExtension(String("/d/a.pem")).c_str(), "pem");
    EXPECT_STREQ(Path::GetExtension(String("/d.x/a")).c_str(), "");
    EXPECT_STREQ(Path::ChangeExtension(String("/d/a.pem"), ".pfx").c_str(), "/d/a.pfx");
    EXPECT_STREQ(Path::ChangeExtension(String("/d.x/a"), "pem").c_str(), "/d.x/a.pem");
    EXPECT_STREQ(Path::ChangeExtension(String("/d/a.pem"), nullptr).c_str(), "/d/a");
    EXPECT_TRUE(Path::HasExtension(String("a.b")));
    EXPECT_FALSE(Path::HasExtension(String("a.b/c")));
    EXPECT_STREQ(Path::Normalize(String("/a//b/./c/../d")).c_str(), "/a/b/d");
    EXPECT_STREQ(GetApplicationFile("x").c_str(), "./x");
}

TEST(Path, FileListAndTempNames) {
    mkdir("/tmp/list", 0700);
    for (const char* n : {"a.PEM", "b.pem", "c.txt"})
        writeTemp(std::string("list/") + n, "x");
    ByteArray list = GetFileList(String("/tmp/list/*.pem"));
    std::vector<std::string> names;
    for (size_t i = 0; i < ElementCount<String>(list); ++i)
        names.push_back(ElementAt<String>(list, i)->c_str());
    DestroyElements<String>(list);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/tmp/list/a.PEM", "/tmp/list/b.pem"}));
    EXPECT_EQ(GetFileList(String("/tmp/no-such-dir/*")).Length(), 0u);
    EXPECT_STREQ(GetFirstFile(String("/tmp/list/*.txt")).c_str(), "/tmp/list/c.txt");

    String a, b;
    ASSERT_TRUE(GenerateTempFileName(a));
    ASSERT_TRUE(GenerateTempFileName(b));
    EXPECT_NE(a.ToStdString(), b.ToStdString());
    EXPECT_EQ(a.ToStdString().rfind("/tmp/cvl", 0), 0u);
    EXPECT_TRUE(Path::IsRegularFile(a.c_str()));
    unlink(a.c_str());
    unlink(b.c_str());
}

} // namespace
