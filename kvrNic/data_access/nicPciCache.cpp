/*
 * Keeps a table of the host's PCI network devices and answers lookups by PCI address from it. The
 * table is built once from the PCI device list and stays until it is freed, after which a new
 * build may fill it again. While building, neighbouring records of one device are numbered as
 * ports. The lookups share one linear search, so before a build, or after a free, they find
 * nothing and take their not-found path.
 */
#include "nicPciCache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

NicPciEntry* g_entries = nullptr;
int g_count = 0;

constexpr uint32_t kNetworkClass = 2;

const NicPciEntry* find(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function) {
    for (int i = 0; i < g_count; ++i) {
        const PciDeviceInfo& d = g_entries[i].info;
        if (d.segment == segment && d.bus == bus && d.device == device && d.function == function)
            return &g_entries[i];
    }
    return nullptr;
}

} // namespace

extern "C" {

// Returns 0 at once if the table exists, and -1 on failure with the globals untouched, so a later
// call can try again.
int nicPciCacheBuild(void) {
    if (g_entries != nullptr)
        return 0;
    int n = getPciDeviceCount(kNetworkClass);
    if (n <= 0)
        return -1;
    std::vector<PciDeviceInfo> records(static_cast<size_t>(n));
    if (getPciDeviceInfo(records.data(), n, kNetworkClass) != 0)
        return -1;
    auto* entries = static_cast<NicPciEntry*>(calloc(static_cast<size_t>(n), sizeof(NicPciEntry)));
    if (entries == nullptr)
        return -1;
    const NicPciEntry* previous = nullptr;
    const NicPciEntry* first = nullptr; // function 0 of the current device
    for (int i = 0; i < n; ++i) {
        NicPciEntry& e = entries[i];
        e.info = records[static_cast<size_t>(i)];
        // Only the record just before is compared, so the numbering relies on functions of one
        // device being adjacent: 03:00.0 and 03:00.1 get port indexes 0 and 1.
        if (previous != nullptr && previous->info.segment == e.info.segment &&
            previous->info.bus == e.info.bus && previous->info.device == e.info.device) {
            e.portIndex = previous->portIndex + 1;
            // The later functions of a multi-port Intel adapter report no
            // subsystem id: they are the same adapter as function 0.
            if (first != nullptr && first->info.vendorId == 0x8086 && e.info.vendorId == 0x8086 &&
                e.info.subsystemId == 0)
                e.info.subsystemId = first->info.subsystemId;
        } else {
            e.portIndex = 0;
            // Null when the device's first record is not function 0; its later functions then keep
            // their own subsystem id.
            first = e.info.function == 0 ? &e : nullptr;
        }
        memset(e.reserved, 0xFF, sizeof e.reserved);
        previous = &e;
    }
    g_entries = entries;
    g_count = n;
    return 0;
}

// Pointers handed out by nicPciCacheEntries are invalid after this call.
int nicPciCacheFree(void) {
    free(g_entries);
    g_entries = nullptr;
    g_count = 0;
    return 0;
}

const NicPciEntry* nicPciCacheEntries(int* count) {
    if (count != nullptr)
        *count = g_count;
    return g_entries;
}

// The address is parsed as hexadecimal, so "0000:3b:00.1" means bus 0x3b, function 1. On a return
// of 1 the outputs are left unwritten.
int nicPciGetIds(const char* address, uint16_t* vendorId, uint16_t* deviceId,
                 uint16_t* subVendorId, uint16_t* subId) {
    unsigned s = 0, b = 0, d = 0, f = 0;
    if (address == nullptr || *address == '\0' || sscanf(address, "%x:%x:%x.%x", &s, &b, &d, &f) != 4)
        return 1;
    const NicPciEntry* e = find(s, b, d, f);
    if (e == nullptr)
        return 1;
    *vendorId = static_cast<uint16_t>(e->info.vendorId);
    *deviceId = static_cast<uint16_t>(e->info.deviceId);
    *subVendorId = static_cast<uint16_t>(e->info.subsystemVendorId);
    *subId = static_cast<uint16_t>(e->info.subsystemId);
    return 0;
}

// devFunc holds the function in its low three bits and the device above them: 0x19 is device 3,
// function 1. An unlisted address gives -1.
int nicPciGetSlot(uint32_t segment, uint32_t bus, uint32_t devFunc) {
    const NicPciEntry* e = find(segment, bus, devFunc >> 3, devFunc & 7);
    return e ? static_cast<int>(e->info.slotNumber) : -1;
}

uint32_t nicPciGetInterruptLine(uint32_t segment, uint32_t bus, uint32_t device,
                                uint32_t function) {
    const NicPciEntry* e = find(segment, bus, device, function);
    // In PCI configuration space 255 means no interrupt line is connected, so it is reported as 0,
    // like an unlisted device.
    if (e == nullptr || e->info.interruptLine == 255)
        return 0;
    return e->info.interruptLine;
}

int get_pci_boardname(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function,
                      char* name, size_t size) {
    const NicPciEntry* e = find(segment, bus, device, function);
    if (e == nullptr || name == nullptr || size == 0)
        return 1;
    snprintf(name, size, "%s", e->info.productName);
    return 0;
}

// Ports count from 1, one above the stored index. An unlisted device leaves the caller's value in
// place and still returns 0.
int nicPciGetPort(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function,
                  int32_t* port) {
    const NicPciEntry* e = find(segment, bus, device, function);
    if (e != nullptr)
        *port = static_cast<int32_t>(e->portIndex + 1);
    return 0;
}
}
