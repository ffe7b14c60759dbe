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
constexpr uint32_t kReplyExtra = 5; // byte 0, status, u16 length, then the value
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

// Request layout: op, u16 size, name, 0, then (set only) the value.
Buffer buildRequest(uint8_t op, const char* name, uint32_t size, const void* value) {
    size_t nameLength = strlen(name);
    Buffer request(nameLength + 4 + (value != nullptr ? size : 0));
    if (request.data() == nullptr)
        return request;
    request[0] = op;
    request[1] = static_cast<uint8_t>(size);
    request[2] = static_cast<uint8_t>(size >> 8);
    memcpy(request.data() + 3, name, nameLength);
    if (value != nullptr && size != 0)
        memcpy(request.data() + 4 + nameLength, value, size);
    return request;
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
    Buffer request = buildRequest(kOpSet, name, valueLength, value);
    Buffer reply(valueLength + kReplyExtra);
    if (request.data() == nullptr || reply.data() == nullptr)
        return 1;
    if (OsExecuteOEMNVRAMAccessCommand(fd, request.data(), request.size(), reply.data(),
                                       reply.size()) != 0)
        return 1;
    if (status != nullptr)
        *status = reply[1];
    return 0;
}

int OsGetEV(int fd, const char* name, void* value, uint32_t valueSize, uint8_t* status,
            uint32_t* valueLength) {
    if (valueLength != nullptr)
        *valueLength = 0;
    if (name == nullptr || valueSize > kMaxField - kReplyExtra ||
        (valueSize != 0 && value == nullptr))
        return 1;
    Buffer request = buildRequest(kOpGet, name, valueSize, nullptr);
    Buffer reply(valueSize + kReplyExtra);
    if (request.data() == nullptr || reply.data() == nullptr)
        return 1;
    if (OsExecuteOEMNVRAMAccessCommand(fd, request.data(), request.size(), reply.data(),
                                       reply.size()) != 0)
        return 1;
    uint8_t bmcStatus = reply[1];
    if (status != nullptr)
        *status = bmcStatus;
    logDebug("utils: OsGetEV(): After OsExecuteOEMNVRAMAccessCommand:  pucStatus is [0x%x]\n",
             bmcStatus);
    if (bmcStatus == 0) {
        uint32_t length = reply[2] | (reply[3] << 8);
        if (length <= valueSize) {
            if (length != 0)
                memcpy(value, reply.data() + 4, length);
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
}
