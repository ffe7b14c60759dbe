// Parsers and rules behind the host-OS tables: one line of "df" and of
// "ps -cCu", the release-date encoding and the software classification.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::hostos {

struct DfLine {
    char name[128];
    uint64_t sizeBytes;
    uint64_t usedBytes;
    uint64_t availBytes;
    char percent[16];
    char mount[256];
};

// Six blank-separated fields; false when the line has fewer.
bool parseDfLine(const char* line, DfLine* out);

struct PsLine {
    unsigned long worldId;
    unsigned long cageId;
    char worldName[64];
    char user[32];
    char command[128];    // first word of the command column
    char parameters[128]; // the rest, up to a double blank or the line end
};

// Column of "Command" in the header, 0 when absent; -1 when the header has
// no "WID".
int psCommandColumn(const char* header);
// False for lines the tables skip (unparsable, cage id 0, empty world name).
bool parsePsLine(const char* line, int commandColumn, PsLine* out);

// DateAndTime (8 bytes) of an inventory release-date text.
void releaseDateToDateAndTime(const char* text, uint8_t out[8]);

// hrSWInstalledType: 4 application, 3 operating system.
int installedType(const char* vendor, const char* name);
bool isMakerVendor(const char* vendor);
// Components left out of the software-version table.
bool swVerExcluded(const char* name);

struct SwVerClass {
    int status;
    int category;
    char directory[128];
};
SwVerClass swVerClassify(const char* vendor, const char* name);

} // namespace zav::hostos
