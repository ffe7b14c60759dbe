// The NIC module's own copy of the network-class PCI functions, with each
// function's port on its device, taken once when the NIC library starts.
#pragma once

#include "pciDb.h"

#include <cstdint>

extern "C" {

typedef struct {
    PciDeviceInfo info;
    uint32_t portIndex; // position among the consecutive functions of its device, from 0
    uint8_t reserved[12];
} NicPciEntry;

int nicPciCacheBuild(void);
int nicPciCacheFree(void);
const NicPciEntry* nicPciCacheEntries(int* count);

// 0 with the ids for the "%x:%x:%x.%x" address text; 1 when none matches.
int nicPciGetIds(const char* address, uint16_t* vendorId, uint16_t* deviceId,
                 uint16_t* subVendorId, uint16_t* subId);
// The slot of segment, bus and device/function byte; -1 when none.
int nicPciGetSlot(uint32_t segment, uint32_t bus, uint32_t devFunc);
// 0 when 255 or none matches.
uint32_t nicPciGetInterruptLine(uint32_t segment, uint32_t bus, uint32_t device,
                                uint32_t function);
int get_pci_boardname(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function,
                      char* name, size_t size);
// 0; *port = port index + 1, left as it is when none matches.
int nicPciGetPort(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function,
                  int32_t* port);
}
