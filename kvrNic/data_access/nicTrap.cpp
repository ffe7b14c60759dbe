// The link traps of the NIC module.
#include "nicData.h"

#include "logging.h"
#include "mibPattern.h"
#include "smbios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Builds and sends the trap for a link event on one physical NIC. The trap number selects the
// flags and the state value, and the position selects the NIC record. Fields of that record, the
// server id from SMBIOS and the addresses of the logical NIC mapped to it become variables under
// table OIDs. They form one list, in the order they are added, which is handed over for sending at
// the end.
void addInteger(netsnmp_variable_list** vars, const oid* name, size_t len, long value) {
    snmp_varlist_add_variable(vars, name, len, ASN_INTEGER, &value, sizeof value);
}

void addText(netsnmp_variable_list** vars, const oid* name, size_t len, const char* text) {
    snmp_varlist_add_variable(vars, name, len, ASN_OCTET_STR, text, strlen(text));
}

// The fallback text is written first, so a failed lookup or a count of 0 still leaves a terminated
// string in out.
void serverSystemId(char* out, size_t size) {
    snprintf(out, size, "Not Available");
    void* records = nullptr;
    int count = 0;
    if (getSmBiosRecordsByType(195, &records, &count) == 0 && count > 0)
        snprintf(out, size, "%.22s", static_cast<SmBiosServerSystemId*>(records)[0].serverSystemId);
    free(records);
}

} // namespace

extern "C" {

// Returns 0 for a sent trap and also for other trap numbers, which send nothing; 1 means position
// lies outside 0 to physCount - 1.
int send_kvrnic_trap(int trap, int position) {
    long flags, state;
    if (trap == 18011) {
        flags = 8;
        state = 2;
    } else if (trap == 18012) {
        flags = 16;
        state = 4;
    } else {
        return 0;
    }
    logDebug("kvrNic: send_kvrnic_trap(): physNicIndex [%d]\n", position);
    if (position < 0) {
        logDebug("kvrNic: send_kvrnic_trap(): physNicIndex is < 0!!!\n");
        return 1;
    }
    // The lock is held by the caller: the records are read directly.
    NicMibVarsT* v = pStrGetNicMibVariablesNoRebuild();
    if (position >= v->physCount)
        return 1;
    const PhysNic& nic = v->phys[position];
    // Table rows and map entries count from 1 while position counts from 0, so position 2 is
    // looked up as 3.
    oid n = static_cast<oid>(position + 1);
    char systemId[32];
    serverSystemId(systemId, sizeof systemId);
    char product[256], part[256], ipv4[41] = "", ipv6[41] = "";
    snprintf(product, sizeof product, "%s", nic.productName);
    snprintf(part, sizeof part, "%s", nic.partNumber);
    // The first logical NIC whose map byte equals n supplies both addresses; without a match they
    // stay empty and take the defaults below.
    for (int i = 0; i < v->logCount; ++i)
        if (v->log[i].map[0] == n) {
            snprintf(ipv4, sizeof ipv4, "%.40s", v->log[i].ipv4);
            snprintf(ipv6, sizeof ipv6, "%.40s", v->log[i].ipv6);
            break;
        }
    if (ipv4[0] == '\0')
        snprintf(ipv4, sizeof ipv4, "0.0.0.0");
    if (ipv6[0] == '\0')
        snprintf(ipv6, sizeof ipv6, "0.0.0.0");
    unsigned a[4] = {};
    sscanf(ipv4, "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);

    netsnmp_variable_list* vars = nullptr;
    const oid slotOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 5, n};
    const oid portOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 10, n};
    const oid idOid[] = {1, 3, 6, 1, 4, 1, 232, 2, 2, 4, 17, 0};
    const oid stateOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 14, n};
    // This row is keyed by bus and device/function byte, not by n: bus 3 with devFunc 1 ends in
    // 5.3.1.
    const oid productOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 13, 1, 1, 5,
                              static_cast<oid>(nic.bus), nic.devFunc};
    const oid partOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 32, n};
    const oid ipOid[] = {1, 3, 6, 1, 2, 1, 4, 20, 1, 1, a[0] & 0xFF, a[1] & 0xFF, a[2] & 0xFF,
                         a[3] & 0xFF};
    const oid ipv6Oid[] = {1, 3, 6, 1, 4, 1, 232, 18, 2, 2, 1, 1, 20, n};
    auto len = [](const auto& o) { return sizeof o / sizeof o[0]; };
    addInteger(&vars, slotOid, len(slotOid), nic.slot);
    addInteger(&vars, portOid, len(portOid), nic.port);
    addText(&vars, idOid, len(idOid), systemId);
    addInteger(&vars, stateOid, len(stateOid), state);
    addText(&vars, productOid, len(productOid), product);
    addText(&vars, partOid, len(partOid), part);
    uint8_t ip[4] = {static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1]),
                     static_cast<uint8_t>(a[2]), static_cast<uint8_t>(a[3])};
    snmp_varlist_add_variable(&vars, ipOid, len(ipOid), ASN_IPADDRESS, ip, 4);
    addText(&vars, ipv6Oid, len(ipv6Oid), ipv6);
    logDebug("kvrNic: calling netsnmp_send_trap...\n");
    zav::mib::sendTrap(trap, flags, vars, true);
    logDebug("kvrNic: returned from netsnmp_send_trap; call snmp_free_varbind()....\n");
    return 0;
}

}
