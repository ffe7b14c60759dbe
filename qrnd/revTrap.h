// The reverse-mode proxy's reading of an AgentX Notify-PDU and its SNMPv1
// trap header (enterprise, generic and specific trap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qrnd::rev {

// AgentX value types.
inline constexpr uint16_t kInteger = 2;
inline constexpr uint16_t kOctetString = 4;
inline constexpr uint16_t kNull = 5;
inline constexpr uint16_t kObjectId = 6;
inline constexpr uint16_t kIpAddress = 64;
inline constexpr uint16_t kCounter32 = 65;
inline constexpr uint16_t kGauge32 = 66;
inline constexpr uint16_t kTimeTicks = 67;
inline constexpr uint16_t kOpaque = 68;
inline constexpr uint16_t kCounter64 = 70;

inline constexpr uint8_t kNonDefaultContext = 0x08;
inline constexpr size_t kOidTextMax = 255;

using Oid = std::vector<uint32_t>;

inline const Oid kSysUpTime = {1, 3, 6, 1, 2, 1, 1, 3};
inline const Oid kSnmpTrapOid = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1};
inline const Oid kSnmpTrapEnterprise = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3};
inline const Oid kSnmpTrapCommunity = {1, 3, 6, 1, 6, 3, 18, 1, 4};
inline const Oid kSnmpTraps = {1, 3, 6, 1, 6, 3, 1, 1, 5};

struct Varbind {
    Oid name;
    uint16_t type = 0;
    uint32_t number = 0;        // INTEGER (its bits), Counter32, Gauge32, TimeTicks
    std::vector<uint8_t> bytes; // OCTET STRING, Opaque, IpAddress
    Oid value;                  // OBJECT IDENTIFIER
};

struct Notification {
    bool hasTrapOid = false;
    Oid trapOid;
    uint32_t timestamp = 0;
    std::vector<Varbind> varbinds; // what the trap carries, in order
    int read = 0;                  // varbinds read, kept or not
    bool cut = false;              // the walk ended on a varbind past the PDU
};

// Walks the varbinds of the Notify-PDU in pdu (received bytes), in the byte
// order its header gives, after a non-default context. sysUpTime gives the
// time-stamp and snmpTrapOID the trap OID; snmpTrapCommunity, Counter64,
// Null and the exceptions are left out. Each varbind is logged (debug) with
// index; a community value never is.
Notification readNotify(const uint8_t* pdu, size_t received);

struct V1Header {
    Oid enterprise;
    int generic = 6;
    uint32_t specific = 0;
};

// The SNMPv1 header of a notification (the standard traps by their OIDs,
// else enterprise-specific). snmpTrapEnterprise.0, when it gives a standard
// trap's enterprise, is taken out of the varbinds.
V1Header v1HeaderOf(Notification& n);

// "1.3.6.1..." of at most kOidTextMax characters (for log lines only).
std::string oidText(const Oid& oid);
// True when name begins with prefix, sub-identifier by sub-identifier.
bool startsWith(const Oid& name, const Oid& prefix);

} // namespace qrnd::rev

extern "C" {
// Name of an AgentX value type for log lines; "" for others.
const char* agentx_type_name(int type);
}
