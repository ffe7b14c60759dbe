// The entity module's host back end: the physical texts from SMBIOS, the host
// SNMP agent's settings and management address, and the description file
// that tells the host's SNMP agent about the BMC's agent.
#pragma once

#include "smbios.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zav::entity {

// The module's one clock (seconds, as time()); tests put their own in.
time_t now();
void setClock(time_t (*clock)()); // nullptr: time()

// ---------------------------------------------------------------- physical

// "mm/dd/yyyy" as an 8-byte DateAndTime (year big-endian, month, day, then
// zero time). Reads only the characters that are there.
void biosDateToDateAndTime(const char* date, uint8_t out[8]);

struct PhysicalTexts {
    char descr[256];
    char firmwareRev[64];
    char serial[32]; // at most 31 characters
    char mfgName[64];
    char modelName[128];
    uint8_t mfgDate[8];
    char uris[266]; // "urn:uuid:" and the UUID text
};

// From the system record (type 1) and the BIOS record (type 0); either may
// be missing, which leaves its texts empty.
void derivePhysical(const SmBiosSystemInfo* system, const SmBiosBiosInfo* bios,
                    PhysicalTexts* out);

// ---------------------------------------------------------------- logical

inline constexpr size_t kTextField = 128; // community, engine id: 127 characters
inline constexpr size_t kAddressField = 64;

struct LogicalState {
    time_t savedMtime = 0; // of /etc/vmware/snmp.xml when last parsed
    time_t nextPoll = 0;
    bool enabled = false;
    char community[kTextField] = {};
    char engineId[kTextField] = {};        // as last read
    char contextEngineId[kTextField] = {}; // the engine id while users exist
    char address[kAddressField] = {};
    bool ipv6 = false;
    char description[256] = {};
};

// Output of "localcli --formatter=xml system snmp get": the first line must
// say "xml".
bool looksLikeXml(const std::vector<std::string>& lines);
// Reads the settings into state (enabled flag; community and context engine
// id while enabled).
void parseSnmpGet(const std::vector<std::string>& lines, LogicalState* state);
// Reads the management address from the interface script's output; the
// domain starts as IPv4 and the address stays when none qualifies.
void parseInterfaceScript(const std::vector<std::string>& lines, LogicalState* state);
// "<product> SNMP Agent over IPv4|IPv6".
void buildDescription(const char* productName, LogicalState* state);

// The logical poll: at most every 120 s, reads the settings when snmp.xml
// has changed and, while the agent is enabled, the address.
void pollLogical(LogicalState* state);

// ---------------------------------------------------------------- description file

std::string descriptionFileText(const char* community, const char* address);
// Writes the file through a new temporary file in its folder, renamed over
// it. False (nothing changed) on any failure.
bool writeDescriptionFile(const char* path, const std::string& text);

// The output lines of a fixed command; false when it cannot be started.
bool commandLines(const char* command, std::vector<std::string>* lines);

} // namespace zav::entity
