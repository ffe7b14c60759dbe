// Back end of the PCI slot and function tables: copies of the PCI device
// table and of the SMBIOS system-slot records, taken once at start-up, and
// the loads that build the tables' rows from them.
#pragma once

#include "pciDb.h"
#include "mibTable.h"

#include <cstdint>

extern "C" {

void netsnmp_arch_pci_init(void);
void netsnmp_arch_pci_deinit(void);
int pcislot_container_load(netsnmp_container* container);
int pcifunc_load(netsnmp_container* container);

// The module's copy of the PCI device table (nullptr and 0 before the PCI
// back end has started); the NVMe part reads it and sets kernel names in it.
PciDeviceInfo* kvrSe_pci_copy(int* count);
}

namespace zav::se {

// A slot-table row: index segment, segment * 65536 + bus, device, function,
// slot number.
struct PciSlotRow {
    mib::RowIndex<5> head;
    uint8_t ids[8];   // "%04X%04X" of vendor and device; 0xFF bytes for an empty slot
    char name[257];   // product name, "(Empty)" for an empty slot
    long busWidth;    // SMBIOS data bus width - 2, or 2
    long unanswered;  // stored 2, answered noSuchObject
    long empty;       // 0 with a device, 2 empty
    long kind;        // 6 PCI Express kinds, else 2
    long present;     // 1 with a device, 2 empty
};

// A function-table row: index segment, segment * 65536 + bus, device, function.
struct PciFuncRow {
    mib::RowIndex<4> head;
    uint8_t classBytes[3]; // programming interface, subclass, class
    char classText[82];
    long deviceId;
    long vendorId;
    long revision;
    long interruptLine;
    long capabilities; // 2 with a capabilities list, else 3
};

const char* pciClassText(uint32_t classCode, uint32_t subClassCode);
long pciSlotKind(uint32_t slotType);
// Column 6 of a device row: the first PCI, Mezzanine, OCP or Storage slot
// record with the slot id, its data bus width - 2; else 2.
long pciSlotBusWidth(const SmBiosSystemSlot* slots, int count, uint32_t slotNumber);

} // namespace zav::se
