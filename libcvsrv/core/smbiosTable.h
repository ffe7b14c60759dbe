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

    // Byte `at` of the first record of `type`; 0 unless the formatted area holds it.
    unsigned GetRecordByte(unsigned type, unsigned at);
    unsigned GetBiosMajorRelease() { return GetRecordByte(0, 20); }
    unsigned GetBiosMinorRelease() { return GetRecordByte(0, 21); }
    unsigned GetFirmwareMajorRelease() { return GetRecordByte(0, 22); }
    unsigned GetFirmwareMinorRelease() { return GetRecordByte(0, 23); }

    // The maker's record 193: index 0 is the string at byte 7, 1 the one at byte 8.
    const char* GetType193Text(unsigned index);
    // The maker's record 195: string at byte 4, u16 at byte 5, the u16 as "!%04X".
    const char* GetServerSystemIdText() { return GetRecordString(195, 4); }
    unsigned GetServerSystemIdNumber();
    String GetServerSystemIdNumberText();

    // The maker's version records (type 216) whose u16 at byte 4 is the firmware type.
    const uint8_t* GetVersionRecord(unsigned firmwareType, unsigned n = 0);
    unsigned GetVersionRecordCount(unsigned firmwareType);
    ByteArray GetVersionRecordList(unsigned firmwareType);

    // n is 0..5. Version record of firmware type 8 when there is one, else record 193.
    const char* GetFirmwareVersionText(unsigned n);
    unsigned GetFirmwareVersionNumber(unsigned n);
    // Version record of firmware type 4 (else record 193, string at byte 9).
    const char* GetFirmwareType4Text();
    // Version record of firmware type 3 (else record 193, string at byte 6).
    const char* GetRomFamilyText();
    // "X.YY" from a firmware type 1 text "vX.YY ...", else the BIOS release of type 0.
    String GetRomVersionText();
    // From the version record of firmware type 9; "" without one.
    String GetSpsVersionText();

    // The maker's record 229: 16-byte entries after a 4-byte header.
    unsigned GetType229EntryCount();
    // The entry whose first u32 is id in either byte order.
    const uint8_t* GetType229Entry(uint32_t id);
    ByteArray GetType229EntryList();

    // The maker's record 224: byte 4 and its low bits, the low four bits of byte 6.
    unsigned GetType224Byte4() { return GetRecordByte(224, 4); }
    bool GetType224Bit(unsigned bit) { return bit < 4 && (GetType224Byte4() >> bit) & 1; }
    bool GetType224Bits01Any() { return (GetType224Byte4() & 3) != 0; }
    unsigned GetType224Byte6Low() { return GetRecordByte(224, 6) & 0x0F; }
    bool GetType224Byte6LowIs3() { return GetType224Byte6Low() == 3; }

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
    // True when the record's formatted area holds bytes [at, at + count).
    bool Holds(const uint8_t* record, unsigned at, unsigned count) const;
    // String whose number is at byte `at` of the record; "" when not held.
    const char* StringAt(const uint8_t* record, unsigned at) const;

    uint8_t* m_table = nullptr;
    uint32_t m_length = 0;
    uint32_t m_recordCount = 0;
    const uint8_t** m_index = nullptr;
};

} // namespace cvsrv
