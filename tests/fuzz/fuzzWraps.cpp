// Link-time wraps that keep a fuzz target off the machine: no host command
// runs, no process forks or is signalled, no syslog line is written. popen()
// reads the bytes a target set with setCommandOutput.
#include "fuzzWraps.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace {
const uint8_t* g_output = nullptr;
size_t g_size = 0;
unsigned g_count = 0;
} // namespace

namespace zavfuzz {
void setCommandOutput(const uint8_t* data, size_t size) {
    g_output = data;
    g_size = size;
    g_count = 0;
}
unsigned commandCount() { return g_count; }
} // namespace zavfuzz

extern "C" {

FILE* __wrap_popen(const char*, const char* mode) {
    ++g_count;
    if (mode == nullptr || mode[0] != 'r')
        return fopen("/dev/null", "w");
    if (g_size == 0)
        return fopen("/dev/null", "r");
    return fmemopen(const_cast<uint8_t*>(g_output), g_size, "r");
}

int __wrap_pclose(FILE* f) { return f ? (fclose(f), 0) : -1; }

int __wrap_system(const char*) { return -1; }

pid_t __wrap_fork(void) {
    errno = EAGAIN;
    return -1;
}

int __wrap_kill(pid_t, int) {
    errno = EPERM;
    return -1;
}

void __wrap_syslog(int, const char*, ...) {}
void __wrap_vsyslog(int, const char*, va_list) {}
void __wrap_openlog(const char*, int, int) {}
}
