// The one place the channel stack reads the time and waits, so tests can run
// the retry and reset paths without real waiting.
#pragma once

#include <cstdint>

namespace cvsrv::klixclock {

// Milliseconds on a monotonic clock.
uint64_t NowMs();
void SleepMs(uint32_t ms);

// A test's replacement: a null function keeps the real one.
struct Hooks {
    uint64_t (*now)() = nullptr;
    void (*sleep)(uint32_t ms) = nullptr;
};
void SetHooks(const Hooks& hooks);

} // namespace cvsrv::klixclock
