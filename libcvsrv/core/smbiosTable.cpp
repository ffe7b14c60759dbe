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

const char* SMBIOS::GetRecordString(unsigned type, unsigned at) {
    const uint8_t* r = GetRecordByType(type, 0);
    if (!FormattedAreaFits(r) || r[1] <= at)
        return "";
    return GetString(r, r[at]);
}

} // namespace cvsrv
