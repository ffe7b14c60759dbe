#include "markers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace zav;

std::string content(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class MarkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir("/opt/zavdv", 0755);
        mkdir(marker::kDir, 0755);
        for (const char* p :
             {marker::kQrnrevRunning, marker::kQrnrevZavStop, marker::kQrnrevBmcStop})
            unlink(p);
    }
};

TEST_F(MarkerTest, RunningMarkerLifecycle) {
    EXPECT_EQ(isQrnrevRunning(), 0);
    EXPECT_EQ(clearQrnrevRunning(), -1) << "removing a missing marker reports -1";
    setQrnrevRunning();
    EXPECT_EQ(isQrnrevRunning(), 1);
    EXPECT_EQ(clearQrnrevRunning(), 0);
    EXPECT_EQ(isQrnrevRunning(), 0);
}

TEST_F(MarkerTest, ExistingMarkerIsLeftAlone) {
    {
        std::ofstream out(marker::kQrnrevRunning);
        out << "kept";
    }
    setQrnrevRunning();
    marker::create(marker::kQrnrevRunning);
    EXPECT_EQ(content(marker::kQrnrevRunning), "kept");
}

TEST_F(MarkerTest, StopRequestCreatesBothFiles) {
    requestQrnrevStop();
    EXPECT_EQ(isQrnrevZavStop(), 1);
    EXPECT_EQ(isQrnrevBmcStop(), 1);
    EXPECT_EQ(clearQrnrevZavStop(), 0);
    EXPECT_EQ(isQrnrevZavStop(), 0);
    EXPECT_EQ(isQrnrevBmcStop(), 1);
    EXPECT_EQ(clearQrnrevBmcStop(), 0);
    EXPECT_EQ(clearQrnrevBmcStop(), -1);
}

TEST_F(MarkerTest, CreationDoesNotFollowSymbolicLinks) {
    const char* target = "/tmp/marker-target";
    unlink(target);
    ASSERT_EQ(symlink(target, marker::kQrnrevZavStop), 0);
    marker::create(marker::kQrnrevZavStop);
    struct stat st;
    EXPECT_NE(stat(target, &st), 0) << "a marker write must not land at a link's target";
    unlink(marker::kQrnrevZavStop);
}

TEST_F(MarkerTest, MissingDirectoryLosesTheRequestQuietly) {
    marker::create("/opt/zavdv/no-such-dir/marker");
    EXPECT_FALSE(marker::exists("/opt/zavdv/no-such-dir/marker"));
}

} // namespace
