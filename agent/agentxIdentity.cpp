#include "agentxIdentity.h"

#include <net-snmp/library/snmpUnixDomain.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

oid zavAgentxRegOid[13] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 2, 4, 0, 0};
int g_qrnrevSockFd = -1;
int g_qrnrevConnResult = -1;

namespace zav::agentx {

namespace {

unsigned g_openTimeoutSec = 0;
int (*g_unixSend)(netsnmp_transport*, const void*, int, void**, int*) = nullptr;

void put32(std::vector<uint8_t>& out, uint32_t v, bool network) {
    uint8_t b[4];
    if (network) {
        b[0] = v >> 24, b[1] = v >> 16, b[2] = v >> 8, b[3] = v;
    } else {
        b[0] = v, b[1] = v >> 8, b[2] = v >> 16, b[3] = v >> 24;
    }
    out.insert(out.end(), b, b + 4);
}

uint32_t get32(const uint8_t* p, bool network) {
    if (network)
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void putOid(std::vector<uint8_t>& out, const oid* id, size_t len, bool network) {
    size_t skip = 0;
    uint8_t prefix = 0;
    // 1.3.6.1.x with a small x travels as a prefix byte.
    if (len >= 5 && id[0] == 1 && id[1] == 3 && id[2] == 6 && id[3] == 1 && id[4] > 0 &&
        id[4] < 256) {
        prefix = static_cast<uint8_t>(id[4]);
        skip = 5;
    }
    out.push_back(static_cast<uint8_t>(len - skip));
    out.push_back(prefix);
    out.push_back(0); // include
    out.push_back(0);
    for (size_t i = skip; i < len; ++i)
        put32(out, static_cast<uint32_t>(id[i]), network);
}

int wrappedSend(netsnmp_transport* t, const void* buf, int size, void** opaque, int* olen) {
    const auto* pdu = static_cast<const uint8_t*>(buf);
    if (size >= static_cast<int>(kHeaderSize) && pdu[1] == kTypeOpen) {
        std::vector<uint8_t> open =
            rewriteOpen(pdu, size, zavAgentxRegOid, OID_LENGTH(zavAgentxRegOid), kDescription,
                        g_openTimeoutSec);
        if (!open.empty()) {
            int rc = g_unixSend(t, open.data(), static_cast<int>(open.size()), opaque, olen);
            // The caller compares the result with the length it handed over.
            return rc == static_cast<int>(open.size()) ? size : rc;
        }
    }
    if (size >= static_cast<int>(kHeaderSize) && pdu[1] == kTypeNotify) {
        DEBUGMSGTL(("zavd-rev", "Detected AgentX Notify msg\n"));
        if (g_qrnrevSockFd != -1) {
            DEBUGMSGTL(("zavd-rev", "Detected QRNrev running.  Sending trap to QRNrev...\n"));
            copyToReverse(pdu, static_cast<size_t>(size));
        }
    }
    return g_unixSend(t, buf, size, opaque, olen);
}

netsnmp_transport* createTransport(const char* address, int local, const char* /*defTarget*/) {
    if (address == nullptr)
        return nullptr;
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    if (strlen(address) >= sizeof sun.sun_path)
        return nullptr;
    strcpy(sun.sun_path, address);
    netsnmp_transport* t = netsnmp_unix_transport(&sun, local);
    if (t == nullptr)
        return nullptr;
    if (g_unixSend == nullptr)
        g_unixSend = t->f_send;
    if (t->f_send == g_unixSend)
        t->f_send = wrappedSend;
    return t;
}

netsnmp_transport* createFromOstring(const void*, size_t, int) {
    return nullptr;
}

const oid kDomainOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 2, 4, 1};
netsnmp_tdomain g_domain;

} // namespace

void setOpenTimeout(unsigned seconds) {
    g_openTimeoutSec = seconds;
}

std::vector<uint8_t> rewriteOpen(const uint8_t* pdu, size_t len, const oid* id, size_t idLen,
                                 const char* descr, unsigned timeoutSec) {
    if (len < kHeaderSize || pdu[0] != 1 || pdu[1] != kTypeOpen)
        return {};
    bool network = (pdu[2] & kFlagNetworkByteOrder) != 0;
    if (get32(pdu + 16, network) != len - kHeaderSize)
        return {};
    std::vector<uint8_t> out(pdu, pdu + kHeaderSize);
    // The timeout is one byte on the wire: longer settings are sent as the
    // largest value it can hold rather than wrapped.
    out.push_back(static_cast<uint8_t>(std::min(timeoutSec, 255u)));
    out.insert(out.end(), 3, 0);
    putOid(out, id, idLen, network);
    size_t dlen = strlen(descr);
    put32(out, static_cast<uint32_t>(dlen), network);
    out.insert(out.end(), descr, descr + dlen);
    out.insert(out.end(), (4 - dlen % 4) % 4, 0);
    uint32_t payload = static_cast<uint32_t>(out.size() - kHeaderSize);
    std::vector<uint8_t> lenBytes;
    put32(lenBytes, payload, network);
    std::copy(lenBytes.begin(), lenBytes.end(), out.begin() + 16);
    return out;
}

void closeReverseLink() {
    if (g_qrnrevSockFd != -1)
        close(g_qrnrevSockFd);
    g_qrnrevSockFd = -1;
    g_qrnrevConnResult = -1;
}

namespace {

constexpr int kFinishWaitMs = 100;

// Whether the socket's free send space takes the PDU whole (with room for
// the kernel's own bookkeeping); when it cannot be told, the send decides.
bool roomFor(int fd, size_t len) {
    int sndbuf = 0;
    socklen_t optlen = sizeof sndbuf;
    int queued = 0;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) != 0 ||
        ioctl(fd, SIOCOUTQ, &queued) != 0)
        return true;
    long free = static_cast<long>(sndbuf) - queued;
    return free > 0 && len <= static_cast<size_t>(free) / 2;
}

} // namespace

void copyToReverse(const uint8_t* pdu, size_t len) {
    int fd = g_qrnrevSockFd;
    if (fd == -1)
        return;
    // The proxy reads a stream of whole PDUs: one that does not fit now is
    // dropped whole, and the link with it, before a byte of it goes out.
    if (!roomFor(fd, len)) {
        closeReverseLink();
        return;
    }
    size_t sent = 0;
    int waitedMs = 0;
    while (sent < len) {
        ssize_t n = send(fd, pdu + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Begun but not taken at once: finish within a short wait.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitedMs < kFinishWaitMs) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 10);
            waitedMs += 10;
            continue;
        }
        closeReverseLink();
        return;
    }
}

void registerTransportDomain() {
    memset(&g_domain, 0, sizeof g_domain);
    g_domain.name = kDomainOid;
    g_domain.name_length = OID_LENGTH(kDomainOid);
    // net-snmp frees a domain's prefix list when it shuts its transports down.
    auto** prefixes = static_cast<const char**>(calloc(2, sizeof(char*)));
    if (prefixes == nullptr)
        return;
    prefixes[0] = kDomainPrefix;
    g_domain.prefix = prefixes;
    g_domain.f_create_from_tstring_new = createTransport;
    g_domain.f_create_from_ostring = createFromOstring;
    netsnmp_tdomain_register(&g_domain);
}

} // namespace zav::agentx
