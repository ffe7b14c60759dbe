#include "mibPattern.h"

#include <cstring>
#include <string>
#include <sys/utsname.h>

unsigned char kvrHostMibStatusArray[80];
unsigned char kvrHostMibHealthStatusArray[256];

namespace zav::mib {

void zeroStatusArrays() {
    memset(kvrHostMibStatusArray, 0, sizeof kvrHostMibStatusArray);
    memset(kvrHostMibHealthStatusArray, 0, sizeof kvrHostMibHealthStatusArray);
}

netsnmp_container* registerTable(const TableDef& def) {
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        def.name, def.handler, def.tableOid, def.tableOidLen, HANDLER_CAN_RONLY);
    if (reg == nullptr) {
        snmp_log(LOG_ERR, "error creating handler registration for %s\n", def.name);
        return nullptr;
    }
    std::string lookup = std::string(def.name) + ":table_container";
    netsnmp_container* container = netsnmp_container_find(lookup.c_str());
    if (container == nullptr) {
        snmp_log(LOG_ERR, "error creating container for %s\n", def.name);
        netsnmp_handler_registration_free(reg);
        return nullptr;
    }
    std::string cname =
        def.containerName ? def.containerName : std::string(def.name) + " container";
    free(container->container_name);
    container->container_name = strdup(cname.c_str());

    netsnmp_table_registration_info* tinfo = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
    netsnmp_mib_handler* handler = nullptr;
    netsnmp_cache* cache = nullptr;
    if (tinfo == nullptr) {
        snmp_log(LOG_ERR, "error allocating table registration for %s\n", def.name);
        goto fail;
    }
    for (size_t i = 0; i < def.indexCount; ++i)
        netsnmp_table_helper_add_index(tinfo, def.indexTypes[i]);
    tinfo->min_column = def.minColumn;
    tinfo->max_column = def.maxColumn;

    handler =
        netsnmp_container_table_handler_get(tinfo, container, TABLE_CONTAINER_KEY_NETSNMP_INDEX);
    if (handler == nullptr) {
        snmp_log(LOG_ERR, "error allocating table registration for %s\n", def.name);
        goto fail;
    }
    if (netsnmp_inject_handler(reg, handler) != SNMPERR_SUCCESS) {
        snmp_log(LOG_ERR, "error injecting container_table handler for %s\n", def.name);
        netsnmp_handler_free(handler);
        goto fail;
    }
    handler = nullptr;

    cache =
        netsnmp_cache_create(def.cacheTimeout, def.load, def.free, def.tableOid, def.tableOidLen);
    if (cache == nullptr) {
        snmp_log(LOG_ERR, "error creating cache for %s\n", def.name);
        goto fail;
    }
    cache->flags = def.cacheFlags;
    cache->magic = container;
    handler = netsnmp_cache_handler_get(cache);
    if (handler == nullptr) {
        snmp_log(LOG_ERR, "error creating cache handler for %s\n", def.name);
        netsnmp_cache_free(cache);
        goto fail;
    }
    if (netsnmp_inject_handler(reg, handler) != SNMPERR_SUCCESS) {
        snmp_log(LOG_ERR, "error injecting cache handler for %s\n", def.name);
        netsnmp_handler_free(handler);
        goto fail;
    }
    if (netsnmp_register_table(reg, tinfo) != SNMPERR_SUCCESS) {
        // net-snmp frees the registration and its handlers on this failure.
        snmp_log(LOG_ERR, "error registering table handler for %s\n", def.name);
        return nullptr;
    }
    return container;

fail:
    if (tinfo != nullptr)
        netsnmp_table_registration_info_free(tinfo);
    netsnmp_handler_registration_free(reg);
    CONTAINER_FREE(container);
    return nullptr;
}

int cacheLoad(netsnmp_cache* cache, const char* table, ContainerLoad load) {
    if (cache == nullptr || cache->magic == nullptr) {
        snmp_log(LOG_ERR, "invalid cache for %s_cache_load\n", table);
        return -1;
    }
    load(static_cast<netsnmp_container*>(cache->magic));
    return 0;
}

namespace {
void freeRow(void* row, void* context) {
    reinterpret_cast<RowFree>(context)(row);
}
} // namespace

void cacheFree(netsnmp_cache* cache, const char* table, RowFree rowFree) {
    if (cache == nullptr || cache->magic == nullptr) {
        snmp_log(LOG_ERR, "invalid cache in %s_cache_free\n", table);
        return;
    }
    auto* container = static_cast<netsnmp_container*>(cache->magic);
    CONTAINER_CLEAR(container, freeRow, reinterpret_cast<void*>(rowFree));
}

int handleTableGet(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests,
                   const char* table, ColumnGetter getter) {
    if (reqinfo->mode != MODE_GET)
        return SNMP_ERR_NOERROR;
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        if (request->processed)
            continue;
        void* row = netsnmp_container_table_row_extract(request);
        netsnmp_table_request_info* info = netsnmp_extract_table_info(request);
        if (row == nullptr || info == nullptr) {
            snmp_log(LOG_ERR, "could not extract table entry or info for %s\n", table);
            snmp_set_var_typed_value(request->requestvb, ASN_NULL, nullptr, 0);
            if (row == nullptr)
                netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
            continue;
        }
        int rc = getter(row, info->colnum, request->requestvb);
        if (rc == SNMP_NOSUCHOBJECT || rc == SNMP_NOSUCHINSTANCE)
            netsnmp_set_request_error(reqinfo, request, rc);
    }
    return SNMP_ERR_NOERROR;
}

namespace {

int scalarGroupHandler(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
                       netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    auto* group = static_cast<ScalarGroup*>(handler->myvoid);
    if (reqinfo->mode != MODE_GET) {
        snmp_log(LOG_ERR, "unknown mode (%d) in %s\n", reqinfo->mode, group->handlerName);
        return SNMP_ERR_GENERR;
    }
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        netsnmp_variable_list* var = request->requestvb;
        // The scalar-group helper has already appended the object to rootoid.
        oid subid = var->name_length > group->groupOidLen ? var->name[group->groupOidLen] : 0;
        long value;
        switch (subid) {
        case 1:
            value = group->revisionMajor;
            break;
        case 2:
            value = group->revisionMinor;
            break;
        case 3:
            value = kvrHostMibHealthStatusArray[group->healthSlot];
            break;
        default:
            snmp_log(LOG_ERR, "unknown object (%lu) in %s\n", static_cast<unsigned long>(subid),
                     group->handlerName);
            netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHOBJECT);
            continue;
        }
        snmp_set_var_typed_integer(var, ASN_INTEGER, value);
    }
    return SNMP_ERR_NOERROR;
}

} // namespace

int registerScalarGroup(ScalarGroup* group) {
    netsnmp_mib_handler* handler = netsnmp_create_handler(group->handlerName, scalarGroupHandler);
    if (handler == nullptr)
        return MIB_REGISTRATION_FAILED;
    handler->myvoid = group;
    netsnmp_handler_registration* reg = netsnmp_handler_registration_create(
        group->handlerName, handler, group->groupOid, group->groupOidLen, HANDLER_CAN_RONLY);
    if (reg == nullptr) {
        netsnmp_handler_free(handler);
        return MIB_REGISTRATION_FAILED;
    }
    return netsnmp_register_scalar_group(reg, 1, 3);
}

void sendTrap(long specific, long trapFlags, netsnmp_variable_list* moduleVars, bool eventPass) {
    struct utsname host;
    if (uname(&host) != 0)
        host.nodename[0] = '\0';
    netsnmp_variable_list* vars = nullptr;
    snmp_varlist_add_variable(&vars, kSysNameOid, OID_LENGTH(kSysNameOid), ASN_OCTET_STR,
                              host.nodename, strlen(host.nodename));
    snmp_varlist_add_variable(&vars, kHostTrapFlagsOid, OID_LENGTH(kHostTrapFlagsOid), ASN_INTEGER,
                              &trapFlags, sizeof trapFlags);
    if (vars != nullptr) {
        netsnmp_variable_list* last = vars;
        while (last->next_variable != nullptr)
            last = last->next_variable;
        last->next_variable = moduleVars;
    } else {
        snmp_free_varbind(moduleVars);
    }
    send_enterprise_trap_vars(6, static_cast<int>(specific), const_cast<oid*>(kvrEnterpriseOid),
                              OID_LENGTH(kvrEnterpriseOid), vars);
    snmp_free_varbind(vars);
    if (eventPass)
        agent_check_and_process(1);
}

} // namespace zav::mib
