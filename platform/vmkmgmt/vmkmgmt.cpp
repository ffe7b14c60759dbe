// Stand-in for the management library on a Linux machine: an NVMe driver
// answering from the host profile's "nvme.txt" (re-read on every call).
// It accepts only the signatures the agent's NVMe layer builds and checks
// every passthrough record it is given; anything else fails and is logged in
// the test bed's calls log. nvme.txt keys (a<i>. per adapter, i from 0):
//   adapters=N  fail=list
//   a<i>.name a<i>.signature a<i>.status (1 online)
//   a<i>.serial a<i>.model a<i>.firmware a<i>.vid a<i>.ssvid
//   a<i>.nsze (blocks) a<i>.lbads (log2 of the block size, 9 or 12)
//   a<i>.temperature (Kelvin) a<i>.percent_used a<i>.critical_warning
//   a<i>.power_on_hours a<i>.available_spare a<i>.threshold (Kelvin)
//   a<i>.fail=init|identify_ctrl|identify_ns|log|features (comma list)
#include "vmkmgmt.h"

#include "hostProfile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

struct vmk_MgmtUserHandleInt {
    std::string signature; // "nvmeMgmt" or an adapter's signature name
    int adapter;           // -1 for the global handle
};

namespace {

using Profile = std::map<std::string, std::string>;

Profile nvme() { return zav::platform::readKeyValues(zav::platform::profileFile("nvme.txt")); }

std::string get(const Profile& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
}
unsigned long long number(const Profile& p, const std::string& key, unsigned long long dflt = 0) {
    auto it = p.find(key);
    return it == p.end() ? dflt : strtoull(it->second.c_str(), nullptr, 0);
}
std::string adapterKey(int i, const char* field) { return "a" + std::to_string(i) + "." + field; }
bool fails(const Profile& p, int i, const char* what) {
    std::string list = "," + get(p, adapterKey(i, "fail")) + ",";
    return list.find(std::string(",") + what + ",") != std::string::npos;
}

void refuse(const std::string& what, int rc) { zav::platform::logCall({"vmkmgmt", what}, rc, false); }

bool sameCallbacks(const vmk_MgmtApiSignature* s, std::initializer_list<vmk_MgmtCallbackInfo> want) {
    if (s->numCallbacks != want.size() || s->callbacks == nullptr)
        return false;
    size_t k = 0;
    for (const vmk_MgmtCallbackInfo& w : want) {
        const vmk_MgmtCallbackInfo& c = s->callbacks[k++];
        if (c.callbackId != w.callbackId || c.numParams != w.numParams)
            return false;
        for (uint32_t n = 0; n < w.numParams; ++n)
            if (c.paramSizes[n] != w.paramSizes[n])
                return false;
    }
    return true;
}

// Blank-padded text field of an Identify page.
void padded(uint8_t* at, size_t size, const std::string& text) {
    memset(at, ' ', size);
    memcpy(at, text.data(), text.size() < size ? text.size() : size);
}
void put16(uint8_t* at, unsigned v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
void put64(uint8_t* at, unsigned long long v) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t u32(const uint8_t* r, size_t at) {
    uint32_t v;
    memcpy(&v, r + at, 4);
    return v;
}
uint64_t u64(const uint8_t* r, size_t at) {
    uint64_t v;
    memcpy(&v, r + at, 8);
    return v;
}

// One admin command of the passthrough record r; the driver's command
// status, with the completion entry filled.
uint32_t passthrough(const Profile& p, int a, uint8_t* r) {
    const uint8_t opcode = r[0];
    const uint32_t nsid = u32(r, 4), cdw10 = u32(r, 40);
    const uint8_t nsByte = r[80], direction = r[81];
    const uint32_t length = u32(r, 88);
    const uint64_t timeout = u64(r, 96);
    auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(u64(r, 104)));
    std::string what = "opcode " + std::to_string(opcode);
    bool ok = false;
    const char* failKey = "";
    if (opcode == 0x06 && (cdw10 & 1) && nsByte == 0xFF && direction == 1 && length == 4096 &&
        timeout == 2000000 && data != nullptr) {
        ok = true;
        failKey = "identify_ctrl";
    } else if (opcode == 0x06 && (cdw10 & 1) == 0 && nsid == 1 && nsByte == 0xFF &&
               direction == 1 && length == 4096 && timeout == 2000000 && data != nullptr) {
        ok = true;
        failKey = "identify_ns";
    } else if (opcode == 0x02 && nsid == 0xFFFFFFFF && cdw10 == 0x007F0002 && direction == 1 &&
               length == 512 && timeout == 2000000 && data != nullptr) {
        ok = true;
        failKey = "log";
    } else if (opcode == 0x0A && cdw10 == 4 && direction == 1 && timeout == 2000000) {
        ok = true;
        failKey = "features";
    }
    if (!ok) {
        refuse("passthrough " + what + " cdw10 " + std::to_string(cdw10) + " nsid " +
                   std::to_string(nsid) + " length " + std::to_string(length),
               EINVAL);
        return 0x0BAD0001;
    }
    zav::platform::logCall({"vmkmgmt", "passthrough", get(p, adapterKey(a, "name")), failKey}, 0,
                           true);
    if (fails(p, a, failKey))
        return 0x0BAD0002;
    memset(r + 64, 0, 16);
    if (opcode == 0x06 && (cdw10 & 1)) {
        memset(data, 0, 4096);
        put16(data, static_cast<unsigned>(number(p, adapterKey(a, "vid"), 0x144D)));
        put16(data + 2, static_cast<unsigned>(number(p, adapterKey(a, "ssvid"), 0x1590)));
        padded(data + 4, 20, get(p, adapterKey(a, "serial")));
        padded(data + 24, 40, get(p, adapterKey(a, "model")));
        padded(data + 64, 8, get(p, adapterKey(a, "firmware")));
        data[516] = 1; // NN low byte: one namespace
    } else if (opcode == 0x06) {
        memset(data, 0, 4096);
        unsigned long long blocks = number(p, adapterKey(a, "nsze"));
        put64(data, blocks);
        put64(data + 8, blocks);
        put64(data + 16, blocks);
        data[25] = 1;                                              // NLBAF: formats 0 and 1
        data[26] = number(p, adapterKey(a, "lbads"), 9) == 12 ? 1 : 0; // FLBAS
        data[128 + 2] = 9;                                         // format 0: 512 bytes
        data[132 + 2] = 12;                                        // format 1: 4096 bytes
    } else if (opcode == 0x02) {
        memset(data, 0, 512);
        data[0] = static_cast<uint8_t>(number(p, adapterKey(a, "critical_warning")));
        put16(data + 1, static_cast<unsigned>(number(p, adapterKey(a, "temperature"), 310)));
        data[3] = static_cast<uint8_t>(number(p, adapterKey(a, "available_spare"), 100));
        data[4] = 10;
        data[5] = static_cast<uint8_t>(number(p, adapterKey(a, "percent_used")));
        put64(data + 128, number(p, adapterKey(a, "power_on_hours")));
    } else {
        uint32_t threshold = static_cast<uint32_t>(number(p, adapterKey(a, "threshold"), 353));
        memcpy(r + 64, &threshold, 4);
    }
    return 0;
}

} // namespace

extern "C" {

int vmk_MgmtUserInit(const vmk_MgmtApiSignature* s, uint64_t cookie, vmk_MgmtUserHandle* handle) {
    if (s == nullptr || handle == nullptr)
        return EINVAL;
    *handle = nullptr;
    std::string name(s->name, strnlen(s->name, sizeof s->name));
    if (s->version != 0x01000000 || strncmp(s->vendor, "VMware", sizeof s->vendor) != 0 ||
        cookie != 0) {
        refuse("init " + name, EINVAL);
        return EINVAL;
    }
    Profile p = nvme();
    int adapter = -1;
    if (name == "nvmeMgmt") {
        if (!sameCallbacks(s, {{16, 2, {4, 5120}}})) {
            refuse("init " + name + " callbacks", EINVAL);
            return EINVAL;
        }
    } else {
        int n = static_cast<int>(number(p, "adapters"));
        for (int i = 0; i < n && adapter < 0; ++i)
            if (get(p, adapterKey(i, "signature")) == name)
                adapter = i;
        if (adapter < 0 || !sameCallbacks(s, {{16, 2, {4, 208}}, {17, 2, {4, 120}}})) {
            refuse("init " + name, ENOENT);
            return ENOENT;
        }
        if (fails(p, adapter, "init")) {
            zav::platform::logCall({"vmkmgmt", "init", name}, EIO, true);
            return EIO;
        }
    }
    auto* h = new (std::nothrow) vmk_MgmtUserHandleInt{name, adapter};
    if (h == nullptr)
        return ENOMEM;
    zav::platform::logCall({"vmkmgmt", "init", name}, 0, true);
    *handle = h;
    return 0;
}

int vmk_MgmtUserCallbackInvokeInt(vmk_MgmtUserHandle h, uint64_t instanceId, uint64_t callbackId,
                                  ...) {
    if (h == nullptr || instanceId != 0)
        return EINVAL;
    va_list args;
    va_start(args, callbackId);
    void* first = va_arg(args, void*);
    void* second = va_arg(args, void*);
    va_end(args);
    Profile p = nvme();
    if (h->adapter < 0 && callbackId == 16) {
        if (get(p, "fail") == "list") {
            zav::platform::logCall({"vmkmgmt", "list"}, EIO, true);
            return EIO;
        }
        auto* count = static_cast<uint32_t*>(first);
        auto* entries = static_cast<uint8_t*>(second);
        uint32_t n = static_cast<uint32_t>(number(p, "adapters"));
        if (n > 64)
            n = 64;
        memset(entries, 0, 64 * 80);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t* e = entries + 80 * i;
            strncpy(reinterpret_cast<char*>(e), get(p, adapterKey(i, "name")).c_str(), 32);
            strncpy(reinterpret_cast<char*>(e + 32), get(p, adapterKey(i, "signature")).c_str(),
                    32);
            put64(e + 64, number(p, adapterKey(i, "status"), 1));
        }
        *count = n;
        zav::platform::logCall({"vmkmgmt", "list"}, 0, true);
        return 0;
    }
    if (h->adapter >= 0 && callbackId == 17) {
        const uint32_t code = *static_cast<uint32_t*>(first);
        auto* record = static_cast<uint8_t*>(second);
        if (code != 1) {
            refuse("ioctl code " + std::to_string(code), EINVAL);
            return EINVAL;
        }
        uint32_t status = passthrough(p, h->adapter, record);
        memcpy(record + 84, &status, 4);
        return 0;
    }
    refuse("callback " + std::to_string(callbackId) + " on " + h->signature, EINVAL);
    return EINVAL;
}

int vmk_MgmtUserDestroy(vmk_MgmtUserHandle h) {
    if (h == nullptr)
        return EINVAL;
    delete h;
    return 0;
}
}
