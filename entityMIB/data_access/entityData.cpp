#include "entityData.h"

#include "../entitySettings.h"
#include "hostCommand.h"
#include "hostFacts.h"
#include "logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zav::entity {

namespace {

time_t (*g_clock)() = nullptr;

bool contains(const std::string& line, const char* what) {
    return line.find(what) != std::string::npos;
}

// Copies at most size - 1 characters and ends the copy.
void copyCut(char* field, size_t size, const char* text, size_t len) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(field, text, n);
    field[n] = '\0';
}

void copyCut(char* field, size_t size, const char* text) {
    copyCut(field, size, text, strnlen(text, size - 1));
}

// The text between the first '>' and the next '<' (to the line's end
// without one).
void textBetweenTags(const std::string& line, char* out, size_t size) {
    size_t open = line.find('>');
    if (open == std::string::npos) {
        out[0] = '\0';
        return;
    }
    size_t close = line.find('<', open + 1);
    size_t end = close == std::string::npos ? line.size() : close;
    copyCut(out, size, line.data() + open + 1, end - open - 1);
}

// The second blank-separated token from `from` on, without the characters
// the script's printing adds (u ' , ] }), cut to the field.
void addressToken(const char* from, const char* end, char* out, size_t size) {
    const char* p = from;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (p < end && !blank(*p)) // the first token
        ++p;
    while (p < end && blank(*p))
        ++p;
    size_t n = 0;
    for (; p < end && !blank(*p); ++p) {
        if (strchr("u',]}", *p) != nullptr)
            continue;
        if (n + 1 < size)
            out[n++] = *p;
    }
    out[n] = '\0';
}

size_t findFrom(const std::vector<std::string>& lines, size_t from, const char* what) {
    for (size_t i = from; i < lines.size(); ++i)
        if (contains(lines[i], what))
            return i;
    return lines.size();
}

} // namespace

time_t now() {
    return g_clock != nullptr ? g_clock() : time(nullptr);
}

void setClock(time_t (*clock)()) {
    g_clock = clock;
}

// ---------------------------------------------------------------- physical

void biosDateToDateAndTime(const char* date, uint8_t out[8]) {
    memset(out, 0, 8);
    size_t len = strnlen(date, 10);
    auto number = [&](size_t at, size_t count) {
        char part[5] = {};
        if (at < len)
            copyCut(part, sizeof part, date + at, (len - at < count) ? len - at : count);
        return atoi(part);
    };
    int month = number(0, 2);
    int day = number(3, 2);
    int year = number(6, 4);
    out[0] = static_cast<uint8_t>((year >> 8) & 0xFF);
    out[1] = static_cast<uint8_t>(year & 0xFF);
    out[2] = static_cast<uint8_t>(month);
    out[3] = static_cast<uint8_t>(day);
}

void derivePhysical(const SmBiosSystemInfo* system, const SmBiosBiosInfo* bios,
                    PhysicalTexts* out) {
    memset(out, 0, sizeof *out);
    if (system != nullptr) {
        snprintf(out->descr, sizeof out->descr, "%s %s", system->manufacturer,
                 system->productName);
        copyCut(out->serial, sizeof out->serial, system->serialNumber);
        copyCut(out->mfgName, sizeof out->mfgName, system->manufacturer);
        copyCut(out->modelName, sizeof out->modelName, system->productName);
        logDebug("entity_vmware:  entPhysicalUris\n");
        snprintf(out->uris, sizeof out->uris, "urn:uuid:%s", system->uuid);
    }
    if (bios != nullptr) {
        logDebug("entity_vmware:  biosInfo version = %s\n", bios->version);
        copyCut(out->firmwareRev, sizeof out->firmwareRev, bios->version);
        logDebug("entity_vmware:  biosInfo date = %s\n", bios->releaseDate);
        biosDateToDateAndTime(bios->releaseDate, out->mfgDate);
    }
}

// ---------------------------------------------------------------- logical

bool looksLikeXml(const std::vector<std::string>& lines) {
    return !lines.empty() && contains(lines[0], "xml");
}

void parseSnmpGet(const std::vector<std::string>& lines, LogicalState* state) {
    const size_t n = lines.size();
    char community[kTextField] = {};
    size_t at = findFrom(lines, 0, "communities");
    size_t next = 0;
    if (at < n) {
        next = at + 2; // the list's opening line comes first
        if (next < n && contains(lines[next], "<string>")) {
            textBetweenTags(lines[next], community, sizeof community);
            logDebug("entity_vmware:  community string found\n");
            ++next;
        }
    }

    state->enabled = false;
    size_t enable = findFrom(lines, next, "enable");
    if (enable < n)
        state->enabled = enable + 1 < n && contains(lines[enable + 1], "true");
    logDebug("entity_vmware:  snmpEnabled value is [ %d ]\n", state->enabled ? 1 : 0);
    if (!state->enabled)
        return;

    copyCut(state->community, sizeof state->community, community);
    state->contextEngineId[0] = '\0';
    next = enable + 2;
    size_t engine = findFrom(lines, next, "engineid");
    if (engine + 1 < n && contains(lines[engine + 1], "<string>")) {
        textBetweenTags(lines[engine + 1], state->engineId, sizeof state->engineId);
        logDebug("entity_vmware:  engineId is [ %s ]\n", state->engineId);
        next = engine + 2;
    }
    size_t users = findFrom(lines, next, "\"users\"");
    if (users + 2 < n && contains(lines[users + 2], "<string>")) {
        logDebug("entity_vmware: detected Users exist!\n");
        copyCut(state->contextEngineId, sizeof state->contextEngineId, state->engineId);
    }
}

void parseInterfaceScript(const std::vector<std::string>& lines, LogicalState* state) {
    state->ipv6 = false;
    size_t v4 = findFrom(lines, 0, "IPv4");
    if (v4 == lines.size())
        return;
    const std::string& line = lines[v4];
    size_t address = line.find("Address");
    if (address != std::string::npos) {
        logDebug("entity_vmware:  Found IPv4 address!!\n");
        addressToken(line.data() + address, line.data() + line.size(), state->address,
                     sizeof state->address);
        logDebug("entity_vmware: IPv4 address: [%s]\n", state->address);
        return;
    }
    if (v4 + 1 >= lines.size() || !contains(lines[v4 + 1], "IPv6"))
        return;
    const std::string& v6 = lines[v4 + 1];
    for (size_t entry = v6.find('{'); entry != std::string::npos;) {
        size_t following = v6.find('{', entry + 1);
        size_t end = following == std::string::npos ? v6.size() : following;
        size_t at = v6.find("Address", entry);
        if (at != std::string::npos && at < end) {
            char candidate[kAddressField];
            addressToken(v6.data() + at, v6.data() + end, candidate, sizeof candidate);
            logDebug("entity_vmware: Scanned ipv6: [ %s ]\n", candidate);
            if (strncmp(candidate, "fe80", 4) == 0) {
                logDebug("entity_vmware:  Detected Scope link local. get next ipv6...\n");
            } else {
                logDebug("entity_vmware: Found valid IPv6 address!!\n");
                copyCut(state->address, sizeof state->address, candidate);
                state->ipv6 = true;
                logDebug("entity_vmware:  IPv6 address: [%s]\n", state->address);
                return;
            }
        }
        entry = following;
    }
}

void buildDescription(const char* productName, LogicalState* state) {
    snprintf(state->description, sizeof state->description, "%.222s SNMP Agent over %s",
             productName, state->ipv6 ? "IPv6" : "IPv4");
}

void pollLogical(LogicalState* state) {
    time_t t = now();
    if (t < state->nextPoll)
        return;
    state->nextPoll = t + kLogicalPollSeconds;
    logDebug("entity:  time to Poll logical entity mib data...");

    struct stat st;
    time_t mtime = stat(kHostSnmpXml, &st) == 0 ? st.st_mtime : 0;
    std::vector<std::string> lines;
    if (!commandLines(kSnmpGetCommand, &lines)) {
        logDebug("netsnmp_arch_entityLogical_container_load(): Unable to popen localcli system "
                 "snmp get \n");
        return;
    }
    if (!looksLikeXml(lines)) {
        logDebug("Unexpected contents in localcli system snmp get output.  get_entlogdata() "
                 "Failed.\n");
        return;
    }
    logDebug("entity_vmware: snmpXmlCurrTime = 0x%x, prevTimeStamp = 0x%x\n",
             static_cast<unsigned>(mtime), static_cast<unsigned>(state->savedMtime));
    if (mtime > state->savedMtime) {
        logDebug("entity_vmware:  Detected CHANGE IN VMWARE SNMP XML FILE!\n");
        state->savedMtime = mtime;
        parseSnmpGet(lines, state);
    }
    if (!state->enabled)
        return;

    char command[256];
    snprintf(command, sizeof command, "python %s/intf-mgmt.py", kScriptDir);
    if (!commandLines(command, &lines)) {
        logDebug("netsnmp_arch_entityLogical_container_load(): Unable to popen python "
                 "int-mgmt.py \n");
        return;
    }
    parseInterfaceScript(lines, state);
    DistroId distro;
    getDistro(&distro);
    buildDescription(distro.productName, state);
}

// ---------------------------------------------------------------- description file

std::string descriptionFileText(const char* community, const char* address) {
    std::string text = "<vmw_ent_mib version=\"1.0\">\n"
                       "<logical>\n"
                       "<Descr>BMC SNMP Management Agent</Descr>\n"
                       "<Type>1.3.6.1.2.1</Type>\n";
    text += std::string("<Community>") + community + "</Community>\n";
    text += std::string("<TAddress>") + address + "</TAddress>\n";
    text += "<TDomain>1.3.6.1.2.1.100.1.1</TDomain>\n"
            "<ContextEngineID>None</ContextEngineID>\n"
            "<ContextName>None</ContextName>\n"
            "</logical>\n"
            "</vmw_ent_mib>\n";
    return text;
}

bool writeDescriptionFile(const char* path, const std::string& text) {
    std::string folder(path);
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
    std::string temp;
    int fd = -1;
    // A fresh name each try: O_EXCL refuses a name that is taken, a planted
    // link included.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char name[64];
        snprintf(name, sizeof name, "/.zav.xml.%ld.%d.%d", static_cast<long>(getpid()),
                 static_cast<int>(now() & 0xFFFF), attempt);
        temp = folder + name;
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

bool commandLines(const char* command, std::vector<std::string>* lines) {
    lines->clear();
    host::HostCommand cmd;
    if (!cmd.startShell(command))
        return false;
    char line[4097]; // a longer line is cut
    while (cmd.readLine(line, sizeof line)) {
        size_t len = strlen(line);
        while (len > 0 && line[len - 1] == '\r')
            --len;
        lines->emplace_back(line, len);
    }
    return true;
}

} // namespace zav::entity
