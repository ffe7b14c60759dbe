#include "hostFacts.h"

#include "hostCommand.h"
#include "logging.h"
#include "vmkuser.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sysinfo.h>

DistroId g_distro_id;

namespace {

bool g_distroBuilt = false;

// Reads the first line of a fixed command's output into buf (at most
// size - 1 characters, line end removed). False when it cannot be started.
bool firstLineOf(const char* command, char* buf, size_t size) {
    memset(buf, 0, size);
    zav::host::HostCommand cmd;
    if (!cmd.startShell(command))
        return false;
    cmd.readLine(buf, size);
    return true;
}

void appendf(char* buf, size_t size, const char* fmt, long value) {
    size_t used = strnlen(buf, size);
    if (used + 1 < size)
        snprintf(buf + used, size - used, fmt, value);
}

// Value of "label:<number>" at the start of a line (after blanks), as u64.
bool figureAfter(const char* line, const char* label, uint64_t* value) {
    while (*line == ' ' || *line == '\t')
        ++line;
    size_t n = strlen(label);
    if (strncmp(line, label, n) != 0)
        return false;
    const char* digits = line + n;
    while (*digits == ' ' || *digits == '\t')
        ++digits;
    if (!isdigit(static_cast<unsigned char>(*digits)))
        return false;
    *value = strtoull(digits, nullptr, 10);
    return true;
}

struct Wanted {
    const char* contains;
    const char* label;
    const char* logFormat;
    uint64_t kb = 0;
};

// Runs the command and fills the wanted figures (the last matching line
// counts). False when it cannot be started or printed none of them.
bool readFigures(const char* command, Wanted* wanted, size_t count) {
    zav::host::HostCommand cmd;
    if (!cmd.startShell(command))
        return false;
    bool any = false;
    char line[1024];
    while (cmd.readLine(line, sizeof line)) {
        for (size_t i = 0; i < count; ++i) {
            if (strstr(line, wanted[i].contains) == nullptr)
                continue;
            if (figureAfter(line, wanted[i].label, &wanted[i].kb)) {
                any = true;
                logDebug(wanted[i].logFormat, wanted[i].kb);
            }
        }
    }
    return any;
}

// Copies text into a fixed field, cut to the field's size.
void cutInto(char* field, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

bool isAlnum(char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0;
}

} // namespace

namespace zav::host {

void buildDistro(DistroId* d) {
    memset(d, 0, sizeof *d);
    char line[256];
    if (firstLineOf("uname -a", line, sizeof line))
        snprintf(d->sysDescr, sizeof d->sysDescr, "%s", line);
    logDebug("kvrHost getDistro():  g_distro_id.sysDescr is [%s]\n", d->sysDescr);

    VmkuserVersionInfo info;
    VmkuserVersion_GetUniqueSystemVersion(&info);
    logDebug("kvrHost getDistro(): Product:        [%s]\n", info.product);
    logDebug("kvrHost getDistro(): ProductVersion: [%s]\n", info.productVersion);
    logDebug("kvrHost getDistro(): releaseUpdate:  [%s]\n", info.releaseUpdate);
    logDebug("kvrHost getDistro(): releasePatch:   [%s]\n", info.releasePatch);
    logDebug("kvrHost getDistro(): Build           [%d]\n", info.build);
    snprintf(d->productName, sizeof d->productName, "%s", info.product);
    int major = atoi(info.productVersion);

    char description[256] = "";
    if (major < 9) {
        logDebug("kvrHost getDistro(): Using legacy version format for vSphere %d.x\n", major);
        int update = atoi(info.releaseUpdate);
        int patch = atoi(info.releasePatch);
        snprintf(description, sizeof description, "%s %s Build-%d", info.product,
                 info.productVersion, info.build);
        snprintf(d->versionText, sizeof d->versionText, "%s Build-%d", info.productVersion,
                 info.build);
        if (update >= 1) {
            appendf(description, sizeof description, " Update %ld", update);
            appendf(d->versionText, sizeof d->versionText, " Update %ld", update);
        }
        if (patch >= 1) {
            appendf(description, sizeof description, " Patch %ld", patch);
            appendf(d->versionText, sizeof d->versionText, " Patch %ld", patch);
        }
    } else {
        logDebug("kvrHost getDistro(): Detected vSphere 9.x or later, using vmware -r output\n");
        char release[128];
        if (!firstLineOf("vmware -r", release, sizeof release)) {
            logDebug("kvrHost getDistro(): Failed to execute vmware -r, falling back to old "
                     "format\n");
            snprintf(d->versionText, sizeof d->versionText, "%s Build-%d", info.productVersion,
                     info.build);
            snprintf(description, sizeof description, "%s %s Build-%d", info.product,
                     info.productVersion, info.build);
        } else {
            logDebug("kvrHost getDistro(): vmware -r output: [%s]\n", release);
            if (release[0] == '\0') {
                snprintf(description, sizeof description, "%s", d->sysDescr);
            } else {
                snprintf(description, sizeof description, "%s", release);
                const char* marker = strstr(release, "VMware ESXi ");
                snprintf(d->versionText, sizeof d->versionText, "%s",
                         marker ? marker + strlen("VMware ESXi ") : release);
            }
        }
    }
    cutInto(d->description, sizeof d->description, description);
    cutInto(d->longDescription, sizeof d->longDescription, description);
    rtrimNonPrint(d->description);
    rtrimNonPrint(d->longDescription);
    snprintf(d->systemRole, sizeof d->systemRole, "Server");
    snprintf(d->systemRoleDetail, sizeof d->systemRoleDetail, "Server_3");
    d->buildNumber = static_cast<uint32_t>(info.build);
}

} // namespace zav::host

extern "C" {

void getDistro(DistroId* out) {
    logDebug("kvrHost getDistro() start... \n");
    if (!g_distroBuilt) {
        logDebug("kvrHost getDistro() not yet initialized... \n");
        zav::host::buildDistro(&g_distro_id);
        g_distroBuilt = true;
        logDebug("kvrHost getDistro(): Done.  Return.\n");
    } else {
        logDebug("kvrHost getDistro() already initialized. Copying global distro to "
                 "requestor... \n");
    }
    if (out != nullptr)
        *out = g_distro_id;
}

unsigned get_distro(void) {
    char version[128];
    memset(version, 0, sizeof version);
    zav::host::HostCommand cmd;
    if (!cmd.startShell("localcli system version get | awk '/Version:/{print $2}'")) {
        logDebug("utils: %s: popen FAILED!.\n", "get_distro");
        return 0;
    }
    if (!cmd.readLine(version, sizeof version)) {
        logDebug("utils: %s: get ESXi version FAILED!\n", "get_distro");
        return 0;
    }
    return static_cast<unsigned char>(version[0]);
}

int getMemInfoFromVsish(HostMemInfo* out) {
    Wanted phys[] = {
        {"Physical memory estimate:", "Physical memory estimate:",
         "kvrHostMem: total Phys Mem in KB [%" PRIu64 "]\n"},
        {"Free:", "Free:", "kvrHostMem: Free Phys Mem in KB  [%" PRIu64 "]\n"},
    };
    Wanted virt[] = {
        {"reserved-memory:", "reserved-memory:",
         "kvrHostMem: total Virtual Mem in KB [%" PRIu64 "]\n"},
        {"available-memory:", "available-memory:",
         "kvrHostMem: Free Virtual Mem in KB  [%" PRIu64 "]\n"},
    };
    // A host that answers nothing keeps the last good figures: publishing 0
    // would look like a host without memory.
    bool ok = readFigures("vsish -e get /memory/comprehensive", phys, 2);
    ok =
        readFigures("vsish -e cat /sched/globalStats/memory/memStats | grep memory", virt, 2) && ok;
    if (!ok) {
        logDebug("kvrHostMem: update_mem_info(): vsish command FAILED!.\n");
        return -1;
    }
    if (out != nullptr) {
        out->totalPhys = static_cast<uint32_t>(phys[0].kb / 1024);
        out->freePhys = static_cast<uint32_t>(phys[1].kb / 1024);
        out->totalVirt = static_cast<uint32_t>(virt[0].kb / 1024);
        out->freeVirt = static_cast<uint32_t>(virt[1].kb / 1024);
    }
    return 0;
}

uint32_t getSysUpTime(void) {
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(info.uptime) * 100);
}

void truncAtNonAlnum(char* text, size_t length) {
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        if (!isAlnum(text[i])) {
            text[i] = '\0';
            return;
        }
    }
}

void truncAtParen(char* text, size_t length) {
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        if (text[i] == '(') {
            text[i] = '\0';
            return;
        }
    }
}

void trimToAlnum(char* text, size_t length) {
    size_t n = strnlen(text, length);
    size_t first = 0;
    while (first < n && !isAlnum(text[first]))
        ++first;
    size_t last = n;
    while (last > first && !isAlnum(text[last - 1]))
        --last;
    char kept[64];
    size_t k = 0;
    for (size_t i = first; i < last && k < sizeof kept - 1; ++i) {
        if (text[i] == ' ' && i + 1 < last && text[i + 1] == ' ')
            break;
        kept[k++] = text[i];
    }
    kept[k] = '\0';
    if (k != length) {
        memset(text, 0, length);
        memcpy(text, kept, k < length ? k : length);
    }
}

void rtrimNonPrint(char* text) {
    size_t n = strlen(text);
    while (n > 1 && (text[n - 1] < '!' || text[n - 1] > '}'))
        text[--n] = '\0';
}
}
