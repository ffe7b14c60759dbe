#include "pciDb.h"

#include "hostCommand.h"
#include "hostFacts.h"
#include "logging.h"
#include "pciIds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

// Module state, from PciCommonInit to PciCommonFree.
PciDeviceInfo* g_devices = nullptr;
int g_deviceCount = 0;
SmBiosSystemSlot* g_smbSlots = nullptr;
int g_smbSlotCount = 0;
PciSlotEntry* g_slotTable = nullptr;
int g_slotTableCount = 0;
bool g_initialised = false;
char g_zavIdsPath[256];
pthread_mutex_t g_mutex;

constexpr size_t kLineSize = 1024;

// The raw values of one block, as in the function's configuration header.
struct ConfigImage {
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint16_t status = 0;
    uint8_t revisionId = 0;
    uint8_t progIf = 0;
    uint8_t subClass = 0;
    uint8_t classCode = 0;
    uint8_t cacheLineSize = 0;
    uint16_t subVendorId = 0;
    uint16_t subDeviceId = 0;
    uint8_t interruptLine = 0;
};

struct Block {
    ConfigImage image;
    char deviceName[128] = {};
    char vmkernelName[128] = {};
    char driverName[128] = {};
    char slotDescription[128] = {};
    uint32_t segment = 0;
    uint32_t bus = 0;
    uint32_t devFunc = 0;
    uint32_t physicalSlot = 0;
};

void copyText(char* field, size_t size, const char* text, size_t length) {
    length = std::min(length, size - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}

void copyText(char* field, size_t size, const char* text) {
    copyText(field, size, text, strlen(text));
}

using zav::host::HostCommand;

bool readLine(HostCommand& in, char (&line)[kLineSize]) {
    return in.readLine(line, sizeof line);
}

void skipLines(HostCommand& in, int n) {
    char line[kLineSize];
    while (n-- > 0)
        readLine(in, line);
}

// The text after "NAME:" (blanks before NAME and after the colon allowed, as
// a scanf format would), or null when the line is another.
const char* fieldValue(const char* line, const char* name) {
    while (*line == ' ' || *line == '\t')
        ++line;
    size_t n = strlen(name);
    if (strncmp(line, name, n) != 0)
        return nullptr;
    line += n;
    while (*line == ' ' || *line == '\t')
        ++line;
    return line;
}

// "NAME: 0x%x": the value, or 0 when the line does not read so.
uint32_t hexField(const char* line, const char* name) {
    const char* v = fieldValue(line, name);
    if (v == nullptr || v[0] != '0' || (v[1] != 'x' && v[1] != 'X'))
        return 0;
    char* end = nullptr;
    unsigned long long value = strtoull(v + 2, &end, 16);
    return end == v + 2 ? 0 : static_cast<uint32_t>(value);
}

// "NAME: %d": the value, or 0.
long long decField(const char* line, const char* name) {
    const char* v = fieldValue(line, name);
    if (v == nullptr)
        return 0;
    char* end = nullptr;
    long long value = strtoll(v, &end, 10);
    return end == v ? 0 : value;
}

// "NAME: %s": the first word, bounded by the field.
void wordField(const char* line, const char* name, char* field, size_t size) {
    const char* v = fieldValue(line, name);
    if (v == nullptr)
        return;
    size_t n = strcspn(v, " \t\r\n");
    if (n > 0)
        copyText(field, size, v, n);
}

// p advanced by up to n characters, never past the end of its text.
const char* after(const char* p, int n) {
    while (n-- > 0 && *p != '\0')
        ++p;
    return p;
}

// The text two characters after the line's first ":", without its newline.
bool textAfterColon(const char* line, const char** text, size_t* length) {
    const char* colon = strchr(line, ':');
    if (colon == nullptr)
        return false;
    *text = after(colon, 2);
    *length = strcspn(*text, "\n");
    return true;
}

void nameField(const char* line, char* field, size_t size) {
    const char* text;
    size_t length;
    if (!textAfterColon(line, &text, &length))
        return;
    if (text[0] == '<') {
        // "<class> name": the name after the tag; without a closing ">" the
        // text stays as it stands.
        const char* close = static_cast<const char*>(memchr(text, '>', length));
        if (close != nullptr) {
            const char* name = after(close, 2);
            length -= static_cast<size_t>(name - text);
            text = name;
        }
    }
    copyText(field, size, text, length);
}

void descriptionField(const char* line, char* field, size_t size) {
    const char* text;
    size_t length;
    if (textAfterColon(line, &text, &length))
        copyText(field, size, text, length);
}

bool startsWithField(const char* line, const char* name) {
    return fieldValue(line, name) != nullptr;
}

// One block after its Address line; true for a bridge.
bool parsePciDeviceBlock(HostCommand& in, Block* b, bool version7) {
    char line[kLineSize];
    readLine(in, line);
    b->segment = hexField(line, "Segment:");
    readLine(in, line);
    b->bus = hexField(line, "Bus:");
    readLine(in, line);
    uint32_t device = hexField(line, "Slot:");
    readLine(in, line);
    uint32_t function = hexField(line, "Function:");
    b->devFunc = ((device * 8) & 0xFF) | (function & 7);
    // Hosts print the kernel's name on more versions than the one whose
    // value is kept; reading by position without it shifts every later line.
    readLine(in, line);
    if (startsWithField(line, "VMkernel Name:")) {
        if (version7)
            wordField(line, "VMkernel Name:", b->vmkernelName, sizeof b->vmkernelName);
        readLine(in, line); // vendor name
    }
    readLine(in, line);
    nameField(line, b->deviceName, sizeof b->deviceName);
    skipLines(in, 2);
    ConfigImage& img = b->image;
    readLine(in, line);
    img.vendorId = static_cast<uint16_t>(hexField(line, "Vendor ID:"));
    readLine(in, line);
    img.deviceId = static_cast<uint16_t>(hexField(line, "Device ID:"));
    readLine(in, line);
    img.subVendorId = static_cast<uint16_t>(hexField(line, "SubVendor ID:"));
    readLine(in, line);
    img.subDeviceId = static_cast<uint16_t>(hexField(line, "SubDevice ID:"));
    readLine(in, line);
    uint32_t classWord = hexField(line, "Device Class:") & 0xFFFF;
    img.classCode = static_cast<uint8_t>(classWord >> 8);
    img.subClass = static_cast<uint8_t>(classWord);
    if (img.classCode == 6) {
        skipLines(in, 19);
        return true;
    }
    skipLines(in, 1);
    readLine(in, line);
    img.progIf = static_cast<uint8_t>(hexField(line, "Programming Interface:"));
    readLine(in, line);
    img.revisionId = static_cast<uint8_t>(hexField(line, "Revision ID:"));
    skipLines(in, 1);
    readLine(in, line);
    img.interruptLine = static_cast<uint8_t>(decField(line, "IRQ:"));
    skipLines(in, 5);
    readLine(in, line);
    wordField(line, "Module Name:", b->driverName, sizeof b->driverName);
    skipLines(in, 1);
    readLine(in, line);
    // "none" prints as -1 or 4294967295: both end in 0xFF.
    b->physicalSlot = static_cast<uint32_t>(decField(line, "Physical Slot:")) & 0xFF;
    if (b->physicalSlot == 255)
        b->physicalSlot = 0;
    readLine(in, line);
    descriptionField(line, b->slotDescription, sizeof b->slotDescription);
    skipLines(in, 5);
    return false;
}

int buildPciSlotTable() {
    void* records = nullptr;
    int count = 0;
    if (getSmBiosRecordsByType(9, &records, &count) != 0)
        return -1;
    g_smbSlots = static_cast<SmBiosSystemSlot*>(records);
    g_smbSlotCount = count;
    if (count <= 0)
        return -1;
    g_slotTable = static_cast<PciSlotEntry*>(calloc(static_cast<size_t>(count), sizeof *g_slotTable));
    if (g_slotTable == nullptr)
        return -1;
    int rows = 0;
    for (int i = 0; i < count; ++i) {
        const SmBiosSystemSlot& s = g_smbSlots[i];
        if (s.segmentGroup == 0xFF || s.bus == 0xFF || s.devFunc == 0xFF)
            continue;
        g_slotTable[rows++] = {s.segmentGroup, s.bus, s.devFunc, s.slotId};
    }
    g_slotTableCount = rows;
    return rows > 0 ? 0 : -1;
}

// The function number is not compared: every function of a device sits in
// the device's slot.
int getSlotFromSlotTable(uint32_t segment, uint32_t bus, uint32_t device, uint32_t* slot) {
    *slot = 0;
    for (int i = 0; i < g_slotTableCount; ++i) {
        const PciSlotEntry& e = g_slotTable[i];
        if (e.segment == segment && e.bus == bus && (e.devFunc >> 3) == device) {
            *slot = e.slotId;
            break;
        }
    }
    return 0;
}

const SmBiosSystemSlot* matchingSlotRecord(const PciDeviceInfo& r) {
    for (int i = 0; i < g_smbSlotCount; ++i) {
        const SmBiosSystemSlot& s = g_smbSlots[i];
        if (s.segmentGroup == r.segment && s.bus == r.bus && (s.devFunc >> 3u) == r.device &&
            s.slotId == r.slotNumber)
            return &s;
    }
    return nullptr;
}

void setProductName(PciDeviceInfo* r, const char* name) {
    copyText(r->productName, sizeof r->productName, name);
}

bool passesSubsystemIds(const PciDeviceInfo& r) {
    if (r.vendorId == 0x103C || r.vendorId == 0x1590 || r.subsystemId == 0x3381)
        return true;
    if (r.classCode == 2)
        return true;
    return r.classCode == 1 && r.subClassCode != 1 && r.subClassCode != 6;
}

void setPciDeviceName(PciDeviceInfo* r, uint32_t subVendorId, uint32_t subDeviceId) {
    using zav::pci::kNone;
    bool withSub = passesSubsystemIds(*r);
    char vendor[128] = {};
    char product[128] = {};
    int rc = zav::pci::getPciNames(r->vendorId, r->deviceId, withSub ? subVendorId : kNone,
                                   withSub ? subDeviceId : kNone, vendor, sizeof vendor,
                                   product, sizeof product);
    copyText(r->vendorName, sizeof r->vendorName, vendor);
    if (rc == 0)
        setProductName(r, product);

    if (r->classCode == 2) {
        const PnicHwDbEntry* row = pnic_hw_db_lookup(r->vendorId, r->deviceId, subVendorId,
                                                     subDeviceId);
        const char* smb = SmbGetPciName(static_cast<uint16_t>(r->segment),
                                        static_cast<uint8_t>(r->bus),
                                        static_cast<uint8_t>(r->device), 0);
        if (smb != nullptr && strcmp(smb, "Network Controller") != 0) {
            if (r->vendorId == 0x1DD8) {
                size_t n = std::min<size_t>(strcspn(smb, "("), 126);
                copyText(r->productName, sizeof r->productName, smb, n);
            } else {
                setProductName(r, smb);
            }
        } else if (row != nullptr && row->modelName != nullptr) {
            setProductName(r, row->modelName);
        }
    }
    if (r->subClassCode == 4 && (subVendorId == 0x1590 || subVendorId == 0x103C)) {
        uint64_t key = static_cast<uint64_t>(subDeviceId) << 16 | subVendorId;
        for (int i = 0; i < fcHbaModelTable_count; ++i) {
            if (fcHbaModelTable[i].key == key) {
                const char* name = fcHbaModelTable[i].modelName;
                copyText(r->productName, sizeof r->productName, name,
                         strnlen(name, sizeof fcHbaModelTable[i].modelName));
                break;
            }
        }
    }
    if (r->classCode == 1 && r->vendorId == 0x1000 && r->deviceId == 0x10E2) {
        const char* smb = SmbGetPciName(static_cast<uint16_t>(r->segment),
                                        static_cast<uint8_t>(r->bus),
                                        static_cast<uint8_t>(r->device), 0);
        if (smb != nullptr)
            setProductName(r, smb);
    }
}

void addPciDevice(const Block& b, PciDeviceInfo* r) {
    const ConfigImage& img = b.image;
    r->segment = b.segment;
    r->bus = b.bus;
    r->device = (b.devFunc >> 3) & 31;
    r->function = b.devFunc & 7;
    r->classCode = img.classCode;
    r->subClassCode = img.subClass;
    r->progIf = img.progIf;
    r->deviceId = img.deviceId;
    r->vendorId = img.vendorId;
    r->revisionId = img.revisionId;
    r->cacheLineSize = img.cacheLineSize;
    r->subsystemId = img.subDeviceId;
    r->subsystemVendorId = img.subVendorId;
    r->interruptLine = img.interruptLine;
    r->status = img.status;
    getSlotFromSlotTable(r->segment, r->bus, r->device, &r->slotNumber);
    if (r->slotNumber == 0) {
        r->slotType = 1;
    } else {
        const SmBiosSystemSlot* s = matchingSlotRecord(*r);
        r->slotType = s != nullptr ? s->slotType : 0;
    }
    setPciDeviceName(r, r->subsystemVendorId, r->subsystemId);
    if (r->vendorId == 0x9005 && r->deviceId == 0x028F) {
        copyText(r->productName, sizeof r->productName, b.deviceName);
        // Without a matching record a device in no slot takes the first
        // record's type; one in a slot keeps the type found above.
        const SmBiosSystemSlot* s = matchingSlotRecord(*r);
        if (s != nullptr)
            r->slotType = s->slotType;
        else if (r->slotNumber == 0)
            r->slotType = g_smbSlotCount > 0 ? g_smbSlots[0].slotType : 1;
        logDebug("pci_vmw: %s seg num=%x bus=%x, dev=%x, func=%x slottype=%x,"
                 "pSlotTbl->slotType=%x subClassCode=%x\n",
                 "addPciDevice", r->segment, r->bus, r->device, r->function, r->slotType,
                 s != nullptr ? s->slotType : 0u, r->subClassCode);
    }
    if (r->productName[0] == '\0')
        copyText(r->productName, sizeof r->productName, b.deviceName);
    snprintf(r->revision, sizeof r->revision, "%02x", r->revisionId);
}

// "Slot %d" or "slot %d" in the slot description, else 0.
uint32_t slotFromDescription(const char* description) {
    const char* hit = strstr(description, "Slot");
    if (hit == nullptr)
        hit = strstr(description, "slot");
    if (hit == nullptr)
        return 0;
    char* end = nullptr;
    long value = strtol(hit + 4, &end, 10);
    if (end == hit + 4 || value < 0 || value > 0x7FFFFFFF)
        return 0;
    return static_cast<uint32_t>(value);
}

bool openListing(HostCommand& in) {
    if (in.startShell(zav::pci::kListCommand))
        return true;
    logInfo("getPCIDevicesFrom_HDWARE_PCI_LIST(): Unable to popen localcli hardware pci list\n");
    return false;
}

int countListedDevices() {
    HostCommand in;
    if (!openListing(in))
        return -1;
    logDebug("pcivmw: getPCIDevicesFrom_HDWARE_PCI_LIST()\n");
    char line[kLineSize];
    int count = 0;
    while (readLine(in, line)) {
        if (strstr(line, "Device Class:") == nullptr)
            continue;
        if (((hexField(line, "Device Class:") >> 8) & 0xFF) != 6)
            ++count;
    }
    in.finish();
    logDebug("pcivmw: getPCIDevicesFrom_HDWARE_PCI_LIST() dev count is %d\n", count);
    return count;
}

int getPCIDevicesFrom_HDWARE_PCI_LIST() {
    const char* fn = "getPCIDevicesFrom_HDWARE_PCI_LIST";
    int capacity = countListedDevices();
    if (capacity <= 0)
        return -1;
    HostCommand in;
    if (!openListing(in))
        return -1;
    g_devices = static_cast<PciDeviceInfo*>(calloc(static_cast<size_t>(capacity), sizeof *g_devices));
    if (g_devices == nullptr)
        return -1;
    bool version7 = get_distro() == '7';
    char line[kLineSize];
    int added = 0;
    while (readLine(in, line)) {
        if (strstr(line, "   Address:") == nullptr)
            continue;
        char address[32] = {};
        wordField(line, "Address:", address, sizeof address);
        char busdevfunc[sizeof(PciDeviceInfo::busdevfuncStr)];
        busdevfunc[0] = '0';
        copyText(busdevfunc + 1, sizeof busdevfunc - 1, address);
        Block block;
        if (parsePciDeviceBlock(in, &block, version7) || block.image.classCode == 0)
            continue;
        // The listing may have grown since it was counted.
        if (added == capacity)
            continue;
        block.image.status = 0x0010;
        PciDeviceInfo* r = &g_devices[added];
        addPciDevice(block, r);
        copyText(r->slotDescription, sizeof r->slotDescription, block.slotDescription);
        if (r->slotNumber == 0) {
            if (block.physicalSlot >= 1)
                r->slotNumber = block.physicalSlot;
            else
                r->slotNumber = slotFromDescription(r->slotDescription);
        }
        copyText(r->busdevfuncStr, sizeof r->busdevfuncStr, busdevfunc);
        copyText(r->vmkernelName, sizeof r->vmkernelName, block.vmkernelName);
        copyText(r->driverName, sizeof r->driverName, block.driverName);
        ++added;
    }
    g_deviceCount = added;
    in.finish();
    logDebug("pcivmw: Exit %s \n", fn);
    return 0;
}

// A copy of the first record at the address, under the lock.
int findByAddress(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function,
                  PciDeviceInfo* out) {
    if (!g_initialised)
        return -1;
    int rc = -1;
    pthread_mutex_lock(&g_mutex);
    for (int i = 0; i < g_deviceCount; ++i) {
        const PciDeviceInfo& r = g_devices[i];
        if (r.segment == segment && r.bus == bus && r.device == device && r.function == function) {
            *out = r;
            rc = 0;
            break;
        }
    }
    pthread_mutex_unlock(&g_mutex);
    return rc;
}

// Every field of a record, one a line, in the record's order.
void printDevice(int n, const PciDeviceInfo& r) {
    printf("PCI device %d:\n", n);
    printf("  segment: %u\n  bus: %u\n  device: %u\n  function: %u\n", r.segment, r.bus, r.device,
           r.function);
    printf("  class code: 0x%02x\n  subclass: 0x%02x\n  programming interface: 0x%02x\n",
           r.classCode, r.subClassCode, r.progIf);
    printf("  device id: 0x%04x\n  vendor id: 0x%04x\n  revision id: 0x%02x\n", r.deviceId,
           r.vendorId, r.revisionId);
    printf("  cache-line size: %u\n  subsystem id: 0x%04x\n  subsystem vendor id: 0x%04x\n",
           r.cacheLineSize, r.subsystemId, r.subsystemVendorId);
    printf("  vendor name: %s\n  product name: %s\n  revision: %s\n", r.vendorName, r.productName,
           r.revision);
    printf("  slot number: %u\n  slot type: %u\n  interrupt line: %u\n  status: 0x%04x\n",
           r.slotNumber, r.slotType, r.interruptLine, r.status);
    printf("  base addresses:");
    for (uint32_t bar : r.baseAddress)
        printf(" 0x%08x", bar);
    printf("\n  VMkernel name: %s\n  busdevfuncStr: %s\n  driver name: %s\n"
           "  slot description: %s\n",
           r.vmkernelName, r.busdevfuncStr, r.driverName, r.slotDescription);
}

} // namespace

extern "C" {

int PciCommonInit(void) {
    if (g_initialised)
        return -1;
    snprintf(g_zavIdsPath, sizeof g_zavIdsPath, "%s/%s", zav::pci::kZavDataDir,
             zav::pci::kZavIdsName);
    int rc = buildPciSlotTable();
    {
        zav::pci::IdFileCache cache;
        getPCIDevicesFrom_HDWARE_PCI_LIST();
    }
    g_initialised = true;
    pthread_mutex_init(&g_mutex, nullptr);
    return rc;
}

int PciCommonFree(void) {
    free(g_smbSlots);
    g_smbSlots = nullptr;
    g_smbSlotCount = 0;
    free(g_slotTable);
    g_slotTable = nullptr;
    g_slotTableCount = 0;
    free(g_devices);
    g_devices = nullptr;
    g_deviceCount = 0;
    if (g_initialised)
        pthread_mutex_destroy(&g_mutex);
    g_initialised = false;
    return 0;
}

int getPciDeviceCount(uint32_t classCode) {
    if (classCode == 0)
        return g_deviceCount;
    int n = 0;
    for (int i = 0; i < g_deviceCount; ++i)
        n += g_devices[i].classCode == classCode;
    return n;
}

int getPciDeviceInfo(PciDeviceInfo* out, int n, int classCode) {
    if (!g_initialised) {
        logDebug("pcivmw: getPciDeviceInfo: ERROR!!! pci library is NOT initialized!\n");
        return -1;
    }
    if (out == nullptr || n < 1)
        return -1;
    pthread_mutex_lock(&g_mutex);
    int copied = 0;
    for (int i = 0; i < g_deviceCount && copied < n; ++i) {
        if (classCode > 0 && g_devices[i].classCode != static_cast<uint32_t>(classCode))
            continue;
        out[copied++] = g_devices[i];
    }
    pthread_mutex_unlock(&g_mutex);
    return 0;
}

int getPciSlotNumber(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function,
                     uint32_t* slotNumber) {
    PciDeviceInfo r;
    if (findByAddress(segment, bus, device, function, &r) != 0)
        return -1;
    if (slotNumber != nullptr)
        *slotNumber = r.slotNumber;
    return 0;
}

int getPciDeviceByAddr(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function,
                       PciDeviceInfo* out) {
    PciDeviceInfo r;
    if (findByAddress(segment, bus, device, function, &r) != 0)
        return -1;
    if (out != nullptr)
        *out = r;
    return 0;
}

const PnicHwDbEntry* pnic_hw_db_lookup(uint32_t vendorId, uint32_t deviceId,
                                       uint32_t subVendorId, uint32_t subDeviceId) {
    for (int i = 0; i < pnic_hw_db_count; ++i) {
        const PnicHwDbEntry& e = pnic_hw_db[i];
        if ((e.vendorId & 0xFFFF) == (vendorId & 0xFFFF) &&
            (e.deviceId & 0xFFFF) == (deviceId & 0xFFFF) &&
            (e.subVendorId & 0xFFFF) == (subVendorId & 0xFFFF) &&
            (e.subDeviceId & 0xFFFF) == (subDeviceId & 0xFFFF))
            return &e;
    }
    return nullptr;
}

int getFcHbaModel(uint64_t key, char* modelName, int* converged) {
    for (int i = 0; i < fcHbaModelTable_count; ++i) {
        const FcHbaModelEntry& e = fcHbaModelTable[i];
        if (e.key != key)
            continue;
        size_t n = strnlen(e.modelName, sizeof e.modelName);
        if (modelName != nullptr)
            copyText(modelName, sizeof e.modelName, e.modelName, n);
        if (converged != nullptr) {
            std::string name(e.modelName, n);
            *converged = name.find("Converged") != std::string::npos ||
                         name.find("Flex") != std::string::npos;
        }
        return e.modelNumber;
    }
    if (modelName != nullptr)
        strcpy(modelName, "Generic FCHBA Model");
    return 18;
}

void printPciDeviceTable(void) {
    printf("PCI device table: %d records\n", g_deviceCount);
    for (int i = 0; i < g_deviceCount; ++i)
        printDevice(i, g_devices[i]);
}

void printPciDeviceTableByClass(uint32_t classCode) {
    printf("PCI device table, class 0x%02x:\n", classCode);
    for (int i = 0; i < g_deviceCount; ++i)
        if (g_devices[i].classCode == classCode)
            printDevice(i, g_devices[i]);
}

void printPciSlotTable(void) {
    printf("PCI slot table: %d rows\n", g_slotTableCount);
    for (int i = 0; i < g_slotTableCount; ++i) {
        const PciSlotEntry& e = g_slotTable[i];
        printf("PCI slot %d:\n  segment: %u\n  bus: %u\n  device/function: 0x%02x (device %u, "
               "function %u)\n  slot id: %u\n",
               i, e.segment, e.bus, e.devFunc, e.devFunc >> 3, e.devFunc & 7, e.slotId);
    }
}
}

namespace zav::pci {

const PciSlotEntry* slotTable(int* count) {
    *count = g_slotTableCount;
    return g_slotTable;
}

const char* zavIdsPath() {
    if (g_zavIdsPath[0] == '\0')
        snprintf(g_zavIdsPath, sizeof g_zavIdsPath, "%s/%s", kZavDataDir, kZavIdsName);
    return g_zavIdsPath;
}

} // namespace zav::pci
