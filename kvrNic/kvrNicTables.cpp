// Loads of the NIC module's tables: each takes the NIC lock, runs the
// rebuild and copies the records into its rows.
#include "kvrNicTables.h"

#include "logging.h"

#include <cstdio>
#include <cstring>

namespace zav::nic {
namespace {

// The speed columns count only while the link is up after having been up.
bool linkCounts(const PhysNic& nic) {
    return nic.linkSeen == 1 && nic.state == 2;
}

u_long bitRate(uint32_t mbps) {
    // Widened before multiplying, since 32 bits would wrap above 4294 Mbit/s. A rate of 1000 gives
    // 1000000000, while 10000 gives 10000000000, which a 32-bit gauge cannot hold, so 0 is
    // returned and the Mbit/s column carries the speed.
    uint64_t bps = static_cast<uint64_t>(mbps) * 1000000u;
    return bps > 4294967295u ? 0 : static_cast<u_long>(bps);
}

// The array size is deduced from the row member, so longer text is cut to N - 1 characters and the
// result is terminated.
template <size_t N> void copy(char (&out)[N], const char* text) {
    snprintf(out, N, "%s", text);
}

// Interface index of an IP row: the uplink's NIC, or the virtual USB NIC's
// index where no physical NIC stands behind it.
long ipIfIndex(const NicMibVarsT* v, uint32_t index) {
    // With four physical NICs an index of 0 becomes 5, the same number keepLoad gives the virtual
    // NIC's row.
    return index != 0 ? index : static_cast<long>(v->physCount + 1);
}

// Keep-mode load of one per-NIC table: rows by interface index, refreshed
// in place, the virtual USB NIC's row n + 1 only while it is there.
template <class Row, class Fill>
int keepLoad(netsnmp_container* container, const char* prefix, Fill fill) {
    // No row has been touched yet, so those of the last load stay as they are, and 0 still reports
    // the load as done.
    if (lock_mibvar_mutex() != 0)
        return 0;
    NicMibVarsT* v = pStrGetNicMibVariables();
    int loaded = 0;
    // Handles one row. A physical NIC passes its position and a null vnic; the virtual NIC passes
    // -1 and its block, so fill must test vnic before it uses the position.
    auto put = [&](oid index, int position, VnicBlock* vnic) {
        // Looking the index up first keeps a second load from adding a duplicate, and members that
        // fill does not write survive the refresh.
        Row* row = mib::findRow<Row>(container, {index});
        if (row != nullptr) {
            logDebug("%s Re-Use old entry\n", prefix);
            fill(row, v, position, vnic);
        } else if ((row = mib::createRow<Row>({index})) != nullptr) {
            fill(row, v, position, vnic);
            if (!mib::insertRow(container, row))
                return;
        }
        ++loaded;
    };
    for (int i = 0; i < v->physCount; ++i)
        put(v->phys[i].ifIndex, i, nullptr);
    VnicBlock* vnic = get_vnic_info();
    oid vnicIndex = static_cast<oid>(v->physCount + 1);
    if (vnic->enabled) {
        put(vnicIndex, -1, vnic);
    } else if (Row* old = mib::findRow<Row>(container, {vnicIndex}); old != nullptr) {
        logDebug("%s:vnic:disabled:  Found old vnic entry.  Remove entry... \n", prefix);
        // The row leaves the container before it is freed; otherwise the container would still
        // point at released memory.
        CONTAINER_REMOVE(container, old);
        free(old);
    }
    if (unlock_mibvar_mutex() != 0)
        logDebug("%s unlock_mibvar_mutex failed.\n", prefix);
    logDebug("%s loaded %d entries\n", prefix, loaded);
    return 0;
}

// Rebuild-mode load of an IP table: a failed lock leaves the cache invalid
// so the next request loads again instead of answering an empty table.
template <class Fn> int ipLoad(const char* name, Fn fn) {
    if (lock_mibvar_mutex() != 0)
        return -1;
    // fn runs wholly between lock and unlock and copies what it needs, so the rows do not depend
    // on the records once the lock is released.
    int loaded = fn(pStrGetNicMibVariables());
    if (unlock_mibvar_mutex() != 0)
        logDebug("%s: unlock_mibvar_mutex failed.\n", name);
    logDebug("kvrNic: %s:  loaded %d entries\n", name, loaded);
    return 0;
}

// The virtual NIC comes with position -1, so vnic is tested before the array is indexed.
const PhysNic& physOf(const NicMibVarsT* v, int position, const VnicBlock* vnic) {
    return vnic ? vnic->phys : v->phys[position];
}

} // namespace

// Leaves head and col35 alone, so a refreshed row keeps its index and the value its load set in
// col35.
void fillPhys(PhysRow* r, const PhysNic& nic) {
    // Stored low byte first whatever the host's byte order: number 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        r->nicNumber[i] = static_cast<uint8_t>(nic.nicNumber >> (8 * i));
    memcpy(r->mac, nic.mac, 6);
    r->slot = nic.slot;
    r->irq = nic.interruptLine;
    r->port = nic.port;
    bool counts = linkCounts(nic);
    // While the link does not count, duplex reads 1 and both speed columns read 0, whatever the
    // record still holds.
    r->duplex = counts ? nic.duplex : 1;
    r->condition = nic.condition;
    r->status = nic.status;
    r->state = nic.state;
    // Column c takes stats[c - 16], so c16 reads entry 0 and c30 reads entry 14; the columns
    // between them that are not set here are constants in kPhysColumns.
    r->c16 = nic.stats[0];
    r->c18 = nic.stats[2];
    r->c19 = nic.stats[3];
    r->c20 = nic.stats[4];
    r->c27 = nic.stats[11];
    r->c29 = nic.stats[13];
    r->c30 = nic.stats[14];
    copy(r->location, nic.location);
    copy(r->partNumber, nic.partNumber);
    copy(r->productName, nic.productName);
    copy(r->firmware, nic.firmware);
    copy(r->pci, nic.pciAddress);
    r->bps = counts ? bitRate(nic.speed) : 0;
    r->mbps = counts ? nic.speed : 0;
    r->speedDuplex = nic.speedDuplex;
    r->octetsIn = nic.octetsIn;
    r->octetsOut = nic.octetsOut;
}

void fillLog(LogRow* r, const LogNic& log, const PhysNic& nic, bool vnic) {
    memcpy(r->nicNumber, log.nicNumber, 4);
    copy(r->description, log.description);
    r->ok = log.ok;
    // The map column is a single byte, so it can name one NIC with a number up to 255.
    r->map[0] = log.map[0];
    memcpy(r->mac, log.mac, 6);
    r->condition = log.condition;
    r->status = log.status;
    // Judges the link by the logical status copied just above, not by the physical state that
    // linkCounts uses, so the status has to be set first.
    bool counts = nic.linkSeen == 1 && r->status == 2;
    r->bps = counts ? bitRate(log.speed) : 0;
    r->mbps = counts ? log.speed : 0;
    // The virtual NIC reports 0 here and nicLastChange is not asked for it.
    r->lastChange = vnic ? 0 : static_cast<u_long>(nicLastChange(nic.name));
    copy(r->ipv6, log.ipv6);
    copy(r->name, log.name);
    copy(r->pci, log.pciAddress);
    r->ipv6Origin = log.ipv6Origin;
}

void fillIf(IfRow* r, const PhysNic& nic) {
    copy(r->descr, nic.productName);
    r->mtu = nic.mtu;
    // Unlike bitRate, a speed beyond 32 bits is held at the gauge's maximum: 10000 Mbit/s reads
    // 4294967295. The speed is reported whether or not the link is up.
    uint64_t bps = static_cast<uint64_t>(nic.speed) * 1000000u;
    r->speed = bps > 4294967295u ? 4294967295u : static_cast<u_long>(bps);
    memcpy(r->mac, nic.mac, 6);
    // In the interfaces MIB 1 is up and 2 is down; here that follows linkSeen, while oper takes
    // the saved link value.
    r->admin = nic.linkSeen == 1 ? 1 : 2;
    r->oper = nic.savedLink;
    r->lastChange = static_cast<u_long>(nicLastChange(nic.name));
    r->inOctets = nic.octetsIn;
    r->inUcast = nic.inUcast;
    r->inNUcast = nic.inNUcast;
    r->inDiscards = nic.inDiscards;
    // Entries 3 and 2 of stats also feed columns 19 and 18 of the physical table, so the two
    // tables agree on these counts.
    r->inErrors = nic.stats[3];
    r->outOctets = nic.octetsOut;
    r->outErrors = nic.stats[2];
}

} // namespace zav::nic

using namespace zav::nic;
namespace mib = zav::mib;

extern "C" {

int netsnmp_arch_ifphys_container_load(netsnmp_container* container) {
    return keepLoad<PhysRow>(container, "kvrnic: ifphys_container:load:",
                             [](PhysRow* row, NicMibVarsT* v, int i, VnicBlock* vnic) {
                                 // Turns a 0 into -1. As fillPhys never writes this member, the -1
                                 // stays through later refreshes.
                                 if (row->col35 == 0)
                                     row->col35 = -1;
                                 fillPhys(row, physOf(v, i, vnic));
                             });
}

int netsnmp_arch_iflog_container_load(netsnmp_container* container) {
    return keepLoad<LogRow>(container, "kvrnic: iflog_container_load:",
                            [](LogRow* row, NicMibVarsT* v, int i, VnicBlock* vnic) {
                                // log[i] is paired with phys[i] by position, so both arrays must
                                // keep the same order and log must have an entry for each physical
                                // NIC.
                                const LogNic& log = vnic ? vnic->log : v->log[i];
                                fillLog(row, log, physOf(v, i, vnic), vnic != nullptr);
                            });
}

int netsnmp_arch_interface_container_load(netsnmp_container* container) {
    return keepLoad<IfRow>(container, "kvrnic: interface_container:load:vnic:",
                           [](IfRow* row, NicMibVarsT* v, int i, VnicBlock* vnic) {
                               fillIf(row, physOf(v, i, vnic));
                           });
}

int netsnmp_arch_ipAddr_container_load(netsnmp_container* container) {
    return ipLoad("netsnmp_arch_ipAddr_container_load", [&](NicMibVarsT* v) {
        oid n = 0;
        for (int i = 0; i < v->ipv4Count; ++i) {
            const IpV4Record& r = v->ipv4[i];
            // An address gets one row per uplink, and none without uplinks. The number n runs on
            // across addresses: two uplinks for the first and one for the second give rows 1, 2
            // and 3.
            for (uint32_t k = 0; k < r.uplinkCount; ++k) {
                IpAddrRow* row = mib::createRow<IpAddrRow>({++n});
                // n has already moved on, so a row that cannot be created leaves a gap and the
                // later rows keep their numbers.
                if (row == nullptr)
                    continue;
                row->address = r.address;
                row->netmask = r.netmask;
                row->ifIndex = ipIfIndex(v, r.uplinkIfIndex[k]);
                row->bcast = r.broadcastFlag;
                row->reasm = r.mtu;
                mib::insertRow(container, row);
            }
        }
        return static_cast<int>(n);
    });
}

int netsnmp_arch_ipv6Addr_container_load(netsnmp_container* container) {
    return ipLoad("netsnmp_arch_ipv6Addr_container_load", [&](NicMibVarsT* v) {
        for (int i = 0; i < v->ipv6Count; ++i) {
            const IpV6Record& r = v->ipv6[i];
            // One row per address, numbered by its place in the array and independent of its
            // uplinks, unlike the loads that walk uplinks.
            Ipv6Row* row = mib::createRow<Ipv6Row>({static_cast<oid>(i + 1)});
            if (row == nullptr)
                continue;
            memcpy(row->address, r.address, 16);
            row->prefix = r.prefixLen;
            row->type = r.origin == 2 ? 2 : 3;
            row->status = r.status;
            mib::insertRow(container, row);
        }
        return v->ipv6Count;
    });
}

int netsnmp_arch_ipAddressTable_container_load(netsnmp_container* container) {
    return ipLoad("netsnmp_arch_ipAddressTable_container_load", [&](NicMibVarsT* v) {
        oid n = 0;
        for (int i = 0; i < v->ipv4Count; ++i) {
            const IpV4Record& r = v->ipv4[i];
            for (uint32_t k = 0; k < r.uplinkCount; ++k) {
                // The index is the address family, 1 for IPv4, and then the running number. n is
                // not reset for IPv6, so after three IPv4 rows the first IPv6 row is 2.4.
                IpAddressRow* row = mib::createRow<IpAddressRow>({1, ++n});
                if (row == nullptr)
                    continue;
                // Fifteen characters hold the longest dotted address, 255.255.255.255.
                snprintf(row->text, sizeof row->text, "%.15s", r.addressText);
                row->ifIndex = ipIfIndex(v, r.uplinkIfIndex[k]);
                // In the standard's address origins 4 is DHCP and 2 is manual, so a record origin
                // of 1 is shown as DHCP.
                row->origin = r.ipv4Origin == 1 ? 4 : 2;
                row->status = 1;
                mib::insertRow(container, row);
            }
        }
        for (int i = 0; i < v->ipv6Count; ++i) {
            const IpV6Record& r = v->ipv6[i];
            for (uint32_t k = 0; k < r.uplinkCount; ++k) {
                IpAddressRow* row = mib::createRow<IpAddressRow>({2, ++n});
                if (row == nullptr)
                    continue;
                snprintf(row->text, sizeof row->text, "%.116s", r.addressText);
                row->ifIndex = ipIfIndex(v, r.uplinkIfIndex[k]);
                row->origin = r.origin == 2 ? 2 : 1;
                row->status = r.status;
                mib::insertRow(container, row);
            }
        }
        return static_cast<int>(n);
    });
}

int netsnmp_arch_ipRoute_container_load(netsnmp_container* container) {
    return ipLoad("ipRoutTbl", [&](NicMibVarsT* v) {
        for (int i = 0; i < v->routeCount; ++i) {
            const RouteEntry& r = v->routes[i];
            RouteRow* row = mib::createRow<RouteRow>({static_cast<oid>(i + 1)});
            if (row == nullptr)
                continue;
            row->dest = r.dest;
            row->mask = r.mask;
            row->nextHop = r.nextHop;
            // An index of 0 is replaced as for the addresses, so such a route points at the
            // virtual NIC's row.
            row->ifIndex = ipIfIndex(v, r.ifIndex);
            mib::insertRow(container, row);
        }
        return v->routeCount;
    });
}
}
