#include "supported.h"

#include "channel.h"
#include "hostCommand.h"
#include "hostFlags.h"
#include "logging.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using zav::supported::kStatusCache;

namespace {

constexpr int kStatusReplySize = 100;
constexpr int kVersionOffset = 16;
constexpr int kDateOffset = 18;
constexpr int kGenerationOffset = 71;

// Rewrites the cache; the daemons run as root, so the file is root's.
void writeCache(int generation) {
    int fd = open(kStatusCache, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    logDebug("Generating file [%s]...\n", kStatusCache);
    char line[32];
    int len = snprintf(line, sizeof line, "Vyr%d\r\n", generation);
    if (write(fd, line, static_cast<size_t>(len)) != len)
        logDebug("utils: Failed to write file [%s]\n", kStatusCache);
    close(fd);
}

// 1 supported, 0 not; the cache is written only after a valid answer.
int askBmc() {
    int fd = openMP(nullptr);
    if (fd == -1) {
        logInfo("get vyrStatus Failed: openMP() failed.\n");
        return 0;
    }
    uint8_t request[8] = {0};
    uint8_t status[kStatusReplySize] = {0};
    int received = 0;
    int rc = getResponse(fd, zav::channel::kCmdStatus, request, sizeof request, status,
                         sizeof status, &received);
    closeMP(fd);
    // The generation byte must have arrived: a short reply says nothing.
    if (rc != 0 || received <= kGenerationOffset) {
        logInfo(" getResponse() for vyrStatus Failed!\n");
        return 0;
    }
    int generation = status[kGenerationOffset];
    logDebug("utils: get vyrStatus Success.  vyrStatus.application is [%d]\n", generation);
    writeCache(generation);
    if (generation != 6) {
        logDebug("utils: System is NOT supported...\n");
        return 0;
    }
    unsigned version = status[kVersionOffset] | (status[kVersionOffset + 1] << 8);
    uint32_t date = 0;
    memcpy(&date, status + kDateOffset, sizeof date); // little-endian host
    logDebug("utils: Detected Vyr6. System IS supported...\n");
    logInfo("Vyr%d: %d.%d (%d/%d/%d)\n", generation, version >> 8, version & 0xFF,
            (date >> 26) + 1990, (date >> 22) & 0xF, (date >> 17) & 0x1F);
    return 1;
}

} // namespace

extern "C" int checkSystemSupported(void) {
    if (g_isVyr7OrAbove)
        return 1;
    logDebug("utils: check if system is supported...\n");
    logDebug("utils: Looking for file [%s]...\n", kStatusCache);
    if (zav::log::isRootOwnedFile(kStatusCache)) {
        logDebug("utils: Found file\n");
        FILE* f = fopen(kStatusCache, "r");
        if (f != nullptr) {
            char line[128] = {0};
            int generation = 0;
            if (fgets(line, sizeof line, f) != nullptr && sscanf(line, "Vyr%d", &generation) != 1)
                generation = 0;
            logDebug("utils: Read from file Vyr status [%d]\n", generation);
            fclose(f);
            if (generation == 6) {
                logDebug("utils: Detected Vyr6. System IS supported...\n");
                return 1;
            }
            return 0;
        }
        logDebug("utils: Failed to open file [%s]. Will pull info directly from vyr...\n",
                 kStatusCache);
    } else {
        logDebug("utils: File not Found.  Pulling info from Vyr...\n");
    }
    int supported = askBmc();
    logDebug("utils: returning system supported flag = [%d].\n", supported);
    return supported;
}

namespace {

// Value of a "   Name: 0x1234" line of the PCI list, or -1.
long pciField(const char* line, const char* name) {
    while (*line == ' ' || *line == '\t')
        ++line;
    size_t n = strlen(name);
    if (strncmp(line, name, n) != 0 || line[n] != ':')
        return -1;
    char* end = nullptr;
    long value = strtol(line + n + 1, &end, 16);
    return end == line + n + 1 ? -1 : value;
}

struct PciBlock {
    long vendor = -1, device = -1, subVendor = -1, subDevice = -1;
    bool matches(int generation) const {
        if (vendor != 0x103C || device != 0x3307)
            return false;
        if (generation != 5)
            return true;
        return subVendor == 0x1590 && (subDevice == 0x00E4 || subDevice == 0x027F);
    }
};

} // namespace

extern "C" int system_is_supported(int generation) {
    zav::host::HostCommand cmd;
    if (!cmd.startShell("/sbin/localcli hardware pci list")) {
        logInfo("system_is_supported(): Error popen\n");
        return 0;
    }
    char line[512];
    PciBlock block;
    int supported = 0;
    while (!supported && cmd.readLine(line, sizeof line)) {
        if (line[0] != ' ' && line[0] != '\t' && line[0] != '\0') {
            // An unindented address line starts the next device's block.
            supported = block.matches(generation);
            block = PciBlock();
            continue;
        }
        long v;
        if ((v = pciField(line, "Vendor ID")) >= 0)
            block.vendor = v;
        else if ((v = pciField(line, "Device ID")) >= 0)
            block.device = v;
        else if ((v = pciField(line, "SubVendor ID")) >= 0)
            block.subVendor = v;
        else if ((v = pciField(line, "SubDevice ID")) >= 0)
            block.subDevice = v;
    }
    if (!supported)
        supported = block.matches(generation);
    return supported ? 1 : 0;
}
