#include "hostOsData.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zav::hostos {

namespace {

void copyCut(char* field, size_t size, const char* from, size_t n) {
    if (n >= size)
        n = size - 1;
    memcpy(field, from, n);
    field[n] = '\0';
}

bool contains(const char* text, const char* part) {
    return strstr(text, part) != nullptr;
}

} // namespace

bool parseDfLine(const char* line, DfLine* out) {
    memset(out, 0, sizeof *out);
    // Byte figures are 64-bit: every datastore is larger than 2 GiB.
    return sscanf(line, "%127s %" SCNu64 " %" SCNu64 " %" SCNu64 " %15s %255s", out->name,
                  &out->sizeBytes, &out->usedBytes, &out->availBytes, out->percent,
                  out->mount) == 6;
}

int psCommandColumn(const char* header) {
    if (!contains(header, "WID"))
        return -1;
    const char* at = strstr(header, "Command");
    return at ? static_cast<int>(at - header) : 0;
}

bool parsePsLine(const char* line, int commandColumn, PsLine* out) {
    memset(out, 0, sizeof *out);
    if (sscanf(line, "%lu %lu %63s %31s", &out->worldId, &out->cageId, out->worldName, out->user) <
        3)
        return false;
    if (out->cageId == 0 || out->worldName[0] == '\0')
        return false;
    size_t len = strcspn(line, "\n");
    if (commandColumn < 0 || static_cast<size_t>(commandColumn) >= len)
        return true; // no command text on this line
    const char* cmd = line + commandColumn;
    const char* lineEnd = line + len;
    size_t word = strcspn(cmd, " \n");
    if (cmd + word > lineEnd)
        word = static_cast<size_t>(lineEnd - cmd);
    copyCut(out->command, sizeof out->command, cmd, word);
    const char* params = cmd + word;
    if (params < lineEnd)
        ++params; // one separator
    size_t n = 0;
    while (params + n < lineEnd && n < sizeof out->parameters - 1 &&
           !(params[n] == ' ' && params + n + 1 < lineEnd && params[n + 1] == ' '))
        ++n;
    copyCut(out->parameters, sizeof out->parameters, params, n);
    return true;
}

void releaseDateToDateAndTime(const char* text, uint8_t out[8]) {
    // year-month-dayThour:minute:second...; a missing part converts to 0.
    const char delimiters[] = {'-', '-', 'T', ':', ':'};
    int parts[6] = {0, 0, 0, 0, 0, 0};
    const char* pos = text ? text : "";
    bool missing = false;
    for (size_t i = 0; i < sizeof delimiters; ++i) {
        const char* end = missing ? nullptr : strchr(pos, delimiters[i]);
        if (end == nullptr) {
            missing = true;
            continue;
        }
        char part[16];
        copyCut(part, sizeof part, pos, static_cast<size_t>(end - pos));
        parts[i] = atoi(part);
        pos = end + 1;
    }
    if (!missing) {
        char seconds[3] = {0};
        copyCut(seconds, sizeof seconds, pos, strnlen(pos, 2));
        parts[5] = atoi(seconds);
    }
    out[0] = static_cast<uint8_t>((parts[0] >> 8) & 0xFF);
    out[1] = static_cast<uint8_t>(parts[0] & 0xFF);
    for (int i = 1; i < 6; ++i)
        out[i + 1] = static_cast<uint8_t>(parts[i]);
    out[7] = 0;
}

bool isMakerVendor(const char* vendor) {
    return strcmp(vendor, "CVL") == 0 || strcmp(vendor, "Corvale") == 0;
}

int installedType(const char* vendor, const char* name) {
    if (!isMakerVendor(vendor))
        return 3;
    return contains(name, "vyr") || contains(name, "wfo") ? 3 : 4;
}

bool swVerExcluded(const char* name) {
    static const char* const kExcluded[] = {
        "Cisco", "Micron", "dell",   "Atlantic",         "ESXi",   "update", "nvmxnet",
        "lpnic", "SCU",    "irdman", "Broadcom-lsi-msg", "lenovo", "ne1000", "VMware-",
    };
    for (const char* part : kExcluded)
        if (contains(name, part))
            return true;
    return false;
}

namespace {

// Name fragment of the maker's provider component.
constexpr const char* kProviderFragment = "cvl-provider";

// Install folders of the maker's own components, by name fragment.
struct InstallPath {
    const char* fragment;
    const char* directory;
};
constexpr InstallPath kInstallPaths[] = {
    {"zavdv", "/opt/zavdv/bin"},
    {"vnic-enable", "/etc/init.d"},
};

void getComponentInstallPath(const char* name, char* directory, size_t size) {
    for (const InstallPath& path : kInstallPaths) {
        if (contains(name, path.fragment)) {
            snprintf(directory, size, "%s", path.directory);
            return;
        }
    }
}

} // namespace

SwVerClass swVerClassify(const char* vendor, const char* name) {
    SwVerClass c{3, 0, ""};
    if (!isMakerVendor(vendor)) {
        if (!contains(name, "plugin") && !contains(name, "duzirerav")) {
            c.category = 2;
            snprintf(c.directory, sizeof c.directory, "/usr/lib/vmware/vmkmod");
        } else {
            c.category = 5;
            snprintf(c.directory, sizeof c.directory, "/usr/lib64/vmware");
        }
        return c;
    }
    c.status = 2;
    if (contains(name, "zavd") || contains(name, kProviderFragment)) {
        c.category = 3;
        snprintf(c.directory, sizeof c.directory, "/opt");
    } else if (contains(name, "vyr") || contains(name, "wfo")) {
        c.category = 2;
        snprintf(c.directory, sizeof c.directory, "/usr/lib/vmware/vmkmod");
    } else {
        c.category = 5;
        snprintf(c.directory, sizeof c.directory, "/opt");
    }
    getComponentInstallPath(name, c.directory, sizeof c.directory);
    return c;
}

} // namespace zav::hostos
