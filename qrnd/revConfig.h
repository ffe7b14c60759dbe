// What the reverse-mode proxy reads from the host: whether its SNMP agent is
// on, its trap targets, and the IPv4 address of vmk0.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qrnd::rev {

inline constexpr const char* kSnmpXml = "/etc/vmware/snmp.xml";
inline constexpr size_t kMaxTargets = 3;
inline constexpr size_t kAddressMax = 31;
inline constexpr size_t kCommunityMax = 127;
inline constexpr int kLineSize = 4096;

struct Target {
    std::string address;
    std::string community;
};

// True when a line (4096-byte reads) contains "<enable>true".
bool snmpXmlEnabled(FILE* f);
// The first three entries of the "<targets>...</targets>" lines, in file
// order. An entry whose address is neither an IPv4 literal nor a host name
// (letters, digits, '-', '.') is left out with a log line.
std::vector<Target> snmpXmlTargets(FILE* f);
bool isTargetAddress(const std::string& address);

// The vmk0 address from "localcli network ip interface ipv4 get" output: the
// second word of the first line after the two headings whose first word
// contains "vmk0". Empty when there is none.
std::string vmk0AddressOf(FILE* listing);

} // namespace qrnd::rev
