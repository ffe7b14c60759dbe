// The NVRAM calls are called from C: without memory they return 1, they do
// not throw. Every allocation fails while `failAllocations` is set (--wrap).
#include "nvram.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

static bool failAllocations = false;

extern "C" void* __real__Znwm(size_t size);
extern "C" void* __wrap__Znwm(size_t size) {
    if (failAllocations)
        throw std::bad_alloc();
    return __real__Znwm(size);
}
extern "C" void* __real__Znam(size_t size);
extern "C" void* __wrap__Znam(size_t size) {
    if (failAllocations)
        throw std::bad_alloc();
    return __real__Znam(size);
}
extern "C" void* __real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t& tag);
extern "C" void* __wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t& tag) {
    return failAllocations ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}
extern "C" void* __real__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t& tag);
extern "C" void* __wrap__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t& tag) {
    return failAllocations ? nullptr : __real__ZnamRKSt9nothrow_t(size, tag);
}

namespace {

TEST(NvramWithoutMemory, CallsReturnOne) {
    uint8_t value[4] = {30, 0, 0, 0};
    uint8_t status = 0x55;
    uint32_t length = 9;
    failAllocations = true;
    int set = -1, get = -1;
    bool threw = false;
    try {
        set = OsSetEV(-1, "ZRHVM8", value, sizeof value, &status);
        get = OsGetEV(-1, "ZRHVM8", value, sizeof value, &status, &length);
    } catch (...) {
        threw = true;
    }
    failAllocations = false;
    EXPECT_FALSE(threw);
    EXPECT_EQ(set, 1);
    EXPECT_EQ(get, 1);
    EXPECT_EQ(status, 0x55); // untouched
    EXPECT_EQ(length, 0u);
}

} // namespace
