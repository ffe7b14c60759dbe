#include "logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <syslog.h>

int g_debugEnabled = 0;
int g_qrndDebugEnabled = 0;

namespace zav::log {

bool fileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool isRootOwnedFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && st.st_uid == 0;
}

namespace {

struct CategoryRule {
    const char* marker;
    const char* token;  // nullptr: every message passes
    const char* token2; // a second token that also passes, or nullptr
    bool rootOnly;
};

constexpr CategoryRule debugCategoryMarkers[] = {
    {"/scratch/log/zavdiag.text", "vyrApi", nullptr, true},
    {"/tmp/zavAll.text", nullptr, nullptr, false},
    {"/tmp/zavd.text", "zavd", nullptr, false},
    {"/tmp/entity.text", "entity", nullptr, false},
    {"/tmp/kvrnic.text", "kvrNic", nullptr, false},
    {"/tmp/kvrnic2.text", "kvrnic", nullptr, false},
    {"/tmp/kvride.text", "ide", nullptr, false},
    {"/tmp/kvrsas.text", "sas", nullptr, false},
    {"/tmp/kvrfca.text", "fca", nullptr, false},
    {"/tmp/kvrseusb.text", "usb", nullptr, false},
    {"/tmp/kvrsepci.text", "pci", nullptr, false},
    {"/tmp/pciedisk.text", "pcie", nullptr, false},
    {"/tmp/iscsi.text", "iscsi", nullptr, false},
    {"/tmp/kvrhost.text", "kvrHost", nullptr, false},
    {"/tmp/kvrhoswver.text", "kvrHoSwVer", nullptr, false},
    {"/tmp/jox.text", "bb", "jox", false},
    {"/tmp/smbios.text", "smbios", nullptr, false},
    {"/tmp/utils.text", "utils", nullptr, false},
    {"/tmp/vyr.text", "vyrApi", nullptr, false},
};

// The formatted text is written with "%s" so a '%' that came in through an
// argument is never interpreted a second time.
void writeLine(int priority, const char* text) {
    openlog(kIdent, LOG_PID, LOG_DAEMON);
    syslog(priority, "%s", text);
    closelog();
}

void vwrite(int priority, const char* fmt, va_list ap) {
    char line[kLineSize];
    vsnprintf(line, sizeof line, fmt, ap);
    writeLine(priority, line);
}

} // namespace
} // namespace zav::log

using namespace zav::log;

extern "C" {

void logWithPriority(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite(priority, fmt, ap);
    va_end(ap);
}

void logInfo(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite(LOG_INFO, fmt, ap);
    va_end(ap);
}

void logInfoUnmasked(const char* fmt, ...) {
    setlogmask(255);
    va_list ap;
    va_start(ap, fmt);
    vwrite(LOG_INFO, fmt, ap);
    va_end(ap);
}

void logDebug(const char* fmt, ...) {
    if (!g_debugEnabled)
        return;
    char line[kLineSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (isDebugCategoryEnabled(line))
        writeLine(LOG_INFO, line);
}

void logQrndDebug(const char* fmt, ...) {
    if (!g_qrndDebugEnabled)
        return;
    va_list ap;
    va_start(ap, fmt);
    vwrite(LOG_INFO, fmt, ap);
    va_end(ap);
}

void initDebugSwitch(void) {
    g_debugEnabled =
        (isRootOwnedFile(kDebugSwitchTmp) || isRootOwnedFile(kDebugSwitchDiag)) ? 1 : 0;
}

int isCvsrvDebugEnabled(void) {
    return fileExists(kCvsrvDebugSwitch) ? 1 : 0;
}

int isDebugCategoryEnabled(const char* message) {
    for (const CategoryRule& rule : debugCategoryMarkers) {
        bool present = rule.rootOnly ? isRootOwnedFile(rule.marker) : fileExists(rule.marker);
        if (!present)
            continue;
        if (rule.token == nullptr || strstr(message, rule.token) != nullptr ||
            (rule.token2 != nullptr && strstr(message, rule.token2) != nullptr))
            return 1;
    }
    return 0;
}

void getTimeOfDay(struct timeval* tv) {
    gettimeofday(tv, nullptr);
}

const char* getTimestampString(void) {
    static char stamp[128];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    localtime_r(&tv.tv_sec, &local);
    char date[64];
    strftime(date, sizeof date, "%F %T", &local);
    snprintf(stamp, sizeof stamp, "%s:%d", date, static_cast<int>(tv.tv_usec));
    return stamp;
}

int runSystemCommand(const char* command) {
    return system(command);
}
}
