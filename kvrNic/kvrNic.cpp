// The NIC module: its scalars, the maker's NIC tables and the host's
// interfaces and IP tables, registered in the order the first load needs.
#include "kvrNic.h"

#include "kvrNicTables.h"
#include "logging.h"
#include "mibPattern.h"
#include "nicData.h"

namespace {

using namespace zav::mib;
using namespace zav::nic;

// Registers the module's scalars and tables with the Net-SNMP agent and publishes its status. Each
// table is a constant description: an OID, the index types, a column list bound to row members and
// a load function that fills the container. Requests for table columns are answered from the
// loaded rows, while the single-object scalars call a function for their value. The NIC library
// has to be started before the first table, because registration already runs loads that read its
// records.
constexpr oid kGroupOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 1};
// Revision 1.45 and health slot 14 are also written out in init_kvrNic, so a change here needs the
// same change there.
const ScalarGroup kGroup = {
    .handlerName = "kvrNic",
    .groupOid = kGroupOid,
    .groupOidLen = sizeof kGroupOid / sizeof kGroupOid[0],
    .revisionMajor = 1,
    .revisionMinor = 45,
    .healthSlot = 14,
    .objectHandlerName = "kvrNic_handler",
    .modeHandlerName = "kvrNic_handler",
};

// A scalar group of one object: its sub-identifier and how it is worked out.
struct OneScalar {
    const char* name;
    const char* logName;
    const oid* groupOid;
    size_t groupOidLen;
    oid subid;
    // Called for each requested variable, so the figure is fetched anew and not kept here.
    unsigned (*value)();
};

// Serves both single-object groups. registerOne hangs the OneScalar on the handler as myvoid, and
// that pointer tells this function which object it answers for.
int oneScalarHandler(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
                     netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    const auto* s = static_cast<const OneScalar*>(handler->myvoid);
    // Net-SNMP's scalar helpers turn GETNEXT into GET before this point and the registration is
    // read-only, so a different mode fails the request as a whole.
    if (reqinfo->mode != MODE_GET) {
        snmp_log(LOG_ERR, "unknown mode (%d) in %s\n", reqinfo->mode, s->logName);
        return SNMP_ERR_GENERR;
    }
    for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
        netsnmp_variable_list* var = r->requestvb;
        // The object number follows the group prefix. For kOverall the prefix has 10 parts, so
        // name[10] of 1.3.6.1.4.1.232.18.2.2.2.0 is 2. A name no longer than the prefix gives 0,
        // which matches neither scalar.
        oid subid = var->name_length > s->groupOidLen ? var->name[s->groupOidLen] : 0;
        if (subid != s->subid) {
            snmp_log(LOG_ERR, "unknown object (%lu) in %s\n", static_cast<unsigned long>(subid),
                     s->logName);
            // The error marks this variable alone; the loop goes on so that the others in the
            // request still get their answers.
            netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
            continue;
        }
        snmp_set_var_typed_integer(var, ASN_INTEGER, static_cast<long>(s->value()));
    }
    return SNMP_ERR_NOERROR;
}

void registerOne(const OneScalar* s) {
    netsnmp_mib_handler* handler = netsnmp_create_handler(s->name, oneScalarHandler);
    if (handler == nullptr)
        return;
    // The handler keeps the bare pointer, so s must live as long as the registration; both callers
    // pass constants with static lifetime. The cast only fits the field's type, as the handler
    // reads through a const pointer.
    handler->myvoid = const_cast<OneScalar*>(s);
    netsnmp_handler_registration* reg = netsnmp_handler_registration_create(
        s->name, handler, s->groupOid, s->groupOidLen, HANDLER_CAN_RONLY);
    if (reg == nullptr) {
        netsnmp_handler_free(handler);
        return;
    }
    // Passing the same number as lowest and highest limits the group to one object.
    netsnmp_register_scalar_group(reg, s->subid, s->subid);
}

// The scalar is object 2 under this prefix; object 1 is the logical NIC table at kLogOid, so the
// two do not overlap.
constexpr oid kOverallOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 2, 2};
const OneScalar kOverall = {"kvrNicIfLogMapOverallCondition",
                            "kvrNicIfLogMapOverallCondition_handler", kOverallOid,
                            sizeof kOverallOid / sizeof kOverallOid[0], 2,
                            get_kvrNicIfLogMapOverallCondition};
constexpr oid kIfNumberOid[] = {1, 3, 6, 1, 2, 1, 2};
const OneScalar kIfNumber = {"interfaceIfNumber", "interfaceIfNumber_handler", kIfNumberOid,
                             sizeof kIfNumberOid / sizeof kIfNumberOid[0], 1,
                             get_interfaceIfNumber};

// The index types must match the RowIndex size of the table's row struct: one part for all tables
// but ipAddressTable, which takes two.
constexpr u_char kOneIndex[] = {ASN_INTEGER};
constexpr u_char kTwoIndex[] = {ASN_INTEGER, ASN_INTEGER};

template <auto F> int ipColumn(const void* row, netsnmp_variable_list* var) {
    const auto& value = static_cast<const detail::RowOf<F>*>(row)->*F;
    snmp_set_var_typed_value(var, ASN_IPADDRESS, &value, 4);
    return SNMP_ERR_NOERROR;
}

constexpr oid kPhysOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1};
// The numbers are the MIB's column numbers. send_kvrnic_trap writes columns 5, 10, 14 and 32 into
// its OIDs by hand, so both places must agree. A constant entry gives the same value in each row
// and needs no row member.
constexpr Column kPhysColumns[] = {
    index(1),
    bytes<&PhysRow::nicNumber>(2),
    constant(3, 255),
    bytes<&PhysRow::mac>(4),
    integer<&PhysRow::slot>(5),
    constant(6, 0),
    integer<&PhysRow::irq>(7),
    constant(8, -1),
    constant(9, 0),
    integer<&PhysRow::port>(10),
    integer<&PhysRow::duplex>(11),
    integer<&PhysRow::condition>(12),
    integer<&PhysRow::status>(13),
    integer<&PhysRow::state>(14),
    constant(15, 1),
    integer<&PhysRow::c16>(16, ASN_COUNTER),
    constant(17, 0, ASN_COUNTER),
    integer<&PhysRow::c18>(18, ASN_COUNTER),
    integer<&PhysRow::c19>(19, ASN_COUNTER),
    integer<&PhysRow::c20>(20, ASN_COUNTER),
    constant(21, 0, ASN_COUNTER),
    constant(22, 0, ASN_COUNTER),
    constant(23, 0, ASN_COUNTER),
    constant(24, 0, ASN_COUNTER),
    constant(25, 0, ASN_COUNTER),
    constant(26, 0, ASN_COUNTER),
    integer<&PhysRow::c27>(27, ASN_COUNTER),
    constant(28, 0, ASN_COUNTER),
    integer<&PhysRow::c29>(29, ASN_COUNTER),
    integer<&PhysRow::c30>(30, ASN_COUNTER),
    text<&PhysRow::location>(31),
    text<&PhysRow::partNumber>(32),
    integer<&PhysRow::bps>(33, ASN_GAUGE),
    integer<&PhysRow::speedDuplex>(34),
    integer<&PhysRow::col35>(35),
    integer<&PhysRow::mbps>(36, ASN_GAUGE),
    integer<&PhysRow::octetsIn>(37, ASN_COUNTER),
    integer<&PhysRow::octetsOut>(38, ASN_COUNTER),
    text<&PhysRow::productName>(39),
    constant(40, -1),
    text<&PhysRow::firmware>(41),
    constant(42, -1),
    text<&PhysRow::pci>(43),
};
// The keep mode goes with a load that looks up existing rows by index and refreshes them, as
// keepLoad does.
constexpr TableSpec kPhysTable = {
    .name = "kvrNicIfPhysAdapterTable",
    .tableOid = kPhysOid,
    .index = kOneIndex,
    .columns = kPhysColumns,
    .cacheTimeout = 60,
    .cacheMode = kCacheKeep,
    .load = netsnmp_arch_ifphys_container_load,
};

constexpr oid kLogOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 2, 2, 1};
// Column 20, the IPv6 text, is also sent by send_kvrnic_trap under its number.
constexpr Column kLogColumns[] = {
    index(1),
    bytes<&LogRow::nicNumber>(2),
    text<&LogRow::description>(3),
    constant(4, 2),
    constant(5, 1),
    integer<&LogRow::ok>(6),
    bytes<&LogRow::map>(7),
    bytes<&LogRow::mac>(8),
    constant(9, 2),
    integer<&LogRow::condition>(10),
    integer<&LogRow::status>(11),
    constant(12, 0, ASN_COUNTER),
    constantText(13, ""),
    integer<&LogRow::bps>(14, ASN_GAUGE),
    constant(15, 0),
    constantText(16, ""),
    integer<&LogRow::lastChange>(17, ASN_TIMETICKS),
    constant(18, 0),
    integer<&LogRow::mbps>(19, ASN_GAUGE),
    text<&LogRow::ipv6>(20),
    text<&LogRow::name>(21),
    integer<&LogRow::ipv6Origin>(22),
    text<&LogRow::pci>(23),
};
constexpr TableSpec kLogTable = {
    .name = "kvrNicIfLogMapTable",
    .tableOid = kLogOid,
    .index = kOneIndex,
    .columns = kLogColumns,
    .cacheTimeout = 60,
    .cacheMode = kCacheKeep,
    .load = netsnmp_arch_iflog_container_load,
};

constexpr oid kIfOid[] = {1, 3, 6, 1, 2, 1, 2, 2};
// Column 3 is fixed at 6, ethernetCsmacd in the standard interfaces MIB, for the virtual USB NIC's
// row as well.
constexpr Column kIfColumns[] = {
    index(1),
    text<&IfRow::descr>(2),
    constant(3, 6),
    integer<&IfRow::mtu>(4),
    integer<&IfRow::speed>(5, ASN_GAUGE),
    bytes<&IfRow::mac>(6),
    integer<&IfRow::admin>(7),
    integer<&IfRow::oper>(8),
    integer<&IfRow::lastChange>(9, ASN_TIMETICKS),
    integer<&IfRow::inOctets>(10, ASN_COUNTER),
    integer<&IfRow::inUcast>(11, ASN_COUNTER),
    integer<&IfRow::inNUcast>(12, ASN_COUNTER),
    integer<&IfRow::inDiscards>(13, ASN_COUNTER),
    integer<&IfRow::inErrors>(14, ASN_COUNTER),
    constant(15, 0, ASN_COUNTER),
    integer<&IfRow::outOctets>(16, ASN_COUNTER),
    constant(17, 0, ASN_COUNTER),
    constant(18, 0, ASN_COUNTER),
    constant(19, 0, ASN_COUNTER),
    integer<&IfRow::outErrors>(20, ASN_COUNTER),
    constant(21, 0, ASN_GAUGE),
};
constexpr TableSpec kIfTable = {
    .name = "interfaceTable",
    .tableOid = kIfOid,
    .index = kOneIndex,
    .columns = kIfColumns,
    .cacheTimeout = 60,
    .cacheMode = kCacheKeep,
    .load = netsnmp_arch_interface_container_load,
};

constexpr oid kIpAddrOid[] = {1, 3, 6, 1, 2, 1, 4, 20};
constexpr Column kIpAddrColumns[] = {
    rule(1, ipColumn<&IpAddrRow::address>),
    integer<&IpAddrRow::ifIndex>(2),
    rule(3, ipColumn<&IpAddrRow::netmask>),
    integer<&IpAddrRow::bcast>(4),
    integer<&IpAddrRow::reasm>(5),
};
// The rebuild mode goes with a load that only creates rows: rows kept from an earlier load would
// meet new ones with the same index. retryFailedLoad pairs with the -1 that ipLoad returns when it
// cannot take the lock.
constexpr TableSpec kIpAddrTable = {
    .name = "ipAddrTable",
    .tableOid = kIpAddrOid,
    .index = kOneIndex,
    .columns = kIpAddrColumns,
    .cacheTimeout = 60,
    .cacheMode = kCacheRebuild,
    .load = netsnmp_arch_ipAddr_container_load,
    .retryFailedLoad = true,
};

constexpr oid kIpv6Oid[] = {1, 3, 6, 1, 2, 1, 55, 1, 8};
// The row number is not offered as a column here; column 1 carries the address as 16 raw bytes.
constexpr Column kIpv6Columns[] = {
    bytes<&Ipv6Row::address>(1),
    integer<&Ipv6Row::prefix>(2),
    integer<&Ipv6Row::type>(3),
    constant(4, 1),
    integer<&Ipv6Row::status>(5),
};
constexpr TableSpec kIpv6Table = {
    .name = "ipv6AddrTable",
    .tableOid = kIpv6Oid,
    .index = kOneIndex,
    .columns = kIpv6Columns,
    .cacheTimeout = 60,
    .cacheMode = kCacheRebuild,
    .load = netsnmp_arch_ipv6Addr_container_load,
    .retryFailedLoad = true,
};

constexpr oid kIpAddressOid[] = {1, 3, 6, 1, 2, 1, 4, 34};
constexpr oid kNullOid[] = {0, 0};
// Column 1 shows the first part of the index, which the load sets to 1 for IPv4 rows and 2 for
// IPv6 rows.
constexpr Column kIpAddressColumns[] = {
    index(1, 0),
    text<&IpAddressRow::text>(2),
    integer<&IpAddressRow::ifIndex>(3),
    constant(4, 1),
    constantOid(5, kNullOid),
    integer<&IpAddressRow::origin>(6),
    integer<&IpAddressRow::status>(7),
};
constexpr TableSpec kIpAddressTable = {
    .name = "ipAddressTable",
    .tableOid = kIpAddressOid,
    .index = kTwoIndex,
    .columns = kIpAddressColumns,
    .cacheTimeout = 60,
    .cacheMode = kCacheRebuild,
    .load = netsnmp_arch_ipAddressTable_container_load,
    .retryFailedLoad = true,
};

constexpr oid kRouteOid[] = {1, 3, 6, 1, 2, 1, 4, 21};
// Columns 3 to 6 and 12 are the route metrics; -1 is the standard's value for a metric that is not
// used.
constexpr Column kRouteColumns[] = {
    rule(1, ipColumn<&RouteRow::dest>),
    integer<&RouteRow::ifIndex>(2),
    constant(3, -1),
    constant(4, -1),
    constant(5, -1),
    constant(6, -1),
    rule(7, ipColumn<&RouteRow::nextHop>),
    constant(8, 1),
    constant(9, 1),
    constant(10, 0),
    rule(11, ipColumn<&RouteRow::mask>),
    constant(12, -1),
};
constexpr TableSpec kRouteTable = {
    .name = "ipRouteTable",
    .tableOid = kRouteOid,
    .index = kOneIndex,
    .columns = kRouteColumns,
    .cacheTimeout = 60,
    .cacheMode = kCacheRebuild,
    .load = netsnmp_arch_ipRoute_container_load,
    .retryFailedLoad = true,
};

// Registration, then the one load each table starts with (the keep-mode
// tables preload through their cache).
void registerAndLoad(const TableSpec& spec) {
    // Without a container there is nothing to fill, so the first load is skipped when registration
    // gives null.
    netsnmp_container* c = registerTable(spec);
    if (c != nullptr && spec.cacheMode == kCacheRebuild)
        spec.load(c);
}

} // namespace

extern "C" {

void init_kvrNic(void) {
    logDebug("kvrNic: Initializing\n");
    // Entries 74 and 75 repeat the 1 and 45 of kGroup's revision, and health entry 14 is the slot
    // kGroup names.
    kvrHostMibStatusArray[73] = 2;
    kvrHostMibStatusArray[74] = 1;
    kvrHostMibStatusArray[75] = 45;
    kvrHostMibHealthStatusArray[14] = 2;
    // Must come before the registrations, whose first loads lock and read the library's records at
    // once.
    InitLibKvrNic();
    registerTable(kPhysTable); // its preload runs the first rebuild
    registerTable(kLogTable);
    registerOne(&kOverall);
    registerTable(kIfTable);
    registerOne(&kIfNumber);
    registerAndLoad(kIpAddrTable);
    registerAndLoad(kIpAddressTable);
    registerAndLoad(kRouteTable);
    registerAndLoad(kIpv6Table);
    registerScalarGroup(&kGroup);
    // Written last, after the registrations and first loads have run.
    kvrHostMibStatusArray[72] = 1;
}

int kvrNic_deinit(void) {
    return kvrNicDeinitLib();
}
}
