// The heartbeat interval from a test file instead of the BMC's variable, so
// the heartbeat can be driven end to end while the BMC transport is missing.
// Linked into a test build of the daemon through --wrap.
#include "nvram.h"

#include <cstdio>

extern "C" {
long __real_getIntervalEV(IntervalEvKind kind);
long __wrap_getIntervalEV(IntervalEvKind kind);
}

long __wrap_getIntervalEV(IntervalEvKind kind) {
    FILE* f = kind == IntervalEvHeartbeat ? fopen("/tmp/heartbeat/ZRHVM8", "r") : nullptr;
    if (f == nullptr)
        return __real_getIntervalEV(kind);
    long seconds = 0;
    if (fscanf(f, "%ld", &seconds) != 1)
        seconds = 0;
    fclose(f);
    return seconds;
}
