// The Fibre Channel module: its scalar group, the host-adapter table and
// its periodic check.
#include "kvrFca.h"

#include "fcaData.h"
#include "logging.h"
#include "mibPattern.h"

#include <ctime>

namespace {

using namespace zav::mib;

// The scalar group's OID prefix; groupOidLen counts its elements, not its bytes.
constexpr oid kGroupOid[] = {1, 3, 6, 1, 4, 1, 232, 16, 1};
const ScalarGroup kvrFibreArray = {
    .handlerName = "kvrFca",
    .groupOid = kGroupOid,
    .groupOidLen = sizeof kGroupOid / sizeof kGroupOid[0],
    .revisionMajor = 1,
    .revisionMinor = 34,
    .healthSlot = 13,
    .objectHandlerName = "kvrFibreArray_handler",
    .modeHandlerName = "handle_kvrFcaMibRevMajor",
};

constexpr oid kTableOid[] = {1, 3, 6, 1, 4, 1, 232, 16, 2, 7, 1};
constexpr u_char kIndex[] = {ASN_INTEGER};
// Binds column numbers to FcaRow fields. Columns 5 and 8 both read condition, so they cannot
// differ.
constexpr Column kColumns[] = {
    index(1),
    integer<&FcaRow::slot>(2),
    integer<&FcaRow::model>(3),
    integer<&FcaRow::status>(4),
    integer<&FcaRow::condition>(5),
    text<&FcaRow::nodeWwn>(6),
    constantText(7, ""),
    integer<&FcaRow::condition>(8),
    constantText(9, ""),
    text<&FcaRow::serial>(10),
    text<&FcaRow::slotText>(11),
    text<&FcaRow::portWwn>(12),
    text<&FcaRow::firmware>(13),
    text<&FcaRow::optionRom>(14),
    text<&FcaRow::pciAddress>(15),
};

// Earliest time of the next periodic load. Every load moves it 120 seconds on, whichever path
// started it.
time_t g_nextCheck = 0;

// Load hook of the table cache. Moving the deadline first keeps the periodic check from repeating
// a load the cache has just made.
int cacheLoad(netsnmp_container* container) {
    g_nextCheck = time(nullptr) + 120;
    return netsnmp_arch_fcahc_container_load(container);
}

constexpr TableSpec kTable = {
    .name = "kvrFcaHostCntlrTable",
    .tableOid = kTableOid,
    .index = kIndex,
    .columns = kColumns,
    .cacheTimeout = 300,
    .cacheMode = kCacheKeep,
    .load = cacheLoad,
};

void initialize_table_kvrFcaHostCntlrTable() {
    netsnmp_container* container = registerTable(kTable);
    if (container == nullptr)
        return;
    // Must come before any periodic check, which loads only into the container set here.
    zav::fca::setContainer(container);
    g_nextCheck = time(nullptr) + 120;
    // This first load bypasses cacheLoad, hence the deadline set just above.
    netsnmp_arch_fcahc_container_load(container);
}

void init_kvrFcaHostCntlr() {
    // The back end is initialised before the table's first load uses it.
    kvrFca_init();
    initialize_table_kvrFcaHostCntlrTable();
}

} // namespace

extern "C" {

void init_kvrFibreArray(void) {
    // These repeat revisionMajor, revisionMinor and healthSlot of kvrFibreArray, so change both
    // places together.
    kvrHostMibStatusArray[66] = 1;
    kvrHostMibStatusArray[67] = 34;
    kvrHostMibHealthStatusArray[13] = 2;
    registerScalarGroup(&kvrFibreArray);
    init_kvrFcaHostCntlr();
    kvrHostMibStatusArray[64] = 1;
    kvrHostMibStatusArray[65] = 2;
}

void kvrFca_deinit(void) { kvrFca_backend_free(); }

void check_FcaHostCntlr_status(void) {
    time_t now = time(nullptr);
    // After a load at second 1000, calls up to 1119 return at once and the one at 1120 loads
    // again.
    if (now < g_nextCheck)
        return;
    g_nextCheck = now + 120;
    if (netsnmp_container* container = zav::fca::container())
        netsnmp_arch_fcahc_container_load(container);
}
}
