#include "kvrHost.h"

#include "hostFacts.h"
#include "kvrHostTables.h"
#include "logging.h"
#include "mibPattern.h"
#include "nvram.h"
#include "agentVersion.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

using namespace zav;

namespace {

DistroId g_distro;
HostMemInfo g_mem;
uint32_t g_nextMemScan = 0;
long g_heartbeatInterval = 0;
char genericTrapData[] = "Generic Trap Data";

constexpr size_t kStatusSlot = 44; // bytes 44..47 of kvrHostMibStatusArray: MIB 11
constexpr oid kHostOsOid[] = {1, 3, 6, 1, 4, 1, 232, 11};
constexpr oid kMemOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 13};
constexpr oid kUptimeOid[] = {1, 3, 6, 1, 2, 1, 25, 1};
constexpr oid kGenericTrapDataOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 8, 1, 0};

enum HostOsVar : u_char {
    MibRevMajor = 1,
    MibRevMinor,
    MibCondition,
    OsName,
    OsVersion,
    OsDescription,
    OsType,
    OsTypeDetail,
    SystemRole,
    SystemRoleDetail,
    HostName,
    SysDescr,
    FsCondition,
    SwRunNoValue,
    SwVerNoValue,
    AgentVersion,
    GenericTrapData,
    MibStatusArray,
    HealthStatusArray,
    TrapFlags,
};

u_char* var_kvrHostOs(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                      WriteMethod** write_method);

// Old-style variable table; each object is the OID below .232.11 plus instance 0.
struct variable4 kvrHostOs_variables[] = {
    {MibRevMajor, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 2, {1, 1}},
    {MibRevMinor, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 2, {1, 2}},
    {MibCondition, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 2, {1, 3}},
    {OsName, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 2, 1}},
    {OsVersion, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 2, 2}},
    {OsDescription, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 2, 3}},
    {OsType, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 2, 4}},
    {OsTypeDetail, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 2, 5}},
    {SystemRole, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 2, 6}},
    {SystemRoleDetail, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 2, 7}},
    {HostName, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 2, 12}},
    {SysDescr, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 2, 13}},
    {FsCondition, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 4, 2}},
    {SwRunNoValue, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 6, 2}},
    {SwVerNoValue, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 7, 1}},
    {AgentVersion, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 7, 3}},
    {GenericTrapData, ASN_OCTET_STR, NETSNMP_OLDAPI_RWRITE, var_kvrHostOs, 3, {2, 8, 1}},
    {MibStatusArray, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 10, 1}},
    {HealthStatusArray, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 10, 7}},
    {TrapFlags, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_kvrHostOs, 3, {2, 11, 1}},
};
static_assert(sizeof kvrHostOs_variables / sizeof kvrHostOs_variables[0] == 20);

// net-snmp's generic scalar header check: the object is vp->name plus
// instance 0; an exact request must name it, a next request before it moves
// onto it. False when the request is not for this object.
bool scalarHeader(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                  WriteMethod** write_method) {
    oid object[MAX_OID_LEN];
    if (vp->namelen + 1 > MAX_OID_LEN)
        return false;
    memcpy(object, vp->name, vp->namelen * sizeof(oid));
    object[vp->namelen] = 0;
    size_t objectLen = vp->namelen + 1;
    int cmp = snmp_oid_compare(name, *length, object, objectLen);
    if ((exact && cmp != 0) || (!exact && cmp >= 0))
        return false;
    memcpy(name, object, objectLen * sizeof(oid));
    *length = objectLen;
    if (write_method != nullptr)
        *write_method = nullptr;
    *var_len = sizeof(long);
    return true;
}

u_char* textAnswer(u_char* buffer, size_t size, const char* text, size_t* var_len) {
    size_t n = strnlen(text, size - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    *var_len = n;
    return buffer;
}

u_char* var_kvrHostOs(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                      WriteMethod** write_method) {
    static u_char answer[2560];
    static long number;
    if (!scalarHeader(vp, name, length, exact, var_len, write_method))
        return nullptr;
    switch (vp->magic) {
    case MibRevMajor:
        number = 1;
        return reinterpret_cast<u_char*>(&number);
    case MibRevMinor:
        number = 35;
        return reinterpret_cast<u_char*>(&number);
    case MibCondition:
        number = 2;
        return reinterpret_cast<u_char*>(&number);
    case OsName:
        return textAnswer(answer, sizeof answer, g_distro.productName, var_len);
    case OsVersion:
        return textAnswer(answer, sizeof answer, g_distro.versionText, var_len);
    case OsDescription:
        return textAnswer(answer, sizeof answer, g_distro.description, var_len);
    case OsType:
        number = 25;
        return reinterpret_cast<u_char*>(&number);
    case OsTypeDetail:
        number = 3;
        return reinterpret_cast<u_char*>(&number);
    case SystemRole:
    case SystemRoleDetail:
        return textAnswer(answer, sizeof answer, g_distro.systemRole, var_len);
    case HostName: {
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) != 0)
            host[0] = '\0';
        return textAnswer(answer, sizeof answer, host, var_len);
    }
    case SysDescr:
        return textAnswer(answer, sizeof answer, g_distro.sysDescr, var_len);
    case FsCondition:
        number = 2;
        return reinterpret_cast<u_char*>(&number);
    case AgentVersion: {
        char version[128];
        snprintf(version, sizeof version, "%s", mib::kAgentVersion);
        version[strcspn(version, "-")] = '\0';
        return textAnswer(answer, sizeof answer, version, var_len);
    }
    case GenericTrapData:
        // With its terminating zero byte; there is no write method, so a SET
        // is refused as not writable.
        memcpy(answer, genericTrapData, sizeof genericTrapData);
        *var_len = sizeof genericTrapData;
        return answer;
    case MibStatusArray:
        memcpy(answer, kvrHostMibStatusArray, mib::kStatusArraySize);
        *var_len = mib::kStatusArraySize;
        return answer;
    case HealthStatusArray:
        memcpy(answer, kvrHostMibHealthStatusArray, mib::kHealthArraySize);
        *var_len = mib::kHealthArraySize;
        return answer;
    default:
        // 2.6.2, 2.7.1 and hostTrapFlags carry no value of their own.
        return nullptr;
    }
}

int handle_kvrHostOsMem(netsnmp_mib_handler*, netsnmp_handler_registration*,
                        netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    if (reqinfo->mode != MODE_GET) {
        snmp_log(LOG_ERR, "unknown mode (%d) in handle_memory\n", reqinfo->mode);
        return SNMP_ERR_GENERR;
    }
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        netsnmp_variable_list* var = request->requestvb;
        oid subid = var->name_length > OID_LENGTH(kMemOid) ? var->name[OID_LENGTH(kMemOid)] : 0;
        long value;
        switch (subid) {
        case 1:
            value = g_mem.totalPhys;
            break;
        case 2:
            value = g_mem.freePhys;
            break;
        case 3:
            value = g_mem.totalVirt;
            break;
        case 4:
            value = g_mem.freeVirt;
            break;
        default:
            snmp_log(LOG_ERR, "unknown object (%lu) in handle_memory\n",
                     static_cast<unsigned long>(subid));
            netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHOBJECT);
            continue;
        }
        snmp_set_var_typed_integer(var, ASN_INTEGER, value);
    }
    return SNMP_ERR_NOERROR;
}

int handle_hrSystemUptime(netsnmp_mib_handler*, netsnmp_handler_registration*,
                          netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    logDebug("hrSystemUptime: handle_hrSystemUptime - request [0x%x] \n",
             static_cast<unsigned>(reqinfo->mode));
    if (reqinfo->mode != MODE_GET) {
        snmp_log(LOG_ERR, "unknown mode (%d) in handle_memory\n", reqinfo->mode);
        return SNMP_ERR_GENERR;
    }
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        netsnmp_variable_list* var = request->requestvb;
        oid subid =
            var->name_length > OID_LENGTH(kUptimeOid) ? var->name[OID_LENGTH(kUptimeOid)] : 0;
        if (subid != 1) {
            snmp_log(LOG_ERR, "unknown object (%lu) in handle_memory\n",
                     static_cast<unsigned long>(subid));
            netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHOBJECT);
            continue;
        }
        snmp_set_var_typed_integer(var, ASN_TIMETICKS, getSysUpTime());
    }
    return SNMP_ERR_NOERROR;
}

void registerScalars(const char* name, Netsnmp_Node_Handler* handler, const oid* groupOid,
                     size_t len, oid last) {
    netsnmp_handler_registration* reg =
        netsnmp_create_handler_registration(name, handler, groupOid, len, HANDLER_CAN_RONLY);
    if (reg != nullptr)
        netsnmp_register_scalar_group(reg, 1, last);
}

void heartbeatAlarm(unsigned int, void*) {
    SendkvrHostGenericTrap();
}

} // namespace

extern "C" {

void SendkvrHostGenericTrap(void) {
    netsnmp_variable_list* vars = nullptr;
    snmp_varlist_add_variable(&vars, kGenericTrapDataOid, OID_LENGTH(kGenericTrapDataOid),
                              ASN_OCTET_STR, genericTrapData, strlen(genericTrapData));
    // Runs inside net-snmp's alarm processing: no extra event pass.
    mib::sendTrap(11003, 0, vars, false);
}

void fillHostOsDistro(void) {
    getDistro(&g_distro);
}

void init_kvrHost(void) {
    kvrHostMibStatusArray[kStatusSlot + 2] = 1;
    kvrHostMibStatusArray[kStatusSlot + 3] = 35;

    initialize_table_kvrHoFileSysTable();
    initialize_table_kvrHoSwVerTable();
    initialize_table_hrSWInstalledTable();
    initialize_table_kvrHoSWRunningTable();
    initialize_table_hrSWRunTable();
    logDebug("hrSystemUptime: Initializing\n");
    registerScalars("hrSystemUptime", handle_hrSystemUptime, kUptimeOid, OID_LENGTH(kUptimeOid), 1);
    registerScalars("kvrHostOsMem", handle_kvrHostOsMem, kMemOid, OID_LENGTH(kMemOid), 4);

    if (register_mib("kvrHostOs", reinterpret_cast<struct variable*>(kvrHostOs_variables),
                     sizeof(struct variable4),
                     sizeof kvrHostOs_variables / sizeof kvrHostOs_variables[0],
                     const_cast<oid*>(kHostOsOid), OID_LENGTH(kHostOsOid)) != MIB_REGISTERED_OK)
        DEBUGMSGTL(("kvrHost", "registering kvrHostOs failed\n"));

    kvrHostMibStatusArray[kStatusSlot] = 1;
    kvrHostMibStatusArray[kStatusSlot + 1] = 2;

    g_heartbeatInterval = getIntervalEV(IntervalEvHeartbeat);
    if (g_heartbeatInterval < 1)
        return;
    logInfo("kvrHost: Periodic Heartbeat/Test Trap is enabled with interval of [%d] seconds.\n",
            static_cast<int>(g_heartbeatInterval));
    SendkvrHostGenericTrap();
    if (snmp_alarm_register(static_cast<unsigned>(g_heartbeatInterval), SA_REPEAT, heartbeatAlarm,
                            nullptr) == 0)
        DEBUGMSGTL(("kvrHost", "registering the heartbeat alarm failed\n"));
}

void update_mem_info(void) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    if (now < g_nextMemScan)
        return;
    g_nextMemScan = now + 300;
    logDebug("kvrHostMem: update_mem_info() inside timeToScanMem...\n");
    // A failed read keeps the last good figures (0 only until the first one).
    HostMemInfo mem = g_mem;
    if (getMemInfoFromVsish(&mem) == 0)
        g_mem = mem;
    logDebug("kvrHostMem: total Phys Mem in MB [%d]\n", static_cast<int>(g_mem.totalPhys));
    logDebug("kvrHostMem: Free Phys Mem in MB  [%d]\n", static_cast<int>(g_mem.freePhys));
    logDebug("kvrHostMem: total Virtual Mem in MB [%d]\n", static_cast<int>(g_mem.totalVirt));
    logDebug("kvrHostMem: Free Virtual Mem in MB  [%d]\n", static_cast<int>(g_mem.freeVirt));
}

void kvrHost_deinit(void) {}
}
