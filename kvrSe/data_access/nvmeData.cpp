/*
 * Builds one record for each NVMe disk by joining three sources: the driver's adapter list, the
 * host's storage adapter list and the shared PCI device table. get_nvme_disks drives it: it first
 * writes adapter names into the PCI table, then looks each adapter up there by name, opens it and
 * reads Identify data, health log and temperature threshold. Results sit in file-level arrays that
 * the next refresh overwrites, and values from the last refresh stand in when a health or
 * threshold read fails. The overall condition and the separately stored previous list are kept
 * beside them for other callers.
 */
#include "nvmeData.h"

#include "hostCommand.h"
#include "logging.h"
#include "smbios.h"
#include "wearStatus.h"
#include "snmpIncludes.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The current records. get_nvme_disks hands out a pointer to this array, so a caller's view
// changes with the next refresh.
NvmeDiskRecord g_disks[NVME_MAX_DISKS];
int g_count = 0;
// Filled only through nvme_set_previous. It is separate from the copy get_nvme_disks makes for
// itself to fall back on.
NvmeDiskRecord g_previous[NVME_MAX_DISKS];
int g_previousCount = 0;
// Worst condition of the last refresh that found disks, on the scale of NvmeDiskRecord::condition;
// 2 until then.
int32_t g_overall = 2;

constexpr uint64_t kTimeoutUs = 2000000;

// Copies at most len characters, stops early at a NUL and always terminates dst, so src may be a
// fixed field without a NUL. With size 41 and len 40 all 40 characters fit; with len equal to size
// or above, size - 1 are kept. size must be at least 1.
void copyText(char* dst, size_t size, const char* src, size_t len) {
    size_t n = strnlen(src, len < size ? len : size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Cut at the first character that is not a letter or digit.
void cutAtNonAlnum(char* s) {
    // The cast keeps isalnum defined for bytes above 127, which may be negative as plain char.
    size_t i = 0;
    while (s[i] != '\0' && isalnum(static_cast<unsigned char>(s[i])))
        ++i;
    s[i] = '\0';
}

// Disks are matched between refreshes by adapter name, not by position, because a record's place
// depends on which adapters were listed and skipped.
const NvmeDiskRecord* byName(const NvmeDiskRecord* disks, int count, const char* name) {
    for (int i = 0; i < count; ++i)
        if (strcmp(disks[i].adapterName, name) == 0)
            return &disks[i];
    return nullptr;
}

// Fills the identity texts and the size. The record arrives zeroed, so a failed step simply leaves
// its fields empty or 0; a failed controller read also skips the size.
void readDeviceInfo(NvmeHandle* h, NvmeDiskRecord* disk) {
    // One buffer serves both Identify calls, so the controller texts must be decoded before the
    // second call overwrites it.
    auto page = std::make_unique<uint8_t[]>(4096);
    logDebug("pcie_disk:  zavhelper: get_nvme_device_info() - call Nvme_Identify() for Controller "
             "Info...\n");
    // Namespace id -1 makes Nvme_Identify ask for the controller page.
    int rc = Nvme_Identify(h, -1, page.get());
    if (rc != 0) {
        logDebug("pcie_disk: Failed to get controller info, %s.\n", strerror(rc));
        return;
    }
    logDebug("pcie_disk:  Successful getting controller info!\n");
    zav::nvme::decodeController(page.get(), disk);
    logDebug("pcie_disk: %s: SERIALNUM is [%s], MODEL is [%s], FWREV is [%s]\n", __func__,
             disk->serial, disk->model, disk->firmware);
    // The size is that of namespace 1 alone; other namespaces are not added.
    rc = Nvme_Identify(h, 1, page.get());
    if (rc != 0) {
        logDebug("pcie_disk: Failed to get identify data for namespace %d, %s.", 1, strerror(rc));
        return;
    }
    logDebug("pcie_disk: Successful get identify data for namespace %d!\n", 1);
    disk->sizeMb = zav::nvme::namespaceSizeMb(page.get());
}

// A failed read keeps what the disk's last refresh had (none: 0).
void readHealthLog(NvmeHandle* h, NvmeDiskRecord* disk, const NvmeDiskRecord* before) {
    // 512 bytes is the full length of the health log page, and the transfer length below follows
    // this array.
    uint8_t log[512] = {};
    NvmePassthru r{};
    r.opcode = 0x02;
    // The broadcast namespace id asks for the health data of the whole controller.
    r.namespaceId = 0xFFFFFFFF;
    // The low byte is log page 2, the health log. The upper half is the length in dwords less one:
    // 0x7F is 127, so 128 dwords or 512 bytes, which must agree with the size of log.
    r.cdw10 = 0x007F0002;
    r.direction = 1;
    r.dataLength = sizeof log;
    r.timeoutUs = kTimeoutUs;
    r.dataAddress = reinterpret_cast<uintptr_t>(log);
    logDebug("pcie_disk: zavhelper: get_nvme_device_log() - call Nvme_AdminPassthru() for "
             "GET_LOG_PAGE...\n");
    int rc = Nvme_AdminPassthru(h, &r);
    if (rc != 0) {
        logDebug("pcie_disk: Failed to get log info, [0x%x]  [%s].\n", static_cast<unsigned>(rc),
                 strerror(rc));
        // Only the measured values are carried over. The condition is left as the caller set it,
        // so an earlier health warning does not persist through a failed read.
        if (before != nullptr) {
            disk->temperature = before->temperature;
            disk->powerOnHours = before->powerOnHours;
            disk->percentUsed = before->percentUsed;
        }
        return;
    }
    logDebug("pcie_disk: Successful get log info!\n");
    // Bytes 1 and 2 hold the temperature in kelvin, low byte first: 0x36 and 0x01 make 310, stored
    // as 37 degrees Celsius.
    disk->temperature = static_cast<int64_t>(log[1] | log[2] << 8) - 273;
    uint32_t hours;
    // The counter in the log is 16 bytes wide; its low 32 bits are taken.
    memcpy(&hours, log + 128, 4);
    disk->powerOnHours = hours;
    disk->percentUsed = log[5];
    // Byte 0 is the critical warning bit field, so a single set bit is enough to fail the disk.
    if (log[0] != 0)
        disk->condition = 3;
}

// A failed read keeps the disk's last threshold; with none the disk has no
// threshold and no temperature judgement is made.
void readThreshold(NvmeHandle* h, NvmeDiskRecord* disk, const NvmeDiskRecord* before) {
    NvmePassthru r{};
    // Opcode 0x0A is Get Features and feature 4 is the temperature threshold. No data buffer is
    // needed, because the value comes back in the completion entry.
    r.opcode = 0x0A;
    r.cdw10 = 4;
    r.direction = 1;
    r.timeoutUs = kTimeoutUs;
    logDebug("pcie_disk:  get_nvme_device_temp_threshold() - call Nvme_AdminPassthru() for GET "
             "FEATURES...\n");
    if (Nvme_AdminPassthru(h, &r) == 0) {
        logDebug("pcie_disk:  Successful get feature info, Temperature Threshold!\n");
        // The threshold is in kelvin as well: 343 becomes 70 degrees Celsius.
        disk->threshold = static_cast<int64_t>(r.cqeDw0) - 273;
        disk->thresholdKnown = true;
        return;
    }
    logDebug("pcie_disk:  Failed to get feature info, Temperature Threshold.\n");
    // A kept threshold is carried on from refresh to refresh, since the flag is copied along with
    // the value.
    if (before != nullptr && before->thresholdKnown) {
        disk->threshold = before->threshold;
        disk->thresholdKnown = true;
    }
}

// Parses segment:bus:device.function in hexadecimal, so "0000:3b:00.0" gives bus 59. The row's
// numbers are written only when the whole text is accepted.
bool parseAddress(const char* text, HbaPciAddress* row) {
    int end = -1;
    unsigned s, b, d, f;
    // %n records where parsing stopped, which rejects trailing text. The count is tested first, so
    // text[end] is read only after end has been set.
    if (sscanf(text, "%x:%x:%x.%x%n", &s, &b, &d, &f, &end) != 4 || text[end] != '\0')
        return false;
    // %x by itself would also take leading blanks, signs and a 0x prefix; this pass over the
    // characters refuses them.
    for (const char* p = text; *p != '\0'; ++p)
        if (!isxdigit(static_cast<unsigned char>(*p)) && *p != ':' && *p != '.')
            return false;
    row->segment = s;
    row->bus = b;
    row->device = d;
    row->function = f;
    return true;
}

// The SMBIOS location text of the disk's PCI device (function 0), at most
// 127 characters; false when SMBIOS names none.
bool get_nvme_uefi_loc(uint32_t seg, uint32_t bus, uint32_t dev, char* out, size_t size) {
    char* loc = SmbGetPciLocation(static_cast<uint16_t>(seg), static_cast<uint8_t>(bus),
                                  static_cast<uint8_t>(dev), 0);
    // The string belongs to this function, so it is copied out before being freed. An empty string
    // counts as no location.
    bool found = loc != nullptr && loc[0] != '\0';
    if (found)
        copyText(out, size, loc, 127);
    free(loc);
    return found;
}

} // namespace

namespace zav::nvme {

// The Identify texts are fixed-width fields padded with blanks and carry no NUL, so each is copied
// with its field length (20, 40 and 8) before it is trimmed.
void decodeController(const uint8_t* page, NvmeDiskRecord* disk) {
    copyText(disk->serial, sizeof disk->serial, reinterpret_cast<const char*>(page + 4), 20);
    cutAtNonAlnum(disk->serial);
    // The model within its 40 bytes: between its first and last letter or
    // digit, cut at a double space.
    char model[41];
    copyText(model, sizeof model, reinterpret_cast<const char*>(page + 24), 40);
    // Trims both ends, then cuts: "  ABC 123  XYZ " becomes "ABC 123  XYZ" and finally "ABC 123".
    // Single blanks inside survive. A field without letters or digits ends as an empty string,
    // because both loops stop where first meets last.
    size_t first = 0, last = strlen(model);
    while (first < last && !isalnum(static_cast<unsigned char>(model[first])))
        ++first;
    while (last > first && !isalnum(static_cast<unsigned char>(model[last - 1])))
        --last;
    model[last] = '\0';
    const char* m = model + first;
    const char* dbl = strstr(m, "  ");
    // Without a double blank up to 63 characters are taken, which leaves room for the NUL in the
    // 64 given as size.
    copyText(disk->model, 64, m, dbl != nullptr ? static_cast<size_t>(dbl - m) : 63);
    copyText(disk->firmware, sizeof disk->firmware, reinterpret_cast<const char*>(page + 64), 8);
    cutAtNonAlnum(disk->firmware);
}

// The low four bits of byte 26 pick one of the 4-byte format entries from offset 128, whose byte 2
// is the block size as a power of two. With 9 (512 bytes) the shift is 11, so 1953525168 blocks
// give 953869 MB; with 12 (4096 bytes) it is 8. Exponents outside 9 to 20 are treated as 9, which
// keeps the shift between 0 and 11.
uint64_t namespaceSizeMb(const uint8_t* page) {
    uint64_t blocks;
    memcpy(&blocks, page, 8);
    unsigned format = page[26] & 0x0F;
    unsigned lbads = page[128 + 4 * format + 2];
    if (lbads < 9 || lbads > 20)
        lbads = 9;
    return blocks >> (20 - lbads);
}

// Takes the number after "bdf", or failing that the one after the first colon: "bdf 12:0.0" gives
// 12 and "Slot:5.1" gives 5. Once "bdf" is present the colon form is not tried. The first number
// alone is enough; the rest of the pattern may be absent.
int rawBay(const char* text) {
    int raw = 0, d, f;
    if (const char* p = strstr(text, "bdf")) {
        if (sscanf(p, "bdf %d:%d.%d", &raw, &d, &f) < 1)
            raw = 0;
    } else if (const char* q = strchr(text, ':')) {
        if (sscanf(q, ":%d.%d", &raw, &d) < 1)
            raw = 0;
    }
    return raw;
}

} // namespace zav::nvme

extern "C" {

// Runs the host command and keeps the lines that hold a name and a valid PCI address. Reading
// stops at max rows, so the table is never overrun.
int gen_hba_pciaddress_table(HbaPciAddress* table, int max) {
    zav::host::HostCommand cmd;
    if (!cmd.startShell(zav::nvme::kAdapterListCommand)) {
        logDebug("pcie_disk: %s, FAILED to read hba info!\n", __func__);
        return -1;
    }
    char line[256];
    int rows = 0;
    while (rows < max && cmd.readLine(line, sizeof line)) {
        HbaPciAddress& row = table[rows];
        // rows moves on only after a line is accepted, so the same row is cleared and used again
        // after a rejected one.
        memset(&row, 0, sizeof row);
        if (sscanf(line, "%255s %255s", row.name, row.address) != 2 ||
            !parseAddress(row.address, &row))
            continue;
        ++rows;
    }
    return rows;
}

// Writes each adapter's name into the PCI record with the same address. kvrSe_pci_copy returns the
// live table and not a private one, so the names stay there and get_nvme_pci_info can search by
// them later.
void update_pciaddress_table(const HbaPciAddress* table, int count) {
    int n = 0;
    PciDeviceInfo* pci = kvrSe_pci_copy(&n);
    if (pci == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        const HbaPciAddress& row = table[i];
        for (int k = 0; k < n; ++k) {
            PciDeviceInfo& rec = pci[k];
            if (rec.segment != row.segment || rec.bus != row.bus || rec.device != row.device ||
                rec.function != row.function)
                continue;
            copyText(rec.vmkernelName, sizeof rec.vmkernelName, row.name, sizeof row.name);
            logDebug("pcie_disk: %s hit pcidevname:%s, hbaname:%s slot:%s\n", __func__,
                     rec.vmkernelName, row.name, rec.slotDescription);
            break;
        }
    }
}

// The outputs are zeroed first, so an adapter without a match yields 0 throughout. The search
// relies on names that update_pciaddress_table has written, and runs from the end, so the last
// matching record wins.
void get_nvme_pci_info(const char* adapter, uint32_t* segment, uint32_t* bus, uint32_t* device,
                       uint32_t* function, int* bay, uint32_t* subVendorId, uint32_t* vendorId,
                       uint32_t* deviceId) {
    *segment = *bus = *device = *function = *subVendorId = *vendorId = *deviceId = 0;
    *bay = 0;
    int n = 0;
    const PciDeviceInfo* pci = kvrSe_pci_copy(&n);
    for (int k = n - 1; pci != nullptr && k >= 0; --k) {
        const PciDeviceInfo& rec = pci[k];
        if (strcmp(rec.vmkernelName, adapter) != 0)
            continue;
        logDebug("pcie_disk: %s found matching nvme device %s\n", __func__, adapter);
        *segment = rec.segment;
        *bus = rec.bus;
        *device = rec.device;
        *function = rec.function;
        *subVendorId = rec.subsystemVendorId;
        *vendorId = rec.vendorId;
        *deviceId = rec.deviceId;
        // Raw bay numbers count from 1 and the result from 0: raw 5 gives bay 4. A raw 0 or a
        // negative number leaves bay at 0.
        int raw = zav::nvme::rawBay(rec.slotDescription);
        logDebug("pcie_disk:get_nvme_pci_info() - raw baynum is [%d].", raw);
        if (raw >= 1)
            *bay = raw - 1;
        return;
    }
}

// Refreshes the array and returns the number of disks. The static work areas and shared arrays
// have no lock, so calls must not overlap.
int get_nvme_disks(NvmeDiskRecord** out) {
    static NvmeAdapterList list;
    static NvmeDiskRecord before[NVME_MAX_DISKS];
    logDebug("pcie_disk:  get_nvme_disks() - call Nvme_GetAdapterList()...\n");
    memset(&list, 0, sizeof list);
    if (Nvme_GetAdapterList(&list) != 0) {
        logDebug("pcie_disk:  get_nvme_disks(): FAILED to initialize NVMe.\n");
        // When the driver cannot be queried, the last good records and their count are served
        // unchanged.
        if (g_count > 0)
            *out = g_disks;
        return g_count;
    }
    const int beforeCount = g_count;
    // The old records must be saved before the array is cleared, since the health and threshold
    // fallbacks read them. Only one refresh is remembered: a disk that was offline last time has
    // zeros here and no threshold.
    memcpy(before, g_disks, sizeof before);
    memset(g_disks, 0, sizeof g_disks);
    const int adapters = list.count < NVME_MAX_ADAPTERS ? static_cast<int>(list.count)
                                                        : NVME_MAX_ADAPTERS;
    int count = adapters;
    logDebug("pcie_disk: %s: Found [%d] NVMe disks.\n", __func__, count);
    auto* table = static_cast<HbaPciAddress*>(calloc(NVME_MAX_ADAPTERS, sizeof(HbaPciAddress)));
    if (table == nullptr) {
        logDebug("pcie_disk:  %s FAILED to malloc for hbaname_pciaddress_tbl\n", __func__);
        g_count = count;
        return count;
    }
    int rows = gen_hba_pciaddress_table(table, NVME_MAX_ADAPTERS);
    // A failed listing (-1) is passed on as no rows, leaving the names already in the PCI table as
    // they are.
    update_pciaddress_table(table, rows > 0 ? rows : 0);
    logDebug("pcie_disk: %s starting looping...\n", __func__);
    int32_t overall = 2;
    int k = 0;
    for (int i = 0; i < adapters; ++i) {
        const NvmeAdapterInfo& a = list.adapters[i];
        char name[NVME_ADAPTER_NAME_LEN + 1];
        copyText(name, sizeof name, a.name, NVME_ADAPTER_NAME_LEN);
        uint32_t seg, bus, dev, fn, ssvid, vid, did;
        int bay;
        get_nvme_pci_info(name, &seg, &bus, &dev, &fn, &bay, &ssvid, &vid, &did);
        if (vid == 0x1B4B && did == 0x2241 && ssvid == 0x1590) {
            --count; // the boot controller is no disk
            continue;
        }
        // k advances only for adapters that are kept, so the array has no gaps and k ends equal to
        // count. With three adapters, one of them the boot controller, records 0 and 1 are filled
        // and count is 2. It cannot pass the array's end, because adapters is at most 64.
        NvmeDiskRecord* disk = &g_disks[k++];
        disk->segment = seg;
        disk->bus = bus;
        disk->device = dev;
        disk->function = fn;
        copyText(disk->adapterName, sizeof disk->adapterName, name, sizeof name);
        // An offline adapter still takes a record and is counted, but with condition 0 it has no
        // effect on the overall condition.
        if (a.status != 1) {
            disk->condition = 0;
            DEBUGMSGTL(("pcie_disk", "[%s] is currently offline.  Skip.\n", name));
            continue;
        }
        // Set before the reads, because readHealthLog may raise it to 3.
        disk->condition = 2;
        logDebug("pcie_disk: %s get_nvme_disks() - call Nvme_Open()...\n", name);
        NvmeHandle* h = Nvme_Open(&list, name);
        if (h == nullptr) {
            logDebug("pcie_disk:  Invalid argument: vmhba not found or vmhba not an NVM Express "
                     "controller (adapter index %d).\n",
                     i);
            continue;
        }
        logDebug("pcie_disk: %s Get Info for NVMe disk [%d]...\n", name, i);
        const NvmeDiskRecord* last = byName(before, beforeCount, name);
        readDeviceInfo(h, disk);
        readHealthLog(h, disk, last);
        readThreshold(h, disk, last);
        // Must follow readHealthLog, which sets percentUsed or restores the kept value.
        disk->wear = zav::host::wearStatus(static_cast<long>(disk->percentUsed));
        // The threshold counts only when known; otherwise its 0 would fail every disk warmer than
        // freezing. The comparison is strict: at a threshold of 70, 70 passes and 71 fails.
        if ((disk->thresholdKnown && disk->temperature > disk->threshold) || disk->wear == 6)
            disk->condition = 3;
        if (disk->condition > overall)
            overall = static_cast<int32_t>(disk->condition);
        Nvme_Close(h);
        // The SMBIOS text is preferred. Otherwise the bay number from the slot description is
        // used, so bay 4 gives "Bay 4e".
        if (!get_nvme_uefi_loc(seg, bus, dev, disk->location, 128))
            snprintf(disk->location, sizeof disk->location, "Bay %de", bay);
        logDebug("pcie_disk: %s: SERIALNUM is [%s], MODEL is [%s], FWREV is [%s] loc is [%s]\n",
                 __func__, disk->serial, disk->model, disk->firmware, disk->location);
    }
    free(table);
    g_count = count;
    if (count != 0) {
        g_overall = overall;
        *out = g_disks;
    } else {
        logDebug("pcie_disk: %s: Final NVMe disk count is [%d].\n", __func__, 0);
    }
    return count;
}

const NvmeDiskRecord* nvme_previous_disks(int* count) {
    *count = g_previousCount;
    return g_previous;
}

// Stores a copy, with count held between 0 and NVME_MAX_DISKS. Passing the stored array itself
// back changes only the count, which avoids a memcpy onto itself.
void nvme_set_previous(const NvmeDiskRecord* disks, int count) {
    if (count < 0)
        count = 0;
    if (count > NVME_MAX_DISKS)
        count = NVME_MAX_DISKS;
    if (disks != g_previous && count > 0)
        memcpy(g_previous, disks, sizeof(NvmeDiskRecord) * static_cast<size_t>(count));
    g_previousCount = count;
}

int32_t nvme_overall_condition(void) {
    return g_overall;
}

// Returns to 2 (OK); the next refresh that finds disks sets the value anew.
void nvme_reset_overall_condition(void) {
    g_overall = 2;
}
}
