/*
 * Supplies the rows of two SNMP tables, PCI slots and PCI functions, from hardware data read once.
 * netsnmp_arch_pci_init takes the SMBIOS slot records and the PCI device table into file-level
 * arrays and must run before the loaders, which otherwise add nothing. The slot loader first adds
 * rows for devices and then for empty slots not yet covered; the function loader adds one row per
 * device function. The device array is also lent to the NVMe code through kvrSe_pci_copy, until
 * netsnmp_arch_pci_deinit frees it.
 */
#include "pciData.h"

#include "embeddedRaidNames.h"
#include "logging.h"
#include "smbios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace zav;

namespace {

// Copies taken once, at start-up.
PciDeviceInfo* g_pciTbl = nullptr;
// Stays 0 while the table is null, so loops over the count need no separate null check.
int g_pciCount = 0;
// Owned here once init accepts the records, and freed in deinit.
SmBiosSystemSlot* g_slots = nullptr;
int g_slotCount = 0;
// Set even if both reads failed, so they are not tried again until deinit has run.
bool g_initialised = false;

// Texts for one PCI class. sub is indexed by subclass code; a class without its own list has
// nullptr and 0, which leads to the general text.
struct ClassTexts {
    uint32_t classCode;
    const char* general;
    const char* const* sub;
    size_t subCount;
};

// Position is the subclass code, here and in the lists below: index 4 is "RAID Controller".
// Inserting or reordering entries would shift the meaning of those after them.
constexpr const char* kStorage[] = {"SCSI Controller",         "IDE Controller",
                                    "Floppy disk controller",  "IPI controller",
                                    "RAID Controller",         "ATA with ADMA Controller",
                                    "SATA Contrller",          "SAS Controller",
                                    "SSD Controller"};
constexpr const char* kNetwork[] = {"Ethernet Controller", "Token ring", "FDDI Controller",
                                    "ATM controller"};
constexpr const char* kDisplay[] = {"VGA/8514 Compatible Controller", "XGA Controller"};
constexpr const char* kMultimedia[] = {"Video device", "Audio device"};
constexpr const char* kMemory[] = {"RAM Controller", "Flash memory controller"};
constexpr const char* kBridge[] = {"Host/PCI bridge", "PCI/ISA bridge"};
constexpr const char* kSerialBus[] = {"Firewire Controller", "ACCESS bus Controller",
                                      "SSA Controller", "USB Controller"};

// N is deduced from the array, so the bound checked in pciClassText cannot drift from the list's
// real length.
template <size_t N> constexpr ClassTexts texts(uint32_t c, const char* general,
                                               const char* const (&sub)[N]) {
    return {c, general, sub, N};
}

constexpr ClassTexts kClassTexts[] = {
    texts(1, "Storage Controller", kStorage),
    texts(2, "Network Controller", kNetwork),
    texts(3, "Display Controller", kDisplay),
    texts(4, "Multimedia Device", kMultimedia),
    texts(5, "Memory Controller", kMemory),
    texts(6, "Bridge Device", kBridge),
    {8, "Base System Peripheral", nullptr, 0},
    texts(12, "Serial Bus Controller", kSerialBus),
    {17, "Signal Processing Controller", nullptr, 0},
};

bool contains(const char* text, const char* word) {
    return strstr(text, word) != nullptr;
}

// Names longer than the column are cut and remain terminated.
void copyName(se::PciSlotRow* row, const char* name) {
    snprintf(row->name, sizeof row->name, "%s", name);
}

// Sets the columns shared by both kinds of row. An occupied slot gets empty 0 and present 1; an
// empty one gets 2 in both.
void fillSlotColumns(se::PciSlotRow* row, long busWidth, uint32_t slotType, bool empty) {
    row->busWidth = busWidth;
    row->unanswered = 2;
    row->empty = empty ? 2 : 0;
    row->kind = se::pciSlotKind(slotType);
    row->present = empty ? 2 : 1;
}

// Function 0 stands for its device, so further functions normally add no row. Exceptions are the
// embedded RAID controller and anything with subclass 6, whatever its class, which are shown at
// any function number.
bool wantsSlotRow(const PciDeviceInfo& d) {
    return d.function == 0 || (d.vendorId == 0x103C && d.deviceId == 0x193F) ||
           d.subClassCode == 6;
}

void addDeviceRows(netsnmp_container* container) {
    for (int i = g_pciCount - 1; i >= 0; --i) {
        const PciDeviceInfo& d = g_pciTbl[i];
        if (!wantsSlotRow(d))
            continue;
        // Segment and bus share one index part, so equal bus numbers in different segments stay
        // apart: segment 1, bus 0x3B gives 65595. addEmptySlotRows must build its index in the
        // same way.
        auto* row = mib::createRow<se::PciSlotRow>(
            {d.segment, d.segment * 65536 + d.bus, d.device, d.function, d.slotNumber});
        if (row == nullptr)
            continue;
        // Eight hex digits and a NUL: vendor 0x103C with device 0x193F gives "103C193F". The masks
        // keep each half to four digits, so the text cannot be cut short.
        char ids[9];
        snprintf(ids, sizeof ids, "%04X%04X", d.vendorId & 0xFFFF, d.deviceId & 0xFFFF);
        memcpy(row->ids, ids, sizeof row->ids);
        if (d.vendorId == 0x103C && d.deviceId == 0x193F)
            copyName(row, d.subsystemId == 0x00E4 ? se::kEmbeddedRaidName00E4
                                                  : se::kEmbeddedRaidNameOther);
        else
            copyName(row, d.productName);
        fillSlotColumns(row, se::pciSlotBusWidth(g_slots, g_slotCount, d.slotNumber),
                        d.slotType, false);
        int rc = mib::insertRow(container, row) ? 0 : -1;
        logDebug("pcislot: load pciDevTbl: CONTAINER_INSERT returns rc=%d for device "
                 "%x:0x%x:0x%x.0x%x\n",
                 rc, d.segment, d.bus, d.device, d.function);
    }
}

// Must run after addDeviceRows, because a slot is skipped when a row with its index already
// exists.
void addEmptySlotRows(netsnmp_container* container) {
    for (int i = 0; i < g_slotCount; ++i) {
        const SmBiosSystemSlot& s = g_slots[i];
        // In SMBIOS usage 2 is unknown and 3 is available; slots reported as in use are left to
        // the device rows.
        if (s.currentUsage != 2 && s.currentUsage != 3)
            continue;
        if (!contains(s.designation, "PCI") && !contains(s.designation, "Mezzanine"))
            continue;
        // devFunc packs the device into the upper five bits and the function into the lower three:
        // 0x1A is device 3, function 2.
        uint32_t seg = s.segmentGroup, dev = s.devFunc >> 3u, fn = s.devFunc & 7u;
        logDebug("pcislot: slotLoad: looking for seg=%x, bus=%x, dev=%x, func=%x, slotId=%x\n",
                 seg, s.bus, dev, fn, s.slotId);
        const oid index[] = {seg, seg * 65536 + s.bus, dev, fn, s.slotId};
        auto* old = mib::findRow<se::PciSlotRow>(container, index, 5);
        logDebug("pcislot: slotLoad: Old pci entry=%p\n", static_cast<void*>(old));
        if (old != nullptr) {
            logDebug("pcislot: slotLoad: Entry already added.  Moving on to next pciSlot...\n");
            continue;
        }
        auto* row = mib::createRow<se::PciSlotRow>(index, 5);
        if (row == nullptr)
            continue;
        // With no device there are no ids, so the field is filled with 0xFF bytes instead of hex
        // digits.
        memset(row->ids, 0xFF, sizeof row->ids);
        copyName(row, "(Empty)");
        fillSlotColumns(row, static_cast<long>(s.dataBusWidth) - 2, s.slotType, true);
        int rc = mib::insertRow(container, row) ? 0 : -1;
        logDebug("pcislot: load empty pciSlot: CONTAINER_INSERT returns rc=%d for device "
                 "0x%x:0x%x\n",
                 rc, s.bus, s.devFunc);
    }
}

} // namespace

namespace zav::se {

// Falls back in two steps: class 1 with subclass 4 gives "RAID Controller", subclass 9 is past the
// list and gives "Storage Controller", and an unlisted class such as 9 gives "Other".
const char* pciClassText(uint32_t classCode, uint32_t subClassCode) {
    for (const ClassTexts& c : kClassTexts) {
        if (c.classCode == classCode)
            return subClassCode < c.subCount ? c.sub[subClassCode] : c.general;
    }
    return "Other";
}

// Yields 6 for slot types 0x09, 0x20 to 0x27 and everything from 0xA5 up, otherwise 2; so 0x27
// gives 6 and 0x28 gives 2.
long pciSlotKind(uint32_t slotType) {
    return slotType == 0x09 || (slotType >= 0x20 && slotType <= 0x27) || slotType >= 0xA5 ? 6 : 2;
}

// Uses the first slot record whose id matches and whose designation contains one of the four
// words. The column's value is the SMBIOS width code less 2, so code 13 gives 11. Without a match
// the result is 2.
long pciSlotBusWidth(const SmBiosSystemSlot* slots, int count, uint32_t slotNumber) {
    for (int i = 0; i < count; ++i) {
        const SmBiosSystemSlot& s = slots[i];
        const char* d = s.designation;
        if ((contains(d, "PCI") || contains(d, "Mezzanine") || contains(d, "OCP") ||
             contains(d, "Storage")) &&
            s.slotId == slotNumber)
            return static_cast<long>(s.dataBusWidth) - 2;
    }
    return 2;
}

} // namespace zav::se

extern "C" {

// Repeated calls do nothing. Either source may fail without stopping the other, and the module
// still counts as started.
void netsnmp_arch_pci_init(void) {
    if (g_initialised)
        return;
    void* records = nullptr;
    int count = 0;
    if (getSmBiosRecordsByType(9, &records, &count) != 0) {
        records = nullptr;
        count = 0;
    }
    logDebug("pci_vmware: SmBios returns pRecord %p and %d SYSTEM_SLOT records.\n", records,
             count);
    // Ownership passes to g_slots only when there are records; otherwise the buffer is released
    // here, where freeing a null pointer does no harm.
    if (records != nullptr && count > 0) {
        g_slots = static_cast<SmBiosSystemSlot*>(records);
        g_slotCount = count;
    } else {
        free(records);
    }

    int n = getPciDeviceCount(0);
    PciDeviceInfo* tbl =
        n > 0 ? static_cast<PciDeviceInfo*>(calloc(static_cast<size_t>(n), sizeof *tbl)) : nullptr;
    // A table that could not be filled is dropped entirely, so the loaders never see partial data.
    if (tbl != nullptr && getPciDeviceInfo(tbl, n, 0) != 0) {
        free(tbl);
        tbl = nullptr;
    }
    logDebug("pci_vmware: PciCommon returns pciTbl %p and %d pci devices.\n",
             static_cast<void*>(tbl), n);
    if (tbl != nullptr) {
        g_pciTbl = tbl;
        g_pciCount = n;
    }
    g_initialised = true;
}

// Clears pointers and counts together so that a later init can start afresh. Pointers obtained
// from kvrSe_pci_copy are invalid after this.
void netsnmp_arch_pci_deinit(void) {
    if (!g_initialised)
        return;
    free(g_pciTbl);
    g_pciTbl = nullptr;
    g_pciCount = 0;
    free(g_slots);
    g_slots = nullptr;
    g_slotCount = 0;
    g_initialised = false;
}

// Returns the module's own array, not a duplicate: callers must not free it, and what they write
// into it, such as adapter names, is seen by later readers.
PciDeviceInfo* kvrSe_pci_copy(int* count) {
    if (count != nullptr)
        *count = g_pciCount;
    return g_pciTbl;
}

// Reports 0 even when no rows were added, so a missing device table shows up as an empty SNMP
// table and not as an error.
int pcislot_container_load(netsnmp_container* container) {
    logDebug("pci_vmware: pcislot_container_load.  container = %p\n",
             static_cast<void*>(container));
    // Without the device copy there are no rows at all, empty slots included.
    if (g_pciTbl != nullptr) {
        addDeviceRows(container);
        addEmptySlotRows(container);
    }
    logDebug("pcislot: loaded %d slot entries\n", static_cast<int>(CONTAINER_SIZE(container)));
    return 0;
}

// Unlike the slot table this one takes every function, and its index has four parts, without the
// slot number.
int pcifunc_load(netsnmp_container* container) {
    logDebug("pci_vmware: pcifunc_load container = %p\n", static_cast<void*>(container));
    if (g_pciTbl == nullptr)
        return 0;
    for (int i = g_pciCount - 1; i >= 0; --i) {
        const PciDeviceInfo& d = g_pciTbl[i];
        auto* row = mib::createRow<se::PciFuncRow>(
            {d.segment, d.segment * 65536 + d.bus, d.device, d.function});
        if (row == nullptr)
            continue;
        // Lowest part first: class 1, subclass 8, interface 2 is stored as 02 08 01.
        row->classBytes[0] = static_cast<uint8_t>(d.progIf);
        row->classBytes[1] = static_cast<uint8_t>(d.subClassCode);
        row->classBytes[2] = static_cast<uint8_t>(d.classCode);
        snprintf(row->classText, sizeof row->classText, "%s",
                 se::pciClassText(d.classCode, d.subClassCode));
        // The maker's network boards show their subsystem ids.
        bool board = d.classCode == 2 &&
                     (d.subsystemVendorId == 0x103C || d.subsystemVendorId == 0x0E11);
        // Both ids switch on the same flag, so a row never pairs a subsystem id with the chip's
        // vendor id.
        row->deviceId = board ? d.subsystemId : d.deviceId;
        row->vendorId = board ? d.subsystemVendorId : d.vendorId;
        row->revision = d.revisionId;
        row->interruptLine = d.interruptLine;
        // Bit 4 of the PCI status register says that the device has a capabilities list: 2 when
        // set, 3 when clear.
        row->capabilities = (d.status & 0x10) != 0 ? 2 : 3;
        int rc = mib::insertRow(container, row) ? 0 : -1;
        logDebug("pci_vmware: Func Entry inserted, rc=%d\n", rc);
        logDebug("pci_vmware: Inserted pcidev->seg=%d bus=%x dev=%x func=%x\n", d.segment, d.bus,
                 d.device, d.function);
    }
    logDebug("pci_vmware: loaded %d func entries\n", static_cast<int>(CONTAINER_SIZE(container)));
    return 0;
}
}
