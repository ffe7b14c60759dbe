// The suite's settings in the BMC's non-volatile variables.
#pragma once

#include "cvsrvEntry.h"

#include <bit>
#include <cstddef>
#include <cstdint>

extern "C" {

// Heads of the NVRAM variable request and reply data (little-endian). A
// request head is followed by the variable name and a 0 byte, a write's name
// by the value; the reply head by the value read.
#pragma pack(push, 1)
typedef struct {
    uint8_t op;    // 4: read
    uint16_t size; // the caller's value buffer
} EvGetRequest;
typedef struct {
    uint8_t op; // 5: write
    uint16_t valueLength;
} EvSetRequest;
typedef struct {
    uint8_t reserved;
    uint8_t status; // 0 success, 0x88 not found, else failure
    uint16_t valueLength;
} EvReply;
#pragma pack(pop)
static_assert(sizeof(EvGetRequest) == 3 && offsetof(EvGetRequest, size) == 1);
static_assert(sizeof(EvSetRequest) == 3 && offsetof(EvSetRequest, valueLength) == 1);
static_assert(sizeof(EvReply) == 4 && offsetof(EvReply, status) == 1 &&
              offsetof(EvReply, valueLength) == 2);
static_assert(std::endian::native == std::endian::little, "the heads are little-endian");

// Selects an interval variable: 8 ZRHVM8, 9 ZRHVM9, 10 ZRHVMA.
typedef enum { IntervalEvHeartbeat = 8, IntervalEvCpuMem = 9, IntervalEvDisk = 10 } IntervalEvKind;

// 0 success, 1 failure.
int setIntervalEV(IntervalEvKind kind, long seconds);
// Seconds; 0 = disabled, missing or unreadable.
long getIntervalEV(IntervalEvKind kind);
int setRevModeConfig(int value);
int getRevModeConfig(void);

// One NVRAM request over KCS; the channel fd is not used. 0 when the request
// went through with completion code 0, else 1.
int OsExecuteOEMNVRAMAccessCommand(int fd, const void* request, uint32_t requestLength, void* reply,
                                   uint32_t replySize);
// 0 when the request went through (status then holds the BMC's status), 1 otherwise.
int OsSetEV(int fd, const char* name, const void* value, uint32_t valueLength, uint8_t* status);
// As OsSetEV; value and valueLength are set only for status 0 and a value
// that fits the buffer.
int OsGetEV(int fd, const char* name, void* value, uint32_t valueSize, uint8_t* status,
            uint32_t* valueLength);

// OsKcsExecCmd's request tunnelled through a BMC channel packet instead of
// the KCS interface: 0 when a reply came (the completion code is the
// caller's to test), 1 otherwise.
int OsKcsExecCmd_KLIX(KcsRequest* request);
}

namespace zav::nvram {
inline constexpr uint8_t kNetFn = 0x36;
inline constexpr uint8_t kCommand = 0x02;
inline constexpr uint8_t kOpGet = 4;
inline constexpr uint8_t kOpSet = 5;
inline constexpr uint8_t kStatusNotFound = 0x88;
inline constexpr const char* kRevMode = "ZRHVM6";
inline constexpr const char* kHeartbeat = "ZRHVM8";
inline constexpr const char* kCpuMem = "ZRHVM9";
inline constexpr const char* kDisk = "ZRHVMA";

// The channel packet of OsKcsExecCmd_KLIX: after the 8-byte header, netFn at
// 8, command at 9, u16 request length at 10 and the request from 12; the
// reply carries the completion code at 8 and the response data from 9.
inline constexpr uint16_t kCmdIpmiTunnel = 0x0060;
inline constexpr int kTunnelRequestHead = 12;
inline constexpr int kTunnelReplyHead = 9;
} // namespace zav::nvram
