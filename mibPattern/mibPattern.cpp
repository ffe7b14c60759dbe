/*
 * Answers SNMP GETs for a module's revision and condition objects, and sends enterprise traps.
 * registerScalarGroup attaches a ScalarGroup to a net-snmp handler, and scalarGroupHandler reads
 * it back on a request to pick a value by object number. The condition is read from
 * kvrHostMibHealthStatusArray at request time, so a manager sees the byte stored there last.
 * sendTrap works apart from the groups: it builds one varbind chain, sends it and frees it.
 */
#include "mibPattern.h"

#include <cstring>
#include <sys/utsname.h>

unsigned char kvrHostMibStatusArray[80];
unsigned char kvrHostMibHealthStatusArray[256];

namespace zav::mib {

// After this a group's object 3 answers 0 until its health slot is written.
void zeroStatusArrays() {
    memset(kvrHostMibStatusArray, 0, sizeof kvrHostMibStatusArray);
    memset(kvrHostMibHealthStatusArray, 0, sizeof kvrHostMibHealthStatusArray);
}

namespace {

int scalarGroupHandler(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
                       netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    const auto* group = static_cast<const ScalarGroup*>(handler->myvoid);
    if (reqinfo->mode != MODE_GET) {
        snmp_log(LOG_ERR, "unknown mode (%d) in %s\n", reqinfo->mode,
                 group->modeHandlerName ? group->modeHandlerName : group->handlerName);
        return SNMP_ERR_GENERR;
    }
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        netsnmp_variable_list* var = request->requestvb;
        // The scalar-group helper has already appended the object to rootoid.
        oid subid = var->name_length > group->groupOidLen ? var->name[group->groupOidLen] : 0;
        const bool only2 = group->object2Value != nullptr;
        long value;
        // In a group with object2Value, numbers other than 2 become 0 and end in the default case.
        // With a groupOidLen of 10, a request for group.3.0 has its 3 at name[10]: a full group
        // answers the condition, an object-2 group noSuchObject.
        switch (only2 && subid != 2 ? 0 : subid) {
        case 1:
            value = group->revisionMajor;
            break;
        case 2:
            value = only2 ? group->object2Value() : group->revisionMinor;
            break;
        case 3:
            // healthSlot must be below kHealthArraySize; the byte widens to a condition of 0 to
            // 255.
            value = kvrHostMibHealthStatusArray[group->healthSlot];
            if (group->conditionAnswered != nullptr)
                group->conditionAnswered(value);
            break;
        default:
            snmp_log(LOG_ERR, "unknown object (%lu) in %s\n", static_cast<unsigned long>(subid),
                     group->objectHandlerName ? group->objectHandlerName : group->handlerName);
            // The exception marks this varbind alone, so the other objects of the same request
            // still get their values.
            netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHOBJECT);
            continue;
        }
        snmp_set_var_typed_integer(var, ASN_INTEGER, value);
    }
    return SNMP_ERR_NOERROR;
}

} // namespace

int registerScalarGroup(const ScalarGroup* group) {
    netsnmp_mib_handler* handler = netsnmp_create_handler(group->handlerName, scalarGroupHandler);
    if (handler == nullptr)
        return MIB_REGISTRATION_FAILED;
    handler->myvoid = const_cast<ScalarGroup*>(group);
    netsnmp_handler_registration* reg = netsnmp_handler_registration_create(
        group->handlerName, handler, group->groupOid, group->groupOidLen, HANDLER_CAN_RONLY);
    if (reg == nullptr) {
        netsnmp_handler_free(handler);
        return MIB_REGISTRATION_FAILED;
    }
    // The last two arguments are the lowest and highest object number the scalar helper lets
    // through, here 2 to 2 or 1 to 3.
    return group->object2Value != nullptr ? netsnmp_register_scalar_group(reg, 2, 2)
                                          : netsnmp_register_scalar_group(reg, 1, 3);
}

// Takes ownership of moduleVars on both paths, so the caller must not use or free the list
// afterwards.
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
        // Splicing the module's list onto the tail makes one chain, which the single
        // snmp_free_varbind below releases as a whole.
        last->next_variable = moduleVars;
    } else {
        snmp_free_varbind(moduleVars);
    }
    // Generic trap type 6 is enterpriseSpecific, which makes the specific number count.
    send_enterprise_trap_vars(6, static_cast<int>(specific), const_cast<oid*>(kvrEnterpriseOid),
                              OID_LENGTH(kvrEnterpriseOid), vars);
    snmp_free_varbind(vars);
    if (eventPass)
        agent_check_and_process(1);
}

} // namespace zav::mib
