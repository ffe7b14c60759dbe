// Rows of the NIC module's seven tables and their loads.
#pragma once

#include "mibTable.h"
#include "nicData.h"

#include <cstdint>

namespace zav::nic {

// Lays out the rows held by the agent's tables, one struct per table, and declares the loads that
// fill them from the NIC records. Each row begins with its index, and the other members are bound
// by pointer in the column lists of kvrNic.cpp, so a member's type and array size shape what its
// column can send. The values are copied in while the NIC lock is held.
struct PhysRow {
    mib::RowIndex<1> head;
    uint8_t nicNumber[4];
    uint8_t mac[6];
    long slot, irq, port, duplex, condition, status, state;
    u_long c16, c18, c19, c20, c27, c29, c30;
    char location[256], partNumber[256], productName[256], firmware[256], pci[256];
    u_long bps, mbps;
    long speedDuplex, col35;
    u_long octetsIn, octetsOut;
};

struct LogRow {
    mib::RowIndex<1> head;
    uint8_t nicNumber[4];
    char description[64];
    long ok;
    uint8_t map[1];
    uint8_t mac[6];
    long condition, status;
    u_long bps, mbps, lastChange;
    char ipv6[256], name[17], pci[256];
    long ipv6Origin;
};

struct IfRow {
    mib::RowIndex<1> head;
    char descr[256];
    long mtu;
    u_long speed;
    uint8_t mac[6];
    long admin, oper;
    u_long lastChange, inOctets, inUcast, inNUcast, inDiscards, inErrors, outOctets, outErrors;
};

struct IpAddrRow {
    mib::RowIndex<1> head;
    // Kept in network byte order, because ipColumn sends the four bytes unchanged.
    uint32_t address, netmask;
    long ifIndex, bcast, reasm;
};

struct Ipv6Row {
    mib::RowIndex<1> head;
    uint8_t address[16];
    long prefix, type, status;
};

struct IpAddressRow {
    // Two parts, the address family and then a running number, matching kTwoIndex.
    mib::RowIndex<2> head;
    char text[128];
    long ifIndex, origin, status;
};

struct RouteRow {
    mib::RowIndex<1> head;
    uint32_t dest, nextHop, mask;
    long ifIndex;
};

// The fill functions write into a new or an existing row and do not touch head, so the index must
// be set when the row is created.
void fillPhys(PhysRow* row, const PhysNic& nic);
void fillLog(LogRow* row, const LogNic& log, const PhysNic& nic, bool vnic);
void fillIf(IfRow* row, const PhysNic& nic);

} // namespace zav::nic

extern "C" {
int netsnmp_arch_ifphys_container_load(netsnmp_container* container);
int netsnmp_arch_iflog_container_load(netsnmp_container* container);
int netsnmp_arch_interface_container_load(netsnmp_container* container);
int netsnmp_arch_ipAddr_container_load(netsnmp_container* container);
int netsnmp_arch_ipv6Addr_container_load(netsnmp_container* container);
int netsnmp_arch_ipAddressTable_container_load(netsnmp_container* container);
int netsnmp_arch_ipRoute_container_load(netsnmp_container* container);
}
