// The reverse-mode proxy's parsers: a Notify-PDU's varbinds and its v1
// header, the trap targets of snmp.xml and the vmk0 line of the interface
// listing. The first byte picks the parser; the rest is its input.
#include "revConfig.h"
#include "revTrap.h"

#include <cstdio>
#include <vector>

using namespace qrnd::rev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;
    if (pick % 3 == 0) {
        Notification n = readNotify(data, size);
        // Every varbind read takes at least 8 bytes after the 20-byte header.
        if (n.read < 0 || (n.read > 0 && static_cast<size_t>(n.read) * 8 + 20 > size) ||
            n.varbinds.size() > static_cast<size_t>(n.read))
            __builtin_trap();
        V1Header h = v1HeaderOf(n);
        if (h.enterprise.empty() || h.generic < 0 || h.generic > 6)
            __builtin_trap();
        if (oidText(h.enterprise).size() > kOidTextMax)
            __builtin_trap();
        return 0;
    }
    std::vector<char> text(data, data + size);
    if (text.empty())
        return 0;
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (f == nullptr)
        return 0;
    if (pick % 3 == 1) {
        std::vector<Target> targets = snmpXmlTargets(f);
        if (targets.size() > kMaxTargets)
            __builtin_trap();
        for (const Target& t : targets)
            if (!isTargetAddress(t.address) || t.address.size() > kAddressMax ||
                t.community.size() > kCommunityMax)
                __builtin_trap();
    } else if (vmk0AddressOf(f).size() > kAddressMax) {
        __builtin_trap();
    }
    fclose(f);
    return 0;
}
