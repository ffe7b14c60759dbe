// vNIC discovery: where the BMC's Redfish service is on its virtual NIC (the
// SMBIOS type 42 record, the built-in default address, or the environment)
// and whether it accepts TCP connections.
#pragma once

#include "cvsrvString.h"
#include "resultCodes.h"

#include <cstddef>
#include <cstdint>

namespace VNIC {

inline constexpr uint32_t kFormatNone = 0;
inline constexpr uint32_t kFormatIPv4 = 1;
inline constexpr uint32_t kFormatIPv6 = 2;

inline constexpr uint32_t kSourceSmbios = 0;
inline constexpr uint32_t kSourceDefault = 1;
inline constexpr uint32_t kSourceEnvironment = 2;

struct ServiceDetails {
    uint32_t format = kFormatNone;
    cvsrv::String address;
    uint32_t port = 0;
    bool success = false;
};

CVSRV_RC ReadyToUse();
// Each runs ReadyToUse again.
cvsrv::String GetIPAddress();
uint32_t GetServicePort();
// What the last successful ReadyToUse found (empty / 0 after a failed one).
cvsrv::String GetReadyAddress();
uint32_t GetReadyPort();
void GetServiceDetails(uint32_t source, ServiceDetails* details, bool* success);
bool Exists();
uint32_t GetIPFormat(const char* text);
CVSRV_RC VerifyConnectivity(const ServiceDetails& source);
CVSRV_RC ConfigureOSNetworkStack();
cvsrv::String GetFQDN();
cvsrv::String GetHostAddress();
cvsrv::String GetDeviceID();
cvsrv::String GetSubnet();
// The usable Redfish-over-IP protocol data of a type 42 record (length
// bytes of formatted area from the record's start), else null with the
// reason's log line in *why.
const uint8_t* FindRedfishProtocol(const uint8_t* record, size_t length, uint8_t* dataLength,
                                   const char** why);
// Forgets the cached type 42 record (a test's new table).
void ForgetRecord();

// The waits of the connectivity test: the connect timeout and the sleep
// between attempts. Tests shorten them.
struct Timing {
    uint32_t connectTimeoutMs = 10000;
    uint32_t retrySleepMs = 10000;
    void (*sleep)(uint32_t ms) = nullptr; // null: a real sleep
};
void SetTiming(const Timing& timing);

} // namespace VNIC

void FormatAddress(cvsrv::String* out, int family, const uint8_t* address);
