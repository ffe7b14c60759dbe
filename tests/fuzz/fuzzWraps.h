// What the link-time wraps of fuzzWraps.cpp serve: the output that the next
// popen() hands back, in place of running a host command.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zavfuzz {
void setCommandOutput(const uint8_t* data, size_t size);
// Number of popen() calls since the last setCommandOutput.
unsigned commandCount();
} // namespace zavfuzz
