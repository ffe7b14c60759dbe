#include "smbiosTable.h"

#include "debugLog.h"
#include "memory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace cvsrv {

namespace {

constexpr uint32_t kEntryPointLength = 31;
constexpr uint8_t kZeroUUID[16] = {};

} // namespace

SMBIOS::SMBIOS(bool loadNow) {
    if (loadNow)
        Load();
}

SMBIOS::~SMBIOS() {
    Unload();
}

void SMBIOS::Unload() noexcept {
    FreeMem(m_table);
    FreeMem(m_index);
    m_table = nullptr;
    m_index = nullptr;
    m_length = 0;
    m_recordCount = 0;
}

bool SMBIOS::Load() {
    if (m_recordCount != 0)
        return true;
    LoadVMware();
    CountRecordsAndCreateIndex();
    return m_recordCount != 0;
}

void SMBIOS::SetTable(const uint8_t* table, uint32_t length) {
    Unload();
    if (table == nullptr || length == 0)
        return;
    // Two NUL bytes past the end end any string that runs to the table's end.
    m_table = static_cast<uint8_t*>(AllocMem(static_cast<size_t>(length) + 2));
    memcpy(m_table, table, length);
    m_table[length] = 0;
    m_table[length + 1] = 0;
    m_length = length;
}

bool SMBIOS::LoadFromFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 32 || size > 65535) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "SMBIOS::LoadVMware() table size %lld out of range\n",
                    static_cast<long long>(size));
        close(fd);
        Unload();
        return true; // opened: no fallback
    }
    uint32_t want = static_cast<uint32_t>(size) - kEntryPointLength;
    uint8_t* buf = static_cast<uint8_t*>(AllocMem(want));
    uint32_t got = 0;
    while (got < want) {
        ssize_t n = pread(fd, buf + got, want - got, kEntryPointLength + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<uint32_t>(n);
    }
    close(fd);
    try {
        SetTable(buf, got);
    } catch (...) {
        FreeMem(buf);
        throw;
    }
    FreeMem(buf);
    return true;
}

bool SMBIOS::ReadPhysicalMemory() {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "SMBIOS::ReadPhysicalMemory() start\n");
    // Physical memory cannot be read on this platform: the search finds nothing.
    CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "SMBIOS::ReadPhysicalMemory() physical memory not readable\n");
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "SMBIOS::ReadPhysicalMemory() end\n");
    return false;
}

bool SMBIOS::LoadVMware() {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "SMBIOS::LoadVMware() start\n");
    Unload();
    bool ok = LoadFromFile(kSmbiosDevicePath);
    if (!ok)
        ok = ReadPhysicalMemory();
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "SMBIOS::LoadVMware() end\n");
    return ok && m_table != nullptr;
}

bool SMBIOS::HasRecordAt(const uint8_t* record) const {
    if (record == nullptr || m_table == nullptr)
        return false;
    std::less<const uint8_t*> lt;
    if (lt(record, m_table) || !lt(record, m_table + m_length))
        return false;
    return static_cast<uint32_t>(record - m_table) + 4 <= m_length;
}

bool SMBIOS::FormattedAreaFits(const uint8_t* record) const {
    return HasRecordAt(record) && record[1] >= 4 &&
           static_cast<uint32_t>(record - m_table) + record[1] <= m_length;
}

void SMBIOS::CountRecordsAndCreateIndex() {
    if (m_table == nullptr)
        return;
    if (m_index == nullptr)
        m_index = static_cast<const uint8_t**>(AllocZeroMem(256, sizeof(const uint8_t*)));
    m_recordCount = 0;
    for (const uint8_t* r = HasRecordAt(m_table) ? m_table : nullptr; r; r = GetNextRecord(r)) {
        if (m_index[r[0]] == nullptr)
            m_index[r[0]] = r;
        ++m_recordCount;
    }
}

const uint8_t* SMBIOS::GetFirstRecordOfType(unsigned type) const {
    if (type > 255)
        return nullptr;
    if (m_index != nullptr)
        return m_index[type];
    return m_table;
}

const uint8_t* SMBIOS::GetNextRecord(const uint8_t* record) const {
    if (!FormattedAreaFits(record))
        return nullptr;
    uint32_t p = static_cast<uint32_t>(record - m_table) + record[1];
    // The string set ends with two NUL bytes, both inside the table.
    while (p + 1 < m_length && !(m_table[p] == 0 && m_table[p + 1] == 0))
        ++p;
    if (p + 1 >= m_length)
        return nullptr;
    uint32_t next = p + 2;
    if (next + 4 > m_length)
        return nullptr;
    return m_table + next;
}

const char* SMBIOS::GetString(const uint8_t* record, unsigned number) const {
    if (record == nullptr || number == 0 || !FormattedAreaFits(record))
        return "";
    uint32_t p = static_cast<uint32_t>(record - m_table) + record[1];
    for (unsigned i = 1;; ++i) {
        if (p >= m_length || m_table[p] == 0)
            return ""; // past the last string
        if (i == number)
            return reinterpret_cast<const char*>(m_table + p);
        const void* nul = memchr(m_table + p, 0, m_length - p);
        if (nul == nullptr)
            return "";
        p = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - m_table) + 1;
    }
}

const uint8_t* SMBIOS::GetRecordByType(unsigned type, unsigned n) {
    if (!Load())
        return nullptr;
    unsigned seen = 0;
    for (const uint8_t* r = GetFirstRecordOfType(type); r; r = GetNextRecord(r)) {
        if (r[0] != type)
            continue;
        if (seen++ == n)
            return r;
    }
    return nullptr;
}

const uint8_t* SMBIOS::GetSystemUUID() {
    const uint8_t* r = GetRecordByType(1, 0);
    if (FormattedAreaFits(r) && r[1] >= 24)
        return r + 8;
    return kZeroUUID;
}

const uint8_t* SMBIOS::GetRecordByHandle(uint16_t handle) {
    if (!Load())
        return nullptr;
    for (const uint8_t* r = m_table; HasRecordAt(r); r = GetNextRecord(r)) {
        uint16_t h = static_cast<uint16_t>(r[2] | (r[3] << 8));
        if (h == handle)
            return r;
    }
    return nullptr;
}

unsigned SMBIOS::GetRecordCount(unsigned type) {
    unsigned n = 0;
    while (GetRecordByType(type, n) != nullptr)
        ++n;
    return n;
}

ByteArray SMBIOS::GetRecordList(unsigned type) {
    ByteArray list;
    if (!Load() || type > 255)
        return list;
    for (const uint8_t* r = GetFirstRecordOfType(type); r; r = GetNextRecord(r)) {
        if (r[0] == type)
            AppendElement<const uint8_t*>(list, r);
    }
    return list;
}

bool SMBIOS::Holds(const uint8_t* record, unsigned at, unsigned count) const {
    return FormattedAreaFits(record) && static_cast<uint64_t>(at) + count <= record[1];
}

const char* SMBIOS::StringAt(const uint8_t* record, unsigned at) const {
    return Holds(record, at, 1) ? GetString(record, record[at]) : "";
}

const char* SMBIOS::GetRecordString(unsigned type, unsigned at) {
    return StringAt(GetRecordByType(type, 0), at);
}

unsigned SMBIOS::GetRecordByte(unsigned type, unsigned at) {
    const uint8_t* r = GetRecordByType(type, 0);
    return Holds(r, at, 1) ? r[at] : 0;
}

namespace {

unsigned le16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}

unsigned be16(const uint8_t* p) {
    return (p[0] << 8) | p[1];
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr unsigned kVersionRecordType = 216;
constexpr unsigned kFirmwareVersionSlots = 6;

} // namespace

const char* SMBIOS::GetType193Text(unsigned index) {
    return index < 2 ? GetRecordString(193, 7 + index) : "";
}

unsigned SMBIOS::GetServerSystemIdNumber() {
    const uint8_t* r = GetRecordByType(195, 0);
    return Holds(r, 5, 2) ? le16(r + 5) : 0;
}

String SMBIOS::GetServerSystemIdNumberText() {
    const uint8_t* r = GetRecordByType(195, 0);
    if (!Holds(r, 5, 2))
        return String();
    return String::Formatted("!%04X", le16(r + 5));
}

const uint8_t* SMBIOS::GetVersionRecord(unsigned firmwareType, unsigned n) {
    unsigned seen = 0;
    for (unsigned i = 0;; ++i) {
        const uint8_t* r = GetRecordByType(kVersionRecordType, i);
        if (r == nullptr)
            return nullptr;
        if (Holds(r, 4, 2) && le16(r + 4) == firmwareType && seen++ == n)
            return r;
    }
}

unsigned SMBIOS::GetVersionRecordCount(unsigned firmwareType) {
    unsigned n = 0;
    while (GetVersionRecord(firmwareType, n) != nullptr)
        ++n;
    return n;
}

ByteArray SMBIOS::GetVersionRecordList(unsigned firmwareType) {
    ByteArray list;
    for (unsigned n = 0;; ++n) {
        const uint8_t* r = GetVersionRecord(firmwareType, n);
        if (r == nullptr)
            return list;
        AppendElement<const uint8_t*>(list, r);
    }
}

const char* SMBIOS::GetFirmwareVersionText(unsigned n) {
    if (n >= kFirmwareVersionSlots)
        return "";
    if (const uint8_t* v = GetVersionRecord(8))
        return StringAt(v, 6);
    const uint8_t* r = GetRecordByType(193, 0);
    return Holds(r, 0, 28) ? StringAt(r, 22 + n) : "";
}

unsigned SMBIOS::GetFirmwareVersionNumber(unsigned n) {
    if (n >= kFirmwareVersionSlots)
        return 0;
    if (const uint8_t* v = GetVersionRecord(8))
        return Holds(v, 10, 2) ? be16(v + 10) : 0;
    const uint8_t* r = GetRecordByType(193, 0);
    return Holds(r, 10 + 2 * n, 2) ? le16(r + 10 + 2 * n) : 0;
}

const char* SMBIOS::GetFirmwareType4Text() {
    if (const uint8_t* v = GetVersionRecord(4))
        return StringAt(v, 7);
    return GetRecordString(193, 9);
}

const char* SMBIOS::GetRomFamilyText() {
    if (const uint8_t* v = GetVersionRecord(3))
        return StringAt(v, 7);
    return GetRecordString(193, 6);
}

String SMBIOS::GetRomVersionText() {
    const char* t = StringAt(GetVersionRecord(1), 7);
    // strnlen stops at the first NUL, so t[5] is read only inside the string.
    if (strnlen(t, 6) == 6 && t[0] == 'v' && t[2] == '.' && t[5] == ' ') {
        String s;
        s.Assign(t + 1, 4);
        return s;
    }
    const uint8_t* bios = GetRecordByType(0, 0);
    if (Holds(bios, 0, 22) && bios[20] >= 1 && bios[20] <= 254)
        return String::Formatted("%d.%02d", bios[20], bios[21]);
    return String();
}

String SMBIOS::GetSpsVersionText() {
    const uint8_t* v = GetVersionRecord(9);
    if (!Holds(v, 9, 8))
        return String();
    return String::Formatted("%04x.%04x.%04x.%04x", be16(v + 9), be16(v + 11), be16(v + 13),
                             be16(v + 15));
}

unsigned SMBIOS::GetType229EntryCount() {
    const uint8_t* r = GetRecordByType(229, 0);
    if (!FormattedAreaFits(r))
        return 0;
    return (r[1] - 4u) / 16u; // FormattedAreaFits: at least the 4-byte header
}

const uint8_t* SMBIOS::GetType229Entry(uint32_t id) {
    unsigned n = GetType229EntryCount();
    const uint8_t* r = GetRecordByType(229, 0);
    for (unsigned i = 0; i < n; ++i) {
        const uint8_t* e = r + 4 + 16 * i;
        uint32_t v = le32(e);
        if (v == id || v == __builtin_bswap32(id))
            return e;
    }
    return nullptr;
}

ByteArray SMBIOS::GetType229EntryList() {
    ByteArray list;
    unsigned n = GetType229EntryCount();
    const uint8_t* r = GetRecordByType(229, 0);
    for (unsigned i = 0; i < n; ++i)
        AppendElement<const uint8_t*>(list, r + 4 + 16 * i);
    return list;
}

} // namespace cvsrv
