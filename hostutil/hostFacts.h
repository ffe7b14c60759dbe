// Facts about the host: the hypervisor's identity, memory figures, uptime,
// and the trims applied to texts from firmware and command output.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct {
    char productName[128];
    char description[128];
    char longDescription[256];
    char systemRole[128];
    char systemRoleDetail[32];
    char versionText[128];
    char sysDescr[256];
    uint32_t buildNumber;
} DistroId;

// Figures in MB.
typedef struct {
    uint32_t totalPhys;
    uint32_t freePhys;
    uint32_t totalVirt;
    uint32_t freeVirt;
} HostMemInfo;

extern DistroId g_distro_id;

void getDistro(DistroId* out);
unsigned get_distro(void);
// 0 with the figures stored; -1 when a command could not be started or
// printed none of its figures (the output is then left as it was).
int getMemInfoFromVsish(HostMemInfo* out);
uint32_t getSysUpTime(void);

void truncAtNonAlnum(char* text, size_t length);
void truncAtParen(char* text, size_t length);
void trimToAlnum(char* text, size_t length);
void rtrimNonPrint(char* text);
}

namespace zav::host {
// Builds a DistroId from the host as getDistro's first call does, without
// touching the process-wide copy (tests use it with other host profiles).
void buildDistro(DistroId* out);
} // namespace zav::host
