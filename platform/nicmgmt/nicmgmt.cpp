#include "nicmgmt.h"

#include "hostProfile.h"

#include <rapidjson/document.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zav::platform {

bool isInterfaceName(const char* name) {
    if (name == nullptr)
        return false;
    size_t len = strnlen(name, IFNAMSIZ);
    if (len == 0 || len >= IFNAMSIZ)
        return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < len; ++i)
        if (name[i] == '/' || name[i] == ' ' || name[i] == '\t' || name[i] == '\n' ||
            static_cast<unsigned char>(name[i]) < 0x20)
            return false;
    return true;
}

} // namespace zav::platform

namespace {

using zav::platform::isInterfaceName;

template <size_t N> void copyText(char (&out)[N], const std::string& text) {
    snprintf(out, N, "%s", text.c_str());
}

bool readSysfs(const std::string& nic, const char* file, std::string* value) {
    std::string path = "/sys/class/net/" + nic + "/" + file;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false; // an admin-down NIC's carrier and speed read EINVAL
    buf[n] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    *value = buf;
    return true;
}

bool interfaceExists(const std::string& nic) {
    std::string ignored;
    return readSysfs(nic, "ifindex", &ignored);
}

bool ethtool(const std::string& nic, void* request) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", nic.c_str());
    ifr.ifr_data = static_cast<char*>(request);
    int rc = ioctl(fd, SIOCETHTOOL, &ifr);
    close(fd);
    return rc == 0;
}

// What the call answers for one NIC, before it is written to the caller.
struct Facts {
    std::string link = "Down", duplex = "Half", mac = "00:00:00:00:00:00";
    uint32_t speed = 0;
    std::vector<std::string> arrays[3]; // ports, link modes, wake-on options
    uint64_t stats[18] = {};             // by offset / 8
    std::string driver, firmware, version;
};

// The kernel's names for the counters, by the record's offset / 8.
constexpr struct {
    size_t slot;
    const char* file;
} kCounterFiles[] = {
    {1, "tx_packets"},      {2, "rx_bytes"},          {3, "tx_bytes"},
    {5, "rx_dropped"},      {7, "rx_packets"},        {10, "rx_crc_errors"},
    {11, "rx_length_errors"}, {14, "rx_frame_errors"}, {17, "tx_errors"},
};

void kernelFacts(const std::string& nic, Facts* f) {
    std::string carrier;
    bool up = readSysfs(nic, "carrier", &carrier) && carrier == "1";
    f->link = up ? "Up" : "Down";
    ethtool_cmd cmd{};
    cmd.cmd = ETHTOOL_GSET;
    if (up && ethtool(nic, &cmd)) {
        uint32_t speed = ethtool_cmd_speed(&cmd);
        f->speed = speed == static_cast<uint32_t>(SPEED_UNKNOWN) ? 0 : speed;
        f->duplex = cmd.duplex == DUPLEX_FULL ? "Full" : "Half";
    }
    constexpr struct {
        uint32_t bit;
        const char* name;
    } kPorts[] = {{SUPPORTED_TP, "TP"},       {SUPPORTED_AUI, "AUI"}, {SUPPORTED_BNC, "BNC"},
                  {SUPPORTED_MII, "MII"},     {SUPPORTED_FIBRE, "FIBRE"},
                  {SUPPORTED_Backplane, "Backplane"}};
    for (auto& p : kPorts)
        if (cmd.supported & p.bit)
            f->arrays[0].push_back(p.name);
    std::string mac;
    if (readSysfs(nic, "address", &mac))
        f->mac = mac;
    for (auto& c : kCounterFiles) {
        std::string v;
        if (readSysfs(nic, (std::string("statistics/") + c.file).c_str(), &v))
            f->stats[c.slot] = strtoull(v.c_str(), nullptr, 10);
    }
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    if (ethtool(nic, &info)) {
        f->driver = info.driver;
        f->version = info.version;
        f->firmware = info.fw_version;
    }
}

// The profile's entry for the NIC: what a veth cannot show.
struct Override {
    bool present = false;
    std::vector<int> failing;
};

Override applyProfile(const std::string& nic, Facts* f) {
    Override o;
    std::string path = zav::platform::profileFile("nicmgmt.json");
    if (path.empty())
        return o;
    std::ifstream in(path);
    if (!in)
        return o;
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    if (doc.Parse(text.str().c_str()).HasParseError() || !doc.IsObject())
        return o;
    auto it = doc.FindMember(nic.c_str());
    if (it == doc.MemberEnd() || !it->value.IsObject())
        return o;
    o.present = true;
    const auto& e = it->value;
    auto str = [&](const char* key, std::string* out) {
        if (auto m = e.FindMember(key); m != e.MemberEnd() && m->value.IsString())
            *out = m->value.GetString();
    };
    str("link", &f->link);
    str("duplex", &f->duplex);
    str("mac", &f->mac);
    str("driver", &f->driver);
    str("version", &f->version);
    str("firmware", &f->firmware);
    if (auto m = e.FindMember("speed"); m != e.MemberEnd() && m->value.IsUint())
        f->speed = m->value.GetUint();
    if (auto m = e.FindMember("stats"); m != e.MemberEnd() && m->value.IsObject())
        for (auto& s : m->value.GetObject()) {
            unsigned long offset = strtoul(s.name.GetString(), nullptr, 10);
            if (offset % 8 == 0 && offset / 8 < 18 && s.value.IsUint64())
                f->stats[offset / 8] = s.value.GetUint64();
        }
    constexpr const char* kArrays[] = {"supportedPorts", "advLinkModes", "wakeOnOptions"};
    for (size_t a = 0; a < 3; ++a)
        if (auto m = e.FindMember(kArrays[a]); m != e.MemberEnd() && m->value.IsArray()) {
            f->arrays[a].clear();
            for (auto& v : m->value.GetArray())
                if (v.IsString())
                    f->arrays[a].push_back(v.GetString());
        }
    if (auto m = e.FindMember("fail"); m != e.MemberEnd() && m->value.IsArray())
        for (auto& v : m->value.GetArray())
            if (v.IsInt())
                o.failing.push_back(v.GetInt());
    return o;
}

bool fillArray(NicMgmtInfoArray* a, const std::vector<std::string>& items) {
    a->numFilled = static_cast<uint32_t>(items.size());
    if (items.size() > a->capacity || (!items.empty() && a->elements == nullptr))
        return false;
    for (size_t i = 0; i < items.size(); ++i)
        snprintf(a->elements[i], NICMGMT_INFO_ELEMENT, "%s", items[i].c_str());
    return true;
}

int call(int command, const char* nicName, void* result) {
    if (result == nullptr || !isInterfaceName(nicName))
        return -1;
    if (command != NICMGMT_GET_PROPERTIES && command != NICMGMT_GET_STATISTICS &&
        command != NICMGMT_GET_DRIVER_INFO)
        return -1;
    std::string nic = nicName;
    Facts f;
    bool kernel = interfaceExists(nic);
    if (kernel)
        kernelFacts(nic, &f);
    Override o = applyProfile(nic, &f);
    if (!kernel && !o.present)
        return -1;
    for (int c : o.failing)
        if (c == command)
            return -1;
    switch (command) {
    case NICMGMT_GET_PROPERTIES: {
        auto* p = static_cast<NicMgmtProperties*>(result);
        copyText(p->linkStatus, f.link);
        copyText(p->duplex, f.duplex);
        copyText(p->macAddress, f.mac);
        p->speed = f.speed;
        bool fits = fillArray(&p->supportedPortsInfo, f.arrays[0]);
        fits = fillArray(&p->advLinkModesInfo, f.arrays[1]) && fits;
        fits = fillArray(&p->wakeOnOptionsInfo, f.arrays[2]) && fits;
        return fits ? 0 : -1;
    }
    case NICMGMT_GET_STATISTICS:
        static_assert(sizeof f.stats == sizeof(NicMgmtStatistics));
        memcpy(result, f.stats, sizeof f.stats);
        return 0;
    default: {
        auto* d = static_cast<NicMgmtDriverInfo*>(result);
        copyText(d->driver, f.driver);
        copyText(d->firmwareVersion, f.firmware);
        copyText(d->version, f.version);
        return 0;
    }
    }
}

} // namespace

extern "C" int NicMgmtCall(int command, const char* nicName, void* result) {
    int rc = call(command, nicName, result);
    zav::platform::logCall({"NicMgmtCall", std::to_string(command), nicName ? nicName : ""}, rc,
                           true);
    return rc;
}
