// The NVMe disk table of the kvrSe module, its condition scalar, the
// periodic refresh and the disks' traps.
#include "kvrSePci.h"

#include "logging.h"
#include "mibPattern.h"
#include "nvmeData.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using namespace zav::mib;

typedef struct {
    RowIndex<4> head; // segment, bus, device, function
    char model[256];
    char firmware[256];
    char serial[256];
    unsigned long sizeMb;
    long condition;
    long temperature;
    long threshold;
    char location[256];
    char adapterName[256];
    long wear;
    unsigned long powerOnHours;
    unsigned long percentUsed;
    bool thresholdKnown;
    long previousCondition;
    long previousWear;
    long previousTemperature;
} NvmeDiskRow;

int netsnmp_arch_pcie_disk_container_load(netsnmp_container* container);

constexpr oid kDiskOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 23, 1};
constexpr u_char kDiskIndex[] = {ASN_INTEGER, ASN_INTEGER, ASN_INTEGER, ASN_INTEGER};
constexpr Column kDiskColumns[] = {
    index(1, 1),
    index(2, 2),
    index(3, 3),
    text<&NvmeDiskRow::model>(4),
    text<&NvmeDiskRow::firmware>(5),
    text<&NvmeDiskRow::serial>(6),
    integer<&NvmeDiskRow::sizeMb>(7, ASN_GAUGE),
    integer<&NvmeDiskRow::condition>(8),
    integer<&NvmeDiskRow::temperature>(9),
    integer<&NvmeDiskRow::threshold>(10),
    text<&NvmeDiskRow::location>(11),
    text<&NvmeDiskRow::adapterName>(12),
    integer<&NvmeDiskRow::wear>(13),
    integer<&NvmeDiskRow::powerOnHours>(14, ASN_COUNTER),
    integer<&NvmeDiskRow::percentUsed>(15, ASN_GAUGE),
};
constexpr TableSpec kDiskTable = {
    .name = "kvrSePcieDiskTable",
    .tableOid = kDiskOid,
    .index = kDiskIndex,
    .columns = kDiskColumns,
    .cacheTimeout = 120,
    .cacheMode = kCacheKeep,
    .load = netsnmp_arch_pcie_disk_container_load,
};

long overallCondition() {
    return nvme_overall_condition();
}

constexpr oid kScalarOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 23, 2};
const ScalarGroup kScalar = {
    .handlerName = "kvrSePcieDisk",
    .groupOid = kScalarOid,
    .groupOidLen = sizeof kScalarOid / sizeof kScalarOid[0],
    .revisionMajor = 0,
    .revisionMinor = 0,
    .healthSlot = 0,
    .objectHandlerName = "kvrSePcieDisk_handler",
    .modeHandlerName = "kvrSePciDisk_handler",
    .object2Value = overallCondition,
};

netsnmp_container* g_container = nullptr;
bool g_initialised = false;
bool g_forceRefresh = false;
time_t g_nextRefresh = 0;
time_t g_nextCheck = 0;

void send_nvme_trap(long trap, const NvmeDiskRow* row) {
    oid name[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 23, 1, 1, 0,
                  row->head.value[1], row->head.value[2], row->head.value[3]};
    const size_t len = sizeof name / sizeof name[0];
    netsnmp_variable_list* vars = nullptr;
    auto integer = [&](oid column, long value) {
        name[12] = column;
        snmp_varlist_add_variable(&vars, name, len, ASN_INTEGER, &value, sizeof value);
    };
    integer(1, static_cast<long>(row->head.value[1]));
    integer(2, static_cast<long>(row->head.value[2]));
    integer(3, static_cast<long>(row->head.value[3]));
    if (trap == 1017) {
        integer(8, row->condition);
    } else if (trap == 1018) {
        integer(13, row->wear);
    } else {
        integer(9, row->temperature);
        integer(10, row->threshold);
    }
    name[12] = 11;
    snmp_varlist_add_variable(&vars, name, len, ASN_OCTET_STR, row->location,
                              strlen(row->location));
    logDebug("pcie_disk:  Sending NVMe Trap...\n");
    sendTrap(trap, (row->condition & 7) * 4, vars, true);
    logDebug("pcie_disk:  Done Sending  NVMe Trap...\n");
}

bool sameAddress(const NvmeDiskRecord& a, const NvmeDiskRecord& b) {
    return a.segment == b.segment && a.bus == b.bus && a.device == b.device &&
           a.function == b.function;
}

void missingDisk(netsnmp_container* container, int count, const NvmeDiskRecord* disks) {
    int previousCount = 0;
    const NvmeDiskRecord* previous = nvme_previous_disks(&previousCount);
    if (previousCount > count) {
        logDebug("pcie_disk: missing nvme disk is detected...\n");
        for (int j = 0; j < previousCount; ++j) {
            bool present = false;
            for (int i = 0; i < count && !present; ++i)
                present = sameAddress(previous[j], disks[i]);
            if (present)
                continue;
            const NvmeDiskRecord& gone = previous[j];
            logDebug("pcie_disk: missing disk[%d] seg:0x%x, bus:0x%x, dev:0x%x, func:0x%x\n", j,
                     gone.segment, gone.bus, gone.device, gone.function);
            auto* row = findRow<NvmeDiskRow>(container,
                                             {gone.segment, gone.bus, gone.device, gone.function});
            if (row != nullptr) {
                logDebug("pcie_disk: identify the missing nvme disk in container, removing ...\n");
                CONTAINER_REMOVE(container, row);
                logDebug("pcie_disk: after removing nvme disk from container, still need snmp "
                         "free to clean it up ...\n");
                free(row);
            } else {
                logDebug("pcie_disk: cannot find the missing nvme disk in container.\n");
            }
            break;
        }
    }
    nvme_set_previous(disks, count);
}

void copyColumns(NvmeDiskRow* row, const NvmeDiskRecord& d) {
    memcpy(row->model, d.model, sizeof row->model);
    memcpy(row->firmware, d.firmware, sizeof row->firmware);
    memcpy(row->serial, d.serial, sizeof row->serial);
    row->sizeMb = static_cast<unsigned long>(d.sizeMb);
    row->condition = static_cast<long>(d.condition);
    row->temperature = static_cast<long>(d.temperature);
    row->threshold = d.thresholdKnown ? static_cast<long>(d.threshold) : 0;
    row->thresholdKnown = d.thresholdKnown;
    memcpy(row->location, d.location, sizeof row->location);
    memcpy(row->adapterName, d.adapterName, sizeof row->adapterName);
    row->wear = static_cast<long>(d.wear);
    row->powerOnHours = static_cast<unsigned long>(d.powerOnHours);
    row->percentUsed = static_cast<unsigned long>(d.percentUsed);
}

void checkRow(const NvmeDiskRow* row) {
    if (row->condition != row->previousCondition) {
        logDebug("pcie_disk: Detected NVMe DISK CONDITION CHG.\n");
        DEBUGMSGTL(("pcie_disk", "SENDING DISK CONDITION CHANGE TRAP...\n"));
        send_nvme_trap(1017, row);
    }
    // Without a threshold no temperature judgement is made.
    if (row->thresholdKnown) {
        if (row->temperature > row->threshold && row->previousTemperature < row->threshold) {
            logDebug("pcie_disk:  Detected NVMe DISK TEMP FAILED.\n");
            DEBUGMSGTL(("pcie_disk", "SENDING DISK TEMP FAILED TRAP...\n"));
            send_nvme_trap(1015, row);
        } else if (row->temperature <= row->threshold &&
                   row->previousTemperature > row->threshold) {
            logDebug("pcie_disk:  Detected NVMe DISK TEMP OK.\n");
            DEBUGMSGTL(("pcie_disk", "SENDING DISK TEMP OK TRAP...\n"));
            send_nvme_trap(1016, row);
        }
    }
    if (row->wear != row->previousWear) {
        logDebug("pcie_disk:  Detected NVMe DISK WEAR STATUS CHG.\n");
        DEBUGMSGTL(("pcie_disk", "SENDING DISK WEAR STATUS CHANGE TRAP...\n"));
        send_nvme_trap(1018, row);
    }
}

int netsnmp_arch_pcie_disk_container_load(netsnmp_container* container) {
    logDebug("pcie_disk: pcie_disk_load container = %p\n", static_cast<void*>(container));
    time_t now = time(nullptr);
    if (!g_forceRefresh) {
        logDebug("pcie_disk:  forceRefreshNVMe is 0\n");
        if (now < g_nextRefresh)
            return 0;
    }
    logDebug("pcie_disk:  pcie_disk_container_load():  TimeToRefreshNVMe!\n");
    g_forceRefresh = false;
    g_nextRefresh = now + 120;
    NvmeDiskRecord* disks = nullptr;
    int count = get_nvme_disks(&disks);
    logDebug("pcie_disk:  pcie_disk_count=%d\n", count);
    missingDisk(container, count, disks);
    for (int i = 0; disks != nullptr && i < count; ++i) {
        const NvmeDiskRecord& d = disks[i];
        if (d.condition == 0)
            continue;
        logDebug("pcie_disk:  load seg:%lx bus:%lx dev:%lx func:%lx\n",
                 static_cast<unsigned long>(d.segment), static_cast<unsigned long>(d.bus),
                 static_cast<unsigned long>(d.device), static_cast<unsigned long>(d.function));
        auto* row = findRow<NvmeDiskRow>(container, {d.segment, d.bus, d.device, d.function});
        logDebug("pcie_disk:  load: Old disk=%p\n", static_cast<void*>(row));
        const bool fresh = row == nullptr;
        if (!fresh) {
            logDebug("pcie_disk:  load: Re-Use old entry\n");
            row->previousCondition = row->condition;
            row->previousWear = row->wear;
            row->previousTemperature = row->temperature;
        } else {
            row = createRow<NvmeDiskRow>({d.segment, d.bus, d.device, d.function});
            if (row == nullptr)
                continue;
            row->previousCondition = 2;
            row->previousWear = 2;
            row->previousTemperature = 0;
        }
        copyColumns(row, d);
        if (fresh) {
            bool inserted = insertRow(container, row);
            logDebug("pcie_disk:  PCIe Disk (nvme) Entry inserted, rc=%d\n", inserted ? 0 : -1);
            if (!inserted)
                continue;
        }
        checkRow(row);
    }
    logDebug("pcie_disk:  Total PCIe Disk entries = %d\n",
             static_cast<int>(CONTAINER_SIZE(container)));
    return 0;
}

} // namespace

extern "C" {

void netsnmp_arch_nvme_init(void) {
    g_initialised = true;
}

void netsnmp_arch_nvme_deinit(void) {
    g_initialised = false;
}

// The scalar group starts from an OK overall condition.
void init_kvrSePcieDiskScalar(void) {
    nvme_reset_overall_condition();
    registerScalarGroup(&kScalar);
}

void init_kvrSePcieDisk(void) {
    g_container = registerTable(kDiskTable);
    init_kvrSePcieDiskScalar();
}

void check_nvme_status(void) {
    time_t now = time(nullptr);
    if (now < g_nextCheck)
        return;
    g_nextCheck = now + 120;
    g_forceRefresh = true;
    if (g_container != nullptr)
        netsnmp_arch_pcie_disk_container_load(g_container);
}
}
