// Shared pieces of the channel stack's tests: a clock whose waits cost no
// real time, and the BMC simulator with the KLIX module around each test.
#pragma once

#include "../../hostutil/bmcSim.h"
#include "klix.h"
#include "klixClock.h"
#include "klixSecurity.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace zavtest {

// Real time plus every wait that was asked for, so deadlines still pass.
struct FastClock {
    static inline uint64_t offset = 0;
    static inline std::vector<uint32_t> sleeps;
    static uint64_t Now() {
        using namespace std::chrono;
        return static_cast<uint64_t>(
                   duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) +
               offset;
    }
    static void Sleep(uint32_t ms) {
        sleeps.push_back(ms);
        offset += ms;
    }
    static void Install() {
        sleeps.clear();
        cvsrv::klixclock::SetHooks({&Now, &Sleep});
    }
    static void Remove() { cvsrv::klixclock::SetHooks({}); }
    static size_t Count(uint32_t ms) {
        size_t n = 0;
        for (uint32_t s : sleeps)
            n += s == ms;
        return n;
    }
};

// The simulator (generation and extra control settings), the fast clock and
// an initialised KLIX module for each test.
class KlixSimTest : public ::testing::Test {
  protected:
    // Channels run in clear unless `secure`: the tables of the channel API
    // are about the channel, not the security layer.
    void StartBmc(int generation, const std::string& extraControl = "", bool secure = false) {
        bmc = std::make_unique<BmcSim>(generation);
        if (!extraControl.empty())
            bmc->control("{\"generation\": " + std::to_string(generation) + ", " + extraControl +
                         "}");
        FastClock::Install();
        KlixSec_ForgetStatus();
        KlixInitialize(nullptr);
        if (!secure)
            KlixDisableSecurity();
    }
    void SetBmc(int generation, const std::string& control) {
        bmc->control("{\"generation\": " + std::to_string(generation) +
                     (control.empty() ? "" : ", " + control) + "}");
    }
    void TearDown() override {
        if (bmc) {
            KlixTerminate();
            FastClock::Remove();
        }
        KlixEnableSecurity();
    }
    // Requests of one command as the simulator logged them.
    std::vector<std::string> Requests(int command) const {
        return bmc->requests(
            {"\"event\": \"request\"", "\"command\": " + std::to_string(command) + ","});
    }
    // The logged requests once at least `atLeast` are there (the simulator
    // logs a moment after it answers), at most 2 s.
    std::vector<std::string> Logged(const std::vector<std::string>& fragments,
                                    size_t atLeast) const {
        std::vector<std::string> found;
        for (int i = 0; i < 40; ++i) {
            found = bmc->requests(fragments);
            if (found.size() >= atLeast)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return found;
    }
    std::unique_ptr<BmcSim> bmc;
};

inline std::vector<uint8_t> Packet(uint16_t length, uint16_t command, uint16_t sequence = 0x1234) {
    std::vector<uint8_t> p(length, 0);
    KLIXHDR h{length, sequence, command, 0, 0};
    std::memcpy(p.data(), &h, sizeof h);
    return p;
}

} // namespace zavtest
