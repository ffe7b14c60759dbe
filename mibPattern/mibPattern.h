// The pieces every MIB module is built from: cached container tables
// (mibTable.h), the revision/condition scalar group, the enterprise trap and
// the two status arrays the modules publish into.
#pragma once

#include "mibTable.h"
#include "snmpIncludes.h"

#include <cstddef>

extern "C" {
extern unsigned char kvrHostMibStatusArray[80];
extern unsigned char kvrHostMibHealthStatusArray[256];
}

namespace zav::mib {

inline constexpr size_t kStatusArraySize = 80;
inline constexpr size_t kHealthArraySize = 256;

inline constexpr oid kvrEnterpriseOid[] = {1, 3, 6, 1, 4, 1, 232};
inline constexpr oid kSysNameOid[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
inline constexpr oid kHostTrapFlagsOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1, 0};

void zeroStatusArrays();

// Revision and overall condition of a module at group.1 to group.3.
struct ScalarGroup {
    const char* handlerName;
    const oid* groupOid;
    size_t groupOidLen;
    long revisionMajor;
    long revisionMinor;
    size_t healthSlot; // byte of kvrHostMibHealthStatusArray
    // Names of the unknown-object and unknown-mode log lines, where a module's
    // differ from its registration name (nullptr: handlerName).
    const char* objectHandlerName = nullptr;
    const char* modeHandlerName = nullptr;
    // Called with the condition each time it is answered (a module's debug line).
    void (*conditionAnswered)(long condition) = nullptr;
    // Where set, the group serves object 2 alone, with this value.
    long (*object2Value)() = nullptr;
};

// The group must live as long as the process.
int registerScalarGroup(const ScalarGroup* group);

// Sends an enterprise trap of the agent's one shape: sysName.0 and
// hostTrapFlags, then the module's varbinds (which this call frees). With
// eventPass, runs one blocking pass of event processing so the Notify is out
// and acknowledged before the caller goes on.
void sendTrap(long specific, long trapFlags, netsnmp_variable_list* moduleVars, bool eventPass);

} // namespace zav::mib
