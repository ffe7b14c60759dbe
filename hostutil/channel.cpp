#include "channel.h"

#include "devio.h"
#include "hostFlags.h"
#include "logging.h"
#include "pause.h"
#include "vnicWs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>

namespace {

using namespace zav::channel;

struct PacketHeader {
    uint16_t pktLen;
    uint16_t sequence;
    uint16_t command;
    uint8_t serviceId;
    uint8_t flags;
};
static_assert(sizeof(PacketHeader) == 8);
static_assert(offsetof(PacketHeader, command) == 4 && offsetof(PacketHeader, flags) == 7);

constexpr int kOpenPasses = 5;
constexpr int kWriteTries = 10;
constexpr int kReadTries = 10;

// Reply layouts read here.
constexpr int kIPv4ReplySize = 276;
constexpr int kIPv4Offset = 32;
constexpr int kIPv6ReplySize = 512;
constexpr int kIPv6StatusOffset = 8;
constexpr int kIPv6OptionsOffset = 12;
constexpr int kIPv6EntriesOffset = 20;
constexpr int kIPv6EntrySize = 20;
constexpr int kIPv6EntryStateOffset = 18;
constexpr int kIPv6Entries = 12;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using TmpBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

TmpBuffer newRecvBuffer() {
    return TmpBuffer(static_cast<uint8_t*>(calloc(1, kRecvBufferSize)));
}

// The caller's length is copied out of the receive buffer, never past it.
void copyOut(void* buffer, const uint8_t* tmp, int length) {
    if (buffer == nullptr || length <= 0)
        return;
    memcpy(buffer, tmp, length < kRecvBufferSize ? length : kRecvBufferSize);
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A websocket failure never leaves a stale EBUSY behind, which would make
// getResponse retry a channel that is gone.
int vnicResult(int rc) {
    if (rc < 0 && errno != EMSGSIZE)
        errno = ENOTCONN;
    return rc;
}

int firstDevice(const char* callerName) {
    if (callerName == nullptr)
        return 4;
    return strstr(callerName, "joxd") != nullptr ? 9 : 15;
}

} // namespace

extern "C" {

int openMP(const char* callerName) {
    if (g_isVyr7OrAbove) {
        int fd = lws_create_socket();
        if (fd < 0)
            errno = ENOTCONN;
        return fd;
    }
    char path[256];
    for (int pass = 0; pass < kOpenPasses; ++pass) {
        for (int n = firstDevice(callerName); n >= 0; --n) {
            snprintf(path, sizeof path, "%s%d", kDevicePrefix, n);
            int fd = devio::open(path, O_RDWR | O_EXCL);
            if (fd < 0)
                continue;
            if (callerName != nullptr)
                logQrndDebug("[%s]: BMC device is %s\n", callerName, path);
            zavPauseMs(10);
            return fd;
        }
        zavPauseMs(100);
    }
    logQrndDebug("vyr_chrdev: Failed: no available CVL Vyr channels\n");
    return -1;
}

void closeMP(int fd) {
    if (g_isVyr7OrAbove) {
        close_vNIC_websocket(fd);
        return;
    }
    if (fd != -1)
        devio::close(fd);
}

int writeMP(int fd, const void* packet, int length) {
    if (g_isVyr7OrAbove)
        return vnicResult(writeMP_vNIC(fd, packet, length));
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(devio::write(fd, packet, static_cast<size_t>(length)));
}

int readMP(int fd, void* buffer, int length) {
    if (g_isVyr7OrAbove)
        return vnicResult(readMP_vNIC(fd, buffer, length));
    TmpBuffer tmp = newRecvBuffer();
    if (!tmp) {
        logQrndDebug("[qrnd]: readMP(): malloc for tmpBuffer Failed.\n");
        return 0;
    }
    int rc = devio::ioctl(fd, kRecvRequest, tmp.get());
    copyOut(buffer, tmp.get(), length);
    return rc;
}

int readMPr(int fd, void* buffer, int length) {
    if (g_isVyr7OrAbove)
        return vnicResult(readMPr_vNIC(fd, buffer, length));
    TmpBuffer tmp = newRecvBuffer();
    if (!tmp) {
        logQrndDebug("readMPr(): malloc for tmpBuffer Failed.\n");
        return 0;
    }
    int rc = 0;
    for (int left = kReadTries; left > 0; --left) {
        logDebug("readMPr() read from vyr retry [%d]...\n", left);
        rc = devio::ioctl(fd, kRecvRequest, tmp.get());
        if (rc > 0)
            break;
        int err = errno;
        logDebug("readMPr() bytes from read [%d] errno [0x%x] [%s]. Retrying...\n", rc, err,
                 strerror(err));
        zavPauseMs(10);
    }
    copyOut(buffer, tmp.get(), length);
    return rc;
}

int getResponse(int fd, uint16_t command, void* request, int requestLength, void* reply,
                int replyLength, int* received) {
    if (request == nullptr || reply == nullptr || replyLength <= 0)
        return -1;
    if (command != kCmdRaw && requestLength >= static_cast<int>(sizeof(PacketHeader))) {
        PacketHeader h{static_cast<uint16_t>(requestLength), kStampSequence, command, 0, 0};
        memcpy(request, &h, sizeof h);
    }

    bool sent = false;
    for (int left = kWriteTries; left > 0; --left) {
        logDebug("utils: getResponse() write to vyr retry [%d]...\n", left);
        if (writeMP(fd, request, requestLength) >= 0) {
            sent = true;
            break;
        }
        int err = errno;
        if (err != EBUSY) {
            logInfo("vyr write failed, cmd [0x%x] errno [0x%x] [%s]\n", command, err,
                    strerror(err));
            return -1;
        }
        logInfo("vyr write failed, cmd [0x%x] errno [0x%x] [%s]. Retrying...\n", command, err,
                strerror(err));
        zavPauseMs(10);
    }
    // A request that never went out can have no reply.
    if (!sent) {
        logInfo("vyr write failed, cmd [0x%x] errno [0x%x] [%s]\n", command, EBUSY,
                strerror(EBUSY));
        return -1;
    }

    zavPauseMs(10);
    logDebug("utils: getResponse() read from vyr...\n");
    int got = readMPr(fd, reply, replyLength);
    // Nothing read, a runt without a header, or an error reply: no answer.
    PacketHeader h{};
    bool whole = got >= static_cast<int>(sizeof h) && replyLength >= static_cast<int>(sizeof h);
    if (whole)
        memcpy(&h, reply, sizeof h);
    if (!whole || h.command == kCmdError) {
        logInfo("vyr ioctl Read failed, cmd [0x%x]\n", command);
        return -1;
    }
    if (received != nullptr)
        *received = got;
    return 0;
}

int get_Vyr_IPv4(char* text) {
    logInfo("cv-zav: get_Vyr_IPv4() function start. \n");
    int fd = openMP(nullptr);
    if (fd == -1) {
        logDebug("utils: get_Vyr_IPv4: openMP() failed\n");
        return 1;
    }
    uint8_t request[8] = {0};
    uint8_t reply[kIPv4ReplySize] = {0};
    int received = 0;
    int rc = getResponse(fd, kCmdIPv4, request, sizeof request, reply, sizeof reply, &received);
    closeMP(fd);
    if (rc != 0)
        return rc;
    if (received < kIPv4Offset + 4) {
        logInfo("vyr ioctl Read failed, cmd [0x%x]\n", kCmdIPv4);
        return -1;
    }
    char address[128];
    const uint8_t* a = reply + kIPv4Offset;
    snprintf(address, sizeof address, "%d.%d.%d.%d", a[3], a[2], a[1], a[0]);
    logDebug("utils: get_Vyr_IPv4(): Vyr IPv4 address is [%s]\n", address);
    if (text != nullptr) {
        size_t n = strnlen(address, 15); // a dotted quad always fits
        memcpy(text, address, n);
        text[n] = '\0';
    }
    return 0;
}

int get_Vyr_IPv6(char* text, int* ipv6Enabled, int* ipv4Enabled) {
    logInfo("cv-zav: get_Vyr_IPv6() function start. \n");
    int fd = openMP(nullptr);
    if (fd == -1) {
        logDebug("utils: get_Vyr_IPv6: openMP() failed\n");
        return 1;
    }
    uint8_t request[8] = {0};
    uint8_t reply[kIPv6ReplySize] = {0};
    int received = 0;
    int rc = getResponse(fd, kCmdIPv6, request, sizeof request, reply, sizeof reply, &received);
    closeMP(fd);
    if (rc != 0)
        return rc;
    if (received < kIPv6EntriesOffset) {
        logInfo("vyr ioctl Read failed, cmd [0x%x]\n", kCmdIPv6);
        return -1;
    }
    if (le32(reply + kIPv6StatusOffset) != 0)
        return 0;

    uint32_t options = le32(reply + kIPv6OptionsOffset);
    int v6 = options & 1;
    int v4 = (options >> 1) & 1;
    logDebug("utils: get_Vyr_IPv6(): ipv6Options is [0x%x], ipv6enabled is [%d], ipv4enabled is "
             "[%d]\n",
             options, v6, v4);
    if (ipv6Enabled != nullptr)
        *ipv6Enabled = v6;
    if (ipv4Enabled != nullptr)
        *ipv4Enabled = v4;

    char address[128] = {0};
    if (v6) {
        for (int i = 0; i < kIPv6Entries; ++i) {
            const uint8_t* entry = reply + kIPv6EntriesOffset + kIPv6EntrySize * i;
            // Only entries that arrived whole count.
            if (kIPv6EntriesOffset + kIPv6EntrySize * (i + 1) > received)
                break;
            if (entry[kIPv6EntryStateOffset] != 0)
                continue;
            logDebug("utils: get_Vyr_IPv6(): ipv6addr[%d] state is [%d]\n", i, 0);
            formatVyrIPv6(entry, address, sizeof address);
            logDebug("utils: get_Vyr_IPv6(): ipv6addr[%d] address is [%s]\n", i, address);
            break;
        }
    }
    if (text != nullptr)
        snprintf(text, 128, "%s", address);
    return 0;
}

void formatVyrIPv6(const uint8_t address[16], char* text, size_t size) {
    if (text == nullptr || size == 0)
        return;
    unsigned groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = (address[2 * i] << 8) | address[2 * i + 1];
    int runStart = -1, runEnd = -1; // [runStart, runEnd): the first zero run
    for (int i = 0; i < 8; ++i) {
        if (groups[i] == 0) {
            runStart = i;
            runEnd = i;
            while (runEnd < 8 && groups[runEnd] == 0)
                ++runEnd;
            break;
        }
    }
    char out[48];
    size_t len = 0;
    auto put = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            len += snprintf(out + len, sizeof out - len, "%s%02x%02x", i > from ? ":" : "",
                            address[2 * i], address[2 * i + 1]);
    };
    if (runStart < 0) {
        put(0, 8);
    } else {
        put(0, runStart);
        len += snprintf(out + len, sizeof out - len, "::");
        put(runEnd, 8);
    }
    snprintf(text, size, "%s", out);
}
}
