// The shutdown timer stays abortable even when the process that started it
// dies at once after the fork (--wrap=fork makes it do so on demand).
#include "qrndLink.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static bool dieAfterFork = false;

extern "C" pid_t __real_fork();
extern "C" pid_t __wrap_fork() {
    pid_t pid = __real_fork();
    if (pid > 0 && dieAfterFork)
        _exit(0); // before the new timer's pid is recorded
    return pid;
}

namespace {

TEST(ShutdownTimer, RecordedWhenItsStarterDiesAtOnce) {
    initShutdownTimerRecord();
    ASSERT_EQ(shutdownTimerPid(), 0);
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        dieAfterFork = true;
        do_shutdown(1, 3600, "a test");
        _exit(1); // not reached: the wrapper ends this process
    }
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    pid_t timer = 0;
    for (int i = 0; i < 100 && timer == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        timer = shutdownTimerPid();
    }
    ASSERT_GT(timer, 0) << "the running timer is out of an abort's reach";
    EXPECT_EQ(kill(timer, 0), 0);
    kill(timer, SIGKILL);
}

} // namespace
