#include "nvram.h"

#include "channel.h"
#include "cvsrvEntry.h"
#include "hostFlags.h"
#include "logging.h"
#include "pause.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

using namespace zav::nvram;

namespace {

constexpr int kReadTries = 3;
constexpr uint32_t kReplyExtra = sizeof(EvReply) + 1; // the head and one spare byte
constexpr uint32_t kMaxField = 0xFFFF;

// A zeroed buffer; without memory its bytes are null (these functions are
// called from C and must not throw).
struct Buffer {
    explicit Buffer(size_t n) : bytes(new (std::nothrow) uint8_t[n]()), length(n) {}
    uint8_t* data() { return bytes.get(); }
    size_t size() const { return length; }
    uint8_t& operator[](size_t i) { return bytes[i]; }
    std::unique_ptr<uint8_t[]> bytes;
    size_t length;
};

// A request: its head, the name, 0, then (write only) the value.
template <typename Head>
Buffer buildRequest(const Head& head, const char* name, const void* value, uint32_t valueLength) {
    size_t nameLength = strlen(name);
    Buffer request(sizeof head + nameLength + 1 + valueLength);
    if (request.data() == nullptr)
        return request;
    memcpy(request.data(), &head, sizeof head);
    memcpy(request.data() + sizeof head, name, nameLength);
    if (valueLength != 0)
        memcpy(request.data() + sizeof head + nameLength + 1, value, valueLength);
    return request;
}

EvReply replyHead(Buffer& reply) {
    EvReply head;
    memcpy(&head, reply.data(), sizeof head);
    return head;
}

const char* intervalName(IntervalEvKind kind) {
    switch (kind) {
    case IntervalEvDisk:
        return kDisk;
    case IntervalEvCpuMem:
        return kCpuMem;
    case IntervalEvHeartbeat:
        return kHeartbeat;
    }
    return nullptr;
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

extern "C" {

int OsExecuteOEMNVRAMAccessCommand(int /*fd*/, const void* request, uint32_t requestLength,
                                   void* reply, uint32_t replySize) {
    uint32_t responseLength = 0;
    uint8_t completionCode = 0xFF;
    KcsRequest kcs{kNetFn, kCommand,  request,         requestLength,
                   reply,  replySize, &responseLength, &completionCode};
    int bRet = 1;
    if (OsKcsExecCmd(&kcs) == 0 && completionCode == 0) {
        logDebug("utils: OsExecuteOEMNVRAMAccessCommand:  OsKcsExecCmd returned 0. "
                 "ucCompletionCode[%d] = CCODE_OK!\n",
                 0);
        bRet = 0;
    }
    logDebug("utils: OsExecuteOEMNVRAMAccessCommand:  returns bRet [%d]\n", bRet);
    return bRet;
}

int OsSetEV(int fd, const char* name, const void* value, uint32_t valueLength, uint8_t* status) {
    if (name == nullptr || valueLength > kMaxField - kReplyExtra ||
        (valueLength != 0 && value == nullptr))
        return 1;
    EvSetRequest head{kOpSet, static_cast<uint16_t>(valueLength)};
    Buffer request = buildRequest(head, name, value, valueLength);
    Buffer reply(valueLength + kReplyExtra);
    if (request.data() == nullptr || reply.data() == nullptr)
        return 1;
    if (OsExecuteOEMNVRAMAccessCommand(fd, request.data(), request.size(), reply.data(),
                                       reply.size()) != 0)
        return 1;
    if (status != nullptr)
        *status = replyHead(reply).status;
    return 0;
}

int OsGetEV(int fd, const char* name, void* value, uint32_t valueSize, uint8_t* status,
            uint32_t* valueLength) {
    if (valueLength != nullptr)
        *valueLength = 0;
    if (name == nullptr || valueSize > kMaxField - kReplyExtra ||
        (valueSize != 0 && value == nullptr))
        return 1;
    EvGetRequest head{kOpGet, static_cast<uint16_t>(valueSize)};
    Buffer request = buildRequest(head, name, nullptr, 0);
    Buffer reply(valueSize + kReplyExtra);
    if (request.data() == nullptr || reply.data() == nullptr)
        return 1;
    if (OsExecuteOEMNVRAMAccessCommand(fd, request.data(), request.size(), reply.data(),
                                       reply.size()) != 0)
        return 1;
    EvReply got = replyHead(reply);
    uint8_t bmcStatus = got.status;
    if (status != nullptr)
        *status = bmcStatus;
    logDebug("utils: OsGetEV(): After OsExecuteOEMNVRAMAccessCommand:  pucStatus is [0x%x]\n",
             bmcStatus);
    if (bmcStatus == 0) {
        uint32_t length = got.valueLength;
        if (length <= valueSize) {
            if (length != 0)
                memcpy(value, reply.data() + sizeof got, length);
            if (valueLength != nullptr)
                *valueLength = length;
        } else {
            logDebug("utils: OsGetEV():  WARNING: %s %d bytes, buffer is %d bytes\n", name,
                     static_cast<int>(length), static_cast<int>(valueSize));
        }
    }
    return 0;
}

int setIntervalEV(IntervalEvKind kind, long seconds) {
    int fd = openMP(nullptr);
    if (fd == -1)
        return 1;
    uint8_t status = 0;
    const char* name = intervalName(kind);
    if (name != nullptr) {
        uint32_t v = static_cast<uint32_t>(seconds);
        uint8_t value[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
        if (OsSetEV(fd, name, value, sizeof value, &status) != 0) {
            closeMP(fd);
            return 1;
        }
    }
    int result = 0;
    if (status != 0) {
        logDebug("utils: setIntervalEV(): Set Periodic Trap Interval Failed with error [0x%x]!\n",
                 status);
        printf("Set Periodic Trap Interval Failed with error [0x%x]!\n", status);
        result = 1;
    } else {
        logDebug("utils: setIntervalEV(): Set PeriodicTrapInterval EV Success!\n");
    }
    closeMP(fd);
    return result;
}

long getIntervalEV(IntervalEvKind kind) {
    int fd = -1;
    if (!g_isVyr7OrAbove) {
        fd = openMP(nullptr);
        logDebug("utils: getIntervalEV(): openMP returns vyr_fd [%d].\n", fd);
        if (fd == -1) {
            logDebug("utils: getIntervalEV(): return interval [%ld]\n", 0L);
            return 0;
        }
    } else {
        logDebug("utils: getIntervalEV(): openMP returns vyr_fd [%d].\n", fd);
    }

    const char* name = intervalName(kind);
    uint8_t value[4] = {0};
    uint8_t status = 0;
    bool read = false;
    for (int left = kReadTries; left > 0; --left) {
        uint32_t length = 0;
        if (name == nullptr || OsGetEV(fd, name, value, sizeof value, &status, &length) == 0) {
            read = true;
            break;
        }
        logDebug("utils: getIntervalEV(): retries [%d]\n", left - 1);
        zavPauseMs(1000);
    }

    long result = 0;
    if (read) {
        if (status == kStatusNotFound) {
            logDebug("utils: getIntervalEV(): GetEV Success! EV Not Found. Creating EV, "
                     "disabled.\n");
            if (setIntervalEV(kind, 0) != 0) {
                printf("Create and Set Interval EV Failed!\n");
                logDebug("utils: getIntervalEV(): Create and Set Interval EV Failed!.\n");
            }
        } else if (status != 0) {
            logDebug("utils: getIntervalEV(): Get Periodic Trap Interval Failed! return status "
                     "[0x%x]\n",
                     status);
            printf(" Get Periodic Trap Interval Failed! return status [0x%x]\n", status);
        } else {
            result = le32(value);
            logDebug("utils: getIntervalEV(): GetEV Success! EV value is [0x%x]\n",
                     static_cast<unsigned>(result));
        }
    }
    if (fd != -1)
        closeMP(fd);
    logDebug("utils: getIntervalEV(): return interval [%ld]\n", result);
    return result;
}

int setRevModeConfig(int value) {
    int fd = openMP(nullptr);
    if (fd == -1)
        return 1;
    uint8_t byte = static_cast<uint8_t>(value);
    uint8_t status = 0;
    int rc = OsSetEV(fd, kRevMode, &byte, 1, &status);
    if (rc == 0 && status != 0) {
        logDebug("utils: setRevModeConfig(): setEV Failed with error [0x%x]!\n", status);
        closeMP(fd);
        return 1;
    }
    if (rc == 0)
        logDebug("utils: setRevModeConfig(): SetEV Success!\n");
    closeMP(fd);
    return rc;
}

int getRevModeConfig(void) {
    int fd = openMP(nullptr);
    if (fd == -1)
        return 0;
    uint8_t value = 0;
    uint8_t status = 0;
    bool read = false;
    for (int left = kReadTries; left > 0; --left) {
        uint32_t length = 0;
        if (OsGetEV(fd, kRevMode, &value, 1, &status, &length) == 0) {
            read = true;
            break;
        }
        logDebug("utils: getRevModeConfig(): retries [%d]\n", left - 1);
        zavPauseMs(1000);
    }
    int result = 0;
    if (read) {
        if (status == kStatusNotFound) {
            logDebug("utils: getRevModeConfig(): GetEV Success! EV Not Found. Creating EV, "
                     "disabled.\n");
            setRevModeConfig(0);
        } else if (status != 0) {
            logDebug("utils: getRevModeConfig(): Get QRN EV Failed! return status [0x%x]\n",
                     status);
        } else {
            result = value;
            logDebug("utils: getRevModeConfig(): GetEV Success! EV value is [0x%x]\n", value);
        }
    }
    closeMP(fd);
    return result;
}

int OsKcsExecCmd_KLIX(KcsRequest* request) {
    using zav::channel::kRecvBufferSize;
    if (request == nullptr || request->requestLength > kRecvBufferSize - kTunnelRequestHead ||
        (request->requestLength != 0 && request->requestData == nullptr) ||
        (request->responseCapacity != 0 && request->responseData == nullptr))
        return 1;
    if (request->responseLength != nullptr)
        *request->responseLength = 0;
    if (request->completionCode != nullptr)
        *request->completionCode = 0xFF;
    Buffer packet(kRecvBufferSize);
    Buffer reply(kRecvBufferSize);
    if (packet.data() == nullptr || reply.data() == nullptr)
        return 1;
    int fd = openMP(nullptr);
    if (fd == -1) {
        logDebug("utils: OsKcsExecCmd_KLIX: openMP() failed\n");
        return 1;
    }
    int length = kTunnelRequestHead + static_cast<int>(request->requestLength);
    packet[8] = request->netFn;
    packet[9] = request->cmd;
    packet[10] = static_cast<uint8_t>(request->requestLength);
    packet[11] = static_cast<uint8_t>(request->requestLength >> 8);
    if (request->requestLength != 0)
        memcpy(packet.data() + kTunnelRequestHead, request->requestData, request->requestLength);
    int received = 0;
    int rc = getResponse(fd, kCmdIpmiTunnel, packet.data(), length, reply.data(), kRecvBufferSize,
                         &received);
    closeMP(fd);
    // The reply's own length counts, never more than arrived.
    int pktLen = reply[0] | (reply[1] << 8);
    int got = pktLen < received ? pktLen : received;
    logDebug("utils: OsKcsExecCmd_KLIX: getResponse returned [%d], [%d] bytes\n", rc, got);
    if (rc != 0 || got < kTunnelReplyHead)
        return 1;
    uint32_t dataLength = static_cast<uint32_t>(got - kTunnelReplyHead);
    if (request->completionCode != nullptr)
        *request->completionCode = reply[8];
    if (request->responseLength != nullptr)
        *request->responseLength = dataLength;
    uint32_t n = dataLength < request->responseCapacity ? dataLength : request->responseCapacity;
    if (n != 0)
        memcpy(request->responseData, reply.data() + kTunnelReplyHead, n);
    return 0;
}
}
