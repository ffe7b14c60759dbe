/*
 * Decodes an AgentX Notify-PDU into a Notification and derives the SNMPv1 trap header from it.
 * readNotify walks the varbinds with a bounds-checked Reader, moves the time-stamp and trap OID
 * into their own fields and keeps the varbinds a v1 trap can carry. v1HeaderOf is called
 * afterwards on that result and may remove one more varbind, so the list is final only after it.
 * Truncated input ends the walk but keeps what was read before.
 */
#include "revTrap.h"

#include "logging.h"

#include <cstdio>
#include <cstring>

namespace qrnd::rev {

namespace {

constexpr size_t kHeaderSize = 20;
constexpr uint8_t kNetworkByteOrder = 0x10;

// A cursor over the PDU that reads integers in the byte order given to it. Each read checks the
// remaining length first and returns false when it does not fit. It borrows the data, which must
// outlive it.
class Reader {
  public:
    Reader(const uint8_t* data, size_t end, bool big) : m_data(data), m_end(end), m_big(big) {}

    size_t at() const { return m_at; }
    void seek(size_t at) { m_at = at; }
    // Comparing by subtraction after the position check avoids both an unsigned wrap and an
    // overflow of m_at + n.
    bool has(size_t n) const { return m_at <= m_end && m_end - m_at >= n; }

    bool u8(uint8_t& v) {
        if (!has(1))
            return false;
        v = m_data[m_at++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (!has(2))
            return false;
        const uint8_t* p = m_data + m_at;
        // The bytes 01 02 read as 0x0102 in network byte order and as 0x0201 otherwise.
        v = m_big ? static_cast<uint16_t>(p[0] << 8 | p[1])
                  : static_cast<uint16_t>(p[1] << 8 | p[0]);
        m_at += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (!has(4))
            return false;
        const uint8_t* p = m_data + m_at;
        v = m_big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                  : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
        m_at += 4;
        return true;
    }
    bool skip(size_t n) {
        if (!has(n))
            return false;
        m_at += n;
        return true;
    }
    // An AgentX object identifier: its prefix stands for 1.3.6.1.<prefix>;
    // without one the sub-identifiers are the whole OID, and none is 0.0.
    bool oid(Oid& out) {
        uint8_t count = 0, prefix = 0, include = 0, reserved = 0;
        if (!u8(count) || !u8(prefix) || !u8(include) || !u8(reserved))
            return false;
        // With the whole list checked here, the u32 calls in the loop cannot fail. As an example,
        // count 2, prefix 4 and sub-identifiers 1 and 9999 give 1.3.6.1.4.1.9999.
        if (!has(size_t{count} * 4))
            return false;
        out.clear();
        if (prefix != 0)
            out = {1, 3, 6, 1, prefix};
        for (int i = 0; i < count; ++i) {
            uint32_t sub = 0;
            u32(sub);
            out.push_back(sub);
        }
        if (out.empty())
            out = {0, 0};
        return true;
    }
    // u32 length, the bytes, padding to a multiple of 4.
    bool octets(std::vector<uint8_t>& out) {
        uint32_t length = 0;
        if (!u32(length))
            return false;
        // Length 5 gives (5 + 3) & ~3 = 8: five bytes are copied but the position moves by eight,
        // so the next item starts on its 4-byte boundary.
        size_t padded = (size_t{length} + 3) & ~size_t{3};
        if (!has(padded))
            return false;
        out.assign(m_data + m_at, m_data + m_at + length);
        m_at += padded;
        return true;
    }

  private:
    const uint8_t* m_data;
    size_t m_end;
    bool m_big;
    // Starts at the first byte after the header; the reader for the payload length seeks back into
    // it.
    size_t m_at = kHeaderSize;
};

std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Text of a string value for a log line: printable characters, others as '.'.
std::string shownText(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes)
        out += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
    return out.substr(0, kOidTextMax);
}

// Compares by prefix, so the instance ending in .0 matches as well as the bare object.
bool isSysUpTime(const Oid& name) {
    return startsWith(name, kSysUpTime);
}

} // namespace

std::string oidText(const Oid& oid) {
    std::string text;
    char part[16];
    for (size_t i = 0; i < oid.size(); ++i) {
        // The longest part is a dot and ten digits, which fits in 16 bytes with its terminator.
        snprintf(part, sizeof part, i == 0 ? "%u" : ".%u", oid[i]);
        text += part;
        if (text.size() > kOidTextMax)
            return text.substr(0, kOidTextMax);
    }
    return text;
}

bool startsWith(const Oid& name, const Oid& prefix) {
    return name.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), name.begin());
}

Notification readNotify(const uint8_t* pdu, size_t received) {
    Notification n;
    if (pdu == nullptr || received < kHeaderSize)
        return n;
    // The flag sits in the header's third byte, a single byte, so it can be read before the byte
    // order is known.
    bool big = (pdu[2] & kNetworkByteOrder) != 0;
    uint32_t payload = 0;
    {
        Reader head(pdu, kHeaderSize, big);
        head.seek(16);
        head.u32(payload);
    }
    // The smaller of the declared and received sizes bounds the walk: payload 100 gives end 120,
    // but with 80 bytes received the end is 80. It cannot fall below the header size, which was
    // checked above.
    size_t end = kHeaderSize + size_t{payload};
    if (end > received)
        end = received;
    Reader r(pdu, end, big);
    // A non-default context is a string ahead of the varbinds. It has to be read past, or its
    // bytes would be taken for the first varbind.
    if (pdu[2] & kNonDefaultContext) {
        std::vector<uint8_t> context;
        if (!r.octets(context)) {
            n.cut = true;
            return n;
        }
    }
    while (r.at() < end) {
        size_t start = r.at();
        Varbind vb;
        uint16_t reserved = 0;
        if (!r.u16(vb.type) || !r.u16(reserved) || !r.oid(vb.name)) {
            n.cut = true;
            break;
        }
        int index = n.read;
        std::string name = oidText(vb.name);
        bool keep = true;
        bool ok = true;
        switch (vb.type) {
        case kInteger:
        case kCounter32:
        case kGauge32:
        case kTimeTicks:
            ok = r.u32(vb.number);
            if (!ok)
                break;
            logQrndDebug("vb[%d] OID: [%s] [%s] [0x%x] vblen [%d] vbtype [%d]\n", index,
                         name.c_str(), agentx_type_name(vb.type), vb.number,
                         static_cast<int>(r.at() - start), vb.type);
            if (isSysUpTime(vb.name)) {
                n.timestamp = vb.number;
                keep = false;
            }
            break;
        case kObjectId: {
            ok = r.oid(vb.value);
            if (!ok)
                break;
            std::string value = oidText(vb.value);
            logQrndDebug("vb[%d] OID: [%s] [%s] [%s] vblen [%d]\n", index, name.c_str(),
                         agentx_type_name(vb.type), value.c_str(),
                         static_cast<int>(r.at() - start));
            // Not kept as a varbind, because a v1 trap expresses this OID through the enterprise
            // and trap numbers of its header.
            if (startsWith(vb.name, kSnmpTrapOid)) {
                n.trapOid = vb.value;
                n.hasTrapOid = true;
                keep = false;
            }
            break;
        }
        case kOctetString:
        case kOpaque:
        case kIpAddress: {
            ok = r.octets(vb.bytes);
            if (!ok)
                break;
            bool community = startsWith(vb.name, kSnmpTrapCommunity);
            // The community is a secret of the trap's sender: never logged.
            logQrndDebug("vb[%d] OID: [%s] [%s] [%s] vblen [%d]\n", index, name.c_str(),
                         agentx_type_name(vb.type),
                         community ? "(hidden)" : shownText(vb.bytes).c_str(),
                         static_cast<int>(r.at() - start));
            // Leaving before the hex dump below keeps the community value out of that log line as
            // well.
            if (community) {
                keep = false;
                break;
            }
            logQrndDebug("OctetString in Hex [%s]\n", hexOf(vb.bytes).c_str());
            // An SNMP IpAddress is exactly four bytes long, so another size cannot be sent as one.
            if (vb.type == kIpAddress && vb.bytes.size() != 4) {
                logQrndDebug("vb[%d]: IpAddress of %zu bytes left out\n", index, vb.bytes.size());
                keep = false;
            }
            break;
        }
        // SNMPv1 has no 64-bit counter. The eight bytes are still skipped so that the next varbind
        // is read from the right place.
        case kCounter64:
            ok = r.skip(8);
            keep = false;
            break;
        default:
            // Null and the exceptions carry no value.
            keep = false;
            break;
        }
        // A break inside the switch leaves only the switch, so a failed value read is carried here
        // in ok. The cut varbind is neither counted nor kept.
        if (!ok) {
            n.cut = true;
            break;
        }
        logQrndDebug("Total bytes processed [%d/%d].\n", static_cast<int>(r.at() - kHeaderSize),
                     static_cast<int>(payload));
        n.read += 1;
        if (keep)
            n.varbinds.push_back(std::move(vb));
    }
    if (n.cut)
        logQrndDebug("Notify: varbind [%d] runs past the PDU; walk ended.\n", n.read);
    return n;
}

V1Header v1HeaderOf(Notification& n) {
    V1Header h;
    const Oid& t = n.trapOid;
    // The standard traps end in 1 to 6 and map to generic 0 to 5: 1.3.6.1.6.3.1.1.5.4, linkUp,
    // gives generic 3 and specific 0.
    if (t.size() == kSnmpTraps.size() + 1 && startsWith(t, kSnmpTraps) && t.back() >= 1 &&
        t.back() <= 6) {
        h.generic = static_cast<int>(t.back()) - 1;
        h.specific = 0;
        h.enterprise = kSnmpTraps;
        for (size_t i = 0; i < n.varbinds.size(); ++i) {
            const Varbind& vb = n.varbinds[i];
            if (vb.type == kObjectId && vb.name == Oid{1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0}) {
                // The value is copied before the erase, which invalidates vb, and the loop ends
                // right after it.
                h.enterprise = vb.value;
                n.varbinds.erase(n.varbinds.begin() + static_cast<long>(i));
                break;
            }
        }
        return h;
    }
    h.generic = 6;
    // Without a trap OID the header is generic 6, specific 0 and enterprise 0.0.
    if (t.empty()) {
        h.enterprise = {0, 0};
        return h;
    }
    // 1.3.6.1.4.1.9999.0.5 gives specific 5 and enterprise 1.3.6.1.4.1.9999, the 0 before the last
    // number being dropped. 1.3.6.1.4.1.9999.5 gives the same header. An OID with nothing left
    // after this gets enterprise 0.0.
    h.specific = t.back();
    h.enterprise.assign(t.begin(), t.end() - 1);
    if (!h.enterprise.empty() && h.enterprise.back() == 0)
        h.enterprise.pop_back();
    if (h.enterprise.empty())
        h.enterprise = {0, 0};
    return h;
}

} // namespace qrnd::rev

// The numbers repeat the type constants in revTrap.h, so a type added there needs a case here to
// show up by name in the log. The result is a string literal and must not be freed.
extern "C" const char* agentx_type_name(int type) {
    switch (type) {
    case 2:
        return "INTEGER";
    case 4:
        return "OCTET_STRING";
    case 6:
        return "OID";
    case 64:
        return "IPADDRESS";
    case 65:
        return "COUNTER32";
    case 66:
        return "GAUGE32";
    case 67:
        return "TIMETICKS";
    case 68:
        return "OPAQUE";
    case 70:
        return "COUNTER64";
    default:
        return "";
    }
}
