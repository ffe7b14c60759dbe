// The vmkernel interfaces, their addresses, switches and uplinks, and the
// IPv4 routes, read from the host's network commands.
#include "nicData.h"

#include "hostCommand.h"
#include "logging.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zav::host::HostCommand;

constexpr const char* kIpv4 = "/sbin/localcli network ip interface ipv4 get";
constexpr const char* kIpv4Count = "/sbin/localcli network ip interface ipv4 get | wc -l";
constexpr const char* kIpv6 = "/sbin/localcli network ip interface ipv6 address list";
constexpr const char* kIpv6Count =
    "/sbin/localcli network ip interface ipv6 address list | wc -l";
constexpr const char* kInterfaces = "/sbin/localcli network ip interface list";
constexpr const char* kStandard = "/sbin/localcli network vswitch standard list";
constexpr const char* kDvs = "/sbin/localcli network vswitch dvs vmware list";
constexpr const char* kRoutes = "/sbin/localcli network ip route ipv4 list";
constexpr const char* kRoutesCount = "/sbin/localcli network ip route ipv4 list | wc -l";
constexpr size_t kMaxSwitches = 256;

template <size_t N> void setText(char (&out)[N], const char* text) {
    snprintf(out, N, "%s", text ? text : "");
}

// Appends " " and text (no blank into an empty field), cut to the room left.
template <size_t N> void appendCut(char (&out)[N], const char* text) {
    size_t len = strnlen(out, N - 1);
    if (len > 0 && len + 1 < N)
        out[len++] = ' ';
    snprintf(out + len, N - len, "%s", text);
}

// The line count of a command less its two header lines; -1 when it cannot run.
int countLines(const char* command) {
    long lines = 0;
    if (!zav::host::commandNumber(command, &lines))
        return -1;
    return lines < 3 ? 0 : static_cast<int>(lines - 2);
}

uint32_t parseV4(const char* text) {
    int a[4] = {};
    sscanf(text, "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]);
    uint8_t b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(a[i]);
    uint32_t out;
    memcpy(&out, b, 4);
    return out;
}

bool startsWith(const char* line, const char* key) {
    return strncmp(line, key, strlen(key)) == 0;
}

const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

struct Switch {
    std::string name;
    std::vector<std::string> uplinks;
    uint32_t mtu = 0;
};

// "Uplinks: a, b" after the key; none when the first character is not printable.
std::vector<std::string> parseUplinks(const char* line, const char* kind) {
    std::vector<std::string> out;
    const char* colon = strchr(line, ':');
    const char* p = colon != nullptr && colon[1] != '\0' ? colon + 2 : "";
    if (!isprint(static_cast<unsigned char>(*p))) {
        logDebug("kvrNic: No uplinks found.  Check next %s entry.\n", kind);
        return out;
    }
    char word[128];
    int used = 0;
    while (out.size() < kMaxUplinks && sscanf(p, "%127s%n", word, &used) == 1) {
        p += used;
        size_t len = strlen(word);
        if (len > 0 && word[len - 1] == ',')
            word[--len] = '\0';
        if (len > 0)
            out.emplace_back(word);
    }
    return out;
}

// Blocks of the switch listings: a line at the left margin starts one; its
// Name, MTU and Uplinks are read by key wherever they stand in it.
bool readSwitches(const char* command, const char* kind, std::vector<Switch>* out) {
    HostCommand cmd;
    if (!cmd.startShell(command))
        return false;
    char line[1024];
    Switch* current = nullptr;
    bool named = false, mtu = false, uplinks = false;
    while (cmd.readLine(line, sizeof line)) {
        if (line[0] != '\0' && line[0] != ' ' && line[0] != '\t' && line[0] != '\r') {
            current = nullptr;
            if (out->size() < kMaxSwitches) {
                out->emplace_back();
                current = &out->back();
                named = mtu = uplinks = false;
            }
            continue;
        }
        if (current == nullptr)
            continue;
        const char* t = skipBlanks(line);
        char value[128];
        if (!named && startsWith(t, "Name:") && sscanf(t, "Name: %127s", value) == 1) {
            current->name = value;
            named = true;
        } else if (!mtu && startsWith(t, "MTU:")) {
            current->mtu = static_cast<uint32_t>(strtoul(t + 4, nullptr, 10));
            mtu = true;
        } else if (!uplinks && startsWith(t, "Uplinks:")) {
            current->uplinks = parseUplinks(t, kind);
            uplinks = true;
        }
    }
    cmd.finish();
    return true;
}

void update_vswitch_names(NicMibVarsT* v) {
    HostCommand cmd;
    if (!cmd.startShell(kInterfaces)) {
        logDebug("kvrNic: update_vswitch_names(): Unable to popen \n");
        return;
    }
    char line[1024];
    IpV4Record* rec = nullptr;
    char portset[64] = "";
    bool expectName = false;
    while (cmd.readLine(line, sizeof line)) {
        if (startsWith(line, "vmk")) { // every interface block starts so
            rec = nullptr;
            expectName = true;
            portset[0] = '\0';
            continue;
        }
        char value[128];
        if (expectName) {
            expectName = false;
            if (sscanf(line, "   Name: %127s", value) == 1)
                for (int i = 0; i < v->ipv4Count; ++i)
                    if (strcmp(v->ipv4[i].name, value) == 0) {
                        rec = &v->ipv4[i];
                        break;
                    }
            continue;
        }
        if (rec == nullptr)
            continue;
        char set[64];
        if (sscanf(line, "   Portset: %63s", set) == 1) {
            setText(portset, set);
        } else if (sscanf(line, "   VDS Name: %63s", set) == 1) {
            setText(rec->vswitch, strcmp(set, "N/A") == 0 ? portset : set);
            rec = nullptr;
        }
    }
    cmd.finish();
    for (int k = 0; k < v->ipv6Count; ++k)
        for (int i = 0; i < v->ipv4Count; ++i)
            if (strcmp(v->ipv4[i].name, v->ipv6[k].name) == 0) {
                setText(v->ipv6[k].vswitch, v->ipv4[i].vswitch);
                break;
            }
}

void update_vmnic_names(NicMibVarsT* v) {
    std::vector<Switch> switches;
    if (!readSwitches(kStandard, "vSwitch", &switches)) {
        logDebug("kvrNic: update_vmnic_names(): Unable to popen \n");
        return;
    }
    if (!readSwitches(kDvs, "dvSwitch", &switches)) {
        logDebug("kvrNic: update_vmnic_names(): Unable to popen \n");
        return;
    }
    for (int i = 0; i < v->ipv4Count; ++i) {
        IpV4Record& r = v->ipv4[i];
        for (const Switch& s : switches) {
            if (s.name != r.vswitch)
                continue;
            r.uplinkCount = static_cast<uint32_t>(s.uplinks.size());
            for (size_t k = 0; k < s.uplinks.size(); ++k) {
                setText(r.uplinks[k], s.uplinks[k].c_str());
                r.uplinkIfIndex[k] = 0;
            }
            r.mtu = s.mtu;
            break;
        }
    }
    for (int k = 0; k < v->ipv6Count; ++k) {
        IpV6Record& r6 = v->ipv6[k];
        for (int i = 0; i < v->ipv4Count; ++i) {
            const IpV4Record& r = v->ipv4[i];
            if (strcmp(r.vswitch, r6.vswitch) != 0)
                continue;
            r6.uplinkCount = r.uplinkCount;
            memcpy(r6.uplinks, r.uplinks, sizeof r6.uplinks);
            memset(r6.uplinkIfIndex, 0, sizeof r6.uplinkIfIndex);
            break;
        }
    }
}

void update_ipv6_addrs(NicMibVarsT* v) {
    HostCommand cmd;
    if (!cmd.startShell(kIpv6)) {
        logDebug("kvrNic: update_ipv6_addrs(): Unable to popen\n");
        return;
    }
    char line[1024];
    for (int skip = 0; skip < 2 && cmd.readLine(line, sizeof line); ++skip) {
    }
    while (cmd.readLine(line, sizeof line)) {
        char name[128], address[256], prefix[32], type[32];
        if (sscanf(line, "%127s %255s %31s %31s", name, address, prefix, type) != 4)
            continue;
        for (int i = 0; i < v->ipv4Count; ++i) {
            IpV4Record& r = v->ipv4[i];
            if (strcmp(r.name, name) != 0 || 255 - strnlen(r.ipv6Text, 255) <= 41)
                continue;
            appendCut(r.ipv6Text, address);
            r.ipv6PrefixLen = static_cast<uint32_t>(strtoul(prefix, nullptr, 0));
            r.ipv6Origin = strcmp(type, "DHCP") == 0 ? 1 : 2;
            break;
        }
    }
    cmd.finish();
}

void update_ipAddressTable(NicMibVarsT* v, int capacity) {
    HostCommand cmd;
    if (!cmd.startShell(kIpv4)) {
        logDebug("kvrNic: update_ipAddressTable(): Unable to popen\n");
        return;
    }
    char line[1024];
    for (int skip = 0; skip < 2 && cmd.readLine(line, sizeof line); ++skip) {
    }
    int count = 0;
    while (count < capacity && cmd.readLine(line, sizeof line)) {
        char name[128] = "", addr[256] = "", mask[256] = "", bcast[256] = "", type[32] = "";
        if (sscanf(line, "%127s %255s %255s %255s %31s", name, addr, mask, bcast, type) < 1)
            continue; // a blank line is no interface
        IpV4Record& r = v->ipv4[count++];
        setText(r.name, name);
        setText(r.addressText, addr);
        setText(r.netmaskText, mask);
        setText(r.broadcastText, bcast);
        r.ipv4Origin = strcmp(type, "DHCP") == 0 ? 1 : 2;
        if (addr[0] != '\0') {
            r.address = parseV4(addr);
            r.netmask = parseV4(mask);
            int last = 0;
            if (const char* dot = strrchr(bcast, '.'); dot && sscanf(dot, ".%d", &last) == 1)
                r.broadcastFlag = static_cast<uint32_t>(last) & 1;
        }
    }
    cmd.finish();
    v->ipv4Count = count;
    update_ipv6_addrs(v);
    update_vswitch_names(v);
    update_vmnic_names(v);
}

} // namespace

extern "C" {

int nicIpv6TextToBytes(const char* text, uint8_t out[16]) {
    in6_addr a{};
    if (inet_pton(AF_INET6, text, &a) != 1) {
        memset(out, 0, 16);
        return -1;
    }
    memcpy(out, &a, 16);
    return 0;
}

void nicRebuildIpv6(NicMibVarsT* v) {
    free(v->ipv6);
    v->ipv6 = nullptr;
    v->ipv6Count = 0;
    int n = countLines(kIpv6Count);
    if (n < 0)
        logDebug("get_numIPV6s(): Unable to popen \n");
    if (n < 1)
        return;
    v->ipv6 = static_cast<IpV6Record*>(calloc(static_cast<size_t>(n), sizeof(IpV6Record)));
    if (v->ipv6 == nullptr)
        return;
    HostCommand cmd;
    if (!cmd.startShell(kIpv6))
        return;
    char line[1024];
    for (int skip = 0; skip < 2 && cmd.readLine(line, sizeof line); ++skip) {
    }
    int count = 0;
    while (count < n && cmd.readLine(line, sizeof line)) {
        char name[128], address[256], type[32] = "", status[32] = "";
        int prefix = 0;
        if (sscanf(line, "%127s %255s %d %31s %31s", name, address, &prefix, type, status) < 2)
            continue; // a blank line is no address
        IpV6Record& r = v->ipv6[count++];
        setText(r.name, name);
        setText(r.addressText, address);
        r.prefixLen = static_cast<uint32_t>(prefix);
        r.origin = strcmp(type, "STATIC") == 0 ? 2 : 3;
        r.status = startsWith(status, "PREFERRED") ? 1 : 5;
        r.anycast = 1;
        nicIpv6TextToBytes(address, r.address);
        r.addressLen = 16;
    }
    cmd.finish();
    v->ipv6Count = count;
}

void nicRebuildIpv4(NicMibVarsT* v) {
    free(v->ipv4);
    v->ipv4 = nullptr;
    v->ipv4Count = 0;
    int n = countLines(kIpv4Count);
    if (n < 0)
        logDebug("kvrNic: get_numIPs(): Unable to popen\n");
    if (n < 1)
        return;
    v->ipv4 = static_cast<IpV4Record*>(calloc(static_cast<size_t>(n), sizeof(IpV4Record)));
    if (v->ipv4 == nullptr)
        return;
    update_ipAddressTable(v, n);
}

void updateIpAddrIfIndex(NicMibVarsT* v) {
    auto indexOf = [&](const char* name) -> uint32_t {
        for (int i = 0; i < v->physCount; ++i)
            if (strcmp(v->phys[i].name, name) == 0)
                return v->phys[i].ifIndex;
        return 0;
    };
    for (int i = 0; i < v->ipv4Count; ++i)
        for (uint32_t k = 0; k < v->ipv4[i].uplinkCount; ++k)
            if (uint32_t idx = indexOf(v->ipv4[i].uplinks[k])) {
                v->ipv4[i].uplinkIfIndex[k] = idx;
                logDebug("kvrNic:  ipv4Tbl: Found PhysNic ifIndex [%d] for ifname [%s].\n", idx,
                         v->ipv4[i].uplinks[k]);
            }
    for (int i = 0; i < v->ipv6Count; ++i)
        for (uint32_t k = 0; k < v->ipv6[i].uplinkCount; ++k)
            if (uint32_t idx = indexOf(v->ipv6[i].uplinks[k])) {
                v->ipv6[i].uplinkIfIndex[k] = idx;
                logDebug("kvrNic: ipv6Tbl: Found PhysNic ifIndex [%d] for ifname [%s].\n", idx,
                         v->ipv6[i].uplinks[k]);
            }
}

void nicRebuildRoutes(NicMibVarsT* v) {
    free(v->routes);
    v->routes = nullptr;
    v->routeCount = 0;
    int n = countLines(kRoutesCount);
    HostCommand cmd;
    if (n < 0 || !cmd.startShell(kRoutes)) {
        logDebug("kvrnic: vmw_get_route_info(): Unable to popen \n");
        return;
    }
    if (n > 0)
        v->routes = static_cast<RouteEntry*>(calloc(static_cast<size_t>(n), sizeof(RouteEntry)));
    char line[1024];
    for (int skip = 0; skip < 2 && cmd.readLine(line, sizeof line); ++skip) {
    }
    int count = 0;
    while (v->routes != nullptr && count < n && cmd.readLine(line, sizeof line)) {
        char net[64], mask[64], gateway[64], iface[128];
        if (sscanf(line, "%63s %63s %63s %127s", net, mask, gateway, iface) != 4)
            continue;
        RouteEntry& r = v->routes[count++];
        r.dest = parseV4(strcmp(net, "default") == 0 ? "0.0.0.0" : net);
        r.mask = parseV4(mask);
        for (int i = 0; i < v->ipv4Count; ++i)
            if (strcmp(v->ipv4[i].name, iface) == 0) {
                r.nextHop = v->ipv4[i].address;
                r.ifIndex = v->ipv4[i].uplinkCount ? v->ipv4[i].uplinkIfIndex[0] : 0;
                break;
            }
        r.type = 1;
        r.proto = 1;
        r.age = 0;
        for (int& m : r.metric)
            m = -1;
    }
    while (cmd.readLine(line, sizeof line)) {
    }
    cmd.finish();
    v->routeCount = count;
}

int vmw_get_ip(const char* nic, NicIpInfo* out, const NicMibVarsT* v) {
    setText(out->ipv6, "N/A");
    setText(out->ipv6b, "N/A");
    bool found = false;
    for (int i = 0; i < v->ipv4Count; ++i) {
        const IpV4Record& r = v->ipv4[i];
        bool uses = false;
        for (uint32_t k = 0; k < r.uplinkCount && !uses; ++k)
            uses = strcmp(r.uplinks[k], nic) == 0;
        if (!uses)
            continue;
        if (!found) {
            found = true;
            snprintf(out->ipv4, sizeof out->ipv4, "%.31s", r.addressText);
            snprintf(out->netmask, sizeof out->netmask, "%.31s", r.netmaskText);
            snprintf(out->broadcast, sizeof out->broadcast, "%.31s", r.broadcastText);
            out->ipv4Origin = r.ipv4Origin;
            setText(out->ipv6, r.ipv6Text);
            setText(out->ipv6b, r.ipv6Text);
            out->ipv6PrefixLen = r.ipv6PrefixLen;
            out->ipv6Origin = r.ipv6Origin;
        } else if (sizeof out->ipv6 - 1 - strlen(out->ipv6) >= 42) {
            appendCut(out->ipv6, r.ipv6Text);
            appendCut(out->ipv6b, r.ipv6Text);
        }
    }
    return 0;
}
}
