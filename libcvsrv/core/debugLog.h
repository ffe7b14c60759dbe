// Debug log of the service library: off until DebugInit; the file and level come
// from <prefix>DEBUGLOG and <prefix>DEBUGLEVEL. A code is (category << 8) | level.
#pragma once

#include <cstdarg>
#include <cstddef>

inline constexpr int CVSRV_DEBUG_ERROR = 2;
inline constexpr int CVSRV_DEBUG_WARNING = 4;
inline constexpr int CVSRV_DEBUG_TRACE = 8;
inline constexpr int CVSRV_DEBUG_PROTOCOL = 10;

// Each argument may be null to keep its default ("CVL", "/tmp/server.debug.log",
// "Debug Log").
void DebugInit(const char* prefix, const char* file, const char* title);
void DebugReset();
bool DebugIsEnabled(int code);
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugPrintV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Returns the previous level of the code's category; code -1 sets every category
// and returns 0.
int DebugSetLevel(int code, int level);
void DebugRefreshSettings();
void DebugHexDump(const void* bytes, size_t count);
// Appends the hex and text columns of the 16-byte row at offset off to line,
// which holds n characters already and has room for at least n + 68 more.
int AppendHexDumpRow(char* line, size_t size, int n, const unsigned char* bytes, size_t count,
                     size_t off);

// Test then print, the pair every log call of the library is made of.
#define CVSRV_DEBUG(code, ...)                                                                     \
    do {                                                                                           \
        if (DebugIsEnabled(code))                                                                  \
            DebugPrint(__VA_ARGS__);                                                               \
    } while (0)
