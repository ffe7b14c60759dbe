// getResponse against a channel whose writes report a busy device.
#include "bmcSim.h"
#include "channel.h"

#include <gtest/gtest.h>

#include <cerrno>

// The device write, replaced at link time (--wrap): the first busyWrites
// calls fail with EBUSY, later ones go to the real device.
static int busyWrites = 0;
static int writeCalls = 0;
extern "C" ssize_t __real__ZN5devio5writeEiPKvm(int fd, const void* buffer, size_t length);
extern "C" ssize_t __wrap__ZN5devio5writeEiPKvm(int fd, const void* buffer, size_t length) {
    if (writeCalls++ < busyWrites) {
        errno = EBUSY;
        return -1;
    }
    return __real__ZN5devio5writeEiPKvm(fd, buffer, length);
}

namespace {

TEST(ChannelBusyTest, TenBusyWritesFailWithoutReading) {
    zavtest::BmcSim sim(6);
    struct Case {
        int busy;
        int expected;
        size_t requests;
    };
    const Case cases[] = {{9, 0, 1}, {10, -1, 0}, {50, -1, 0}};
    for (const Case& c : cases) {
        sim.clearRequests();
        busyWrites = c.busy;
        writeCalls = 0;
        int fd = openMP(nullptr);
        ASSERT_GE(fd, 0);
        uint8_t request[8] = {0};
        uint8_t reply[100] = {0};
        int received = -1;
        EXPECT_EQ(getResponse(fd, 0x0002, request, sizeof request, reply, sizeof reply, &received),
                  c.expected)
            << c.busy;
        EXPECT_LE(writeCalls, 10) << c.busy;
        EXPECT_EQ(received, c.expected == 0 ? 100 : -1) << c.busy;
        closeMP(fd);
        EXPECT_EQ(sim.requests({"\"event\": \"request\""}).size(), c.requests) << c.busy;
    }
}

} // namespace
