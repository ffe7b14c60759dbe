/*
 * Parses host configuration text with line reads and substring searches rather than an XML parser.
 * snmpXmlTargets cuts the text between the target tags at semicolons, entryOf splits each piece
 * into address and community, and isTargetAddress decides whether the piece is kept. The callers
 * own the FILE handles, which are read forward from where they stand and neither rewound nor
 * closed here.
 */
#include "revConfig.h"

#include "logging.h"

#include <cctype>
#include <cstring>

namespace qrnd::rev {

bool snmpXmlEnabled(FILE* f) {
    char line[kLineSize];
    bool enabled = false;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strstr(line, "<enable>true") != nullptr)
            enabled = true;
    return enabled;
}

bool isTargetAddress(const std::string& address) {
    if (address.empty())
        return false;
    // The cast matters because isalnum is undefined for a negative char, which a byte above 0x7f
    // can be.
    for (char c : address)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

namespace {

// One "address@port community" entry.
Target entryOf(const char* entry, size_t length) {
    std::string text(entry, length);
    Target t;
    size_t at = text.find('@');
    size_t blank = text.find(' ');
    size_t addressEnd = at != std::string::npos ? at : blank;
    t.address = text.substr(0, addressEnd).substr(0, kAddressMax);
    if (blank != std::string::npos)
        t.community = text.substr(blank + 1).substr(0, kCommunityMax);
    return t;
}

} // namespace

std::vector<Target> snmpXmlTargets(FILE* f) {
    std::vector<Target> targets;
    size_t entries = 0;
    char line[kLineSize];
    while (entries < kMaxTargets && fgets(line, sizeof line, f) != nullptr) {
        const char* open = strstr(line, "<targets>");
        if (open == nullptr)
            continue;
        const char* from = open + strlen("<targets>");
        const char* close = strstr(from, "</targets>");
        if (close == nullptr)
            continue;
        while (entries < kMaxTargets && from < close) {
            const char* semi = static_cast<const char*>(memchr(from, ';', close - from));
            const char* stop = semi != nullptr ? semi : close;
            if (stop > from) {
                Target t = entryOf(from, static_cast<size_t>(stop - from));
                // Refused entries count too, so a bad address among the first three is not made up
                // for by a fourth. Empty pieces, as in "a;;b", do not count.
                entries += 1;
                if (isTargetAddress(t.address))
                    targets.push_back(std::move(t));
                else
                    logInfo("qrnrev: trap target %zu of snmp.xml has no usable address; "
                            "skipped.\n",
                            entries);
            }
            from = stop + 1;
        }
    }
    return targets;
}

std::string vmk0AddressOf(FILE* listing) {
    char line[kLineSize];
    for (int heading = 0; heading < 2; ++heading)
        if (fgets(line, sizeof line, listing) == nullptr)
            return "";
    while (fgets(line, sizeof line, listing) != nullptr) {
        char first[64] = "", second[64] = "";
        // A blank line makes sscanf return EOF, which is below 1, so it is passed over.
        if (sscanf(line, "%63s %63s", first, second) < 1)
            continue;
        if (strstr(first, "vmk0") == nullptr)
            continue;
        return std::string(second).substr(0, kAddressMax);
    }
    return "";
}

} // namespace qrnd::rev
