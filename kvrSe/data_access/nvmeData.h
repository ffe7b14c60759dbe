// Back end of the NVMe disk table: the disks from the management library's
// adapter list, mapped to PCI functions through the host's storage adapter
// list and the module's PCI copy, with each disk's Identify, health log and
// temperature threshold.
#pragma once

#include "nvmeMgmt.h"
#include "pciDb.h"

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct {
    uint32_t segment, bus, device, function; // 0 when no PCI record matched
    char adapterName[256];
    char model[256];
    char serial[256];
    char firmware[256];
    char location[256];
    uint64_t sizeMb;
    int64_t temperature; // degrees Celsius
    int64_t threshold;   // degrees Celsius
    int64_t condition;   // 0 offline, 2 OK, 3 failed
    int64_t wear;
    uint64_t powerOnHours;
    uint64_t percentUsed;
    // Which of the disk's answers came in this refresh or were kept.
    bool thresholdKnown;
} NvmeDiskRecord;

typedef struct {
    char name[256];
    char address[256];
    uint32_t segment, bus, device, function;
} HbaPciAddress;

inline constexpr int NVME_MAX_DISKS = 64;

// Rebuilds the disk array; the count, and the array through out when non-zero.
int get_nvme_disks(NvmeDiskRecord** out);
// Rows of the host's storage adapter list with a PCI address; -1 when the list
// cannot be read.
int gen_hba_pciaddress_table(HbaPciAddress* table, int max);
void update_pciaddress_table(const HbaPciAddress* table, int count);
// PCI facts of the adapter from the PCI copy; all 0 when no record matches.
void get_nvme_pci_info(const char* adapter, uint32_t* segment, uint32_t* bus, uint32_t* device,
                       uint32_t* function, int* bay, uint32_t* subVendorId, uint32_t* vendorId,
                       uint32_t* deviceId);
// The previous refresh's disks (for the missing-disk step).
const NvmeDiskRecord* nvme_previous_disks(int* count);
void nvme_set_previous(const NvmeDiskRecord* disks, int count);
int32_t nvme_overall_condition(void);
void nvme_reset_overall_condition(void);

// The module's copy of the PCI device table (nullptr and 0 before the PCI
// back end has started).
PciDeviceInfo* kvrSe_pci_copy(int* count);
}

namespace zav::nvme {

inline constexpr const char* kAdapterListCommand =
    "localcli storage core adapter list | sed 's/ .*(/ /g; s/)/ /g' | awk -F '[ ]' 'NR>2 "
    "{print $1\" \"$2}'";

// Identify Controller page (4096 bytes): serial, model and firmware texts.
void decodeController(const uint8_t* page, NvmeDiskRecord* disk);
// Identify Namespace page: namespace size in MB by its formatted block size.
uint64_t namespaceSizeMb(const uint8_t* page);
// Raw bay number from a slot description; 0 without one.
int rawBay(const char* slotDescription);

} // namespace zav::nvme
