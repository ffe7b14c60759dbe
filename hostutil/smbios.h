// SMBIOS reader of the procedural code: the host's structure table, parsed
// records of a few types and the lookups that tie PCI functions and disks to
// the maker's OEM records.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A raw structure: type, formatted-area length, handle, then the rest of the
// formatted area and the string set. Structures start at any byte of the
// table, hence packed.
typedef struct __attribute__((packed)) {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
} SmBiosHeader;
static_assert(sizeof(SmBiosHeader) == 4 && alignof(SmBiosHeader) == 1);

typedef struct {
    SmBiosHeader hdr;
    char vendor[128];
    char version[64];
    char releaseDate[64];
    uint32_t addressSegment;
    uint16_t romSize;
    uint8_t characteristics[8];
    uint8_t extension[2];
} SmBiosBiosInfo;

typedef struct {
    SmBiosHeader hdr;
    char manufacturer[64];
    char productName[128];
    char version[128];
    char serialNumber[128];
    char uuid[255];
    uint8_t wakeUpType;
    char sku[128];
    char family[64];
} SmBiosSystemInfo;

typedef struct {
    SmBiosHeader hdr;
    char designation[128];
    uint8_t slotType;
    uint8_t dataBusWidth;
    uint8_t currentUsage;
    uint8_t slotLength;
    uint16_t slotId;
    uint8_t characteristics1;
    uint8_t characteristics2;
    uint16_t segmentGroup;
    uint8_t bus;
    uint8_t devFunc;
} SmBiosSystemSlot;

typedef struct {
    SmBiosHeader hdr;
    char serverSystemId[32];
} SmBiosServerSystemId;

typedef struct {
    SmBiosHeader hdr;
    char rackName[256];
    char enclosureName[128];
    char enclosureModel[128];
    uint8_t bayNumber;
    uint8_t totalBays;
    uint8_t usedBays;
    char serialNumber[128];
} SmBiosEnclosureInfo;

typedef struct {
    SmBiosHeader hdr;
    uint8_t tableVersion;
    uint8_t entryCount;
    uint8_t entries[4][16];
} SmBiosGbxTable;

// The maker's type 203 structure, as the OEM lookups read it: the related
// type 9 or 41 structure and the function's own PCI location. Its fields are
// read only where the structure's length covers them.
#pragma pack(push, 1)
typedef struct {
    SmBiosHeader hdr;
    uint16_t relatedHandle;
    uint8_t reserved1[19];
    uint8_t nicPortNumber;
    uint8_t reserved2[4];
    uint8_t productNameString;
    uint8_t locationString;
    uint8_t reserved3[2];
    uint8_t partNumberString;
    uint8_t reserved4;
    uint16_t segmentGroup;
    uint8_t bus;
    uint8_t devFunc; // device in bits 7-3, function in bits 2-0
} DEVICE_CORRELATION;
#pragma pack(pop)
static_assert(sizeof(DEVICE_CORRELATION) == 40);
static_assert(offsetof(DEVICE_CORRELATION, relatedHandle) == 4 &&
              offsetof(DEVICE_CORRELATION, nicPortNumber) == 25 &&
              offsetof(DEVICE_CORRELATION, productNameString) == 30 &&
              offsetof(DEVICE_CORRELATION, locationString) == 31 &&
              offsetof(DEVICE_CORRELATION, partNumberString) == 34 &&
              offsetof(DEVICE_CORRELATION, segmentGroup) == 36 &&
              offsetof(DEVICE_CORRELATION, bus) == 38 &&
              offsetof(DEVICE_CORRELATION, devFunc) == 39);

// 0 (also when already initialised), -1 when the device cannot be read or
// holds no entry point.
int SmBiosInit(void);
void SmBiosFree(void);

// 0 with a new array (free() it) of the type's records and their count;
// -1 otherwise (outputs none and 0). Types 0, 1, 9, 195, 204 and 222.
int getSmBiosRecordsByType(int type, void** records, int* count);

// Cursor walk: *cursor null = before the first structure.
int SmbNextRecord(const SmBiosHeader** cursor);
int SmbFindRecord(int type, int n, const SmBiosHeader** found);
const char* SmbGetString(const SmBiosHeader* record, int number);
const char* SmbRecordString(const SmBiosHeader* record, int length, int number);
const SmBiosHeader* SmbFindSlotRecord(uint16_t segmentGroup, uint8_t bus);
const SmBiosHeader* SmbFindOnboardDevice(uint16_t segmentGroup, uint8_t bus, uint8_t device,
                                         uint8_t function);

char* SmbGetPciLocation(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function);
const char* SmbGetPartNumber(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function);
const char* SmbGetPciName(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function);
const char* SmbGetFwVersion(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function);
int SmbGetNicPortNum(uint8_t segment, uint8_t bus, uint8_t devFunc);
const char* SmbGetHdModel(const char* serialNumber);
const char* SmbGetHdLoc(const char* serialNumber);

void SmbPrintBiosInfo(const SmBiosBiosInfo* r);
void SmbPrintSystemInfo(const SmBiosSystemInfo* r);
void SmbPrintSystemSlot(const SmBiosSystemSlot* r);
void SmbPrintServerSystemId(const SmBiosServerSystemId* r);
void SmbPrintEnclosureInfo(const SmBiosEnclosureInfo* r);
void SmbPrintGbxTable(const SmBiosGbxTable* r);
}

namespace zav::smbios {
inline constexpr const char* kDevicePath = "/vmfs/devices/char/mem/smbios";
inline constexpr size_t kImageSize = 65536;
// SmBiosInit on another image file (tests).
int initFromPath(const char* path);
} // namespace zav::smbios
