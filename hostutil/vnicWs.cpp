#include "vnicWs.h"

#include "logging.h"
#include "vnicDefaults.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zav::vnic;

extern "C" {
const char* g_vnicAuthToken = nullptr;
int g_childRunning = 0;
int lws_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                 size_t length);
}

namespace {

vnic_ws_handle g_handles[kSlots];

const lws_protocols g_protocols[] = {
    {kProtocol, lws_callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

using Packet = std::vector<uint8_t>;
// Beside the slots, which are plain records.
std::deque<Packet> g_queues[kSlots];

void routeLibraryLog() { lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, lwsLogEmit); }

int slotIndex(const vnic_ws_handle* h) { return static_cast<int>(h - g_handles); }

void resetSlot(vnic_ws_handle* h) {
    std::deque<Packet>& q = g_queues[slotIndex(h)];
    for (Packet& p : q)
        explicit_bzero(p.data(), p.size());
    q.clear();
    explicit_bzero(h, sizeof *h);
    h->fd = -1;
}

vnic_ws_handle* findFreeHandle() {
    for (vnic_ws_handle& h : g_handles)
        if (!h.inUse)
            return &h;
    return nullptr;
}

void endConnection(vnic_ws_handle* h) {
    h->ended = 1;
    h->writePending = 0;
    h->writeDone = 1;
    h->dataReceived = 1;
    g_childRunning = 0;
}

// A whole message has arrived. false: the queue is full and the connection
// must end.
bool queuePacket(vnic_ws_handle* h) {
    std::deque<Packet>& q = g_queues[slotIndex(h)];
    size_t n = static_cast<size_t>(h->receivedLength);
    h->receivedLength = 0;
    h->cut = 0;
    if (q.size() >= static_cast<size_t>(kQueueDepth)) {
        logInfo("[lws_callback]: receive queue full (%d packets), closing the channel\n",
                kQueueDepth);
        endConnection(h);
        return false;
    }
    const uint8_t* data = h->receiveBuffer + kHeadroom;
    q.emplace_back(data, data + n);
    explicit_bzero(h->receiveBuffer + kHeadroom, n);
    h->queued = static_cast<uint32_t>(q.size());
    h->dataReceived = 1;
    return true;
}

bool hasPacket(const vnic_ws_handle* h) { return h->queued > 0; }

// Takes the oldest packet: the bytes copied, at most length.
int takePacket(vnic_ws_handle* h, void* buffer, int length, const char* who) {
    std::deque<Packet>& q = g_queues[slotIndex(h)];
    Packet& p = q.front();
    int got = static_cast<int>(p.size());
    int n = got < length ? got : length;
    memcpy(buffer, p.data(), static_cast<size_t>(n));
    if (got < length)
        logQrndDebug("%s: recieved len %d less than expected recieve len %d\n", who, got, length);
    else if (got > length)
        logQrndDebug("%s: recieved len %d greater than expected recieve len %d\n", who, got,
                     length);
    explicit_bzero(p.data(), p.size());
    q.pop_front();
    h->queued = static_cast<uint32_t>(q.size());
    h->dataReceived = h->queued > 0 || h->ended;
    return n;
}

void wake(lws_sorted_usec_list_t*) {}

bool tlsPending(const vnic_ws_handle* h) {
    SSL* ssl = h->wsi != nullptr && !h->ended ? lws_get_ssl(h->wsi) : nullptr;
    return ssl != nullptr && SSL_pending(ssl) > 0;
}

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One service pass of at most ms. The library's own timeout argument is not
// honoured, so a scheduled wake-up bounds the wait.
void serviceStep(vnic_ws_handle* h, int ms) {
    lws_sorted_usec_list_t sul;
    memset(&sul, 0, sizeof sul);
    lws_sul_schedule(h->context, 0, &sul, wake, static_cast<lws_usec_t>(ms) * LWS_US_PER_MS);
    lws_service(h->context, ms);
    lws_sul_cancel(&sul);
    if (h->ended && !h->shut) {
        // Our copy of the socket would keep the connection open; a poll on
        // the descriptor now reports the hang-up.
        shutdown(h->fd, SHUT_RDWR);
        h->shut = 1;
    }
}


} // namespace

extern "C" {

void initVnicHandles(void) {
    for (vnic_ws_handle& h : g_handles)
        resetSlot(&h);
}

struct vnic_ws_handle* get_handle(int fd) {
    for (vnic_ws_handle& h : g_handles) {
        if (h.inUse && h.fd == fd && fd != -1) {
            logQrndDebug("get_handle context 0x%lx\n", reinterpret_cast<unsigned long>(h.context));
            return &h;
        }
    }
    logInfo("Couldn't get handle from fd %d\n", fd);
    return nullptr;
}

// The descriptor is not known on every event (a refused connect reports -1),
// so the connection carries its slot.
struct vnic_ws_handle* getHandleFromWsi(struct lws* wsi) {
    if (wsi == nullptr)
        return nullptr;
    auto* h = static_cast<vnic_ws_handle*>(lws_get_opaque_user_data(wsi));
    if (h == nullptr || h < g_handles || h >= g_handles + kSlots || !h->inUse)
        return nullptr;
    return h;
}

struct lws_context* getContextFromFd(int fd) {
    for (vnic_ws_handle& h : g_handles)
        if (h.inUse && h.fd == fd && fd != -1)
            return h.context;
    logQrndDebug("Unable to find context from fd %d\n", fd);
    return nullptr;
}

void lwsLogEmit(int level, const char* line) {
    const char* label = level == LLL_ERR ? " ERROR: " : level == LLL_WARN ? " WARNING: " : " INFO: ";
    size_t n = line != nullptr ? strlen(line) : 0;
    while (n > 0 && line[n - 1] == '\n')
        --n;
    logQrndDebug("%s%.*s\n", label, static_cast<int>(n), n > 0 ? line : "");
}

int lws_create_socket(void) {
    if (g_vnicAuthToken == nullptr)
        return -1;
    vnic_ws_handle* h = findFreeHandle();
    if (h == nullptr) {
        logInfo("Could not find a free lws handle\n");
        return -1;
    }
    resetSlot(h);
    h->inUse = 1;
    logQrndDebug("inside create vnic websocket %d\n", slotIndex(h));
    routeLibraryLog();

    lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = g_protocols;
    info.gid = -1;
    info.uid = -1;
    // The peer is not verified (its certificate is self-signed and nothing
    // names it), so the system's CA store is not loaded.
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    h->context = lws_create_context(&info);
    if (h->context == nullptr) {
        logQrndDebug("[lws_create_socket]: WS context is null\n");
        resetSlot(h);
        return -1;
    }

    lws_client_connect_info cc;
    memset(&cc, 0, sizeof cc);
    cc.context = h->context;
    cc.address = cvsrv::kBmcVnicDefaultAddress;
    cc.port = static_cast<int>(cvsrv::kBmcVnicDefaultPort);
    cc.ssl_connection = LCCSCF_USE_SSL | LCCSCF_ALLOW_SELFSIGNED |
                        LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK | LCCSCF_ALLOW_EXPIRED |
                        LCCSCF_ALLOW_INSECURE;
    cc.path = kPath;
    cc.host = lws_canonical_hostname(h->context);
    cc.origin = "origin";
    cc.protocol = kProtocol;
    // The host's own vNIC address; the kernel picks the port, so channels
    // never share one and a new connection never meets an old one's
    // TIME_WAIT.
    cc.iface = cvsrv::kHostVnicDefaultAddress;
#if defined(ZAV_LWS_HAS_LOCAL_PORT)
    cc.local_port = 0;
#endif
    cc.opaque_user_data = h;
    cc.pwsi = &h->wsi;
    struct lws* wsi = lws_client_connect_via_info(&cc);
    int sock = wsi != nullptr ? lws_get_socket_fd(wsi) : -1;
    int fd = sock >= 0 ? fcntl(sock, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        h->closing = 1;
        lws_context_destroy(h->context);
        resetSlot(h);
        return -1;
    }
    h->wsi = wsi;
    h->fd = fd;
    logInfo("[lws_create_socket]: created vnic websocket %d\n", fd);
    return fd;
}

int lws_callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in,
                 size_t length) {
    routeLibraryLog();
    switch (reason) {
    case LWS_CALLBACK_WSI_DESTROY: {
        // The connection object is gone, whatever ended it.
        vnic_ws_handle* gone = getHandleFromWsi(wsi);
        if (gone != nullptr && gone->wsi == wsi)
            gone->wsi = nullptr;
        return 0;
    }
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
    case LWS_CALLBACK_CLIENT_RECEIVE:
    case LWS_CALLBACK_CLIENT_WRITEABLE:
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
    case LWS_CALLBACK_CLIENT_CLOSED:
        break;
    default:
        return 0;
    }
    vnic_ws_handle* h = getHandleFromWsi(wsi);
    if (h == nullptr) {
        logQrndDebug("Unable to get handle from wsi %lx\n", reinterpret_cast<unsigned long>(wsi));
        return 0;
    }
    if (h->closing)
        return 0;

    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
        logQrndDebug("***LWS_CALLBACK_CLIENT_CONNECTION_ERROR***\n");
        h->connectionFailed = 1;
        endConnection(h);
        h->wsi = nullptr;
        const char* text = in != nullptr ? static_cast<const char*>(in) : "(null)";
        logQrndDebug("[lws_callback]: Connection error lws %.*s %d\n",
                     static_cast<int>(in != nullptr ? strnlen(text, length) : strlen(text)),
                     text, static_cast<int>(length));
        break;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        logQrndDebug("[lws_callback]: client established\n");
        lws_callback_on_writable(wsi);
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE: {
        size_t room = kMaxPacket - h->receivedLength;
        size_t n = length < room ? length : room;
        if (n > 0 && in != nullptr)
            memcpy(h->receiveBuffer + kHeadroom + h->receivedLength, in, n);
        h->receivedLength += n;
        if (n < length)
            h->cut = 1;
        if (lws_is_final_fragment(wsi)) {
            logQrndDebug("***LWS_CALLBACK_CLIENT_RECEIVE***\n");
            if (h->cut)
                logInfo("[lws_callback]: message cut to %d bytes\n", kMaxPacket);
            if (!queuePacket(h))
                return -1;
        }
        break;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        logQrndDebug("***LWS_CALLBACK_CLIENT_WRITEABLE***\n");
        if (!h->writePending) {
            logQrndDebug("[lws_callback]: Illegal Websocket Write\n");
            break;
        }
        h->writePending = 0;
        h->writeDone = 1;
        if (lws_write(wsi, h->sendBuffer + kHeadroom, h->sendLength, LWS_WRITE_TEXT) <
            static_cast<int>(h->sendLength)) {
            logInfo("[lws_callback]: websocket write failed\n");
            endConnection(h);
            return -1;
        }
        h->writeSent = 1;
        break;
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
        logQrndDebug("[lws_callback]: append handshake header\n");
        auto** p = static_cast<unsigned char**>(in);
        const char* token = g_vnicAuthToken;
        if (p == nullptr || token == nullptr)
            return -1;
        if (lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(kTokenHeader),
                                        reinterpret_cast<const unsigned char*>(token),
                                        static_cast<int>(strlen(token)), p,
                                        *p + length) != 0)
            return -1;
        break;
    }
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        logQrndDebug(" LWS_CALLBACK_WS_PEER_INITIATED_CLOSE : Vyr initiated connection closure ");
        logQrndDebug("Got request to close connection from Vyr \n");
        endConnection(h);
        break;
    case LWS_CALLBACK_CLIENT_CLOSED: {
        logQrndDebug("***LWS_CALLBACK_CLIENT_CLOSED***\n");
        endConnection(h);
        h->wsi = nullptr;
        const char* text = in != nullptr ? static_cast<const char*>(in) : "";
        logQrndDebug("[lws_callback]: Connection closed %.*s %d\n",
                     static_cast<int>(in != nullptr ? strnlen(text, length) : 0), text,
                     static_cast<int>(length));
        break;
    }
    default:
        break;
    }
    return 0;
}

int readMP_vNIC(int fd, void* buffer, int length) {
    vnic_ws_handle* h = get_handle(fd);
    if (h == nullptr) {
        logQrndDebug("[readMP_vNIC]: Invalid fd");
        errno = EBADF;
        return -1;
    }
    while (!hasPacket(h) && !h->ended)
        serviceStep(h, kStepMs);
    if (buffer == nullptr || length <= 0)
        return 0;
    if (!hasPacket(h)) {
        errno = ENOTCONN;
        return 0;
    }
    return takePacket(h, buffer, length, "readMP_vNIC");
}

int readMPr_vNIC(int fd, void* buffer, int length) {
    vnic_ws_handle* h = get_handle(fd);
    if (h == nullptr) {
        logQrndDebug("[readMPr_vNIC]: Invalid fd");
        errno = EBADF;
        return -1;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kRetryReadMs);
    while (!hasPacket(h) && !h->ended) {
        int left = msLeft(deadline);
        if (left == 0)
            break;
        serviceStep(h, left < kStepMs ? left : kStepMs);
    }
    if (buffer == nullptr || length <= 0 || !hasPacket(h)) {
        if (!hasPacket(h))
            errno = h->ended ? ENOTCONN : ETIMEDOUT;
        return 0;
    }
    return takePacket(h, buffer, length, "readMPr_vNIC");
}

int writeMP_vNIC(int fd, const void* packet, int length) {
    vnic_ws_handle* h = get_handle(fd);
    if (h == nullptr) {
        logQrndDebug("[writeMP_vNIC]: Invalid fd");
        errno = EBADF;
        return -1;
    }
    if (h->ended) {
        logQrndDebug("[writeMP_vNIC]: LWS Connection fail");
        g_childRunning = 0;
        errno = ENOTCONN;
        return -1;
    }
    if (packet == nullptr || length == 0)
        return 0;
    if (length < 0 || length > kMaxPacket) {
        logQrndDebug("[writeMP_vNIC]: buffer to send is too large %d\n", length);
        errno = EMSGSIZE;
        return -1;
    }
    memset(h->sendBuffer, 0, sizeof h->sendBuffer);
    memcpy(h->sendBuffer + kHeadroom, packet, static_cast<size_t>(length));
    h->sendLength = static_cast<uint32_t>(length);
    h->writeDone = 0;
    h->writeSent = 0;
    h->writePending = 1;
    lws_callback_on_writable_all_protocol(h->context, &g_protocols[0]);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWriteLimitMs);
    while (!h->writeDone) {
        int left = msLeft(deadline);
        if (left == 0)
            break;
        serviceStep(h, left < kStepMs ? left : kStepMs);
    }
    bool sent = h->writeSent;
    h->writePending = 0;
    explicit_bzero(h->sendBuffer, sizeof h->sendBuffer);
    h->sendLength = 0;
    h->writeDone = 0;
    h->writeSent = 0;
    if (!sent) {
        logQrndDebug("[writeMP_vNIC]: LWS Connection fail");
        if (h->ended)
            g_childRunning = 0;
        errno = h->ended ? ENOTCONN : ETIMEDOUT;
        return -1;
    }
    logQrndDebug("completed write.\n");
    return length;
}

void close_vNIC_websocket(int fd) {
    if (fd == -1) {
        logQrndDebug("Incorrect fd %d passed to close function.\n", fd);
        return;
    }
    vnic_ws_handle* h = get_handle(fd);
    if (h == nullptr) {
        logQrndDebug("Incorrect handle found for fd %d in close function.\n", fd);
        return;
    }
    logInfo("[close_vNIC_websocket]: %d\n", fd);
    h->closing = 1;
    // Closed here and now: a connection still closing when its context goes
    // keeps the context's memory alive.
    if (h->wsi != nullptr)
        lws_set_timeout(h->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
    lws_context_destroy(h->context);
    close(h->fd);
    resetSlot(h);
}

int vnicPending(int fd) {
    for (vnic_ws_handle& h : g_handles) {
        if (!h.inUse || h.fd != fd || fd == -1)
            continue;
        // Decrypted bytes the library has not parsed yet make no poll event.
        return hasPacket(&h) || tlsPending(&h) ? 1 : 0;
    }
    return 0;
}
}
