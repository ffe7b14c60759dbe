// getResponse over the vNIC websocket against the channel device, both
// served by the simulated BMC, timed in this process. Run inside the sandbox:
//
//     testbed/sandbox -- build/tests/bin/vnicws_bench [COUNT]
#include "bmcSim.h"
#include "channel.h"
#include "hostFlags.h"
#include "vnicSession.h"
#include "vnicWs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace zav::channel;
using Clock = std::chrono::steady_clock;

struct Timing {
    double response;    // getResponse on an open channel
    double openedEach;  // openMP + getResponse + closeMP, as the short callers do
};

double msPer(Clock::time_point start, int count) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
}

bool statusExchange(int fd) {
    uint8_t request[8] = {0};
    uint8_t reply[128];
    return getResponse(fd, kCmdStatus, request, 8, reply, sizeof reply, nullptr) == 0;
}

bool measure(int count, Timing* t) {
    int fd = openMP(nullptr);
    if (fd < 0) {
        fprintf(stderr, "no channel\n");
        return false;
    }
    statusExchange(fd); // the handshake and first-use costs
    auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (!statusExchange(fd)) {
            fprintf(stderr, "getResponse %d failed\n", i);
            return false;
        }
    t->response = msPer(start, count);
    closeMP(fd);
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        int each = openMP(nullptr);
        bool ok = each >= 0 && statusExchange(each);
        closeMP(each);
        if (!ok) {
            fprintf(stderr, "opened exchange %d failed\n", i);
            return false;
        }
    }
    t->openedEach = msPer(start, count);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? atoi(argv[1]) : 200;
    if (count <= 0)
        count = 200;
    zavtest::BmcSim sim(7);
    std::string token = zavtest::vnicSessionToken();
    if (token.empty()) {
        fprintf(stderr, "no session from the simulated BMC\n");
        return 1;
    }
    initVnicHandles();
    Timing device{}, ws{};
    g_isVyr7OrAbove = 0;
    bool ok = measure(count, &device);
    g_isVyr7OrAbove = 1;
    g_vnicAuthToken = token.c_str();
    ok = ok && measure(count, &ws);
    if (!ok) {
        fprintf(stderr, "an exchange failed\n");
        return 1;
    }
    printf("%d exchanges each (ms per exchange)   device   websocket   ratio\n", count);
    printf("getResponse, open channel            %7.3f   %9.3f   %5.2f\n", device.response,
           ws.response, ws.response / device.response);
    printf("openMP + getResponse + closeMP       %7.3f   %9.3f   %5.2f\n", device.openedEach,
           ws.openedEach, ws.openedEach / device.openedEach);
    return 0;
}
