// The hypervisor's user-world library, as far as the suite uses it: the
// host's version record.
#pragma once

#include <cstddef>

extern "C" {

inline constexpr size_t VMKUSER_VERSION_TEXT = 64;

typedef struct {
    char product[VMKUSER_VERSION_TEXT];        // "VMware ESXi"
    char productVersion[VMKUSER_VERSION_TEXT]; // "8.0.3"
    char releaseUpdate[VMKUSER_VERSION_TEXT];  // "3"
    char releasePatch[VMKUSER_VERSION_TEXT];   // "0"
    int build;
} VmkuserVersionInfo;

// 0 on success, -1 when the record cannot be read (the output is then zeroed).
int VmkuserVersion_GetUniqueSystemVersion(VmkuserVersionInfo* info);
}
