#include "ideData.h"

#include "hostCommand.h"
#include "hostFacts.h"
#include "logging.h"
#include "mibPattern.h"
#include "pciDb.h"
#include "scsiAta.h"
#include "smbios.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

using namespace zav::ide;
using zav::host::HostCommand;

PciDeviceInfo* g_hostTbl = nullptr;
int g_hostCount = 0;
ATA_DISK_RECORD* g_diskTbl = nullptr;
int g_diskCapacity = 0;  // records the table holds, fixed at the first build
int g_diskFilled = 0;    // records the first build filled
int g_diskCount = 0;     // disk count remembered at its first non-zero value
bool g_force = false;
time_t g_nextRefresh = 0;

const char* kStars = "ide_vmware: ****************************************************\n";

bool containsNoCase(const char* text, const char* part) { return strcasestr(text, part) != nullptr; }

// A line of a command's output without its line end.
bool readLine(HostCommand& pipe, char* line, size_t size) {
    if (!pipe.readLine(line, size))
        return false;
    line[strcspn(line, "\r\n")] = '\0';
    return true;
}

template <size_t N> void copyText(char (&to)[N], const char* from) {
    snprintf(to, N, "%.*s", static_cast<int>(N - 1), from);
}

// Fills records from the device list; the number filled, -1 when a group
// was cut short.
int get_core_device_list(ATA_DISK_RECORD* table, int capacity) {
    HostCommand pipe;
    if (!pipe.startShell(kDeviceListCommand))
        return -1;
    int filled = 0;
    int result = 0;
    char size[512], path[512], model[512], rev[512], ssd[512];
    while (readLine(pipe, size, sizeof size)) {
        if (!readLine(pipe, path, sizeof path)) {
            logDebug("ide_vmware: get_core_device_list(): get dev_path failed\n");
            result = -1;
            break;
        }
        if (!readLine(pipe, model, sizeof model)) {
            logDebug("ide_vmware: get_core_device_list(): get model failed\n");
            result = -1;
            break;
        }
        if (!readLine(pipe, rev, sizeof rev)) {
            logDebug("ide_vmware: get_core_device_list(): get fwrev failed\n");
            result = -1;
            break;
        }
        if (!readLine(pipe, ssd, sizeof ssd)) {
            logDebug("ide_vmware: get_core_device_list(): get isSSD failed\n");
            result = -1;
            break;
        }
        if (!containsNoCase(path, "t10.ATA") || filled >= capacity)
            continue;
        ATA_DISK_RECORD& r = table[filled++];
        r.sizeMb = static_cast<uint32_t>(strtoul(size, nullptr, 10));
        copyText(r.firmware, rev);
        r.isSsd = strncmp(ssd, "true", 4) == 0 ? 1 : 0;
        const char* slash = strrchr(path, '/');
        copyText(r.deviceName, slash != nullptr ? slash + 1 : path);
        copyText(r.model, model);
        copyText(r.devfsPath, path);
    }
    pipe.finish();
    return result == 0 ? filled : -1;
}

int get_core_path_info(ATA_DISK_RECORD* table, int filled) {
    HostCommand pipe;
    if (!pipe.startShell(kPathListCommand))
        return -1;
    int result = 0;
    char uid[512], adapter[512], state[512], target[512];
    while (readLine(pipe, uid, sizeof uid)) {
        if (strstr(uid, "sata.") == nullptr)
            continue;
        if (!readLine(pipe, adapter, sizeof adapter)) {
            logDebug("ide_vmware: get_core_path_info(): get adapter failed\n");
            result = -1;
            break;
        }
        if (!readLine(pipe, state, sizeof state)) {
            logDebug("ide_vmware: get_core_path_info(): get status failed\n");
            result = -1;
            break;
        }
        if (!readLine(pipe, target, sizeof target)) {
            logDebug("ide_vmware: get_core_path_info(): get uid failed\n");
            result = -1;
            break;
        }
        // UID: leading part;model;serial
        char* first = strchr(uid, ';');
        char* second = first != nullptr ? strchr(first + 1, ';') : nullptr;
        const char* serial = second != nullptr ? second + 1 : "";
        const char* dot = strchr(target, '.');
        const char* colon = dot != nullptr ? strchr(dot, ':') : nullptr;
        if (dot == nullptr || colon == nullptr || strlen(dot) < 4)
            continue;
        unsigned long host = strtoul(dot + 1, nullptr, 10);
        unsigned long disk = strtoul(dot + 3, nullptr, 10);
        // An empty serial number would be found in every device name.
        ATA_DISK_RECORD* match = nullptr;
        for (int i = 0; serial[0] != '\0' && i < filled && match == nullptr; ++i)
            if (strstr(table[i].deviceName, serial) != nullptr)
                match = &table[i];
        if (match == nullptr) {
            logDebug("ide_vmware: get_core_path_info: no match dev serial is [%s]\n", serial);
            continue;
        }
        copyText(match->targetId, target);
        copyText(match->serialNumber, serial);
        copyText(match->state, state);
        match->hostNumber = static_cast<uint32_t>(host + 1);
        match->diskNumber = static_cast<uint32_t>(disk + 1);
    }
    pipe.finish();
    return result;
}

// The module's disk table: built once, refreshed in place afterwards.
ATA_DISK_RECORD* get_ide_data(int hosts, int count) {
    logDebug("ide_vmware: get_ide_data is loading\n");
    if (g_diskCapacity == 0)
        g_diskCapacity = count;
    if (hosts < 1 || count < 1 || g_diskCapacity < 1)
        return g_diskTbl;
    auto* fresh = static_cast<ATA_DISK_RECORD*>(
        calloc(static_cast<size_t>(g_diskCapacity), sizeof(ATA_DISK_RECORD)));
    if (fresh == nullptr) {
        logDebug("ide_vmware: get_ide_data() pSataDiskTbl malloc fail\n");
        return g_diskTbl;
    }
    int filled = get_core_device_list(fresh, g_diskCapacity);
    if (filled < 0 || get_core_path_info(fresh, filled) != 0) {
        free(fresh);
        return g_diskTbl;
    }
    if (g_diskTbl == nullptr) {
        g_diskTbl = fresh;
        g_diskFilled = filled;
        return g_diskTbl;
    }
    for (int k = 0; k < g_diskFilled; ++k) {
        ATA_DISK_RECORD& kept = g_diskTbl[k];
        const ATA_DISK_RECORD* same = nullptr;
        for (int f = 0; f < filled && same == nullptr; ++f)
            if (fresh[f].hostNumber != 0 && fresh[f].hostNumber == kept.hostNumber &&
                fresh[f].diskNumber == kept.diskNumber)
                same = &fresh[f];
        if (same != nullptr) {
            copyText(kept.state, same->state);
            kept.sizeMb = same->sizeMb;
            copyText(kept.serialNumber, same->serialNumber);
        } else {
            copyText(kept.state, "dead");
        }
    }
    free(fresh);
    return g_diskTbl;
}

// Firmware text trimmed to its alphanumeric span, at most 8 characters.
void trimFirmware(char* text) {
    size_t n = strlen(text);
    size_t start = 0;
    while (start < n && !isalnum(static_cast<unsigned char>(text[start])))
        ++start;
    while (n > start && !isalnum(static_cast<unsigned char>(text[n - 1])))
        --n;
    size_t len = n - start;
    if (len > 8)
        len = 8;
    memmove(text, text + start, len);
    text[len] = '\0';
}

// The disk's own answers into the row (the device opened).
void readDisk(IdeDiskRow* row, const ATA_DISK_RECORD& rec, int fd) {
    uint64_t bytes = get_sata_capacity(fd);
    row->capacityMb = static_cast<long>(bytes >> 20);
    row->capacityHigh = static_cast<unsigned long>(bytes >> 32);
    row->capacityLow = static_cast<unsigned long>(bytes & 0xFFFFFFFFu);
    if (char* rev = get_sata_Diskrev(fd)) {
        trimFirmware(rev);
        copyText(row->firmware, rev);
        free(rev);
    }
    send_sata_sct_cmd(fd);
    unsigned long over = 0;
    if (uint8_t* data = get_sata_sct_data(fd)) {
        over = data[7];
        free(data);
    }
    long temperature = 0, maximum = 65;
    if (uint8_t* stat = get_sata_sct_stat(fd)) {
        auto current = static_cast<int8_t>(stat[200]);
        temperature = current < 0 ? static_cast<long>(row->kvrIdeAtaDiskCurrTemperature) : current;
        maximum = stat[205] == 0 ? 65 : stat[205];
        free(stat);
    }
    row->kvrIdeAtaDiskCurrTemperature = static_cast<unsigned long>(temperature);
    row->kvrIdeAtaDiskMaximumOperatingTemp = static_cast<unsigned long>(maximum);
    row->overTemp = over == 0 ? 70 : over;
    if (rec.isSsd) {
        row->hours = static_cast<unsigned long>(get_sata_poweron_hours(fd));
        // An unread page 7 is unknown: the last accepted value stays.
        if (uint8_t* page = get_sata_devstat_page(fd, 7)) {
            debounceEndurance(row, page[8]);
            free(page);
        }
        if (row->enduranceAccepted >= 0) {
            row->endurance = static_cast<unsigned long>(row->enduranceAccepted);
            row->wear = wearStatus(row->enduranceAccepted);
            remainingHours(row);
        } else {
            row->endurance = row->remaining = kUnknown;
            row->wear = 1;
        }
    } else {
        row->hours = row->endurance = row->remaining = kUnknown;
        row->wear = 1;
    }
    switch (get_sata_health(fd)) {
    case 1:
        row->status = row->condition = 2;
        row->smartState = 2;
        logDebug("ide_vmware: idedisk: Got SMART OK from get_sata_health(). \n");
        break;
    case 0:
        row->status = row->condition = 3;
        row->smartState = 2;
        logDebug("ide_vmware: idedisk: Got SMART ERROR from get_sata_health(). \n");
        break;
    case 2:
        row->status = row->condition = 4;
        row->smartState = 2;
        logDebug("ide_vmware: idedisk: Got DRIVE FAILED from get_sata_health(). \n");
        break;
    default:
        logDebug("ide_vmware: idedisk: Got UNDEFINED ERROR from get_sata_health(). Unexpected -- "
                 "Ignoring it. Keeping previous disk status \n");
        break;
    }
}

} // namespace

namespace zav::ide {

int debounceEndurance(IdeDiskRow* row, int read) {
    if (row->enduranceAccepted < 0) {
        row->enduranceAccepted = read;
        row->endurancePending = 0;
        return read;
    }
    if (!row->endurancePending) {
        if (read != row->enduranceAccepted) {
            row->endurancePending = 1;
            row->enduranceCount = 1;
            row->enduranceSum = read;
        }
        return row->enduranceAccepted;
    }
    if (read == row->enduranceAccepted) {
        row->endurancePending = 0;
        return read;
    }
    row->enduranceSum += read;
    if (++row->enduranceCount >= 5) {
        if (read == row->enduranceSum / 5)
            row->enduranceAccepted = read;
        row->endurancePending = 0;
    }
    return row->enduranceAccepted;
}

void remainingHours(IdeDiskRow* row) {
    unsigned long hours = row->hours, used = row->endurance;
    if (hours == 65535 || (used > 32767 && used != kUnknown)) {
        row->hours = row->endurance = row->remaining = kUnknown;
        logDebug("ide_vmware: Remaining Hours initialized to [%d]. \n", -1);
        return;
    }
    if (hours == 0 || used == 0 || hours == kUnknown || used == kUnknown) {
        row->remaining = kUnknown;
        logDebug("ide_vmware: Remaining Hours initialized to [%d]. \n", -1);
        return;
    }
    float h = static_cast<float>(hours);
    float u = static_cast<float>(used);
    row->remaining = static_cast<unsigned long>(h / (u / 10000.0f) - h);
    logDebug("ide_vmware: Remaining Hours calculated [%d]. \n", static_cast<int>(row->remaining));
}

} // namespace zav::ide

extern "C" {

int getSataHosts(void) {
    if (g_hostTbl != nullptr) {
        logDebug("ide_vmware: getSataHosts found %d SATA controller(s).\n", g_hostCount);
        return g_hostCount;
    }
    int n = getPciDeviceCount(1);
    PciDeviceInfo* storage =
        n > 0 ? static_cast<PciDeviceInfo*>(calloc(static_cast<size_t>(n), sizeof(PciDeviceInfo)))
              : nullptr;
    if (storage == nullptr) {
        logDebug("ide_vmware: ERROR! getSataHosts(): Unable to get PCI Devices Table and Count "
                 "from PCI func!\n");
        return 0;
    }
    // One call copies the n storage records; the array holds no more.
    int got = getPciDeviceInfo(storage, n, 1) == 0 ? n : 0;
    bool any = false;
    for (int i = 0; i < got; ++i)
        any = any || storage[i].subClassCode == 1 || storage[i].subClassCode == 6;
    if (any) {
        g_hostTbl = static_cast<PciDeviceInfo*>(calloc(1, sizeof(PciDeviceInfo)));
        for (int i = 0; g_hostTbl != nullptr && i < got; ++i) {
            logDebug("ide_vmware: inside for-loop.  count [%d] subClassCode is [0x%x]\n", i,
                     storage[i].subClassCode);
            if ((storage[i].subClassCode == 1 || storage[i].subClassCode == 6) &&
                storage[i].slotNumber == 0) {
                *g_hostTbl = storage[i];
                g_hostCount = 1;
                logDebug("ide_vmware: getSataHosts SATA controller Slotnum is [%d].\n",
                         static_cast<int>(storage[i].slotNumber));
                break;
            }
        }
    }
    free(storage);
    logDebug("ide_vmware: getSataHosts found %d SATA controller(s).\n", g_hostCount);
    return g_hostCount;
}

int get_SATA_disk_count(void) {
    HostCommand pipe;
    if (!pipe.startShell(kCountCommand)) {
        logDebug("get_SATA_disk_count(): popen  failed \n");
        return 0;
    }
    int count = 0;
    char line[512];
    while (pipe.readLine(line, sizeof line))
        if (containsNoCase(line, "Local ATA Disk (t10.ATA"))
            ++count;
    pipe.finish();
    logDebug("ide_vmware: get_SATA_disk_count found [%d] disks.\n", count);
    return count;
}

int netsnmp_arch_idecntlr_container_load(netsnmp_container* container) {
    logDebug("ide_vmware: idecntrl_container_load() Container=%p\n",
             static_cast<void*>(container));
    int n = getSataHosts();
    if (n < 1)
        return -1;
    for (int i = 1; i <= n; ++i) {
        const PciDeviceInfo& h = g_hostTbl[i - 1];
        auto* row = zav::mib::createRow<IdeControllerRow>({static_cast<oid>(i)});
        if (row == nullptr)
            continue;
        logDebug("ide_vmware: idecntlr Entry created %d\n", i);
        logDebug("ide_vmware: %s: SmbGetPciName() for PCI Segment [%d] Bus [%d] Dev [%d] Func "
                 "[%d]\n",
                 "idecntrl_container_load", static_cast<int>(h.segment), static_cast<int>(h.bus),
                 static_cast<int>(h.device), static_cast<int>(h.function));
        const char* name = SmbGetPciName(static_cast<uint16_t>(h.segment),
                                         static_cast<uint8_t>(h.bus), static_cast<uint8_t>(h.device),
                                         static_cast<uint8_t>(h.function));
        logDebug("ide_vmware: SmbGetPciName() product_name ptr = [%p]\n",
                 static_cast<const void*>(name));
        if (name != nullptr && name[0] != '\0')
            snprintf(row->name, sizeof row->name, "%.79s", name);
        else
            snprintf(row->name, sizeof row->name, "Embedded SATA Controller #%d", i);
        row->slot = static_cast<long>(h.slotNumber);
        snprintf(row->slotText, sizeof row->slotText, "Slot %d", static_cast<int>(h.slotNumber));
        snprintf(row->kvrIdeControllerPciLocation, sizeof row->kvrIdeControllerPciLocation,
                 "%04x:%02x:%02x.%1x", h.segment, h.bus, h.device, h.function);
        logDebug("ide_vmware: %s: entry->kvrIdeControllerPciLocation %s\n",
                 "idecntrl_container_load", row->kvrIdeControllerPciLocation);
        if (zav::mib::insertRow(container, row))
            logDebug("ide_vmware: idecntlr container inserted entry %p\n", static_cast<void*>(row));
    }
    logDebug("ide_vmware: idecntrl_container_load() is completed\n");
    return 0;
}

void ide_set_force_refresh(void) { g_force = true; }

int netsnmp_arch_idedisk_container_load(netsnmp_container* container) {
    int count = get_SATA_disk_count();
    int hosts = getSataHosts();
    logDebug("%s", kStars);
    if (g_diskCount == 0 && count > 0)
        g_diskCount = count;
    logDebug("ide_vmware: idedisk_container_load: loading\n");
    time_t now = time(nullptr);
    if (!g_force && now < g_nextRefresh)
        return 0;
    logDebug("ide_vmware: idedisk_container_load():  TimeToRefreshIDE!\n");
    g_force = false;
    g_nextRefresh = now + 300;
    if (hosts < 1) {
        logDebug("ide_vmware: idedisk_container_load(): No SATA host.");
        return -1;
    }
    if (g_diskCount < 1) {
        logDebug("ide_vmware: idedisk_container_load(): No SATA disks.");
        return -1;
    }
    ATA_DISK_RECORD* table = get_ide_data(hosts, g_diskCount);
    if (table == nullptr) {
        logDebug("ide_vmware: get_ide_data() fails");
        return -1;
    }
    long overall = 2;
    int loaded = 0;
    int limit = g_diskCount < g_diskFilled ? g_diskCount : g_diskFilled;
    for (int idx = 0; idx < limit; ++idx) {
        const ATA_DISK_RECORD& rec = table[idx];
        // A record no path matched has no controller or disk number: no row.
        if (rec.hostNumber == 0)
            continue;
        logDebug("ide_vmware: ======idx %d Working on cntlrindex:%d, Disk:%d, devName:%s\n", idx,
                 static_cast<int>(rec.hostNumber), static_cast<int>(rec.diskNumber),
                 rec.deviceName);
        IdeDiskRow* row = zav::mib::findRow<IdeDiskRow>(container, {rec.hostNumber, rec.diskNumber});
        bool created = false;
        if (row != nullptr) {
            logDebug("ide_vmware: idedisk: Re-Use old entry\n");
            row->previousStatus = row->status;
            row->previousWear = row->wear;
        } else {
            row = zav::mib::createRow<IdeDiskRow>({rec.hostNumber, rec.diskNumber});
            if (row == nullptr)
                continue;
            created = true;
            logDebug("ide_vmware: idedisk: Entry created\n");
            row->status = row->condition = 2;
            row->smartState = 1;
            row->previousStatus = 2;
            row->enduranceAccepted = -1;
            // Until the disk itself answers: not known as an SSD, figures unknown.
            row->wear = 1;
            row->hours = row->endurance = row->remaining = kUnknown;
            copyText(row->path, rec.devfsPath);
            copyText(row->serial, rec.serialNumber);
            copyText(row->model, rec.model);
            logDebug("ide_vmware: idedisk: model name is [%s] serial is [%s].\n", row->model,
                     row->serial);
            logDebug("ide_vmware: update_snmp_disk_entry is completed \n");
        }
        if (row->serial[0] != '\0') {
            const char* model = SmbGetHdModel(row->serial);
            if (model != nullptr && model[0] != '\0') {
                copyText(row->model, model);
                logDebug("ide_vmware: idedisk: Model from SmbGetHdModel() is [%s].\n", model);
            } else {
                logDebug("ide_vmware: idedisk: pModel from SmbGetHdModel() is NULL\n");
            }
        }
        copyText(row->firmware, rec.firmware);
        row->media = rec.isSsd ? 3 : 2;

        logDebug("ide_vmware: idedisk: open diskOSName [%s]\n", rec.devfsPath);
        int fd = safeDevfsPath(rec.devfsPath) ? open(rec.devfsPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                              : -1;
        if (fd < 0) {
            logDebug("ide_vmware: idedisk: open diskOSName [%s] FAILED!!!!\n", rec.devfsPath);
            logDebug("ide_vmware: idedisk: Using disk path state from localcli command.  dstate is "
                     "[%s].\n",
                     rec.state);
            row->smartState = 1;
            if (strstr(rec.state, "active") != nullptr) {
                row->status = row->condition = 2;
            } else if (strstr(rec.state, "dead") != nullptr) {
                row->status = row->condition = 4;
            } else {
                logDebug("ide_vmware: idedisk: open diskOSName failed. disk state from localcli "
                         "cmd is [%s]. - unexpected -- ignoring it. Keeping previous disk status \n",
                         rec.state);
            }
        } else {
            logDebug("ide_vmware: idedisk: open diskOSName [%s] SUCCESS!!!!\n", rec.devfsPath);
            readDisk(row, rec, fd);
            close(fd);
        }
        if (row->status != 4 && row->wear == 6) {
            row->status = 5;
            row->condition = 4;
        }
        row->bay = -1;
        row->location[0] = '\0';
        if (row->serial[0] != '\0') {
            const char* loc = SmbGetHdLoc(row->serial);
            if (loc != nullptr && loc[0] != '\0') {
                copyText(row->location, loc);
                int box = 0, bay = 0;
                if (sscanf(loc, "SATA Drive Box %d Bay %d", &box, &bay) == 2)
                    row->bay = bay + 20;
            }
        }
        if (row->bay < 0)
            row->bay = static_cast<long>(rec.diskNumber) + 20;
        if (row->status != 5 && row->status > row->condition)
            row->condition = row->status;
        if (created) {
            bool inserted = zav::mib::insertRow(container, row);
            logDebug("ide_vmware: idedisk: entry inserted, rc=%d\n", inserted ? 0 : -1);
            if (!inserted)
                continue;
            row->previousStatus = row->status;
            row->previousWear = row->wear;
        } else {
            if (row->wear != row->previousWear) {
                logDebug("ide_vmware: idedisk: Disk statusChgDetected!  --- ****SENDING ATA DISK "
                         "WEAR STATUS CHG TRAP!!!*****\n");
                send_ide_trap(14006, row);
            }
            if (row->status != row->previousStatus) {
                logDebug("ide_vmware: idedisk: Disk statusChgDetected!  --- ****SENDING ATA DISK "
                         "STATUS CHG TRAP!!!*****\n");
                send_ide_trap(14004, row);
            }
        }
        if (row->condition > overall)
            overall = row->condition;
        ++loaded;
    }
    kvrHostMibHealthStatusArray[12] = static_cast<unsigned char>(overall);
    kvrHostMibStatusArray[57] = static_cast<unsigned char>(overall);
    logDebug("ide_vmware: idedisk: IDE health status array value as %d \n",
             static_cast<int>(overall));
    logDebug("ide_vmware: idedisk: loaded [%d] disk entries\n", loaded);
    logDebug("%s", kStars);
    return 0;
}

void send_ide_trap(long trap, const IdeDiskRow* row) {
    const bool located = row->location[0] != '\0';
    if (located)
        trap = trap == 14004 ? 14008 : 14009;
    const oid controller = row->head.value[0], disk = row->head.value[1];
    oid name[] = {1, 3, 6, 1, 4, 1, 232, 14, 2, 4, 1, 1, 0, controller, disk};
    const size_t len = sizeof name / sizeof name[0];
    auto at = [&](oid column) {
        name[12] = column;
        return name;
    };
    netsnmp_variable_list* vars = nullptr;
    long c1 = static_cast<long>(controller), c2 = static_cast<long>(disk);
    snmp_varlist_add_variable(&vars, at(1), len, ASN_INTEGER, &c1, sizeof c1);
    snmp_varlist_add_variable(&vars, at(2), len, ASN_INTEGER, &c2, sizeof c2);
    snmp_varlist_add_variable(&vars, at(3), len, ASN_OCTET_STR, row->model, strlen(row->model));
    snmp_varlist_add_variable(&vars, at(4), len, ASN_OCTET_STR, row->firmware,
                              strlen(row->firmware));
    snmp_varlist_add_variable(&vars, at(5), len, ASN_OCTET_STR, row->serial, strlen(row->serial));
    if (trap == 14004 || trap == 14008)
        snmp_varlist_add_variable(&vars, at(6), len, ASN_INTEGER, &row->status, sizeof row->status);
    else
        snmp_varlist_add_variable(&vars, at(19), len, ASN_INTEGER, &row->wear, sizeof row->wear);
    long c11 = 4;
    snmp_varlist_add_variable(&vars, at(11), len, ASN_INTEGER, &c11, sizeof c11);
    if (located)
        snmp_varlist_add_variable(&vars, at(27), len, ASN_OCTET_STR, row->location,
                                  strlen(row->location));
    else
        snmp_varlist_add_variable(&vars, at(12), len, ASN_INTEGER, &row->bay, sizeof row->bay);
    logDebug("ide_vmware: Calling netsnmp_send_traps()....\n");
    zav::mib::sendTrap(trap, (row->condition & 7) * 4, vars, true);
    logDebug("ide_vmware: Returned from netsnmp_send_traps() call....\n");
}

void kvrIde_backend_free(void) {
    if (g_hostTbl != nullptr) {
        logDebug("ide_vmware: kvrIde_deinit():  Freeing global SataHostTbl...\n");
        free(g_hostTbl);
        g_hostTbl = nullptr;
        free(g_diskTbl);
        g_diskTbl = nullptr;
    }
    g_hostCount = 0;
    g_diskCapacity = g_diskFilled = g_diskCount = 0;
}
}
