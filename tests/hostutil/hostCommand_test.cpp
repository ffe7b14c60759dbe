#include "hostCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

using zav::host::commandNumber;
using zav::host::HostCommand;

std::vector<std::string> linesOf(HostCommand& cmd, size_t size = 256) {
    std::vector<std::string> lines;
    std::vector<char> buf(size);
    while (cmd.readLine(buf.data(), buf.size()))
        lines.emplace_back(buf.data());
    return lines;
}

TEST(HostCommandTest, ArgumentVectorRunsNoShell) {
    unlink("/tmp/owned");
    const char* hostile = "vmhba1;touch${IFS}/tmp/owned $(touch /tmp/owned) `touch /tmp/owned`";
    const char* argv[] = {"/bin/echo", hostile, nullptr};
    HostCommand cmd;
    ASSERT_TRUE(cmd.startArgv(argv));
    EXPECT_EQ(linesOf(cmd), std::vector<std::string>{hostile});
    EXPECT_EQ(cmd.finish(), 0);
    EXPECT_NE(access("/tmp/owned", F_OK), 0);

    const char* relative[] = {"echo", "x", nullptr};
    EXPECT_FALSE(HostCommand().startArgv(relative));
    const char* missing[] = {"/nonexistent/tool", nullptr};
    HostCommand none;
    EXPECT_FALSE(none.startArgv(missing) && none.finish() == 0);
}

TEST(HostCommandTest, LinesStatusAndCuts) {
    HostCommand cmd;
    ASSERT_TRUE(cmd.startShell("printf 'one\\n\\n%03000d\\nlast' 0; exit 3"));
    // A line longer than the buffer is cut, not split into further lines.
    EXPECT_EQ(linesOf(cmd, 16),
              (std::vector<std::string>{"one", "", std::string(15, '0'), "last"}));
    EXPECT_EQ(cmd.finish(), 3);
    EXPECT_EQ(cmd.finish(), -1);

    long n = -1;
    EXPECT_TRUE(commandNumber("printf '   7 lines\\n'", &n));
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(commandNumber("true", &n));
    EXPECT_EQ(n, 0);
}

} // namespace
