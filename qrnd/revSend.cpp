/*
 * Turns a parsed notification into one SNMPv1 trap PDU and sends a copy of it to each destination.
 * sendTrapToDestinations builds the PDU once through buildTrapPdu, passes it to
 * sendTrapToDestination for each target and frees it at the end. Every target gets its own
 * net-snmp session, so a failure at one does not stop the others. initTrapLibrary belongs before
 * the first send, because it sets the options that keep net-snmp away from configuration and state
 * files.
 */
#include "revSend.h"

#include "logging.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <cstring>

namespace qrnd::rev {

namespace {

constexpr const char* kLibraryName = "qrndvrev";
constexpr const char* kStateDir = "/opt/zavdv/tmp/net-snmp";

std::vector<oid> netsnmpOid(const Oid& o) {
    // Copied element by element because net-snmp's oid type need not have the 32-bit width of our
    // sub-identifiers.
    return std::vector<oid>(o.begin(), o.end());
}

bool addVarbind(snmp_pdu* pdu, const Varbind& vb) {
    std::vector<oid> name = netsnmpOid(vb.name);
    // net-snmp holds at most MAX_OID_LEN sub-identifiers in a name. A longer one is refused here,
    // which costs the trap this varbind only.
    if (name.size() > MAX_OID_LEN)
        return false;
    switch (vb.type) {
    case kInteger: {
        // The cast restores the sign before widening: 0xFFFFFFFF becomes -1, not 4294967295.
        long value = static_cast<int32_t>(vb.number);
        return snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &value,
                                     sizeof value) != nullptr;
    }
    case kCounter32:
    case kGauge32:
    case kTimeTicks: {
        u_long value = vb.number;
        u_char type = vb.type == kCounter32 ? ASN_COUNTER
                      : vb.type == kGauge32 ? ASN_GAUGE
                                            : ASN_TIMETICKS;
        return snmp_pdu_add_variable(pdu, name.data(), name.size(), type, &value, sizeof value) !=
               nullptr;
    }
    case kOctetString:
    case kOpaque:
    case kIpAddress: {
        u_char type = vb.type == kOctetString ? ASN_OCTET_STR
                      : vb.type == kOpaque    ? ASN_OPAQUE
                                              : ASN_IPADDRESS;
        // data() of an empty vector may be null, so an empty string is passed as a valid pointer
        // with length 0.
        static const uint8_t none = 0;
        const uint8_t* data = vb.bytes.empty() ? &none : vb.bytes.data();
        return snmp_pdu_add_variable(pdu, name.data(), name.size(), type, data, vb.bytes.size()) !=
               nullptr;
    }
    case kObjectId: {
        std::vector<oid> value = netsnmpOid(vb.value);
        if (value.size() > MAX_OID_LEN)
            return false;
        // The value's length is given in bytes, while the name's length is given in
        // sub-identifiers.
        return snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OBJECT_ID, value.data(),
                                     value.size() * sizeof(oid)) != nullptr;
    }
    default:
        return false;
    }
}

} // namespace

void initTrapLibrary(void) {
    // The options are set before init_snmp because that call is what reads configuration and
    // persistent state.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, kStateDir);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, kStateDir);
    netsnmp_set_mib_directory("");
    setenv("MIBS", "", 1);
    init_snmp(kLibraryName);
}

snmp_pdu* buildTrapPdu(Notification& n, in_addr agentAddress) {
    // This must come before the varbind loop below: it can take the enterprise varbind out of n,
    // which would otherwise be sent twice, in the header and in the list.
    V1Header h = v1HeaderOf(n);
    snmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP);
    if (pdu == nullptr)
        return nullptr;
    std::vector<oid> enterprise = netsnmpOid(h.enterprise);
    if (enterprise.size() > MAX_OID_LEN)
        enterprise.resize(MAX_OID_LEN);
    // The duplicate is on the heap and belongs to the PDU, so snmp_free_pdu releases it.
    pdu->enterprise = snmp_duplicate_objid(enterprise.data(), enterprise.size());
    pdu->enterprise_length = enterprise.size();
    pdu->trap_type = h.generic;
    pdu->specific_type = h.specific;
    pdu->time = n.timestamp;
    // s_addr is already in network byte order, as agent_addr is, so the four bytes are copied
    // without a swap.
    memcpy(pdu->agent_addr, &agentAddress.s_addr, 4);
    for (const Varbind& vb : n.varbinds)
        if (!addVarbind(pdu, vb))
            logQrndDebug("qrnrev: varbind [%s] left out of the trap\n", oidText(vb.name).c_str());
    return pdu;
}

int sendTrapToDestination(const snmp_pdu* pdu, const Target& target, const char* trapText) {
    // The peer is only ever "udp:ADDRESS:162", from an address already
    // checked to be an IPv4 literal or a host name.
    if (!isTargetAddress(target.address))
        return -1;
    std::string peer = "udp:" + target.address + ":" + std::to_string(kTrapPort);
    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.version = SNMP_VERSION_1;
    settings.peername = const_cast<char*>(peer.c_str());
    // A writable copy with a closing zero; community_len leaves that zero out. snmp_sess_open
    // makes its own copy, so this one can be wiped as soon as the call returns.
    std::vector<u_char> community(target.community.begin(), target.community.end());
    community.push_back(0);
    settings.community = community.data();
    settings.community_len = target.community.size();
    void* session = snmp_sess_open(&settings);
    explicit_bzero(community.data(), community.size());
    if (session == nullptr) {
        logInfo("Unable to construct SNMP++ session, failed to send traps\n");
        return -1;
    }
    logInfo("qrnrev: Sending trap [%s] to dest [%s] ...\n", trapText, target.address.c_str());
    // snmp_sess_send frees the PDU it is given when it succeeds and leaves it to the caller when
    // it fails. Sending a clone keeps the shared PDU usable for the next target, and the failure
    // branch frees the clone itself.
    snmp_pdu* copy = snmp_clone_pdu(const_cast<snmp_pdu*>(pdu));
    int rc = 0;
    if (copy == nullptr || snmp_sess_send(session, copy) == 0) {
        if (copy != nullptr)
            snmp_free_pdu(copy);
        logInfo("qrnrev: trap [%s] to dest [%s] not sent\n", trapText, target.address.c_str());
        rc = -1;
    }
    snmp_sess_close(session);
    return rc;
}

int sendTrapToDestinations(Notification& n, const std::vector<Target>& targets,
                           in_addr agentAddress) {
    if (targets.empty()) {
        logInfo("qrnrev: no trap destinations defined!\n");
        return 0;
    }
    snmp_pdu* pdu = buildTrapPdu(n, agentAddress);
    if (pdu == nullptr)
        return 0;
    std::string trapText = oidText(n.trapOid);
    // Counts the traps handed to the network. SNMPv1 traps are not acknowledged, so it says
    // nothing about arrival.
    int sent = 0;
    for (const Target& t : targets)
        if (sendTrapToDestination(pdu, t, trapText.c_str()) == 0)
            sent += 1;
    snmp_free_pdu(pdu);
    return sent;
}

} // namespace qrnd::rev
