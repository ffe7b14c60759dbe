// PCI device database: one table of the server's PCI functions, built once at
// start-up from the host's PCI listing, the SMBIOS slot records and the PCI id
// files, read by the MIB modules and the health-log daemon.
#pragma once

#include <cstddef>
#include <cstdint>

#include "smbios.h"

extern "C" {

typedef struct {
    uint32_t segment;
    uint32_t bus;
    uint32_t device;   // 0 to 31
    uint32_t function; // 0 to 7
    uint32_t classCode;
    uint32_t subClassCode;
    uint32_t progIf;
    uint32_t deviceId;
    uint32_t vendorId;
    uint32_t revisionId;
    uint32_t cacheLineSize; // not reported by the host: 0
    uint32_t subsystemId;
    uint32_t subsystemVendorId;
    char vendorName[128];
    char productName[128];
    char revision[32]; // "%02x" of revisionId
    uint32_t slotNumber; // 0: in no known slot
    // SMBIOS slot-type byte of the matching slot record; 1 when the SMBIOS
    // slot number is 0; 0 when a slot number has no matching record.
    uint32_t slotType;
    uint32_t interruptLine;
    uint32_t status; // always 0x0010 (capabilities list)
    uint32_t baseAddress[6];
    char vmkernelName[128]; // kept on hypervisor version 7 only
    char busdevfuncStr[18]; // "0" and the host's address text
    char driverName[128];
    char slotDescription[128];
} PciDeviceInfo;

typedef struct {
    uint32_t segment;
    uint32_t bus;
    uint32_t devFunc; // device = devFunc >> 3, function = devFunc & 7
    uint32_t slotId;
} PciSlotEntry;

// The maker's network adapters. Keys are compared as 16 bits.
typedef struct {
    uint32_t vendorId;
    uint32_t deviceId;
    uint32_t subVendorId;
    uint32_t subDeviceId;
    const char* brand;
    const char* optionPartNumber;
    const char* sparePartNumber;
    const char* text1;
    const char* text2;
    const char* text3;
    uint32_t modelNameLength;
    const char* modelName;
} PnicHwDbEntry;

// The maker's Fibre Channel and converged adapters.
typedef struct {
    uint64_t key; // subsystem id << 16 | subsystem vendor id
    uint32_t shortCodeLength;
    uint32_t reserved;
    char shortCode[32];
    uint8_t modelNumber;
    char modelName[135];
} FcHbaModelEntry;

// The rows ship as data in a file of their own (empty in the product).
extern const PnicHwDbEntry* const pnic_hw_db;
extern const int pnic_hw_db_count;
extern const FcHbaModelEntry* const fcHbaModelTable;
extern const int fcHbaModelTable_count;

// -1 when already initialised; else 0 when at least one usable SMBIOS slot
// record was found, -1 otherwise (the device table is built either way).
int PciCommonInit(void);
int PciCommonFree(void);

int getPciDeviceCount(uint32_t classCode);
int getPciDeviceInfo(PciDeviceInfo* out, int n, int classCode);
int getPciSlotNumber(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function,
                     uint32_t* slotNumber);
int getPciDeviceByAddr(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function,
                       PciDeviceInfo* out);

const PnicHwDbEntry* pnic_hw_db_lookup(uint32_t vendorId, uint32_t deviceId,
                                       uint32_t subVendorId, uint32_t subDeviceId);
// Model number (18 and "Generic FCHBA Model" on a miss); the converged flag
// is set only on a hit. modelName, when given, holds at least 135 bytes.
int getFcHbaModel(uint64_t key, char* modelName, int* converged);

// Debug printers to standard output.
void printPciDeviceTable(void);
void printPciDeviceTableByClass(uint32_t classCode);
void printPciSlotTable(void);
}

namespace zav::pci {

inline constexpr const char* kListCommand = "/sbin/localcli hardware pci list";
inline constexpr const char* kZavDataDir = "/opt/zavdv/data";
inline constexpr const char* kZavIdsName = "pci.ids";
inline constexpr const char* kHostIdsFile = "/etc/vmware/pci.ids";
inline constexpr const char* kHwdataDirs[] = {"/usr/share/hwdata/oem.pciids.d",
                                              "/usr/share/hwdata/default.pciids.d",
                                              "/usr/share/hwdata/driver.pciids.d"};
inline constexpr uint32_t kNone = 0xFFFFFFFFu; // subsystem ids not given

// Names from the id files for the ids (subsystem ids kNone when not given):
// 0 when a source named both the vendor and the device.
int getPciNames(uint32_t vendorId, uint32_t deviceId, uint32_t subVendorId,
                uint32_t subDeviceId, char* vendorName, size_t vendorSize, char* deviceName,
                size_t deviceSize);

// The slot-table rows built from the SMBIOS records (tests).
const PciSlotEntry* slotTable(int* count);

} // namespace zav::pci
