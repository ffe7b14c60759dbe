// The pieces every MIB module is built from: cached container tables with a
// GET-only column handler, the revision/condition scalar group, the
// enterprise trap and the two status arrays the modules publish into.
#pragma once

#include "snmpIncludes.h"

#include <cstddef>

extern "C" {
extern unsigned char kvrHostMibStatusArray[80];
extern unsigned char kvrHostMibHealthStatusArray[256];
}

namespace zav::mib {

inline constexpr size_t kStatusArraySize = 80;
inline constexpr size_t kHealthArraySize = 256;

// Cache modes of the tables.
inline constexpr int kCacheRebuild = NETSNMP_CACHE_DONT_INVALIDATE_ON_SET;
inline constexpr int kCacheRebuildPreload = kCacheRebuild | NETSNMP_CACHE_PRELOAD;
inline constexpr int kCacheKeep = kCacheRebuild | NETSNMP_CACHE_DONT_FREE_BEFORE_LOAD |
                                  NETSNMP_CACHE_DONT_FREE_EXPIRED |
                                  NETSNMP_CACHE_DONT_AUTO_RELEASE | NETSNMP_CACHE_PRELOAD;
inline constexpr int kCacheKeepEmptied = kCacheKeep & ~NETSNMP_CACHE_DONT_FREE_BEFORE_LOAD;
static_assert(kCacheRebuild == 0x01 && kCacheRebuildPreload == 0x11 && kCacheKeep == 0x1F &&
              kCacheKeepEmptied == 0x1D);

inline constexpr oid kvrEnterpriseOid[] = {1, 3, 6, 1, 4, 1, 232};
inline constexpr oid kSysNameOid[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
inline constexpr oid kHostTrapFlagsOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1, 0};

void zeroStatusArrays();

struct TableDef {
    const char* name;
    const oid* tableOid;
    size_t tableOidLen;
    const u_char* indexTypes; // ASN types of the index columns
    size_t indexCount;
    unsigned minColumn;
    unsigned maxColumn;
    int cacheTimeout;
    int cacheFlags;
    NetsnmpCacheLoad* load;
    NetsnmpCacheFree* free;
    Netsnmp_Node_Handler* handler;
    const char* containerName; // nullptr: "<name> container"
};

// Registers the table; on failure logs the step that failed, undoes what was
// made and returns nullptr. Returns the table's container.
netsnmp_container* registerTable(const TableDef& def);

// Row records begin with this header, so the container keys them by index.
struct IntIndexRow {
    netsnmp_index index;
    oid indexValue;
};

// Zero-filled row of type Row (which begins with IntIndexRow) for one integer index.
template <class Row> Row* createIntIndexRow(long indexValue) {
    Row* row = static_cast<Row*>(calloc(1, sizeof(Row)));
    if (row == nullptr)
        return nullptr;
    IntIndexRow* head = reinterpret_cast<IntIndexRow*>(row);
    head->indexValue = static_cast<oid>(indexValue);
    head->index.len = 1;
    head->index.oids = &head->indexValue;
    return row;
}

using ContainerLoad = int (*)(netsnmp_container*);
using RowFree = void (*)(void* row);

// Bodies of <table>_cache_load and <table>_cache_free.
int cacheLoad(netsnmp_cache* cache, const char* table, ContainerLoad load);
void cacheFree(netsnmp_cache* cache, const char* table, RowFree rowFree);

// Column getter: sets the varbind and returns SNMP_ERR_NOERROR, or
// SNMP_NOSUCHOBJECT / SNMP_NOSUCHINSTANCE to answer with that exception.
using ColumnGetter = int (*)(void* row, unsigned column, netsnmp_variable_list* var);

// Body of <table>_handler: answers GET requests, leaves other modes alone.
int handleTableGet(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests,
                   const char* table, ColumnGetter getter);

// Revision and overall condition of a module at group.1 to group.3.
struct ScalarGroup {
    const char* handlerName;
    const oid* groupOid;
    size_t groupOidLen;
    long revisionMajor;
    long revisionMinor;
    size_t healthSlot; // byte of kvrHostMibHealthStatusArray
};

int registerScalarGroup(ScalarGroup* group);

// Sends an enterprise trap of the agent's one shape: sysName.0 and
// hostTrapFlags, then the module's varbinds (which this call frees). With
// eventPass, runs one blocking pass of event processing so the Notify is out
// and acknowledged before the caller goes on.
void sendTrap(long specific, long trapFlags, netsnmp_variable_list* moduleVars, bool eventPass);

} // namespace zav::mib
