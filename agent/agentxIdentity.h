// The agent's own AgentX behaviour: the identity its Open announces and the
// copy of every outgoing Notify to the reverse-mode proxy.
#pragma once

#include "snmpIncludes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
extern oid zavAgentxRegOid[13];
// Reverse link: -1 when there is no socket / no connection.
extern int g_qrnrevSockFd;
extern int g_qrnrevConnResult;
}

namespace zav::agentx {

inline constexpr const char* kDescription = "ZAV VMware AgentX sub-agent";
inline constexpr const char* kDomainPrefix = "zavagentx";
inline constexpr size_t kHeaderSize = 20;
inline constexpr uint8_t kTypeOpen = 1;
inline constexpr uint8_t kTypeNotify = 12;
inline constexpr uint8_t kFlagNetworkByteOrder = 0x10;

// Open timeout sent to the master (seconds); set by main before net-snmp starts.
void setOpenTimeout(unsigned seconds);

// An encoded Open rebuilt with the given identity, keeping the header's ids
// and byte order. Empty when the bytes are not one whole Open PDU.
std::vector<uint8_t> rewriteOpen(const uint8_t* pdu, size_t len, const oid* id, size_t idLen,
                                 const char* descr, unsigned timeoutSec);

// Writes a whole Notify to the reverse link without blocking; any error or
// short write closes the link so the run loop reconnects.
void copyToReverse(const uint8_t* pdu, size_t len);

// Registers the transport domain "zavagentx:<path>" that wraps net-snmp's
// Unix stream transport.
void registerTransportDomain();

// Closes the reverse link and resets both values.
void closeReverseLink();

} // namespace zav::agentx
