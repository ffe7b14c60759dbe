// The suite's settings in the BMC's non-volatile variables.
#pragma once

#include <cstdint>

extern "C" {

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
} // namespace zav::nvram
