// LD_PRELOAD library of the test bed: answers ioctl(SG_IO) on regular files
// under /vmfs/devices/disks/ from the file's own contents, so a fixture file
// plays a SATA disk behind a SAT layer; every other call goes to libc.
//
// A fixture is text lines "key hex-bytes" (testbed/esxi/atadisk.py writes
// them), read again on every call:
//   identify, smart_data, smart_thresholds, smart_log_dir, sct_status,
//   sct_data, gpl_dir, devstat_<page>   512-byte answers of the commands
//   health      the 32 sense bytes of SMART RETURN STATUS
//   delay       seconds to hold every command (hex of one byte)
// A command without an answer gets CHECK CONDITION, ILLEGAL REQUEST. Each
// request is appended to the test bed's calls log as
//   {"argv": ["sgio", path, cdb hex, direction, length, timeout], ...}.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <scsi/sg.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Fixture = std::map<std::string, std::vector<uint8_t>>;

std::string pathOf(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return {};
    target[n] = '\0';
    return target;
}

Fixture load(const std::string& path) {
    Fixture f;
    std::ifstream in(path);
    std::string key, hex;
    while (in >> key >> hex) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        f[key] = bytes;
    }
    return f;
}

std::string env(const char* name) {
    if (const char* v = getenv(name))
        return v;
    std::ifstream e("/run/testbed/env");
    std::string line, want = std::string(name) + "=";
    while (std::getline(e, line))
        if (line.compare(0, want.size(), want) == 0)
            return line.substr(want.size());
    return {};
}

void logRequest(const std::string& path, const sg_io_hdr_t* r) {
    std::string calls = env("ZAV_CALLS");
    if (calls.empty())
        return;
    std::string cdb;
    char two[4];
    for (int i = 0; i < r->cmd_len; ++i) {
        snprintf(two, sizeof two, "%02x", r->cmdp[i]);
        cdb += two;
    }
    const char* dir = r->dxfer_direction == SG_DXFER_FROM_DEV ? "from"
                      : r->dxfer_direction == SG_DXFER_TO_DEV ? "to"
                                                              : "none";
    if (FILE* f = fopen(calls.c_str(), "a")) {
        fprintf(f,
                "{\"argv\": [\"sgio\", \"%s\", \"%s\", \"%s\", \"%u\", \"%u\"], \"rc\": 0, "
                "\"answered\": true, \"path\": \"sgio\"}\n",
                path.c_str(), cdb.c_str(), dir, r->dxfer_len, r->timeout);
        fclose(f);
    }
}

// The fixture key of an ATA PASS-THROUGH command, or "" for anything else.
std::string keyOf(const uint8_t* c, int length) {
    if (length == 16 && c[0] == 0x85) {
        uint8_t command = c[14], feature = c[4], lbaLow = c[8], lbaMid = c[10];
        if (command == 0xEC)
            return "identify";
        if (command == 0x2F)
            return lbaLow == 0x04 ? "devstat_" + std::to_string(lbaMid)
                   : lbaLow == 0x00 ? "gpl_dir"
                                    : "";
        if (command == 0xB0) {
            switch (feature) {
            case 0xD0: return "smart_data";
            case 0xD1: return "smart_thresholds";
            case 0xDA: return "health";
            case 0xD6: return lbaLow == 0xE0 ? "sct_command" : "";
            case 0xD5:
                return lbaLow == 0xE0 ? "sct_status" : lbaLow == 0xE1 ? "sct_data"
                       : lbaLow == 0x00 ? "smart_log_dir" : "";
            case 0xD8: return "smart_enable";
            }
        }
        if (command == 0xE5)
            return "check_power";
    }
    if (length == 6 && c[0] == 0x12)
        return "inquiry";
    if (length == 6 && c[0] == 0x00)
        return "test_unit_ready";
    return "";
}

void illegal(sg_io_hdr_t* r) {
    r->status = 0x02;
    r->masked_status = 0x01;
    r->driver_status = 0x08;
    if (r->sbp != nullptr && r->mx_sb_len >= 18) {
        memset(r->sbp, 0, r->mx_sb_len);
        r->sbp[0] = 0x70, r->sbp[2] = 0x05, r->sbp[7] = 10, r->sbp[12] = 0x20;
        r->sb_len_wr = 18;
    }
}

int answer(const std::string& path, sg_io_hdr_t* r) {
    logRequest(path, r);
    Fixture f = load(path);
    if (auto d = f.find("delay"); d != f.end() && !d->second.empty())
        sleep(d->second[0]);
    r->status = r->masked_status = 0;
    r->host_status = r->driver_status = 0;
    r->sb_len_wr = 0;
    r->resid = 0;
    r->duration = 1;
    r->info = 0;
    std::string key = keyOf(r->cmdp, r->cmd_len);
    if (key == "inquiry") {
        // A direct-access device of the SAT layer.
        std::vector<uint8_t> inq(96, 0);
        inq[2] = 6, inq[3] = 2, inq[4] = 91;
        memcpy(&inq[8], "ATA     ", 8);
        auto model = f.count("identify") ? f["identify"] : std::vector<uint8_t>(512, ' ');
        for (int i = 0; i < 16; i += 2)
            inq[16 + i] = model[54 + i + 1], inq[16 + i + 1] = model[54 + i];
        memcpy(r->dxferp, inq.data(), std::min<size_t>(r->dxfer_len, inq.size()));
        return 0;
    }
    if (key == "test_unit_ready" || key == "smart_enable" || key == "check_power" ||
        (key == "sct_command" && f.count("sct_status")))
        return 0;
    auto it = f.find(key);
    if (key.empty() || it == f.end()) {
        illegal(r);
        return 0;
    }
    if (key == "health") {
        r->status = 0x02;
        r->masked_status = 0x01;
        r->driver_status = 0x08;
        size_t n = std::min<size_t>(r->mx_sb_len, it->second.size());
        memcpy(r->sbp, it->second.data(), n);
        r->sb_len_wr = static_cast<unsigned char>(n);
        return 0;
    }
    if (r->dxfer_direction == SG_DXFER_FROM_DEV && r->dxferp != nullptr)
        memcpy(r->dxferp, it->second.data(), std::min<size_t>(r->dxfer_len, it->second.size()));
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == SG_IO || request == SG_GET_VERSION_NUM) {
        struct stat st;
        std::string path = pathOf(fd);
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            path.compare(0, 20, "/vmfs/devices/disks/") == 0)
        {
            if (request == SG_GET_VERSION_NUM) {
                *static_cast<int*>(arg) = 30527;
                return 0;
            }
            return answer(path, static_cast<sg_io_hdr_t*>(arg));
        }
    }
    using Real = int (*)(int, unsigned long, ...);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}
