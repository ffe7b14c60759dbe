// The service library's SMBIOS class on an arbitrary structure table: the
// index, typed strings and bytes and the maker's records.
#include "smbiosTable.h"

namespace {
struct Table : cvsrv::SMBIOS {
    void Take(const uint8_t* data, uint32_t size) { SetTable(data, size); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535)
        return 0;
    Table t;
    t.Take(data, static_cast<uint32_t>(size));
    for (unsigned type = 0; type < 256; ++type) {
        const uint8_t* r = t.GetFirstRecordOfType(type);
        for (unsigned n = 0; r != nullptr && n < 64; ++n) {
            for (unsigned s = 0; s < 4; ++s)
                (void)t.GetString(r, s);
            r = t.GetNextRecord(r);
        }
    }
    (void)t.GetSystemUUID();
    (void)t.GetRecordByHandle(data[0] | (size > 1 ? data[1] << 8 : 0));
    (void)t.GetBiosVendor();
    (void)t.GetSystemSKU();
    (void)t.GetType193Text(0);
    (void)t.GetType193Text(1);
    (void)t.GetServerSystemIdNumberText();
    for (unsigned fw = 0; fw < 10; ++fw)
        (void)t.GetVersionRecordList(fw);
    for (unsigned n = 0; n < 6; ++n)
        (void)t.GetFirmwareVersionNumber(n);
    (void)t.GetFirmwareType4Text();
    (void)t.GetRomFamilyText();
    (void)t.GetRomVersionText();
    (void)t.GetSpsVersionText();
    (void)t.GetType229EntryList();
    (void)t.GetType229Entry(0x12345678);
    (void)t.GetType224Byte6LowIs3();
    return 0;
}
