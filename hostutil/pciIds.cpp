#include "pciIds.h"

#include "pciDb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace zav::pci {
namespace {

// One id file's text and where each vendor's line starts.
struct IdText {
    std::string text;
    std::unordered_map<uint32_t, size_t> vendors;
};

struct Cache {
    std::map<std::string, std::shared_ptr<const IdText>> files;
    std::map<std::string, std::vector<std::string>> dirs;
};
Cache* g_cache = nullptr;

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A vendor line: four hex digits and two blanks at the start of the line.
bool vendorLine(const char* line, size_t length, uint32_t* id) {
    if (length < 6 || line[4] != ' ' || line[5] != ' ')
        return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hexDigit(line[i]);
        if (d < 0)
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *id = v;
    return true;
}

// A line that opens another section (vendor, class, ...) and so ends a
// vendor's device lines.
bool sectionLine(const char* line, size_t length) {
    return length > 0 && line[0] != '#' && line[0] != '\t' && line[0] != ' ' && line[0] != '\n' &&
           line[0] != '\r';
}

std::shared_ptr<const IdText> load(const std::string& path) {
    // Non-blocking, so a FIFO planted in place of a file cannot stall us; only
    // a regular file is read.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    auto t = std::make_shared<IdText>();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        t->text.append(buf, static_cast<size_t>(n));
    close(fd);
    if (n < 0)
        return nullptr;
    const std::string& s = t->text;
    for (size_t pos = 0; pos < s.size();) {
        size_t end = s.find('\n', pos);
        if (end == std::string::npos)
            end = s.size();
        uint32_t id;
        if (s[pos] != '#' && vendorLine(s.data() + pos, end - pos, &id))
            t->vendors.emplace(id, pos);
        pos = end + 1;
    }
    return t;
}

std::shared_ptr<const IdText> idFile(const std::string& path) {
    if (g_cache == nullptr)
        return load(path);
    auto it = g_cache->files.find(path);
    if (it != g_cache->files.end())
        return it->second;
    auto t = load(path);
    g_cache->files.emplace(path, t);
    return t;
}

// The folder's entries (less "." and ".."), last name first.
std::vector<std::string> entries(const char* dir) {
    if (g_cache != nullptr) {
        auto it = g_cache->dirs.find(dir);
        if (it != g_cache->dirs.end())
            return it->second;
    }
    std::vector<std::string> names;
    if (DIR* d = opendir(dir)) {
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    if (g_cache != nullptr)
        g_cache->dirs.emplace(dir, names);
    return names;
}

struct Found {
    bool vendor = false, device = false, subsystem = false;
    std::string vendorName, deviceName, subsystemName;
};

// The text of the line that starts at pos, and where the next one starts.
const char* lineAt(const std::string& s, size_t pos, size_t* length, size_t* next) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos)
        end = s.size();
    *length = end - pos;
    *next = end + 1;
    return s.data() + pos;
}

// The vendor's line: its name and where the vendor's device lines begin.
bool pciidsFindVendor(const IdText& t, uint32_t vendorId, std::string* name, size_t* devicesAt) {
    auto it = t.vendors.find(vendorId & 0xFFFF);
    if (it == t.vendors.end())
        return false;
    size_t length;
    const char* line = lineAt(t.text, it->second, &length, devicesAt);
    name->assign(line + 6, length - 6);
    return true;
}

// Among the vendor's lines from devicesAt: the device's line and, with
// subsystem ids given, that device's subsystem line; the next vendor's (or
// any other section's) line ends the search.
void pciidsFindDevice(const IdText& t, size_t devicesAt, uint32_t deviceId, uint32_t subVendorId,
                      uint32_t subDeviceId, Found* f) {
    char devicePattern[8];
    snprintf(devicePattern, sizeof devicePattern, "%04x  ", deviceId & 0xFFFF);
    bool withSub = subVendorId != kNone && subDeviceId != kNone;
    char subPattern[16];
    snprintf(subPattern, sizeof subPattern, "%04x %04x  ", subVendorId & 0xFFFF,
             subDeviceId & 0xFFFF);
    const std::string& s = t.text;
    for (size_t pos = devicesAt, next; pos < s.size(); pos = next) {
        size_t length;
        const char* line = lineAt(s, pos, &length, &next);
        if (line[0] == '#')
            continue;
        if (sectionLine(line, length))
            break;
        if (length < 2 || line[0] != '\t')
            continue;
        if (line[1] != '\t') {
            if (f->device)
                break; // the next device: no subsystem line for ours
            if (length >= 7 && memcmp(line + 1, devicePattern, 6) == 0) {
                f->device = true;
                f->deviceName.assign(line + 7, length - 7);
                if (!withSub)
                    break;
            }
        } else if (f->device && length >= 13 && memcmp(line + 2, subPattern, 11) == 0) {
            f->subsystem = true;
            f->subsystemName.assign(line + 13, length - 13);
            break;
        }
    }
}

// The vendor, device and (when given) subsystem lines of one file.
Found find(const IdText& t, uint32_t vendorId, uint32_t deviceId, uint32_t subVendorId,
           uint32_t subDeviceId) {
    Found f;
    size_t devicesAt = 0;
    f.vendor = pciidsFindVendor(t, vendorId, &f.vendorName, &devicesAt);
    if (f.vendor)
        pciidsFindDevice(t, devicesAt, deviceId, subVendorId, subDeviceId, &f);
    return f;
}

void copyOut(char* field, size_t size, const std::string& text) {
    if (size == 0)
        return;
    size_t n = std::min(text.size(), size - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

struct Search {
    uint32_t vendorId, deviceId, subVendorId, subDeviceId;
    std::string vendorName; // of the last file that had the vendor
    std::string deviceName;
};

// One id file's lines for the search's ids, the vendor's name kept when the
// file has it; false when the file cannot be read.
bool searchFile(Search* s, const std::string& path, Found* f) {
    auto t = idFile(path);
    if (t == nullptr)
        return false;
    *f = find(*t, s->vendorId, s->deviceId, s->subVendorId, s->subDeviceId);
    if (f->vendor)
        s->vendorName = f->vendorName;
    return true;
}

// Names from one id file: 0 when it named both the vendor and the device
// (the subsystem's name when it has the subsystem line), else -1.
int getPciVendorDeviceNames(Search* s, const std::string& path) {
    Found f;
    if (!searchFile(s, path, &f) || !f.device)
        return -1;
    s->deviceName = f.subsystem ? f.subsystemName : f.deviceName;
    return 0;
}

// The maker's boards with subsystem id 0x3381 are named by the agent's own
// file only, and only by their subsystem line.
int pciidsLookupZavFile(Search* s) {
    Found f;
    if (!searchFile(s, zavIdsPath(), &f) || !f.subsystem)
        return -1;
    s->deviceName = f.deviceName + " (" + f.subsystemName + ")";
    return 0;
}

int pciidsLookupDir(Search* s, const char* dir) {
    for (const std::string& name : entries(dir)) {
        if (getPciVendorDeviceNames(s, std::string(dir) + "/" + name) != 0)
            continue;
        bool hasCv = s->deviceName.find("CV") != std::string::npos;
        if (s->vendorId == 0x103C && !hasCv)
            s->deviceName = "CV " + s->deviceName;
        else if (s->vendorId == 0x1590 && !hasCv)
            s->deviceName = "CVL " + s->deviceName;
        return 0;
    }
    return -1;
}

} // namespace

IdFileCache::IdFileCache() : owner_(g_cache == nullptr) {
    if (owner_)
        g_cache = new Cache;
}

IdFileCache::~IdFileCache() {
    if (owner_) {
        delete g_cache;
        g_cache = nullptr;
    }
}

int getPciNames(uint32_t vendorId, uint32_t deviceId, uint32_t subVendorId, uint32_t subDeviceId,
                char* vendorName, size_t vendorSize, char* deviceName, size_t deviceSize) {
    Search s{vendorId, deviceId, subVendorId, subDeviceId, {}, {}};
    int rc = -1;
    if ((subVendorId == 0x103C || subVendorId == 0x1590) && subDeviceId == 0x3381) {
        rc = pciidsLookupZavFile(&s);
    } else {
        for (const char* dir : kHwdataDirs) {
            if ((rc = pciidsLookupDir(&s, dir)) == 0)
                break;
        }
        if (rc != 0)
            rc = getPciVendorDeviceNames(&s, kHostIdsFile);
    }
    copyOut(vendorName, vendorSize, s.vendorName);
    if (rc == 0)
        copyOut(deviceName, deviceSize, s.deviceName);
    return rc;
}

} // namespace zav::pci
