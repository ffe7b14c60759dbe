/*
 * Finds the address and port of the BMC's service over the virtual NIC and proves them by a TCP
 * connect. Candidates come in turn from the SMBIOS type 42 record, the built-in default and two
 * environment variables, and the first that accepts a connection is kept as the ready service. Two
 * pieces of state are shared: pointers into the type 42 record, filled on first use and kept until
 * forgotten, and the ready service, which stays empty until a probe succeeds. The plain getters
 * for the ready values therefore need an earlier successful ReadyToUse, while GetIPAddress and
 * GetServicePort run the whole probe themselves.
 */
#include "vnic.h"

#include "constants.h"
#include "debugLog.h"
#include "vnicDefaults.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

using cvsrv::String;

namespace VNIC {

namespace {

constexpr unsigned kType42 = 42;
constexpr uint8_t kNetworkHostInterface = 0x40;
constexpr uint8_t kUsbNetworkInterface = 2;
constexpr uint8_t kRedfishOverIp = 4;
// With 92 bytes, offsets 0 to 91 can be read: the service address at 52 to 55, the port at 84 and
// 85, the host name length at 90 and one byte of name at 91.
constexpr uint8_t kProtocolDataMin = 92;

// Both pointers lead into the memory that g_smbios handed out and are not owned here. They are set
// and cleared together with the length.
const uint8_t* g_record = nullptr;   // the type 42 record in use
const uint8_t* g_protocol = nullptr; // its Redfish-over-IP protocol data
uint8_t g_protocolLength = 0;

// Written by ReadyToUse alone. Format none, an empty address and port 0 together mean that no
// service has been reached.
struct {
    uint32_t format = kFormatNone;
    String address;
    uint32_t port = 0;
} g_service;

Timing g_timing;

// Declared ahead because SleepMs falls back to it when no sleep function was set in g_timing.
void RealSleepMs(uint32_t ms);
void SleepMs(uint32_t ms) {
    if (g_timing.sleep != nullptr)
        g_timing.sleep(ms);
    else
        RealSleepMs(ms);
}

// The attribute has the compiler check arguments against the format; it sits on a separate
// declaration because GCC does not accept it there on a definition.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int level, const char* format, ...) {
    if (!DebugIsEnabled(level))
        return;
    va_list args;
    va_start(args, format);
    DebugPrintV(format, args);
    va_end(args);
}

void RealSleepMs(uint32_t ms) {
    // Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into ts, so a signal does not shorten the total wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void Forget() {
    g_record = nullptr;
    g_protocol = nullptr;
    g_protocolLength = 0;
}

void DetailsError(const char* text) {
    Log(CVSRV_DEBUG_ERROR, "VNIC::GetServiceDetails(), ErrorMessage: %s\n", text);
}
void DetailsWarning(const char* text) {
    Log(CVSRV_DEBUG_WARNING, "VNIC::GetServiceDetails(), WarnMessage: %s\n", text);
}

// A decimal port: digits only, at most 65535.
bool ParsePort(const char* text, uint32_t* port) {
    // Five digits at most keep v at 99999 or less, so the sum cannot overflow; "65536" passes here
    // and is turned down by the range check below.
    if (text == nullptr || *text == '\0' || strlen(text) > 5)
        return false;
    uint32_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (v > 65535)
        return false;
    *port = v;
    return true;
}

} // namespace

void SetTiming(const Timing& timing) {
    g_timing = timing;
}

// Makes the next Exists look the record up again; needed if the SMBIOS data it points into is
// replaced.
void ForgetRecord() {
    Forget();
}

// Walks the record r of the given length and returns a pointer into it, to the data of the first
// matching protocol entry. *dataLength is set only on success, *why only when the result is
// nullptr.
const uint8_t* FindRedfishProtocol(const uint8_t* r, size_t length, uint8_t* dataLength,
                                   const char** why) {
    if (length < 7 || r[4] != kNetworkHostInterface || r[5] == 0) {
        *why = "VNIC::Exists, ErrorMessage: Type 42 SMBIOS Record, Not a Network Interface\n";
        return nullptr;
    }
    // Byte 5 is the length of the interface data that starts at byte 6, so the protocol count
    // follows at 6 + n. With n = 8 the count is byte 14 and the first entry has its type at 15,
    // its length at 16 and its data from 17.
    size_t n = r[5];
    if (n < 8 || r[6] != kUsbNetworkInterface) {
        *why = "VNIC::Exists, ErrorMessage: Type 42 SMBIOS Record, Not a USB Interface\n";
        return nullptr;
    }
    // Every length is checked against the formatted area before it is used.
    size_t at = 6 + n;
    if (at < length) {
        unsigned count = r[at++];
        // The count comes from the record, so the walk also ends when an entry's two header bytes
        // or its data would pass the end.
        for (unsigned i = 0; i < count && at + 2 <= length; ++i) {
            uint8_t type = r[at], len = r[at + 1];
            if (at + 2 + len > length)
                break;
            const uint8_t* data = r + at + 2;
            // The length test must come before data[51] is read. That byte is compared with
            // kFormatIPv4 directly, so the constant must keep the value the record uses for IPv4.
            if (type == kRedfishOverIp && len >= kProtocolDataMin && data[51] == kFormatIPv4) {
                *dataLength = len;
                return data;
            }
            at += 2 + len;
        }
    }
    *why = "VNIC::Exists, ErrorMessage: No IPv4 protocol\n";
    return nullptr;
}

// A hit is cached and answered without a new lookup; a miss is not, so each later call searches
// and logs again.
bool Exists() {
    if (g_record != nullptr && g_protocol != nullptr)
        return true;
    const uint8_t* r = cvsrv::g_smbios.GetRecordByType(kType42, 0);
    if (r == nullptr) {
        Forget();
        Log(CVSRV_DEBUG_ERROR, "VNIC::Exists, ErrorMessage: No Type 42 SMBIOS Record present\n");
        return false;
    }
    const char* why = nullptr;
    uint8_t length = 0;
    const uint8_t* data = FindRedfishProtocol(r, cvsrv::SMBIOS::RecordLength(r), &length, &why);
    if (data == nullptr) {
        Forget();
        Log(CVSRV_DEBUG_ERROR, "%s", why);
        return false;
    }
    g_record = r;
    g_protocol = data;
    g_protocolLength = length;
    return true;
}

uint32_t GetIPFormat(const char* text) {
    try {
        static const std::regex v4(
            "^((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\\.){3}"
            "(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])$");
        // Accepts just the full form of eight groups; a shortened address such as "::1" gives
        // kFormatNone.
        static const std::regex v6("^([a-fA-F0-9]{1,4}:){7}[a-fA-F0-9]{1,4}$");
        const char* t = text ? text : "";
        if (std::regex_match(t, v4))
            return kFormatIPv4;
        if (std::regex_match(t, v6))
            return kFormatIPv6;
    } catch (const std::exception& e) {
        Log(CVSRV_DEBUG_ERROR, "VNIC::GetIPFormat(), ErrorMessage: %s\n", e.what());
    }
    return kFormatNone;
}

// Both outputs are reset first and success is set at the very end, so a failed source leaves
// default details. Nothing is connected to here; the caller tests the result with
// VerifyConnectivity.
void GetServiceDetails(uint32_t source, ServiceDetails* details, bool* success) {
    *details = ServiceDetails();
    *success = false;
    try {
        switch (source) {
        case kSourceSmbios: {
            Log(CVSRV_DEBUG_TRACE, "VNIC::GetServiceDetails(), Using SMBIOS\n");
            if (!Exists()) {
                DetailsError("VNIC::Exists returned false");
                return;
            }
            // Exists accepts only an entry of at least 92 bytes whose service address is IPv4, so
            // the fixed offsets and the format below hold.
            const uint8_t* d = g_protocol;
            details->address = String::Formatted("%d.%d.%d.%d", d[52], d[53], d[54], d[55]);
            details->format = kFormatIPv4;
            // The port is stored low byte first: 0xBB at 84 and 0x01 at 85 give 0x01BB, which is
            // 443.
            uint32_t port = static_cast<uint32_t>(d[84]) | static_cast<uint32_t>(d[85]) << 8;
            details->port = port != 0 ? port : 443;
            break;
        }
        case kSourceDefault:
            Log(CVSRV_DEBUG_TRACE, "VNIC::GetServiceDetails(), Using DefaultIP\n");
            details->address = cvsrv::kBmcVnicDefaultAddress;
            details->format = kFormatIPv4;
            details->port = cvsrv::kBmcVnicDefaultPort;
            break;
        case kSourceEnvironment: {
            Log(CVSRV_DEBUG_TRACE, "VNIC::GetServiceDetails(), Using EnvVariable\n");
            const char* ip = getenv("CVL_VNIC_SERVICE_IP");
            if (ip == nullptr) {
                DetailsWarning("Environment Variable: CVL_VNIC_SERVICE_IP not found");
                return;
            }
            uint32_t format = GetIPFormat(ip);
            if (format == kFormatNone) {
                Log(CVSRV_DEBUG_ERROR, "VNIC::GetServiceDetails(), ErrorMessage: %s, value:%s\n",
                    "Unknown IP Format in Environment Variable: CVL_VNIC_SERVICE_IP", ip);
                return;
            }
            details->address = String::Copy(ip);
            details->format = format;
            const char* portText = getenv("CVL_VNIC_SERVICE_PORT");
            // A missing or malformed port does not fail the source: ParsePort leaves this preset
            // alone, so "80a" logs an error and goes on with 443.
            uint32_t port = 443;
            if (portText == nullptr)
                DetailsWarning("Environment Variable: CVL_VNIC_SERVICE_PORT not found, using default");
            else if (!ParsePort(portText, &port))
                DetailsError("Unable to get port from CVL_VNIC_SERVICE_PORT value, using default");
            // Port 0 is tested on 443, so 443 is what later connections use too.
            details->port = port != 0 ? port : 443;
            break;
        }
        default:
            DetailsError("Source not yet implemented ");
            return;
        }
        details->success = true;
        *success = true;
    } catch (const std::exception& e) {
        *details = ServiceDetails();
        *success = false;
        Log(CVSRV_DEBUG_ERROR, "VNIC::GetServiceDetails(), ErrorMessage: %s%s\n", "Generic Exception ",
            e.what());
    }
}

// Opens a TCP connection and closes it again without sending anything; success means that
// something accepted on that address and port.
CVSRV_RC VerifyConnectivity(const ServiceDetails& source) {
    Log(CVSRV_DEBUG_TRACE, "VNIC::VerifyConnectivity() Start\n");
    Log(CVSRV_DEBUG_TRACE, "VNIC::VerifyConnectivity()\n");
    uint16_t port = static_cast<uint16_t>(source.port != 0 ? source.port : 443);
    sockaddr_storage ss{};
    socklen_t ssLength = 0;
    int family;
    if (source.format == kFormatIPv4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = family = AF_INET;
        a->sin_port = htons(port);
        if (inet_pton(AF_INET, source.address.c_str(), &a->sin_addr) != 1) {
            Log(CVSRV_DEBUG_ERROR, "VNIC::VerifyConnectivity(), ErrorMessage: Invalid IP\n");
            return CVSRV_RC_VnicConnectFailure;
        }
        ssLength = sizeof *a;
    } else if (source.format == kFormatIPv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = family = AF_INET6;
        a->sin6_port = htons(port);
        if (inet_pton(AF_INET6, source.address.c_str(), &a->sin6_addr) != 1) {
            Log(CVSRV_DEBUG_ERROR, "VNIC::VerifyConnectivity(), ErrorMessage: Invalid IP\n");
            return CVSRV_RC_VnicConnectFailure;
        }
        ssLength = sizeof *a;
    } else {
        Log(CVSRV_DEBUG_ERROR, "VNIC::VerifyConnectivity(), ErrorMessage: Unknown IP Format\n");
        return CVSRV_RC_VnicConnectFailure;
    }
    // Non-blocking, so that connect returns at once and the wait is bounded by connectTimeoutMs
    // instead of the system's own, longer limit.
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Log(CVSRV_DEBUG_ERROR, "VNIC::VerifyConnectivity(), ErrorMessage: INVALID_SOCKET\n");
        return CVSRV_RC_VnicConnectFailure;
    }
    CVSRV_RC rc = CVSRV_RC_VnicConnectFailure;
    int r = connect(fd, reinterpret_cast<sockaddr*>(&ss), ssLength);
    bool connected = r == 0;
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final, and a
    // return of 0 means already connected.
    if (r != 0 && errno == EINPROGRESS) {
        Log(CVSRV_DEBUG_TRACE, "VNIC::VerifyConnectivity(), InProgress, time(10)s\n");
        // poll, not select: a descriptor number of 1024 or more would
        // overflow an fd_set.
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do
            ready = poll(&p, 1, static_cast<int>(g_timing.connectTimeoutMs));
        while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            Log(CVSRV_DEBUG_ERROR, "VNIC::VerifyConnectivity(), ErrorMessage: Timeout\n");
        } else if (ready < 0) {
            Log(CVSRV_DEBUG_ERROR, "VNIC::VerifyConnectivity(), ErrorMessage: Failed, %s\n",
                strerror(errno));
        } else {
            // A refused connect is "writable" too: only SO_ERROR 0 is a connection.
            int error = 0;
            socklen_t n = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) != 0)
                error = errno;
            if (error == 0 && (p.revents & POLLOUT) != 0)
                connected = true;
            else
                Log(CVSRV_DEBUG_ERROR,
                    "VNIC::VerifyConnectivity(), Socket Error Detected. Code: %d, Message: %s\n",
                    error, strerror(error));
        }
    } else if (r != 0) {
        Log(CVSRV_DEBUG_ERROR, "VNIC::VerifyConnectivity(), ErrorMessage: Failed, %s\n",
            strerror(errno));
    }
    close(fd);
    if (connected) {
        Log(CVSRV_DEBUG_TRACE, "VNIC::VerifyConnectivity(), InfoMessage: Success\n");
        Log(CVSRV_DEBUG_TRACE, "VNIC::GetServiceDetails(), Message :%s \n", "VerifyConnectivity Success");
        rc = CVSRV_RC_Success;
    }
    return rc;
}

// Tries the sources in fixed order and stores the first that connects. Without root, or after an
// exception, it returns without clearing the earlier g_service; when every source fails it clears
// it.
CVSRV_RC ReadyToUse() {
    try {
        Log(CVSRV_DEBUG_TRACE, "VNIC::ReadyToUse : Start \n");
        if (geteuid() != 0) {
            Log(CVSRV_DEBUG_ERROR, "VNIC::ReadyToUse : Not running as root on Linux.\n");
            return CVSRV_RC_InsufficientPrivileges;
        }
        Log(CVSRV_DEBUG_TRACE, "VNIC::ReadyToUse : Running as root on Linux.\n");
        for (uint32_t source : {kSourceSmbios, kSourceDefault, kSourceEnvironment}) {
            ServiceDetails details;
            bool ok = false;
            GetServiceDetails(source, &details, &ok);
            // A source that yields nothing, such as an unset environment variable, is skipped
            // without connecting or sleeping.
            if (!ok || details.address.IsEmpty())
                continue;
            // Three attempts with two sleeps between them, so a source that never answers costs up
            // to three connect timeouts plus two retrySleepMs before the next one is tried.
            for (int attempt = 1; attempt <= 3; ++attempt) {
                if (VerifyConnectivity(details) == 0) {
                    g_service.format = details.format;
                    g_service.address = details.address;
                    g_service.address.MakeOwned();
                    g_service.port = details.port;
                    return CVSRV_RC_Success;
                }
                if (attempt < 3) {
                    Log(CVSRV_DEBUG_TRACE, "VerifyConnectivity failed. Retrying %d.\n", attempt);
                    SleepMs(g_timing.retrySleepMs);
                }
            }
        }
        g_service.format = kFormatNone;
        g_service.address = String();
        g_service.port = 0;
        Log(CVSRV_DEBUG_TRACE, "VNIC::ReadyToUse : End \n");
        return CVSRV_RC_VnicConnectFailure;
    } catch (const std::exception& e) {
        Log(CVSRV_DEBUG_ERROR, "Generic Exception %s\n", e.what());
    } catch (...) {
        Log(CVSRV_DEBUG_ERROR, "Unknown Exception\n");
    }
    return CVSRV_RC_ExceptionCaught;
}

// Reads the stored result without touching the network; empty if no probe has succeeded or the
// last full round failed.
String GetReadyAddress() {
    return g_service.address;
}

uint32_t GetReadyPort() {
    return g_service.port;
}

String GetIPAddress() {
    if (ReadyToUse() != 0) {
        Log(CVSRV_DEBUG_ERROR, "VNIC::GetIPAddress(), ErrorMessage: ReadyToUse failed\n");
        return String();
    }
    return g_service.address;
}

// Probes again on each call, which can block through all retries. On failure it answers 443,
// whereas GetReadyPort would give the stored value.
uint32_t GetServicePort() {
    if (ReadyToUse() != 0) {
        Log(CVSRV_DEBUG_ERROR, "VNIC::GetServicePort(), ErrorMessage: ReadyToUse failed\n");
        return 443;
    }
    return g_service.port;
}

// Demands a usable type 42 record first: without one the result is NotFound, even if the default
// or environment address would answer.
CVSRV_RC ConfigureOSNetworkStack() {
    if (!Exists())
        return CVSRV_RC_NotFound;
    return ReadyToUse();
}

String GetFQDN() {
    if (!Exists() || g_protocolLength < kProtocolDataMin)
        return String();
    // The name length is the record's own claim, so it is cut to the bytes present: with 100 bytes
    // of data the room is 9, and a stated length of 20 copies 9. The check above keeps the room at
    // 1 or more.
    size_t n = g_protocol[90];
    size_t room = g_protocolLength - 91;
    String out;
    out.Assign(reinterpret_cast<const char*>(g_protocol + 91), n < room ? n : room);
    return out;
}

String GetHostAddress() {
    if (!Exists())
        return String();
    String out;
    // The host's address has its own format byte at 17, so it may be IPv6 although the service
    // address is IPv4. Its up to 16 bytes end at offset 33, within the minimum length.
    FormatAddress(&out, g_protocol[17], g_protocol + 18);
    return out;
}

String GetDeviceID() {
    Exists();
    return String();
}

String GetSubnet() {
    Exists();
    return String();
}

} // namespace VNIC

// Reads 4 bytes at a for family 1 and 16 for family 2, which the caller must provide. For other
// families *out is left unchanged, so GetHostAddress then returns an empty text.
void FormatAddress(String* out, int family, const uint8_t* a) {
    if (family == 1) {
        *out = String::Formatted("%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    } else if (family == 2) {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, a, text, sizeof text) != nullptr)
            *out = String::Copy(text);
        else
            *out = "[0::0]";
    }
}
