#include "klixDevice.h"

#include "debugLog.h"
#include "devio.h"
#include "klixClock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

constexpr const char* kDevicePathFormat = "/vmfs/devices/char/vmkdriver/cvvyr-d0ccb%d";
constexpr char kSignature[4] = {'V', 'y', 'r', '!'};

std::atomic<int32_t> g_initCount{0};
int g_deviceCount = 0;
bool g_pollProbed = false;
bool g_usePoll = false;

bool ValidHandle(const KVRCI_CHANNEL* h) {
    return h != nullptr && std::memcmp(h->Signature, kSignature, sizeof kSignature) == 0;
}

void DevicePath(char (&path)[64], int number) {
    std::snprintf(path, sizeof path, kDevicePathFormat, number);
}

int CountDevices() {
    int count = 0;
    char path[64];
    struct stat st;
    while (count < KVRCI_MAX_DEVICES) {
        DevicePath(path, count);
        if (::stat(path, &st) != 0)
            break;
        ++count;
    }
    return count;
}

} // namespace

int KvrCiInitialize(void* /*context*/) {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "KvrCiInitialize: Start\n");
    if (g_initCount.fetch_add(1) == 0) {
        g_deviceCount = CountDevices();
        if (g_deviceCount != 0) {
            timeval tv{};
            gettimeofday(&tv, nullptr);
            std::srand(static_cast<unsigned>(tv.tv_usec));
        }
    }
    if (g_deviceCount == 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiInitialize: No cvvyr devices found\n");
        return KvrCiErrNoDevices;
    }
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "KvrCiInitialize: cvvyr supports %d channels\n", g_deviceCount);
    return KvrCiSuccess;
}

void KvrCiTerminate() {
    int32_t now = g_initCount.fetch_sub(1) - 1;
    if (now < 0) {
        g_initCount.fetch_add(1);
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiTerminate: Negative init count!\n");
        return;
    }
    if (now == 0) {
        g_deviceCount = 0;
        g_pollProbed = false;
        g_usePoll = false;
    }
}

int KvrCiCreate(void* /*reserved*/, KVRCI_CHANNEL** handle, uint32_t sendDepth, uint32_t sendSize,
                uint32_t recvDepth, uint32_t recvSize, uint32_t priority) {
    if (handle == nullptr)
        return KvrCiErrBadParameter;
    *handle = nullptr;
    if (g_deviceCount == 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiCreate: No cvvyr devices found\n");
        return KvrCiErrNoDevices;
    }
    auto* h = new (std::nothrow) KVRCI_CHANNEL{};
    if (h == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiCreate: Out of memory\n");
        return KvrCiErrNoMemory;
    }
    h->Fd = -1;
    h->ChannelNumber = -1;
    h->SendQueueDepth = sendDepth;
    h->SendPacketSize = sendSize;
    h->RecvQueueDepth = recvDepth;
    h->RecvPacketSize = recvSize;
    h->Priority = priority;

    int start = static_cast<int>(static_cast<double>(std::rand()) / 2147483648.0 *
                                 static_cast<double>(g_deviceCount));
    if (start >= g_deviceCount)
        start = g_deviceCount - 1;
    char path[64];
    for (int tried = 0; tried < g_deviceCount; ++tried) {
        int number = (start + tried) % g_deviceCount;
        DevicePath(path, number);
        int fd = devio::open(path, O_RDWR | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            h->Fd = fd;
            h->ChannelNumber = number;
            break;
        }
        int err = errno;
        if (err == EACCES) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiCreate: Access denied to %s, errno %d\n", path,
                        err);
            delete h;
            return KvrCiErrAccessDenied;
        }
        if (err != EBUSY)
            CVSRV_DEBUG(CVSRV_DEBUG_WARNING, "KvrCiCreate: Error %d while trying to open %s\n", err,
                        path);
    }
    if (h->Fd < 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiCreate: No channel available\n");
        delete h;
        return KvrCiErrNoChannel;
    }
    cvsrv::klixclock::SleepMs(1);
    std::memcpy(h->Signature, kSignature, sizeof kSignature);
    *handle = h;
    return KvrCiSuccess;
}

void KvrCiProbePoll(KVRCI_CHANNEL* handle) {
    if (g_pollProbed || !ValidHandle(handle))
        return;
    g_pollProbed = true;
    pollfd p{handle->Fd, POLLIN, 0};
    if (devio::poll(&p, 1, 0) == 0) {
        g_usePoll = true;
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "KvrCiCreate: Will use poll() system call\n");
    }
}

int KvrCiDeviceCount() {
    return g_deviceCount;
}

bool KvrCiUsesPoll() {
    return g_usePoll;
}

int KvrCiOpen(void* /*reserved*/, KVRCI_CHANNEL** handle) {
    if (handle != nullptr)
        *handle = nullptr;
    CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiOpen: Not implemented\n");
    return KvrCiErrNotImplemented;
}

int KvrCiClose(KVRCI_CHANNEL* handle) {
    if (!ValidHandle(handle)) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiClose: Invalid handle\n");
        return KvrCiErrBadParameter;
    }
    if (handle->Fd > 2) {
        devio::close(handle->Fd);
        cvsrv::klixclock::SleepMs(1);
    }
    std::memset(handle, 0, sizeof *handle);
    delete handle;
    return KvrCiSuccess;
}

uint32_t KvrCiSend(KVRCI_CHANNEL* handle, const void* packet, uint32_t length, int* status) {
    int local = 0;
    int& st = status ? *status : local;
    if (!ValidHandle(handle)) {
        st = KvrCiErrBadParameter;
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiSend: Invalid handle KvrCiErrBadParameter (%d)\n", st);
        return 0;
    }
    if (packet == nullptr || length < KVRCI_MIN_PACKET || length > KVRCI_MAX_PACKET) {
        st = KvrCiErrBadParameter;
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiSend: Invalid packet size KvrCiErrBadParameter (%d)\n",
                    st);
        return 0;
    }
    ssize_t sent = devio::write(handle->Fd, packet, length);
    if (sent < 0) {
        st = errno == EBUSY ? KvrCiErrBusy : KvrCiErrIo;
        return 0;
    }
    st = KvrCiSuccess;
    return static_cast<uint32_t>(sent);
}

uint32_t KvrCiRecv(KVRCI_CHANNEL* handle, void* buffer, uint32_t length, int* status,
                   const uint32_t* timeoutMs) {
    int local = 0;
    int& st = status ? *status : local;
    if (!ValidHandle(handle) || buffer == nullptr) {
        st = KvrCiErrBadParameter;
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KvrCiRecv: Invalid handle KvrCiErrBadParameter (%d)\n", st);
        return 0;
    }
    uint32_t timeout = timeoutMs ? *timeoutMs : 0;
    if (g_usePoll) {
        pollfd p{handle->Fd, POLLIN, 0};
        int ready;
        do {
            ready =
                devio::poll(&p, 1, static_cast<int>(timeout > 0x7FFFFFFFu ? 0x7FFFFFFF : timeout));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            st = KvrCiErrTimeout;
            return 0;
        }
        ssize_t got = devio::read(handle->Fd, buffer, length);
        if (got >= 0) {
            st = KvrCiSuccess;
            return static_cast<uint32_t>(got);
        }
        st = (errno == EAGAIN || errno == EWOULDBLOCK) ? KvrCiErrTimeout : KvrCiErrIo;
        return 0;
    }
    // Without poll() the driver answers EAGAIN at once; space the tries so
    // the timeout is spent waiting, not spinning.
    uint32_t reads = timeoutMs ? timeout / KVRCI_READ_SPACING_MS + 1 : 1;
    for (uint32_t i = 0; i < reads; ++i) {
        if (i != 0)
            cvsrv::klixclock::SleepMs(KVRCI_READ_SPACING_MS);
        ssize_t got = devio::read(handle->Fd, buffer, length);
        if (got >= 0) {
            st = KvrCiSuccess;
            return static_cast<uint32_t>(got);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            st = KvrCiErrIo;
            return 0;
        }
    }
    st = KvrCiErrTimeout;
    return 0;
}

int KvrCiGetChannelNumber(KVRCI_CHANNEL* handle, int* status) {
    if (!ValidHandle(handle)) {
        if (status)
            *status = KvrCiErrBadParameter;
        return -1;
    }
    if (status)
        *status = KvrCiSuccess;
    return handle->ChannelNumber;
}
