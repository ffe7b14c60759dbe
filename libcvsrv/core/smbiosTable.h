// The service library's own reader of the host's SMBIOS structure table, loaded
// on first use and indexed by record type.
#pragma once

#include "cvsrvString.h"

#include <cstdint>

namespace cvsrv {

inline constexpr const char* kSmbiosDevicePath = "/vmfs/devices/char/mem/smbios";

class SMBIOS {
  public:
    // Loads nothing unless asked, so a process-wide instance is constant-initialised.
    constexpr SMBIOS() noexcept = default;
    explicit SMBIOS(bool loadNow);
    ~SMBIOS();
    SMBIOS(const SMBIOS&) = delete;
    SMBIOS& operator=(const SMBIOS&) = delete;

    bool Load();
    // Drops the table; the next lookup loads again.
    void Unload() noexcept;

    const uint8_t* GetFirstRecordOfType(unsigned type) const;
    const uint8_t* GetNextRecord(const uint8_t* record) const;
    // "" for a null record, number 0 or a number past the record's last string.
    const char* GetString(const uint8_t* record, unsigned number) const;
    const uint8_t* GetRecordByType(unsigned type, unsigned n);
    // 16 bytes in table order; zeros without a type 1 record long enough.
    const uint8_t* GetSystemUUID();

    const uint8_t* GetRecordByHandle(uint16_t handle);
    unsigned GetRecordCount(unsigned type);
    // Record pointers of every record of the type, in table order.
    ByteArray GetRecordList(unsigned type);
    // Length byte of the formatted area.
    static unsigned RecordLength(const uint8_t* record) { return record ? record[1] : 0; }

    // The string at byte offset `at` of the first record of `type`; "" when absent.
    const char* GetRecordString(unsigned type, unsigned at);
    const char* GetBiosVendor() { return GetRecordString(0, 4); }
    const char* GetBiosVersion() { return GetRecordString(0, 5); }
    const char* GetBiosReleaseDate() { return GetRecordString(0, 8); }
    const char* GetSystemManufacturer() { return GetRecordString(1, 4); }
    const char* GetSystemProductName() { return GetRecordString(1, 5); }
    const char* GetSystemVersion() { return GetRecordString(1, 6); }
    const char* GetSystemSerialNumber() { return GetRecordString(1, 7); }
    const char* GetSystemSKU() { return GetRecordString(1, 25); }
    const char* GetSystemFamily() { return GetRecordString(1, 26); }
    const char* GetBaseboardManufacturer() { return GetRecordString(2, 4); }
    const char* GetBaseboardProduct() { return GetRecordString(2, 5); }
    const char* GetBaseboardVersion() { return GetRecordString(2, 6); }
    const char* GetBaseboardSerialNumber() { return GetRecordString(2, 7); }
    const char* GetChassisManufacturer() { return GetRecordString(3, 4); }
    const char* GetChassisSerialNumber() { return GetRecordString(3, 7); }
    const char* GetChassisAssetTag() { return GetRecordString(3, 8); }

    uint32_t TableLength() const { return m_length; }
    uint32_t RecordCount() const { return m_recordCount; }

  protected:
    bool LoadVMware();
    bool LoadFromFile(const char* path);
    bool ReadPhysicalMemory();
    void CountRecordsAndCreateIndex();
    // Takes a copy of a structure table (tests and other sources).
    void SetTable(const uint8_t* table, uint32_t length);

  private:
    bool HasRecordAt(const uint8_t* record) const;
    bool FormattedAreaFits(const uint8_t* record) const;

    uint8_t* m_table = nullptr;
    uint32_t m_length = 0;
    uint32_t m_recordCount = 0;
    const uint8_t** m_index = nullptr;
};

} // namespace cvsrv
