#include "klixClock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace cvsrv::klixclock {
namespace {

std::atomic<uint64_t (*)()> g_now{nullptr};
std::atomic<void (*)(uint32_t)> g_sleep{nullptr};

} // namespace

uint64_t NowMs() {
    if (auto now = g_now.load())
        return now();
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(uint32_t ms) {
    if (auto sleep = g_sleep.load()) {
        sleep(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SetHooks(const Hooks& hooks) {
    g_now = hooks.now;
    g_sleep = hooks.sleep;
}

} // namespace cvsrv::klixclock
