// Allocation functions of the service library: an exhausted heap is the one
// condition it reports by exception (std::bad_alloc).
#pragma once

#include <cstddef>

void* AllocMem(size_t size);
void* AllocZeroMem(size_t count, size_t size);
// On failure the old block stays as it was.
void* ReallocMem(void* block, size_t size);
void FreeMem(void* block) noexcept;

// Allocator for the JSON reader; keeps no state.
class JSAllocator {
  public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size);
    void* Realloc(void* block, size_t oldSize, size_t newSize);
    static void Free(void* block) noexcept;
};
