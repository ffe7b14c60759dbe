// The NIC module's records: every physical NIC of the host, a logical record
// for each, the BMC's virtual USB NIC and the IP data, rebuilt at most every
// 60 s under one error-checking lock that every reader takes.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

inline constexpr int kMaxUplinks = 32;

typedef struct {
    char name[128];
    char pciDevice[16];
    uint32_t segment, bus, device, function;
    int mtu;
} NicListRow;

typedef struct {
    uint16_t vendorId, deviceId, subVendorId, subId;
    char name[17];
    uint32_t ifIndex;
    uint32_t nicNumber;
    uint32_t const255;
    uint8_t mac[6];
    int32_t slot;
    uint32_t devFunc;
    uint32_t const0;
    uint32_t interruptLine;
    int32_t constMinus1;
    uint32_t const0b;
    int32_t port;
    int32_t col42;
    int32_t segment, bus;
    uint32_t duplex;
    uint32_t condition, status, state;
    uint32_t col15;
    uint32_t speedDuplex;
    uint32_t stats[15]; // columns 16 to 30
    char location[256];
    char pciAddress[256];
    uint32_t speed;
    char partNumber[256];
    uint32_t octetsIn, octetsOut;
    char productName[256];
    int32_t col40;
    char firmware[256];
    uint32_t mtu;
    uint32_t savedLink; // 0 not known, 1 up, 2 down
    uint32_t inUcast, inNUcast, outUcast, outNUcast, inDiscards, outDiscards;
    int32_t linkSeen; // -1 before the first remap; 1 once up
    uint64_t lastChange;
    char driver[256];
    char driverVersion[128];
    char listPci[16];
    uint32_t listSegment, listBus, listDevice, listFunction;
    uint32_t inErrors, outErrors; // interface counters
} PhysNic;

typedef struct {
    char name[17];
    uint32_t index;
    uint8_t nicNumber[4];
    char description[64];
    uint32_t const2;
    uint32_t mapped;
    uint32_t ok;
    uint8_t map[16];
    uint8_t mac[6];
    uint32_t const2b;
    uint32_t condition;
    uint32_t status;
    uint32_t const0;
    uint32_t speed;
    char ipv4[32];
    char ipv6[256];
    char netmask[32];
    char broadcast[32];
    uint32_t ipv4Origin, ipv6Origin;
    char pciAddress[256];
} LogNic;

typedef struct {
    uint32_t address, netmask; // network byte order
    char name[128];
    char vswitch[128];
    uint32_t uplinkCount;
    char uplinks[kMaxUplinks][128];
    uint32_t uplinkIfIndex[kMaxUplinks];
    uint32_t broadcastFlag;
    uint32_t mtu;
    uint32_t ipv4Origin;
    uint32_t ipv6Origin, ipv6PrefixLen;
    char addressText[256], netmaskText[256], broadcastText[256];
    char ipv6Text[256];
} IpV4Record;

typedef struct {
    char addressText[256];
    uint8_t address[16];
    uint32_t addressLen;
    char name[128];
    char vswitch[128];
    uint32_t uplinkCount;
    char uplinks[kMaxUplinks][128];
    uint32_t uplinkIfIndex[kMaxUplinks];
    uint32_t prefixLen;
    uint32_t origin;
    uint32_t anycast;
    uint32_t status;
} IpV6Record;

typedef struct {
    uint32_t dest, mask, nextHop, ifIndex;
    uint32_t type, proto, age;
    int32_t metric[5];
} RouteEntry;

typedef struct {
    uint32_t condition;
    uint32_t overallCondition;
    int32_t logCount;
    LogNic* log;
    int32_t physCount;
    PhysNic* phys;
    int32_t ipv4Count;
    IpV4Record* ipv4;
    int32_t ipv6Count;
    IpV6Record* ipv6;
    int32_t routeCount;
    RouteEntry* routes;
} NicMibVarsT;

typedef struct {
    uint32_t enabled;
    LogNic log;
    PhysNic phys;
} VnicBlock;

// IP data of one NIC, for its logical record.
typedef struct {
    char ipv4[32], netmask[32], broadcast[32];
    uint32_t ipv4Origin;
    char ipv6[256];
    char ipv6b[256];
    uint32_t ipv6PrefixLen, ipv6Origin;
} NicIpInfo;

int InitLibKvrNic(void);
int kvrNicDeinitLib(void);
int lock_mibvar_mutex(void);
int unlock_mibvar_mutex(void);
NicMibVarsT* pStrGetNicMibVariables(void);
// The records as they stand, for a caller inside the rebuild.
NicMibVarsT* pStrGetNicMibVariablesNoRebuild(void);
VnicBlock* get_vnic_info(void);
unsigned get_kvrNicIfLogMapOverallCondition(void);
unsigned get_interfaceIfNumber(void);
int getNicDevices(NicListRow** rows);
uint64_t nicLastChange(const char* name);
int nicRecordsReady(void);
// 0 forces the next rebuild, with the status remap.
void nicSetNextRebuild(uint64_t when);
int get_phys_link_status_native_common(const PhysNic* nic);
// Condition words, logical conditions and the MIB condition again from the
// saved link states, without asking the NICs (lock held); 0.
int updateNIChealth(void);

// Link-state update of one NIC in a status-remap rebuild; may send a trap.
void nicLinkUpdate(int position, PhysNic* nic, uint32_t current);
int send_kvrnic_trap(int trap, int position);

// IP data (ipData.cpp), with the lock held.
void nicRebuildIpv6(NicMibVarsT* v);
void nicRebuildIpv4(NicMibVarsT* v);
void updateIpAddrIfIndex(NicMibVarsT* v);
void nicRebuildRoutes(NicMibVarsT* v);
int vmw_get_ip(const char* nic, NicIpInfo* out, const NicMibVarsT* v);
int nicIpv6TextToBytes(const char* text, uint8_t out[16]);
}
