#include "iscsiParse.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zav::iscsi {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Length of the line without its line feed (and a carriage return before it).
size_t lineLength(const char* line) {
    size_t n = strcspn(line, "\n");
    if (n > 0 && line[n - 1] == '\r')
        --n;
    return n;
}

void copyCutN(char* field, size_t size, const char* text, size_t length) {
    size_t n = length < size - 1 ? length : size - 1;
    memcpy(field, text, n);
    field[n] = '\0';
}

enum class Use { Text, Truth, Digest, Number, Address, LoggedIn };

// What a line at a position of a record gives, and where it goes.
struct LineUse {
    int position;
    Use use;
    size_t field;
    size_t size;      // of a text field
    size_t typeField; // address type beside an address text
};

#define ZAV_TEXT(R, pos, f)                                                                        \
    { pos, Use::Text, offsetof(R, f), sizeof(R::f), 0 }
#define ZAV_VALUE(R, pos, use, f)                                                                  \
    { pos, use, offsetof(R, f), 0, 0 }
#define ZAV_ADDRESS(R, pos, f, t)                                                                  \
    { pos, Use::Address, offsetof(R, f), sizeof(R::f), offsetof(R, t) }

constexpr LineUse kSessionLines[] = {
    ZAV_TEXT(SessionRecord, 1, targetName),
    ZAV_TEXT(SessionRecord, 2, isid),
    ZAV_VALUE(SessionRecord, 5, Use::Truth, dataPduInOrder),
    ZAV_VALUE(SessionRecord, 6, Use::Truth, dataSequenceInOrder),
    ZAV_VALUE(SessionRecord, 9, Use::Number, errorRecoveryLevel),
    ZAV_VALUE(SessionRecord, 11, Use::Truth, immediateData),
    ZAV_VALUE(SessionRecord, 12, Use::Truth, initialR2T),
    ZAV_VALUE(SessionRecord, 13, Use::Number, maxBurstLength),
    ZAV_VALUE(SessionRecord, 15, Use::Number, maxOutstandingR2T),
    ZAV_VALUE(SessionRecord, 16, Use::Number, tsih),
};

constexpr LineUse kConnectionLines[] = {
    ZAV_TEXT(ConnectionRecord, 1, targetName),
    ZAV_TEXT(ConnectionRecord, 2, isid),
    ZAV_VALUE(ConnectionRecord, 3, Use::Number, connectionId),
    ZAV_VALUE(ConnectionRecord, 4, Use::Digest, dataDigest),
    ZAV_VALUE(ConnectionRecord, 5, Use::Digest, headerDigest),
    ZAV_VALUE(ConnectionRecord, 6, Use::Truth, ifMarker),
    ZAV_VALUE(ConnectionRecord, 8, Use::Number, maxRecvDataSegment),
    ZAV_VALUE(ConnectionRecord, 9, Use::Number, maxTransmitDataSegment),
    ZAV_VALUE(ConnectionRecord, 10, Use::Truth, ofMarker),
    ZAV_ADDRESS(ConnectionRecord, 13, remoteAddress, remoteAddressType),
    ZAV_ADDRESS(ConnectionRecord, 14, localAddress, localAddressType),
    ZAV_VALUE(ConnectionRecord, 18, Use::LoggedIn, state),
};

#undef ZAV_TEXT
#undef ZAV_VALUE
#undef ZAV_ADDRESS

// Each line is a label word and a value word.
template <size_t N>
void takeLine(void* record, const LineUse (&uses)[N], int position, const char* line) {
    for (const LineUse& u : uses) {
        if (u.position != position)
            continue;
        char label[kLongTextSize];
        char value[kLongTextSize];
        const char* cursor = line;
        nextWord(&cursor, label, sizeof label);
        nextWord(&cursor, value, sizeof value);
        char* base = static_cast<char*>(record);
        auto* number = reinterpret_cast<uint32_t*>(base + u.field);
        switch (u.use) {
        case Use::Text:
            copyCut(base + u.field, u.size, value);
            break;
        case Use::Address:
            copyCut(base + u.field, u.size, value);
            *reinterpret_cast<uint32_t*>(base + u.typeField) = addressType(value);
            break;
        case Use::Truth:
            *number = truthValue(value);
            break;
        case Use::Digest:
            *number = digestValue(value);
            break;
        case Use::Number:
            *number = numberValue(value);
            break;
        case Use::LoggedIn:
            *number = strstr(value, "logged_in") != nullptr ? 2 : 0;
            break;
        }
        return;
    }
}

void takeLine(SessionRecord& r, int position, const char* line) {
    takeLine(&r, kSessionLines, position, line);
}
void takeLine(ConnectionRecord& r, int position, const char* line) {
    takeLine(&r, kConnectionLines, position, line);
}

void numberRecord(SessionRecord& r, size_t position) {
    r.targetIndex = 1;
    r.sessionNumber = static_cast<uint32_t>(position);
}
void numberRecord(ConnectionRecord& r, size_t position) {
    r.targetIndex = 1;
    r.connectionNumber = static_cast<uint32_t>(position);
}

} // namespace

void copyCut(char* field, size_t size, const char* text) {
    copyCutN(field, size, text, strlen(text));
}

bool nextWord(const char** cursor, char* field, size_t size) {
    const char* p = *cursor;
    while (isBlank(*p))
        ++p;
    const char* start = p;
    while (*p != '\0' && !isBlank(*p))
        ++p;
    copyCutN(field, size, start, static_cast<size_t>(p - start));
    *cursor = p;
    return p != start;
}

uint32_t truthValue(const char* value) {
    return strstr(value, "true") != nullptr ? 1 : 2;
}

uint32_t digestValue(const char* value) {
    return strstr(value, "NONE") != nullptr ? 1 : 4;
}

uint32_t addressType(const char* address) {
    return strchr(address, '.') != nullptr ? 1 : 2;
}

uint32_t numberValue(const char* value) {
    return static_cast<uint32_t>(strtoul(value, nullptr, 10));
}

size_t descriptionColumn(const char* header) {
    const char* at = strstr(header, "Description");
    return at != nullptr ? static_cast<size_t>(at - header) : 0;
}

bool parseAdapterLine(const char* line, size_t column, AdapterLine* out) {
    memset(out, 0, sizeof *out);
    const char* cursor = line;
    char uid[kLongTextSize];
    if (!nextWord(&cursor, out->name, sizeof out->name) ||
        !nextWord(&cursor, out->driver, sizeof out->driver) ||
        !nextWord(&cursor, out->state, sizeof out->state) || !nextWord(&cursor, uid, sizeof uid))
        return false;
    size_t length = lineLength(line);
    if (column < length)
        copyCutN(out->description, sizeof out->description, line + column, length - column);
    return true;
}

AdapterGetScan::AdapterGetScan(const char* name, char* vendor, size_t vendorSize,
                               char* driverVersion, size_t driverVersionSize)
    : m_name(name), m_vendor(vendor), m_vendorSize(vendorSize), m_driverVersion(driverVersion),
      m_driverVersionSize(driverVersionSize) {}

void AdapterGetScan::feed(const char* line) {
    if (m_sinceName < 0) {
        if (m_name[0] != '\0' && strstr(line, m_name) != nullptr)
            m_sinceName = 0;
        return;
    }
    ++m_sinceName;
    if (m_sinceName == 3 && strstr(line, "Vendor") != nullptr) {
        const char* value = strstr(line, ": ");
        copyCutN(m_vendor, m_vendorSize, value ? value + 2 : "", value ? lineLength(value + 2) : 0);
    } else if (m_sinceName == 12) {
        if (strstr(line, "Driver Version") != nullptr) {
            const char* value = strstr(line, ": ");
            const char* cursor = value ? value + 2 : "";
            nextWord(&cursor, m_driverVersion, m_driverVersionSize);
        }
        m_sinceName = -1;
    }
}

bool parsePortalLine(const char* line, PortalRecord* out) {
    memset(out, 0, sizeof *out);
    const char* cursor = line;
    char port[32], tag[32];
    if (!nextWord(&cursor, out->adapterName, sizeof out->adapterName) ||
        !nextWord(&cursor, out->targetName, sizeof out->targetName) ||
        !nextWord(&cursor, out->address, sizeof out->address) ||
        !nextWord(&cursor, port, sizeof port) || !nextWord(&cursor, tag, sizeof tag))
        return false;
    char* end;
    long p = strtol(port, &end, 10);
    if (end == port || *end != '\0')
        return false;
    long t = strtol(tag, &end, 10);
    if (end == tag || *end != '\0')
        return false;
    out->port = static_cast<uint32_t>(p);
    out->groupTag = static_cast<uint32_t>(t);
    out->addressType = addressType(out->address);
    return true;
}

template <class Record> bool RecordListReader<Record>::feed(const char* line) {
    if (strstr(line, "Adapter:") != nullptr) {
        m_sawAdapter = true;
        if (m_records.size() >= m_limit) {
            m_position = -1; // beyond the counted number
            return true;
        }
        try {
            m_records.emplace_back();
        } catch (const std::bad_alloc&) {
            m_position = -1;
            return false;
        }
        Record& r = m_records.back();
        memset(&r, 0, sizeof r);
        numberRecord(r, m_records.size());
        char label[kLongTextSize];
        const char* cursor = line;
        nextWord(&cursor, label, sizeof label);
        nextWord(&cursor, r.adapterName, sizeof r.adapterName);
        m_position = 0;
        return true;
    }
    if (m_position < 0)
        return true;
    ++m_position;
    takeLine(m_records.back(), m_position, line);
    return true;
}

template class RecordListReader<SessionRecord>;
template class RecordListReader<ConnectionRecord>;

} // namespace zav::iscsi
