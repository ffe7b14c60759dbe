// The kvriScsi MIB module: revision and condition scalars, the adapter,
// portal, session and connection tables, and the connection traps. Its back
// end (data_access/) reads the host and loads the tables.
#include "kvriScsi.h"

#include "iscsiData.h"
#include "kvriScsiRows.h"
#include "logging.h"
#include "mibPattern.h"
#include "mibTable.h"

#include <cstring>

using namespace zav;
using namespace zav::iscsi;

namespace {

constexpr size_t kConditionSlot = 18;
constexpr int kCacheSeconds = 120;

constexpr oid kGroupOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 1};
constexpr oid kInstanceOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 2, 2, 1};
constexpr oid kPortalOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 2, 3, 1};
constexpr oid kSessionOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 2, 11, 1};
constexpr oid kConnectionOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 2, 12, 1};
// The adapter description column, without an instance, in both traps.
constexpr oid kTrapDescriptionOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 2, 2, 1, 1, 2};

constexpr u_char kInstanceIndex[] = {ASN_INTEGER};
constexpr u_char kPortalIndex[] = {ASN_UNSIGNED, ASN_UNSIGNED};
constexpr u_char kSessionIndex[] = {ASN_UNSIGNED, ASN_UNSIGNED, ASN_UNSIGNED};
constexpr u_char kConnectionIndex[] = {ASN_UNSIGNED, ASN_UNSIGNED, ASN_UNSIGNED, ASN_UNSIGNED};

constexpr mib::Column unsignedIndex(unsigned number, unsigned position) {
    mib::Column c = mib::index(number, position);
    c.asnType = ASN_UNSIGNED;
    return c;
}

int emptyOid(const void*, netsnmp_variable_list* var) {
    snmp_set_var_typed_value(var, ASN_OBJECT_ID, nullptr, 0);
    return SNMP_ERR_NOERROR;
}

constexpr mib::Column kInstanceColumns[] = {
    unsignedIndex(1, 0),
    mib::text<&InstanceRow::description>(2),
    mib::constant(3, 0),
    mib::constant(4, 0),
    mib::text<&InstanceRow::vendor>(5),
    mib::constantText(6, ""),
    mib::constant(7, 0, ASN_UNSIGNED),
    mib::constant(8, 0, ASN_UNSIGNED),
    mib::constant(9, 0, ASN_UNSIGNED),
    mib::constant(10, 0, ASN_COUNTER),
    mib::rule(11, emptyOid),
    mib::constantText(12, ""),
};

constexpr mib::Column kPortalColumns[] = {
    unsignedIndex(1, 0),
    unsignedIndex(2, 1),
    mib::constant(3, 1),
    mib::constantText(4, ""),
    mib::integer<&PortalRow::addressType>(5),
    mib::text<&PortalRow::address>(6),
    mib::constant(7, 6),
    mib::constant(8, 0),
    mib::constant(9, 0),
    mib::constant(10, 0),
    mib::constant(11, 3),
    mib::constant(12, 3),
    mib::constant(13, 2),
};

constexpr mib::Column kSessionColumns[] = {
    unsignedIndex(1, 0),
    unsignedIndex(2, 1),
    unsignedIndex(3, 2),
    mib::constant(4, 0),
    mib::text<&SessionRow::adapterName>(5),
    mib::text<&SessionRow::targetName>(6),
    mib::integer<&SessionRow::tsih>(7),
    mib::text<&SessionRow::isid>(8),
    mib::constantText(9, ""),
    mib::constantText(10, ""),
    mib::integer<&SessionRow::initialR2T>(11),
    mib::integer<&SessionRow::immediateData>(12),
    mib::constant(13, 0),
    mib::integer<&SessionRow::maxOutstandingR2T>(14),
    mib::constant(15, 0),
    mib::integer<&SessionRow::maxBurstLength>(16),
    mib::constant(17, 0, ASN_UNSIGNED),
    mib::rule(18, emptyOid),
    mib::integer<&SessionRow::dataSequenceInOrder>(19),
    mib::integer<&SessionRow::dataPduInOrder>(20),
    mib::integer<&SessionRow::errorRecoveryLevel>(21),
};

constexpr mib::Column kConnectionColumns[] = {
    unsignedIndex(1, 0),
    unsignedIndex(2, 1),
    unsignedIndex(3, 2),
    unsignedIndex(4, 3),
    mib::integer<&ConnectionRow::connectionId>(5),
    mib::integer<&ConnectionRow::state>(6),
    mib::integer<&ConnectionRow::localAddressType>(7),
    mib::text<&ConnectionRow::localAddress>(8),
    mib::constant(9, 6),
    mib::constant(10, 0, ASN_UNSIGNED),
    mib::integer<&ConnectionRow::remoteAddressType>(11),
    mib::text<&ConnectionRow::remoteAddress>(12),
    mib::constant(13, 0, ASN_UNSIGNED),
    mib::integer<&ConnectionRow::maxRecvDataSegment>(14),
    mib::integer<&ConnectionRow::maxTransmitDataSegment>(15),
    mib::integer<&ConnectionRow::headerDigest>(16),
    mib::integer<&ConnectionRow::dataDigest>(17),
    mib::integer<&ConnectionRow::ifMarker>(18),
    mib::integer<&ConnectionRow::ofMarker>(19),
    mib::constant(20, 0),
};

// The Portal and Session tables are emptied by their cache before each load:
// a load that could not take the module lock leaves the cache invalid, so
// the next request loads them again instead of serving them empty.
constexpr mib::TableSpec kInstanceTable = {
    .name = "kvriScsiInstanceAttributesTable",
    .tableOid = kInstanceOid,
    .index = kInstanceIndex,
    .columns = kInstanceColumns,
    .cacheTimeout = kCacheSeconds,
    .cacheMode = mib::kCacheKeep,
    .load = iscsiInstance_container_load,
};

constexpr mib::TableSpec kPortalTable = {
    .name = "kvriScsiPortalAttributesTable",
    .tableOid = kPortalOid,
    .index = kPortalIndex,
    .columns = kPortalColumns,
    .cacheTimeout = kCacheSeconds,
    .cacheMode = mib::kCacheRebuild,
    .load = iscsiPortal_container_load,
    .retryFailedLoad = true,
};

constexpr mib::TableSpec kSessionTable = {
    .name = "kvriScsiSessionAttributesTable",
    .tableOid = kSessionOid,
    .index = kSessionIndex,
    .columns = kSessionColumns,
    .cacheTimeout = kCacheSeconds,
    .cacheMode = mib::kCacheRebuild,
    .load = iscsiSession_container_load,
    .retryFailedLoad = true,
};

constexpr mib::TableSpec kConnectionTable = {
    .name = "kvriScsiConnectionAttributesTable",
    .tableOid = kConnectionOid,
    .index = kConnectionIndex,
    .columns = kConnectionColumns,
    .cacheTimeout = kCacheSeconds,
    .cacheMode = mib::kCacheKeep,
    .load = iscsiConnection_container_load,
};

void conditionDebugLine(long value) {
    DEBUGMSGTL(
        ("sas:kvrScsi", "kvrHostMibHealthStatusArray for ISCSI = %d\n", static_cast<int>(value)));
}

mib::ScalarGroup g_group = {
    .handlerName = "kvriScsi",
    .groupOid = kGroupOid,
    .groupOidLen = OID_LENGTH(kGroupOid),
    .revisionMajor = 1,
    .revisionMinor = 2,
    .healthSlot = kConditionSlot,
    .objectHandlerName = "kvriScsi_handler",
    .modeHandlerName = "kvriScsi_handlery",
    .conditionAnswered = conditionDebugLine,
};

} // namespace

extern "C" {

void initialize_table_kvriScsiInstanceAttributesTable(void) {
    mib::registerTable(kInstanceTable);
}

void initialize_table_kvriScsiPortalAttributesTable(void) {
    mib::registerTable(kPortalTable);
}

void initialize_table_kvriScsiSessionAttributesTable(void) {
    mib::registerTable(kSessionTable);
}

void initialize_table_kvriScsiConnectionAttributesTable(void) {
    mib::registerTable(kConnectionTable);
}

void send_iscsi_trap(int trap, const char* description) {
    logDebug("iscsi: trap = %d\n", trap);
    long flags = trap == 169001 ? 4 : trap == 169002 ? 16 : 0;
    netsnmp_variable_list* vars = nullptr;
    snmp_varlist_add_variable(&vars, kTrapDescriptionOid, OID_LENGTH(kTrapDescriptionOid),
                              ASN_OCTET_STR, description, strlen(description));
    mib::sendTrap(trap, flags, vars, true);
}

void init_kvriScsi(void) {
    DEBUGMSGTL(("kvriScsi", "Initializing\n"));
    iScsiInit();
    kvrHostMibHealthStatusArray[kConditionSlot] = 2;
    mib::registerScalarGroup(&g_group);
    initialize_table_kvriScsiInstanceAttributesTable();
    initialize_table_kvriScsiPortalAttributesTable();
    initialize_table_kvriScsiSessionAttributesTable();
    initialize_table_kvriScsiConnectionAttributesTable();
}
}
