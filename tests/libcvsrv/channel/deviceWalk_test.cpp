// The device layer's walk over the channel devices, seen through the opens
// it makes (devio::open wrapped at link time).
#include "klixDevice.h"
#include "klixTestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

static std::map<std::string, int> opens;

extern "C" int __real__ZN5devio4openEPKci(const char* path, int flags);
extern "C" int __wrap__ZN5devio4openEPKci(const char* path, int flags) {
    ++opens[path];
    return __real__ZN5devio4openEPKci(path, flags);
}

namespace {

TEST(DeviceWalk, EveryHeldDeviceIsTriedExactlyOnce) {
    zavtest::BmcSim bmc(6);
    bmc.control("{\"generation\": 6, \"faults\": {\"busy\": true}}");
    zavtest::FastClock::Install();
    ASSERT_EQ(KvrCiInitialize(nullptr), KvrCiSuccess);
    ASSERT_EQ(KvrCiDeviceCount(), 16);
    for (int round = 0; round < 5; ++round) { // each from its own random start
        opens.clear();
        KVRCI_CHANNEL* h = nullptr;
        EXPECT_EQ(KvrCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), KvrCiErrNoChannel);
        ASSERT_EQ(opens.size(), 16u) << round;
        for (const auto& [path, count] : opens) {
            EXPECT_EQ(path.rfind("/vmfs/devices/char/vmkdriver/cvvyr-d0ccb", 0), 0u) << path;
            EXPECT_EQ(count, 1) << path;
        }
    }
    KvrCiTerminate();
    zavtest::FastClock::Remove();
}

} // namespace
