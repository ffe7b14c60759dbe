#include "memory.h"

#include "debugLog.h"

#include <cstdlib>
#include <new>

void* AllocMem(size_t size) {
    void* p = malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* AllocZeroMem(size_t count, size_t size) {
    void* p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* ReallocMem(void* block, size_t size) {
    // realloc(p, 0) frees p and may return null: that must not pass for a failure
    // that kept the old block.
    void* p = realloc(block, size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void FreeMem(void* block) noexcept {
    free(block);
}

void* JSAllocator::Malloc(size_t size) {
    if (size == 0)
        return nullptr;
    return AllocMem(size);
}

void* JSAllocator::Realloc(void* block, size_t /*oldSize*/, size_t newSize) {
    if (newSize == 0) {
        if (DebugIsEnabled(8))
            DebugPrint("JSAllocator::Realloc() nullptr end\n");
        FreeMem(block);
        return nullptr;
    }
    return ReallocMem(block, newSize);
}

void JSAllocator::Free(void* block) noexcept {
    FreeMem(block);
}
