// Syslog lines, switchable debug lines and small shell/time helpers shared by
// every procedural program of the suite.
#pragma once

#include <sys/time.h>

#define ZAV_PRINTF(f, a) __attribute__((format(printf, f, a)))

extern "C" {

extern int g_debugEnabled;
extern int g_qrndDebugEnabled;

void logWithPriority(int priority, const char* fmt, ...) ZAV_PRINTF(2, 3);
void logInfo(const char* fmt, ...) ZAV_PRINTF(1, 2);
void logInfoUnmasked(const char* fmt, ...) ZAV_PRINTF(1, 2);
void logDebug(const char* fmt, ...) ZAV_PRINTF(1, 2);
void logQrndDebug(const char* fmt, ...) ZAV_PRINTF(1, 2);

void initDebugSwitch(void);
int isCvsrvDebugEnabled(void);
int isDebugCategoryEnabled(const char* message);

void getTimeOfDay(struct timeval* tv);
const char* getTimestampString(void);
int runSystemCommand(const char* command);
}

namespace zav::log {

inline constexpr const char* kIdent = "zavdv";
inline constexpr int kLineSize = 512;
inline constexpr const char* kDebugSwitchTmp = "/tmp/zavdebug.text";
inline constexpr const char* kDebugSwitchDiag = "/scratch/log/zavdiag.text";
inline constexpr const char* kCvsrvDebugSwitch = "/scratch/log/libcvsrv.text";

// True when the path exists and belongs to root.
bool isRootOwnedFile(const char* path);
// True when the path exists, whoever owns it.
bool fileExists(const char* path);

} // namespace zav::log
