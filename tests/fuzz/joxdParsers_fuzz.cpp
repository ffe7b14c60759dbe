// The health-log daemon's parsers of host command output: the platform
// listing's UUID line. Input: one line of text.
#include "blackbox.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    cvsrv::String uuid = SystemUUIDFromLine(line.c_str());
    // At most 64 bytes of two digits and four dashes.
    if (uuid.Length() > 64 * 2 + 4)
        __builtin_trap();
    return 0;
}
