#include "nicData.h"

#include "hostCommand.h"
#include "hostFacts.h"
#include "logging.h"
#include "mibPattern.h"
#include "nicPciCache.h"
#include "nicmgmt.h"
#include "pciDb.h"
#include "smbios.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <strings.h>

namespace {

constexpr const char* kNicListCount = "/sbin/localcli network nic list | wc -l";
constexpr const char* kNicList = "/sbin/localcli network nic list";
constexpr const char* kVnicList = "/sbin/localcli network nic list | grep vusb";

NicMibVarsT g_vars = {2, 2, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr};
VnicBlock g_vnic;
bool g_libInit = false;
bool g_needFull = true;
uint64_t g_nextRebuild = 0;
bool g_statusRemap = false;
bool g_ready = false;
pthread_mutex_t g_mutex;
pthread_mutexattr_t g_attr;

template <size_t N> void setText(char (&out)[N], const char* text) {
    snprintf(out, N, "%s", text ? text : "");
}

void freeIp(NicMibVarsT* v) {
    free(v->ipv4);
    free(v->ipv6);
    free(v->routes);
    v->ipv4 = nullptr;
    v->ipv6 = nullptr;
    v->routes = nullptr;
    v->ipv4Count = v->ipv6Count = v->routeCount = 0;
}

void freeNics(NicMibVarsT* v) {
    free(v->phys);
    free(v->log);
    v->phys = nullptr;
    v->log = nullptr;
    v->physCount = v->logCount = 0;
}

// Worst of the conditions of the NICs, as the MIB and the logical map count it.
uint32_t foldCondition(uint32_t current, const PhysNic& nic) {
    if (nic.condition == 2)
        return current;
    if (nic.condition == 4)
        return 4;
    if (nic.condition == 3)
        return current == 4 ? 4 : 3;
    if (nic.condition == 1 && current != 3 && current != 4)
        return nic.linkSeen == 1 ? 1 : 2;
    return current;
}

void getSegBusDevFunc(const char* text, int32_t* segment, int32_t* bus, uint32_t* device,
                      uint32_t* function) {
    int colons = 0;
    for (const char* p = text; *p; ++p)
        colons += *p == ':';
    unsigned s = 0, b = 0, d = 0, f = 0;
    if (colons == 2 && sscanf(text, "%x:%x:%x.%x", &s, &b, &d, &f) == 4) {
        *segment = static_cast<int32_t>(s);
        *bus = static_cast<int32_t>(b);
        *device = d;
        *function = f;
    } else if (colons == 1 && sscanf(text, "%x:%x.%x", &b, &d, &f) == 3) {
        *segment = 0;
        *bus = static_cast<int32_t>(b);
        *device = d;
        *function = f;
    }
}

struct MgmtProps;
void deinitCommonMgmtProps(MgmtProps* p);

// The three arrays of command 1 get one element each; a call that needs more
// comes back with its numFilled, and the caller retries with room for them.
struct MgmtProps {
    NicMgmtProperties props{};
    char (*buffers[3])[NICMGMT_INFO_ELEMENT] = {};
    ~MgmtProps() { deinitCommonMgmtProps(this); }
    NicMgmtInfoArray* array(int i) {
        NicMgmtInfoArray* a[] = {&props.supportedPortsInfo, &props.advLinkModesInfo,
                                 &props.wakeOnOptionsInfo};
        return a[i];
    }
    bool give(int i, uint32_t elements) {
        free(buffers[i]);
        buffers[i] = static_cast<char(*)[NICMGMT_INFO_ELEMENT]>(
            calloc(elements, NICMGMT_INFO_ELEMENT));
        array(i)->elements = buffers[i];
        array(i)->capacity = buffers[i] ? elements : 0;
        return buffers[i] != nullptr;
    }
};

void deinitCommonMgmtProps(MgmtProps* p) {
    for (int i = 0; i < 3; ++i) {
        free(p->buffers[i]);
        p->buffers[i] = nullptr;
        p->array(i)->elements = nullptr;
        p->array(i)->capacity = 0;
    }
}

// initCommonMgmtProps: 0 when the properties were read.
int initCommonMgmtProps(const char* nic, MgmtProps* p) {
    for (int i = 0; i < 3; ++i)
        if (!p->give(i, 1))
            return -1;
    int rc = NicMgmtCall(NICMGMT_GET_PROPERTIES, nic, &p->props);
    if (rc != 0) {
        for (int i = 0; i < 3; ++i) {
            uint32_t need = p->array(i)->numFilled;
            if (need >= 2 && !p->give(i, need))
                return -1;
        }
    }
    return rc;
}

// The properties, read with buffers that initCommonMgmtProps has sized.
int readProps(const char* nic, MgmtProps* p) {
    initCommonMgmtProps(nic, p);
    for (int i = 0; i < 3; ++i)
        if (p->array(i)->elements == nullptr)
            return -1;
    return NicMgmtCall(NICMGMT_GET_PROPERTIES, nic, &p->props);
}

bool linkIsUp(const NicMgmtProperties& p) {
    return strcasestr(p.linkStatus, "up") != nullptr;
}

void parseMac(const char* text, uint8_t mac[6]) {
    unsigned m[6] = {};
    if (sscanf(text, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6)
        for (int i = 0; i < 6; ++i)
            mac[i] = static_cast<uint8_t>(m[i]);
}

// Driver information and properties: the driver fields, the PCI address and
// its ids, interrupt line and duplex. False when the properties could not be
// read.
bool get_ethtool_info_native_common(PhysNic* nic, MgmtProps* props, char* firmware, size_t firmwareSize) {
    NicMgmtDriverInfo info{};
    if (NicMgmtCall(NICMGMT_GET_DRIVER_INFO, nic->name, &info) == 0) {
        snprintf(nic->driver, 32, "%.31s", info.driver);
        snprintf(nic->driverVersion, 32, "%.31s", info.version);
        snprintf(firmware, firmwareSize, "%.31s", info.firmwareVersion);
    }
    if (readProps(nic->name, props) != 0)
        return false;
    setText(nic->pciAddress, nic->listPci);
    uint32_t device = 0, function = 0;
    getSegBusDevFunc(nic->pciAddress, &nic->segment, &nic->bus, &device, &function);
    nic->devFunc = ((device * 8) & 0x7F8) | function;
    nicPciGetIds(nic->pciAddress, &nic->vendorId, &nic->deviceId, &nic->subVendorId, &nic->subId);
    nic->interruptLine = nicPciGetInterruptLine(static_cast<uint32_t>(nic->segment),
                                                static_cast<uint32_t>(nic->bus), device, function);
    nic->duplex = strcasestr(props->props.duplex, "full") ? 3 : 2;
    return true;
}

uint32_t speedDuplexCode(uint32_t speed, bool full) {
    if (speed == 0)
        return 1;
    if (!full)
        return speed == 10 ? 3 : speed == 100 ? 5 : 1;
    if (speed >= 100000)
        return 12;
    if (speed >= 40000)
        return 11;
    if (speed >= 20000)
        return 10;
    if (speed >= 10000)
        return 9;
    if (speed >= 1000)
        return 8;
    if (speed >= 100)
        return 6;
    if (speed >= 10)
        return 4;
    return 1;
}

void vmw_get_stat_values_native_common(PhysNic* nic) {
    NicMgmtStatistics s{};
    bool ok = NicMgmtCall(NICMGMT_GET_STATISTICS, nic->name, &s) == 0;
    if (!ok)
        s = NicMgmtStatistics{};
    auto low = [](uint64_t v) { return static_cast<uint32_t>(v); };
    memset(nic->stats, 0, sizeof nic->stats);
    nic->col15 = 1;
    nic->stats[0] = low(s.txPackets);                                       // 16
    nic->stats[2] = low(s.txErrors);                                        // 18
    nic->stats[3] = low(s.rxCrcErrors + s.rxLengthErrors + s.rxFrameErrors); // 19
    nic->stats[4] = low(s.rxFrameErrors);                                   // 20
    nic->stats[11] = low(s.txErrors);                                       // 27
    nic->stats[13] = low(s.rxLengthErrors);                                 // 29
    nic->stats[14] = low(s.rxCrcErrors);                                    // 30
    nic->octetsIn = low(s.rxBytes);
    nic->octetsOut = low(s.txBytes);
    nic->inUcast = low(s.rxPackets);
    nic->inNUcast = low(s.rxPackets);
    nic->inDiscards = low(s.rxDropped);
    nic->outUcast = nic->outNUcast = nic->outDiscards = 0;
}

void productAndPart(PhysNic* nic) {
    const PnicHwDbEntry* row =
        pnic_hw_db_lookup(nic->vendorId, nic->deviceId, nic->subVendorId, nic->subId);
    auto seg = static_cast<uint16_t>(nic->listSegment);
    auto bus = static_cast<uint8_t>(nic->listBus);
    auto dev = static_cast<uint8_t>(nic->listDevice);
    const char* smbName = SmbGetPciName(seg, bus, dev, 0);
    const char* smbPart = SmbGetPartNumber(seg, bus, dev, 0);
    bool partKnown = smbPart != nullptr && *smbPart != '\0' && strcmp(smbPart, "Unknown") != 0;
    if (smbName != nullptr && *smbName != '\0' && strcmp(smbName, "Network Controller") != 0) {
        setText(nic->productName, smbName);
        if (nic->vendorId == 0x1DD8)
            if (char* paren = strchr(nic->productName, '('))
                *paren = '\0';
        if (partKnown)
            setText(nic->partNumber, smbPart);
        else if (row != nullptr)
            setText(nic->partNumber, row->optionPartNumber);
    } else if (row != nullptr) {
        setText(nic->productName, row->modelName);
        logDebug("kvrNic: pnic_hw_db product_name = [%s]\n", nic->productName);
        setText(nic->partNumber, partKnown ? smbPart : row->optionPartNumber);
        logDebug("kvrNic: %s pnic_hw_db part_num = [%s]\n", nic->name, nic->partNumber);
    } else {
        char board[128];
        uint32_t device = (nic->devFunc >> 3) & 0x1F, function = nic->devFunc & 7;
        if (get_pci_boardname(static_cast<uint32_t>(nic->segment), static_cast<uint32_t>(nic->bus),
                              device, function, board, sizeof board) == 0)
            setText(nic->productName, board);
        if (partKnown)
            setText(nic->partNumber, smbPart);
    }
}

void setLogicalCondition(LogNic* log, uint32_t condition) {
    log->ok = condition == 2;
    log->condition = condition;
    log->status = condition == 2 ? 2 : condition == 4 ? 5 : 1;
}

// The MIB condition of the physical NICs, into the status arrays.
void applyMibCondition() {
    uint32_t condition = 2;
    for (int i = 0; i < g_vars.physCount; ++i)
        condition = foldCondition(condition, g_vars.phys[i]);
    g_vars.condition = condition;
    kvrHostMibStatusArray[73] = static_cast<unsigned char>(condition);
    kvrHostMibHealthStatusArray[14] = static_cast<unsigned char>(condition);
    logDebug("kvrNic2: kvrHostMibHealthStatusArray status for NIC is [%02d]...\n", condition);
}

// What the logical record takes from the NIC as it is now: its link state,
// MAC address text and the IP data of the vmkernel interfaces it serves.
struct NicDynamicInfo {
    uint32_t linkState;
    char macText[18];
    NicIpInfo ip;
};

int get_dynamic_interface_info_native_common(const PhysNic* nic, NicDynamicInfo* out,
                                             const NicMibVarsT* v) {
    out->linkState = nic->savedLink;
    snprintf(out->macText, sizeof out->macText, "%.2X:%.2X:%.2X:%.2X:%.02X:%.2X", nic->mac[0],
             nic->mac[1], nic->mac[2], nic->mac[3], nic->mac[4], nic->mac[5]);
    vmw_get_ip(nic->name, &out->ip, v);
    return 0;
}

void fillLogical(LogNic* log, const PhysNic& p, const NicMibVarsT* v) {
    setText(log->name, p.name);
    log->index = p.ifIndex;
    for (int i = 0; i < 4; ++i)
        log->nicNumber[i] = static_cast<uint8_t>(p.nicNumber >> (8 * i));
    snprintf(log->description, sizeof log->description, "Logical Interface for %s", p.name);
    log->const2 = 2;
    log->mapped = 1;
    memset(log->map, 0, sizeof log->map);
    log->map[0] = static_cast<uint8_t>(p.nicNumber);
    memcpy(log->mac, p.mac, 6);
    log->const2b = 2;
    setLogicalCondition(log, p.condition);
    log->const0 = 0;
    setText(log->pciAddress, p.pciAddress);
    log->speed = p.speed;
    NicDynamicInfo dynamic{};
    get_dynamic_interface_info_native_common(&p, &dynamic, v);
    const NicIpInfo& ip = dynamic.ip;
    setText(log->ipv6, ip.ipv6);
    log->ipv6Origin = ip.ipv6Origin ? ip.ipv6Origin : 2;
    setText(log->ipv4, ip.ipv4);
    log->ipv4Origin = ip.ipv4[0] ? ip.ipv4Origin : 2;
    setText(log->netmask, ip.netmask);
    setText(log->broadcast, ip.broadcast);
}

// nmlx4 drives both ports of a ConnectX-3 function through one PCI function:
// the port is one more than the last earlier NIC of that function had.
int32_t get_Mellanox_port(int position, const PhysNic& nic) {
    for (int k = position - 1; k >= 0; --k) {
        const PhysNic& o = g_vars.phys[k];
        if (o.vendorId == 0x15B3 && o.segment == nic.segment && o.bus == nic.bus &&
            o.devFunc == nic.devFunc)
            return o.port + 1;
    }
    return 1;
}

void iLoadPhysStruct(int i) {
    PhysNic* nic = &g_vars.phys[i];
    uint32_t n = static_cast<uint32_t>(i + 1);
    nic->slot = -1;
    nic->location[0] = '\0';
    nic->port = -1;
    nic->firmware[0] = '\0';
    nic->segment = nic->bus = 0;
    nic->devFunc = 0;
    nic->speed = 0;
    nic->const255 = 255;
    nic->const0 = nic->const0b = 0;
    nic->constMinus1 = -1;
    nic->col42 = nic->col40 = -1;
    nic->speedDuplex = 1;
    setText(nic->partNumber, "UNKNOWN");
    setText(nic->productName, "EMPTY");
    nic->nicNumber = n;

    MgmtProps props;
    char driverFirmware[32] = "";
    uint32_t current = 2;
    if (get_ethtool_info_native_common(nic, &props, driverFirmware, sizeof driverFirmware)) {
        if (g_statusRemap)
            current = linkIsUp(props.props) ? 1 : 2;
        uint32_t device = (nic->devFunc >> 3) & 0x1F, function = nic->devFunc & 7;
        auto seg = static_cast<uint32_t>(nic->segment), bus = static_cast<uint32_t>(nic->bus);
        nicPciGetPort(seg, bus, device, function, &nic->port);
        if (nic->vendorId == 0x15B3 && strstr(nic->driver, "nmlx4") != nullptr) {
            nic->port = get_Mellanox_port(i, *nic);
        } else if (nic->vendorId == 0x1DD8) {
            int smbPort = SmbGetNicPortNum(static_cast<uint8_t>(nic->listSegment),
                                           static_cast<uint8_t>(nic->listBus),
                                           static_cast<uint8_t>(((nic->listDevice * 8) & 0xF8) |
                                                                nic->listFunction));
            if (smbPort > 0)
                nic->port = smbPort;
        }
        const char* fw = SmbGetFwVersion(static_cast<uint16_t>(nic->listSegment),
                                         static_cast<uint8_t>(nic->listBus),
                                         static_cast<uint8_t>(nic->listDevice), 0);
        setText(nic->firmware, (fw == nullptr || *fw == '\0' || strstr(fw, "0.0.0")) ? driverFirmware : fw);
        nic->speed = props.props.speed;
        parseMac(props.props.macAddress, nic->mac);
    } else if (g_statusRemap && nic->linkSeen != -1 && nic->savedLink != 0) {
        // Unread properties are no news: keep the state the NIC was in.
        current = nic->savedLink;
    }
    nic->ifIndex = n;
    if (nic->segment >= 0 && nic->bus >= 0) {
        int slot = nicPciGetSlot(static_cast<uint32_t>(nic->segment),
                                 static_cast<uint32_t>(nic->bus), nic->devFunc);
        if (slot >= 0) {
            nic->slot = slot;
            snprintf(nic->location, sizeof nic->location, "Slot %d", slot);
        }
    }
    productAndPart(nic);
    nic->speedDuplex = speedDuplexCode(nic->speed, nic->duplex == 3);
    if (g_statusRemap) {
        nicLinkUpdate(i, nic, current);
    } else {
        nic->status = nic->state == 2 ? 2 : nic->state == 4 ? 4 : 1;
    }
    vmw_get_stat_values_native_common(nic);
    nic->inErrors = nic->stats[3];
    nic->outErrors = nic->stats[2];
    fillLogical(&g_vars.log[i], *nic, &g_vars);
    g_vars.overallCondition = foldCondition(g_vars.overallCondition, *nic);
}

bool fullLoad() {
    NicListRow* rows = nullptr;
    int count = getNicDevices(&rows);
    if (count <= 0) {
        free(rows);
        return false; // no NIC yet: the next rebuild reads the list again
    }
    auto* phys = static_cast<PhysNic*>(calloc(static_cast<size_t>(count), sizeof(PhysNic)));
    auto* log = phys ? static_cast<LogNic*>(calloc(static_cast<size_t>(count), sizeof(LogNic)))
                     : nullptr;
    if (phys == nullptr || log == nullptr) {
        free(phys);
        free(rows);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        PhysNic& p = phys[i];
        snprintf(p.name, sizeof p.name, "%.16s", rows[i].name);
        setText(p.listPci, rows[i].pciDevice);
        p.mtu = static_cast<uint32_t>(rows[i].mtu);
        p.listSegment = rows[i].segment;
        p.listBus = rows[i].bus;
        p.listDevice = rows[i].device;
        p.listFunction = rows[i].function;
        p.linkSeen = -1;
    }
    free(rows);
    freeNics(&g_vars);
    g_vars.phys = phys;
    g_vars.log = log;
    g_vars.physCount = g_vars.logCount = count;
    g_ready = true;
    return true;
}

} // namespace

extern "C" {

int InitLibKvrNic(void) {
    if (g_libInit)
        return 0;
    pthread_mutexattr_init(&g_attr);
    pthread_mutexattr_settype(&g_attr, PTHREAD_MUTEX_ERRORCHECK);
    if (pthread_mutex_init(&g_mutex, &g_attr) != 0) {
        pthread_mutexattr_destroy(&g_attr);
        return -1;
    }
    freeNics(&g_vars);
    freeIp(&g_vars);
    g_vars.condition = 2;
    g_vars.overallCondition = 2;
    memset(&g_vnic, 0, sizeof g_vnic);
    kvrHostMibStatusArray[73] = 2;
    kvrHostMibHealthStatusArray[14] = 2;
    g_needFull = true;
    g_ready = false;
    g_nextRebuild = 0;
    nicPciCacheBuild();
    g_libInit = true;
    return 0;
}

int kvrNicDeinitLib(void) {
    nicPciCacheFree();
    if (g_libInit) {
        pthread_mutex_destroy(&g_mutex);
        pthread_mutexattr_destroy(&g_attr);
    }
    g_libInit = false;
    g_ready = false;
    return 0;
}

int lock_mibvar_mutex(void) {
    if (!g_libInit && InitLibKvrNic() != 0) {
        snmp_log(LOG_ERR, "ERROR: lock_mibvar_mutex(): kvrnic InitLibKvrNic failed %s,%d\n",
                 __FILE__, __LINE__);
        return EINVAL;
    }
    return pthread_mutex_lock(&g_mutex);
}

int unlock_mibvar_mutex(void) {
    return pthread_mutex_unlock(&g_mutex);
}

int nicRecordsReady(void) {
    return g_ready;
}

void nicSetNextRebuild(uint64_t when) {
    g_nextRebuild = when;
}

int getNicDevices(NicListRow** out) {
    *out = nullptr;
    long lines = 0;
    if (!zav::host::commandNumber(kNicListCount, &lines)) {
        logDebug("getNicDevices(): Unable to popen fp2 \n");
        return 0;
    }
    int capacity = lines < 3 ? 0 : static_cast<int>(lines - 2);
    zav::host::HostCommand cmd;
    if (!cmd.startShell(kNicList)) {
        logDebug("getNicDevices(): Unable to popen fp \n");
        return 0;
    }
    NicListRow* rows = capacity > 0
        ? static_cast<NicListRow*>(calloc(static_cast<size_t>(capacity), sizeof(NicListRow)))
        : nullptr;
    int count = 0;
    char line[1024];
    for (int skip = 0; skip < 2 && cmd.readLine(line, sizeof line); ++skip) {
    }
    while (rows != nullptr && count < capacity && cmd.readLine(line, sizeof line)) {
        char name[128] = "", pci[16] = "", driver[64] = "", admin[16], link[16], speed[16],
             duplex[16], mac[32];
        int mtu = 0;
        int got = sscanf(line, "%127s %15s %63s %15s %15s %15s %15s %31s %d ", name, pci, driver,
                         admin, link, speed, duplex, mac, &mtu);
        if (got < 2)
            continue; // a blank or cut line is no NIC
        if (strstr(name, "vusb") != nullptr)
            continue;
        if (strncmp(driver, "ionic_en", 8) == 0) {
            uint16_t v = 0, d = 0, sv = 0, sd = 0;
            if (nicPciGetIds(pci, &v, &d, &sv, &sd) == 0 && v == 0x1DD8 && d == 0x1004)
                continue;
        }
        NicListRow& r = rows[count++];
        setText(r.name, name);
        setText(r.pciDevice, pci);
        r.mtu = got >= 9 ? mtu : 0;
        unsigned s = 0, b = 0, dv = 0, f = 0;
        sscanf(pci, "%x:%x:%x.%x", &s, &b, &dv, &f);
        r.segment = s;
        r.bus = b;
        r.device = dv;
        r.function = f;
    }
    cmd.finish();
    if (count == 0) {
        free(rows);
        rows = nullptr;
    }
    *out = rows;
    return count;
}

NicMibVarsT* pStrGetNicMibVariables(void) {
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    if (now < g_nextRebuild)
        return &g_vars;
    logDebug("kvrNic2: pStrGetNicMibVariables() start inside iTimeToRecache...\n");
    if (g_nextRebuild == 0)
        g_statusRemap = true;
    g_nextRebuild = now + 60;
    if (g_needFull) {
        g_statusRemap = true;
        if (fullLoad())
            g_needFull = false;
    }
    nicRebuildIpv6(&g_vars);
    nicRebuildIpv4(&g_vars);
    g_vars.overallCondition = 2;
    for (int i = 0; i < g_vars.physCount; ++i)
        iLoadPhysStruct(i);
    g_statusRemap = false;
    applyMibCondition();
    updateIpAddrIfIndex(&g_vars);
    nicRebuildRoutes(&g_vars);
    return &g_vars;
}

int updateNIChealth(void) {
    g_vars.overallCondition = 2;
    for (int i = 0; i < g_vars.physCount; ++i) {
        PhysNic& nic = g_vars.phys[i];
        uint32_t words = nic.condition;
        if (nic.savedLink == 1)
            words = 2;
        else if (nic.savedLink == 2)
            words = nic.linkSeen == 1 ? 4 : 1;
        nic.condition = nic.status = nic.state = words;
        if (i < g_vars.logCount)
            setLogicalCondition(&g_vars.log[i], words);
        g_vars.overallCondition = foldCondition(g_vars.overallCondition, nic);
    }
    applyMibCondition();
    return 0;
}

NicMibVarsT* pStrGetNicMibVariablesNoRebuild(void) {
    return &g_vars;
}

VnicBlock* get_vnic_info(void) {
    logDebug("kvrNic: get_vnic_info(): Start:  vnicenabled = [%d]\n", g_vnic.enabled);
    zav::host::HostCommand cmd;
    if (!cmd.startShell(kVnicList)) {
        logDebug("kvrNic: get_vnic_info(): Unable to popen fp \n");
        return &g_vnic;
    }
    char line[1024];
    PhysNic& p = g_vnic.phys;
    int speed = 0;
    if (cmd.readLine(line, sizeof line) && line[0] != '\0') {
        g_vnic.enabled = 1;
        char name[128] = "", pci[16] = "", driver[64], admin[16], link[16], duplex[16], mac[32];
        int mtu = 0;
        int got = sscanf(line, "%127s %15s %63s %15s %15s %d %15s %31s %d ", name, pci, driver,
                         admin, link, &speed, duplex, mac, &mtu);
        if (got < 6)
            speed = 0;
        snprintf(p.name, sizeof p.name, "%.16s", name);
        setText(p.listPci, pci);
        p.mtu = got >= 9 ? static_cast<uint32_t>(mtu) : 0;
        if (const char* cvl = strstr(line, "CVL")) {
            char product[64];
            setText(product, cvl);
            trimToAlnum(product, sizeof product);
            setText(p.productName, product);
        }
    } else {
        g_vnic.enabled = 0;
    }
    while (cmd.readLine(line, sizeof line)) {
    }
    cmd.finish();
    if (g_vnic.enabled) {
        uint32_t n = static_cast<uint32_t>(g_vars.physCount + 1);
        setText(p.location, "Embedded");
        setText(p.partNumber, "N/A");
        p.port = 1;
        p.slot = 0;
        p.const255 = 255;
        p.constMinus1 = p.col40 = p.col42 = -1;
        p.nicNumber = p.ifIndex = n;
        MgmtProps props;
        char firmware[32] = "";
        if (get_ethtool_info_native_common(&p, &props, firmware, sizeof firmware))
            parseMac(props.props.macAddress, p.mac);
        setText(p.firmware, firmware);
        p.speed = static_cast<uint32_t>(speed);
        p.duplex = 3;
        p.condition = p.status = p.state = 2;
        p.speedDuplex = 1;
        p.linkSeen = 1;
        p.savedLink = 1;
        p.col15 = 1;
        fillLogical(&g_vnic.log, p, &g_vars);
        g_vnic.log.condition = 2;
        g_vnic.log.status = 2;
        g_vnic.log.ok = 1;
    }
    logDebug("kvrNic: get_vnic_info(): Done\n");
    return &g_vnic;
}

unsigned get_kvrNicIfLogMapOverallCondition(void) {
    if (lock_mibvar_mutex() != 0)
        return 0;
    unsigned value = pStrGetNicMibVariables()->overallCondition;
    unlock_mibvar_mutex();
    return value;
}

unsigned get_interfaceIfNumber(void) {
    if (lock_mibvar_mutex() != 0)
        return 0;
    NicMibVarsT* v = pStrGetNicMibVariables();
    unsigned value = static_cast<unsigned>(v->physCount) + (get_vnic_info()->enabled ? 1 : 0);
    unlock_mibvar_mutex();
    return value;
}

uint64_t nicLastChange(const char* name) {
    for (int i = 0; i < g_vars.physCount; ++i)
        if (strcmp(g_vars.phys[i].name, name) == 0)
            return g_vars.phys[i].lastChange;
    return 0;
}

int get_phys_link_status_native_common(const PhysNic* nic) {
    MgmtProps props;
    if (readProps(nic->name, &props) != 0)
        return static_cast<int>(nic->savedLink);
    return linkIsUp(props.props) ? 1 : 2;
}
}
