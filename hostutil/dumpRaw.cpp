#include "dumpRaw.h"

#include "logging.h"

#include <cstdio>

extern "C" void dump_raw(const uint8_t* buffer, int size) {
    if (buffer == nullptr || size < 0)
        size = 0;
    int full = size - size % 16;
    logQrndDebug("dump_raw(): size of buf is [%d], count1 [%d], count2 [%d]\n", size, full,
                 size % 16);
    for (int i = 0; i < full; i += 16) {
        const uint8_t* b = buffer + i;
        logQrndDebug("%02x %02x %02x %02x  %02x %02x %02x %02x  %02x %02x %02x %02x  %02x %02x "
                     "%02x %02x\n",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
    }
    if (full == size)
        return;
    char line[256];
    int at = 0;
    for (int i = full; i < size && at + 4 < static_cast<int>(sizeof line); ++i)
        at += snprintf(line + at, sizeof line - at, "%02x ", buffer[i]);
    line[at] = '\0';
    logQrndDebug("%s\n", line);
}
