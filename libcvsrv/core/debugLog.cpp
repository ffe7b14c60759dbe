#include "debugLog.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultPrefix = "CVL";
constexpr const char* kDefaultFile = "/tmp/server.debug.log";
constexpr const char* kDefaultTitle = "Debug Log";
constexpr int kDefaultLevel = 15;
constexpr size_t kLineSize = 1024;

struct DebugState {
    bool on = false;
    bool toRead = true;
    std::string prefix = kDefaultPrefix;
    std::string file = kDefaultFile;
    std::string title = kDefaultTitle;
    std::string pathInUse;
    FILE* out = nullptr;
    unsigned char levels[64];
    DebugState() { memset(levels, kDefaultLevel, sizeof levels); }
};

DebugState& state() {
    static DebugState s;
    return s;
}

bool isOffValue(const char* v) {
    return strcasecmp(v, "none") == 0 || strcasecmp(v, "nul") == 0 || strcasecmp(v, "null") == 0 ||
           strcasecmp(v, "/dev/null") == 0;
}

int parseLevel(const char* v) {
    if (v == nullptr)
        return kDefaultLevel;
    if (isdigit(static_cast<unsigned char>(v[0])))
        return static_cast<int>(strtol(v, nullptr, 10) & 15);
    if (v[0] != '\0' && v[1] == '\0') {
        switch (toupper(static_cast<unsigned char>(v[0]))) {
        case 'E':
            return 2;
        case 'W':
            return 4;
        case 'T':
            return 6;
        case 'I':
            return 8;
        case 'S':
            return 10;
        }
    }
    return kDefaultLevel;
}

void DebugLoadSettings() {
    DebugState& s = state();
    if (!s.toRead)
        return;
    s.toRead = false;
    // A root process reads these: ignore them when the process runs set-id.
    const char* log = secure_getenv((s.prefix + "DEBUGLOG").c_str());
    if (log != nullptr) {
        if (isOffValue(log)) {
            s.on = false;
            s.file.clear();
        } else {
            s.file = log;
        }
    }
    s.pathInUse = s.file;
    int level = parseLevel(secure_getenv((s.prefix + "DEBUGLEVEL").c_str()));
    memset(s.levels, level, sizeof s.levels);
}

// The default path sits in a world-writable folder and is shared by several
// root programs: append only to a regular file of our own with one link, never
// through a symlink.
FILE* openLogFile(const char* path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "a");
    if (f == nullptr)
        close(fd);
    return f;
}

void writeBanner(FILE* f, const std::string& title) {
    char dashes[80];
    memset(dashes, '-', 79);
    dashes[79] = '\0';
    time_t now = time(nullptr);
    char when[64];
    if (ctime_r(&now, when) == nullptr)
        snprintf(when, sizeof when, "\n");
    fprintf(f, "%s\n\n\t\t%s -  Libcvsrv Version 4.1.0\n\n\t\t%s\n%s\n\n", dashes, title.c_str(),
            when, dashes);
}

void DebugWriteLine(const char* format, va_list args) {
    DebugState& s = state();
    char line[kLineSize];
    size_t prefixLen = 0;
    if (s.prefix != kDefaultPrefix) {
        int n = snprintf(line, sizeof line, "<%s> ", s.prefix.c_str());
        prefixLen = n < 0 ? 0 : (static_cast<size_t>(n) < kLineSize ? n : kLineSize - 1);
    }
    line[prefixLen] = '\0';
    if (vsnprintf(line + prefixLen, kLineSize - prefixLen, format, args) < 0)
        line[prefixLen] = '\0';

    if (s.out == nullptr && !s.pathInUse.empty()) {
        s.out = openLogFile(s.pathInUse.c_str());
        if (s.out == nullptr) {
            fprintf(stderr, "Failed to open log file: %s\n", s.pathInUse.c_str());
            s.pathInUse.clear();
        } else {
            writeBanner(s.out, s.title);
        }
    }
    if (s.out == nullptr)
        return;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    const char* text = s.file == kDefaultFile ? line : line + prefixLen;
    fprintf(s.out, "%04d/%02d/%02d %02d:%02d:%02d.%03d %s", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000),
            text);
    fflush(s.out);
}

} // namespace

void DebugReset() {
    DebugState& s = state();
    if (s.toRead)
        return;
    if (s.out != nullptr) {
        fputc('\n', s.out);
        fclose(s.out);
        s.out = nullptr;
    }
    s.toRead = true;
    s.prefix = kDefaultPrefix;
    s.file = kDefaultFile;
    s.title = kDefaultTitle;
    s.pathInUse.clear();
    s.on = false;
}

void DebugInit(const char* prefix, const char* file, const char* title) {
    DebugReset();
    DebugState& s = state();
    s.on = true;
    if (prefix != nullptr)
        s.prefix = prefix;
    if (file != nullptr)
        s.file = file;
    if (title != nullptr)
        s.title = title;
    s.toRead = true;
    DebugLoadSettings();
}

bool DebugIsEnabled(int code) {
    DebugLoadSettings();
    DebugState& s = state();
    return s.on && (code & 15) <= s.levels[(code >> 8) & 63];
}

void DebugPrintV(const char* format, va_list args) {
    DebugLoadSettings();
    if (!state().on || format == nullptr)
        return;
    va_list copy;
    va_copy(copy, args);
    DebugWriteLine(format, copy);
    va_end(copy);
}

void DebugPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    DebugPrintV(format, args);
    va_end(args);
}

int DebugSetLevel(int code, int level) {
    DebugState& s = state();
    if (code == -1) {
        memset(s.levels, level & 15, sizeof s.levels);
        return 0;
    }
    int category = (code >> 8) & 63;
    int old = s.levels[category];
    s.levels[category] = static_cast<unsigned char>(level & 15);
    return old;
}

void DebugRefreshSettings() {
    DebugLoadSettings();
}

void DebugHexDump(const void* bytes, size_t count) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    if (p == nullptr)
        return;
    for (size_t off = 0; off < count; off += 16) {
        char line[96];
        int n = snprintf(line, sizeof line, "%04X: ", static_cast<unsigned>(off));
        AppendHexDumpRow(line, sizeof line, n, p, count, off);
        DebugPrint("%s\n", line);
    }
}

int AppendHexDumpRow(char* line, size_t size, int n, const unsigned char* p, size_t count,
                     size_t off) {
    for (size_t i = 0; i < 16; ++i) {
        if (off + i < count)
            n += snprintf(line + n, size - n, "%c%02X", i == 8 ? '-' : ' ', p[off + i]);
        else
            n += snprintf(line + n, size - n, "   ");
    }
    n += snprintf(line + n, size - n, "  ");
    for (size_t i = 0; i < 16; ++i) {
        unsigned char c = off + i < count ? p[off + i] : ' ';
        line[n++] = isprint(c) ? static_cast<char>(c) : '.';
    }
    line[n] = '\0';
    return n;
}
