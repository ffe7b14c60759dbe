// The IDE/SATA module: its scalar group, the controller and ATA disk
// tables and the disk check.
#include "kvrIde.h"

#include "ideData.h"
#include "logging.h"
#include "mibPattern.h"

#include <ctime>

namespace {

using namespace zav::mib;

constexpr oid kGroupOid[] = {1, 3, 6, 1, 4, 1, 232, 14, 1};
const ScalarGroup kGroup = {
    .handlerName = "kvrIde",
    .groupOid = kGroupOid,
    .groupOidLen = sizeof kGroupOid / sizeof kGroupOid[0],
    .revisionMajor = 1,
    .revisionMinor = 25,
    .healthSlot = 12,
    .objectHandlerName = "kvrIde_handler",
    .modeHandlerName = "kvrIde_handlery",
};

constexpr oid kControllerOid[] = {1, 3, 6, 1, 4, 1, 232, 14, 2, 3, 1};
constexpr u_char kControllerIndex[] = {ASN_INTEGER};
constexpr Column kControllerColumns[] = {
    index(1),
    constant(2, 2),
    text<&IdeControllerRow::name>(3),
    constantText(4, ""),
    integer<&IdeControllerRow::slot>(5),
    constant(6, 2),
    constant(7, 2),
    constantText(8, ""),
    text<&IdeControllerRow::slotText>(9),
    text<&IdeControllerRow::kvrIdeControllerPciLocation>(10),
};
constexpr TableSpec kControllerTable = {
    .name = "kvrIdeControllerTable",
    .tableOid = kControllerOid,
    .index = kControllerIndex,
    .columns = kControllerColumns,
    .cacheTimeout = 300,
    .cacheMode = kCacheKeepEmptied,
    .load = netsnmp_arch_idecntlr_container_load,
};

int columnCopy24(const void* row, netsnmp_variable_list* var) {
    return setInteger(
        var, ASN_GAUGE,
        static_cast<long>(static_cast<const IdeDiskRow*>(row)->kvrIdeAtaDiskMaximumOperatingTemp));
}

constexpr oid kDiskOid[] = {1, 3, 6, 1, 4, 1, 232, 14, 2, 4, 1};
constexpr u_char kDiskIndex[] = {ASN_INTEGER, ASN_INTEGER};
constexpr Column kDiskColumns[] = {
    index(1, 0),
    index(2, 1),
    text<&IdeDiskRow::model>(3),
    text<&IdeDiskRow::firmware>(4),
    text<&IdeDiskRow::serial>(5),
    integer<&IdeDiskRow::status>(6),
    integer<&IdeDiskRow::condition>(7),
    integer<&IdeDiskRow::capacityMb>(8),
    integer<&IdeDiskRow::smartState>(9),
    constant(10, 1),
    constant(11, 4),
    integer<&IdeDiskRow::bay>(12),
    constant(13, 1),
    constant(14, 1),
    text<&IdeDiskRow::path>(15),
    constant(16, 3),
    constant(17, 3),
    integer<&IdeDiskRow::media>(18),
    integer<&IdeDiskRow::wear>(19),
    integer<&IdeDiskRow::hours>(20, ASN_COUNTER),
    integer<&IdeDiskRow::endurance>(21, ASN_GAUGE),
    integer<&IdeDiskRow::remaining>(22, ASN_COUNTER),
    integer<&IdeDiskRow::kvrIdeAtaDiskCurrTemperature>(23, ASN_GAUGE),
    integer<&IdeDiskRow::kvrIdeAtaDiskMaximumOperatingTemp>(24, ASN_GAUGE),
    rule(25, columnCopy24),
    integer<&IdeDiskRow::overTemp>(26, ASN_GAUGE),
    text<&IdeDiskRow::location>(27),
    integer<&IdeDiskRow::capacityHigh>(28, ASN_COUNTER),
    integer<&IdeDiskRow::capacityLow>(29, ASN_COUNTER),
};
constexpr TableSpec kDiskTable = {
    .name = "kvrIdeAtaDiskTable",
    .tableOid = kDiskOid,
    .index = kDiskIndex,
    .columns = kDiskColumns,
    .cacheTimeout = 60,
    .cacheMode = kCacheKeep,
    .load = netsnmp_arch_idedisk_container_load,
};

netsnmp_container* g_diskContainer = nullptr;
time_t g_nextCheck = 0;

} // namespace

extern "C" {

void init_kvrIde(void) {
    kvrHostMibStatusArray[56] = 1;
    kvrHostMibStatusArray[57] = 2;
    kvrHostMibStatusArray[58] = 1;
    kvrHostMibStatusArray[59] = 25;
    kvrHostMibHealthStatusArray[12] = 2;
    registerScalarGroup(&kGroup);
    registerTable(kControllerTable);
    g_diskContainer = registerTable(kDiskTable);
    if (g_diskContainer != nullptr)
        netsnmp_arch_idedisk_container_load(g_diskContainer);
}

void kvrIde_deinit(void) {
    kvrIde_backend_free();
    g_diskContainer = nullptr;
}

void check_ide_drv_status(void) {
    time_t now = time(nullptr);
    if (now < g_nextCheck)
        return;
    g_nextCheck = now + 60;
    ide_set_force_refresh();
    if (g_diskContainer != nullptr)
        netsnmp_arch_idedisk_container_load(g_diskContainer);
}
}
