// Hex dump of a byte buffer through the assistant daemons' debug lines.
#pragma once

#include <cstdint>

extern "C" {
void dump_raw(const uint8_t* buffer, int size);
}
