// SNMPv1 Trap-PDUs of the reverse-mode proxy, sent with net-snmp's library.
#pragma once

#include "revConfig.h"
#include "revTrap.h"

#include <netinet/in.h>

struct snmp_pdu;

namespace qrnd::rev {

inline constexpr int kTrapPort = 162;

// net-snmp without any configuration, state or MIB file of its own.
void initTrapLibrary(void);

// The v1 Trap-PDU of a notification: its header, agent-addr, time-stamp
// and varbinds in order. Null when net-snmp cannot build it.
snmp_pdu* buildTrapPdu(Notification& n, in_addr agentAddress);

// One v1 session per destination and trap, to ADDRESS:162 with the
// destination's community. Returns the number of destinations it went to.
int sendTrapToDestinations(Notification& n, const std::vector<Target>& targets,
                           in_addr agentAddress);
// 0 sent, -1 not (logged). The PDU stays the caller's.
int sendTrapToDestination(const snmp_pdu* pdu, const Target& target, const char* trapText);

} // namespace qrnd::rev
