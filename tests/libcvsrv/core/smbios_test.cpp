#include "constants.h"
#include "smbiosTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using cvsrv::SMBIOS;

namespace {

const char* kDevice = cvsrv::kSmbiosDevicePath;

// Writes the host's SMBIOS device with the test bed's image builder.
void buildImage(const std::string& spec, int truncate = -1) {
    const char* testbed = getenv("ZAV_TESTBED");
    ASSERT_NE(testbed, nullptr) << "runs inside the sandbox";
    { std::ofstream("/tmp/smbios-spec.json") << spec; }
    mkdir("/vmfs/devices/char", 0755);
    mkdir("/vmfs/devices/char/mem", 0755);
    unlink(kDevice);
    std::string cmd = std::string("/usr/bin/python3 ") + testbed +
                      "/esxi/smbios.py /tmp/smbios-spec.json " + kDevice;
    if (truncate >= 0)
        cmd += " --truncate " + std::to_string(truncate);
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

void writeRaw(const std::vector<uint8_t>& bytes) {
    unlink(kDevice);
    std::ofstream f(kDevice, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> imageWith(const std::vector<uint8_t>& table) {
    std::vector<uint8_t> img(31, 0);
    memcpy(img.data(), "_SM_", 4);
    img.insert(img.end(), table.begin(), table.end());
    return img;
}

const char* kSpec = R"([
  {"type": 0, "handle": 0, "fields": [["string", "Maker BIOS"], ["string", "U30"],
     ["word", 61440], ["string", "05/11/2024"], ["byte", 0], ["qword", 0], ["word", 0],
     ["byte", 2], ["byte", 18], ["byte", 3], ["byte", 4]]},
  {"type": 1, "handle": 256, "fields": [["string", "Maker"], ["string", "Server X"],
     ["string", ""], ["string", "SN123"],
     ["bytes", "00112233445566778899aabbccddeeff"], ["byte", 6],
     ["string", "SKU-9"], ["string", "Family Y"]]},
  {"type": 42, "handle": 4096, "fields": [["byte", 64], ["byte", 4], ["bytes", "01020304"]]},
  {"type": 42, "handle": 4097, "fields": [["byte", 64], ["byte", 0]]},
  {"type": 3, "handle": 768, "fields": [["string", "Chassis Co"], ["byte", 23],
     ["byte", 0], ["string", "CSN-1"], ["string", "Asset 7"]]}
])";

TEST(SmbiosTable, ReadsTheBuiltTable) {
    buildImage(kSpec);
    SMBIOS s;
    ASSERT_TRUE(s.Load());
    EXPECT_EQ(s.RecordCount(), 6u); // with the end-of-table record
    EXPECT_STREQ(s.GetBiosVendor(), "Maker BIOS");
    EXPECT_STREQ(s.GetBiosVersion(), "U30");
    EXPECT_STREQ(s.GetBiosReleaseDate(), "05/11/2024");
    EXPECT_STREQ(s.GetSystemManufacturer(), "Maker");
    EXPECT_STREQ(s.GetSystemProductName(), "Server X");
    EXPECT_STREQ(s.GetSystemVersion(), "");
    EXPECT_STREQ(s.GetSystemSerialNumber(), "SN123");
    EXPECT_STREQ(s.GetSystemSKU(), "SKU-9");
    EXPECT_STREQ(s.GetSystemFamily(), "Family Y");
    EXPECT_STREQ(s.GetChassisSerialNumber(), "CSN-1");
    EXPECT_STREQ(s.GetChassisAssetTag(), "Asset 7");
    EXPECT_STREQ(s.GetBaseboardManufacturer(), ""); // no type 2

    const uint8_t* uuid = s.GetSystemUUID();
    const uint8_t want[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(uuid, want, 16), 0);

    const uint8_t* sys = s.GetRecordByType(1, 0);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(s.GetRecordByType(1, 1), nullptr);
    EXPECT_STREQ(s.GetString(sys, 0), "");
    EXPECT_STREQ(s.GetString(sys, 2), "Server X");
    EXPECT_STREQ(s.GetString(sys, 9), ""); // past the last string
    EXPECT_STREQ(s.GetString(nullptr, 1), "");

    const uint8_t* hi1 = s.GetRecordByType(42, 0);
    const uint8_t* hi2 = s.GetRecordByType(42, 1);
    ASSERT_NE(hi1, nullptr);
    ASSERT_NE(hi2, nullptr);
    EXPECT_EQ(hi1[2] | hi1[3] << 8, 4096);
    EXPECT_EQ(hi2[2] | hi2[3] << 8, 4097);
    EXPECT_EQ(s.GetRecordCount(42), 2u);
    cvsrv::ByteArray list = s.GetRecordList(42);
    ASSERT_EQ(cvsrv::ElementCount<const uint8_t*>(list), 2u);
    EXPECT_EQ(*cvsrv::ElementAt<const uint8_t*>(list, 1), hi2);
    EXPECT_EQ(s.GetRecordByHandle(768), s.GetFirstRecordOfType(3));
    EXPECT_EQ(s.GetRecordByHandle(1234), nullptr);
    EXPECT_EQ(s.GetFirstRecordOfType(256), nullptr);
    EXPECT_EQ(s.GetFirstRecordOfType(2), nullptr);
}

TEST(SmbiosTable, SizeLimits) {
    struct Case {
        size_t size;
        bool records;
    } cases[] = {{0, false}, {31, false}, {32, false}, {65535, true}, {65536, false}};
    for (auto c : cases) {
        // A type 127 record at the table's start, zero padding after it.
        std::vector<uint8_t> img(c.size, 0);
        if (c.size >= 31 + 6) {
            uint8_t end[] = {127, 4, 0xFF, 0xFF, 0, 0};
            memcpy(img.data() + 31, end, sizeof end);
        }
        writeRaw(img);
        SMBIOS s;
        EXPECT_EQ(s.Load(), c.records) << c.size;
    }
    unlink(kDevice);
    SMBIOS none;
    EXPECT_FALSE(none.Load()); // no device: the memory search fails too
    EXPECT_EQ(none.GetRecordByType(1, 0), nullptr);
    const uint8_t* uuid = none.GetSystemUUID();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(uuid[i], 0);
}

// Cut tables: every walk stops at the bytes read. Under AddressSanitizer an
// over-read of the heap copy of the table is reported.
TEST(SmbiosTable, TruncatedTablesAreNotOverRead) {
    buildImage(kSpec);
    std::ifstream in(kDevice, std::ios::binary);
    std::vector<uint8_t> full((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    ASSERT_GT(full.size(), 100u);
    for (size_t cut = 32; cut < full.size(); ++cut) {
        writeRaw(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
        SMBIOS s;
        s.Load();
        for (unsigned t : {0u, 1u, 3u, 42u, 127u}) {
            for (unsigned n = 0; n < 3; ++n) {
                const uint8_t* r = s.GetRecordByType(t, n);
                for (unsigned k = 0; k < 10; ++k)
                    (void)strlen(s.GetString(r, k));
            }
        }
        (void)s.GetSystemUUID()[15];
        (void)strlen(s.GetSystemFamily());
        (void)strlen(s.GetChassisAssetTag());
        (void)s.GetRecordByHandle(0xFFFF);
    }
}

TEST(SmbiosTable, DamagedRecords) {
    // A type 1 record too short for the UUID, then a record whose length byte
    // runs past the end.
    std::vector<uint8_t> table = {1, 8, 0x00, 0x01, 1,    0,    0, 0, 'A',
                                  0, 0, 2,    200,  0x00, 0x02, 1, 2, 3};
    writeRaw(imageWith(table));
    SMBIOS s;
    ASSERT_TRUE(s.Load());
    EXPECT_EQ(s.RecordCount(), 2u);
    const uint8_t* uuid = s.GetSystemUUID();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(uuid[i], 0);
    EXPECT_STREQ(s.GetSystemManufacturer(), "A");
    EXPECT_STREQ(s.GetBaseboardManufacturer(), "");
    EXPECT_EQ(s.GetNextRecord(s.GetFirstRecordOfType(2)), nullptr);

    // A formatted length below the header's 4 bytes ends the walk.
    writeRaw(imageWith({1, 2, 0, 0, 0, 0, 127, 4, 0, 0, 0, 0}));
    SMBIOS bad;
    bad.Load();
    EXPECT_EQ(bad.RecordCount(), 1u);
    EXPECT_EQ(bad.GetRecordByType(127, 0), nullptr);
}

// Maker records beside the standard ones. Offsets are from the record's start:
// the header is bytes 0-3, the first field byte 4.
const char* kMakerTable = R"js([
  {"type": 0, "handle": 1, "fields": [["string", "B"], ["string", "V"], ["word", 0],
     ["string", "D"], ["byte", 0], ["qword", 0], ["word", 0],
     ["byte", 5], ["byte", 3], ["byte", 7], ["byte", 9]]},
  {"type": 193, "handle": 2, "fields": [["byte", 0], ["byte", 0], ["string", "Family193"],
     ["string", "Text A"], ["string", "Text B"], ["string", "FW4-193"],
     ["word", 257], ["word", 514], ["word", 771], ["word", 1028], ["word", 1285], ["word", 1542],
     ["string", "S0"], ["string", "S1"], ["string", "S2"], ["string", "S3"], ["string", "S4"],
     ["string", "S5"]]},
  {"type": 195, "handle": 3, "fields": [["string", "SysId"], ["word", 4660]]},
  {"type": 216, "handle": 16, "fields": [["word", 8], ["string", "BMC 3.10"], ["string", "x"],
     ["bytes", "00000310"]]},
  {"type": 216, "handle": 17, "fields": [["byte", 8]]},
  {"type": 216, "handle": 18, "fields": [["word", 1], ["string", "-"],
     ["string", "v2.07 (01/2024)"]]},
  {"type": 216, "handle": 19, "fields": [["word", 3], ["byte", 0], ["string", "Family R3"]]},
  {"type": 216, "handle": 20, "fields": [["word", 4], ["byte", 0], ["string", "Engine 4.1"]]},
  {"type": 216, "handle": 21, "fields": [["word", 9], ["byte", 0], ["byte", 0], ["byte", 0],
     ["bytes", "0004000101020aff"]]},
  {"type": 216, "handle": 22, "fields": [["word", 8], ["string", "second"], ["string", ""],
     ["bytes", "0000ffff"]]},
  {"type": 224, "handle": 32, "fields": [["byte", 10], ["byte", 0], ["byte", 243]]},
  {"type": 229, "handle": 48, "fields": [["bytes", "11223344000000000000000000000001"],
     ["bytes", "aabbccdd000000000000000000000002"], ["bytes", "1122334455667788"]]}
])js";

// The same firmware records without type 216: the readers fall back to record
// 193 and type 0.
const char* kFallbackTable = R"js([
  {"type": 0, "handle": 1, "fields": [["string", "B"], ["string", "V"], ["word", 0],
     ["string", "D"], ["byte", 0], ["qword", 0], ["word", 0],
     ["byte", 5], ["byte", 3], ["byte", 7], ["byte", 9]]},
  {"type": 193, "handle": 2, "fields": [["byte", 0], ["byte", 0], ["string", "Family193"],
     ["string", "Text A"], ["string", "Text B"], ["string", "FW4-193"],
     ["word", 257], ["word", 514], ["word", 771], ["word", 1028], ["word", 1285], ["word", 1542],
     ["string", "S0"], ["string", "S1"], ["string", "S2"], ["string", "S3"], ["string", "S4"],
     ["string", "S5"]]}
])js";

uint16_t handleOf(const uint8_t* r) {
    return r ? static_cast<uint16_t>(r[2] | r[3] << 8) : 0xFFFF;
}

TEST(SmbiosTable, MakerRecordReaders) {
    buildImage(kMakerTable);
    SMBIOS s;
    ASSERT_TRUE(s.Load());

    EXPECT_EQ(s.GetBiosMajorRelease(), 5u);
    EXPECT_EQ(s.GetBiosMinorRelease(), 3u);
    EXPECT_EQ(s.GetFirmwareMajorRelease(), 7u);
    EXPECT_EQ(s.GetFirmwareMinorRelease(), 9u);
    EXPECT_STREQ(s.GetType193Text(0), "Text A");
    EXPECT_STREQ(s.GetType193Text(1), "Text B");
    EXPECT_STREQ(s.GetType193Text(2), "");
    EXPECT_STREQ(s.GetServerSystemIdText(), "SysId");
    EXPECT_EQ(s.GetServerSystemIdNumber(), 0x1234u);
    EXPECT_STREQ(s.GetServerSystemIdNumberText().c_str(), "!1234");

    // Version records: the one too short for its firmware type is no version record.
    struct VersionCase {
        unsigned firmwareType;
        std::vector<uint16_t> handles;
    } versions[] = {{8, {16, 22}}, {1, {18}}, {3, {19}}, {4, {20}}, {9, {21}}, {2, {}}, {0, {}}};
    for (const auto& c : versions) {
        EXPECT_EQ(s.GetVersionRecordCount(c.firmwareType), c.handles.size()) << c.firmwareType;
        cvsrv::ByteArray list = s.GetVersionRecordList(c.firmwareType);
        ASSERT_EQ(cvsrv::ElementCount<const uint8_t*>(list), c.handles.size());
        for (size_t i = 0; i < c.handles.size(); ++i) {
            EXPECT_EQ(handleOf(*cvsrv::ElementAt<const uint8_t*>(list, i)), c.handles[i]);
            EXPECT_EQ(handleOf(s.GetVersionRecord(c.firmwareType, static_cast<unsigned>(i))),
                      c.handles[i]);
        }
        EXPECT_EQ(s.GetVersionRecord(c.firmwareType, static_cast<unsigned>(c.handles.size())),
                  nullptr);
    }
    EXPECT_EQ(s.GetRecordCount(216), 7u);

    // The first firmware type 8 record serves every slot; 6 and above are out of range.
    for (unsigned n = 0; n < 6; ++n) {
        EXPECT_STREQ(s.GetFirmwareVersionText(n), "BMC 3.10") << n;
        EXPECT_EQ(s.GetFirmwareVersionNumber(n), 0x0310u) << n;
    }
    EXPECT_STREQ(s.GetFirmwareVersionText(6), "");
    EXPECT_EQ(s.GetFirmwareVersionNumber(6), 0u);
    EXPECT_STREQ(s.GetFirmwareType4Text(), "Engine 4.1");
    EXPECT_STREQ(s.GetRomFamilyText(), "Family R3");
    EXPECT_STREQ(s.GetRomVersionText().c_str(), "2.07");
    EXPECT_STREQ(s.GetSpsVersionText().c_str(), "0004.0001.0102.0aff");

    // Record 224: byte 4 = 0x0A (bits 1 and 3), byte 6 = 0xF3.
    EXPECT_EQ(s.GetType224Byte4(), 0x0Au);
    const bool bits[] = {false, true, false, true, false};
    for (unsigned b = 0; b < 5; ++b)
        EXPECT_EQ(s.GetType224Bit(b), bits[b]) << b;
    EXPECT_TRUE(s.GetType224Bits01Any());
    EXPECT_EQ(s.GetType224Byte6Low(), 3u);
    EXPECT_TRUE(s.GetType224Byte6LowIs3());

    // Record 229: two whole entries; the 8 trailing bytes are no entry.
    const uint8_t* r229 = s.GetFirstRecordOfType(229);
    ASSERT_NE(r229, nullptr);
    EXPECT_EQ(s.GetType229EntryCount(), 2u);
    cvsrv::ByteArray entries = s.GetType229EntryList();
    ASSERT_EQ(cvsrv::ElementCount<const uint8_t*>(entries), 2u);
    EXPECT_EQ(*cvsrv::ElementAt<const uint8_t*>(entries, 0), r229 + 4);
    EXPECT_EQ(*cvsrv::ElementAt<const uint8_t*>(entries, 1), r229 + 20);
    struct EntryCase {
        uint32_t id;
        const uint8_t* entry;
    } lookups[] = {{0x44332211, r229 + 4},  {0x11223344, r229 + 4}, {0xDDCCBBAA, r229 + 20},
                   {0xAABBCCDD, r229 + 20}, {0x88776655, nullptr},  {0, nullptr}};
    for (auto c : lookups)
        EXPECT_EQ(s.GetType229Entry(c.id), c.entry) << std::hex << c.id;
}

TEST(SmbiosTable, FirmwareReadersFallBack) {
    buildImage(kFallbackTable);
    SMBIOS s;
    ASSERT_TRUE(s.Load());
    const char* texts[] = {"S0", "S1", "S2", "S3", "S4", "S5"};
    for (unsigned n = 0; n < 6; ++n) {
        EXPECT_STREQ(s.GetFirmwareVersionText(n), texts[n]) << n;
        EXPECT_EQ(s.GetFirmwareVersionNumber(n), 0x0101u * (n + 1)) << n;
    }
    EXPECT_STREQ(s.GetFirmwareVersionText(6), "");
    EXPECT_EQ(s.GetFirmwareVersionNumber(6), 0u);
    EXPECT_STREQ(s.GetFirmwareType4Text(), "FW4-193");
    EXPECT_STREQ(s.GetRomFamilyText(), "Family193");
    EXPECT_STREQ(s.GetRomVersionText().c_str(), "5.03");
    EXPECT_STREQ(s.GetSpsVersionText().c_str(), "");
    EXPECT_EQ(s.GetVersionRecordCount(8), 0u);
    EXPECT_EQ(s.GetType229EntryCount(), 0u);
    EXPECT_EQ(s.GetType229Entry(0), nullptr);
    EXPECT_EQ(s.GetType224Byte4(), 0u);
    EXPECT_FALSE(s.GetType224Byte6LowIs3());
    EXPECT_STREQ(s.GetServerSystemIdNumberText().c_str(), "");
}

// A type 0 record whose formatted area is `length` bytes with bytes 20 and 21 as
// given, and a firmware type 1 version record with `text` when it is not null.
std::string romTable(const char* text, int major, int minor, int length) {
    std::string fields = R"js([["string", "B"], ["string", "V"], ["word", 0], ["string", "D"],
        ["byte", 0], ["qword", 0], ["word", 0])js";
    if (length > 20)
        fields += ", [\"byte\", " + std::to_string(major) + "]";
    if (length > 21)
        fields += ", [\"byte\", " + std::to_string(minor) + "]";
    fields += "]";
    std::string table = "[{\"type\": 0, \"handle\": 1, \"fields\": " + fields + "}";
    if (text)
        table += std::string(R"js(, {"type": 216, "handle": 2, "fields": [["word", 1], )js") +
                 R"js(["byte", 0], ["string", ")js" + text + "\"]]}";
    return table + "]";
}

TEST(SmbiosTable, RomVersionForms) {
    struct Case {
        const char* text;
        int major, minor, length;
        const char* want;
    } cases[] = {
        {"v2.07 (01/2024)", 5, 3, 22, "2.07"},
        {"vA.BC D", 5, 3, 22, "A.BC"},
        {"v2.07", 5, 3, 22, "5.03"},   // too short for the form
        {"V2.07 x", 5, 3, 22, "5.03"}, // upper-case V
        {"v2-07 x", 5, 3, 22, "5.03"},
        {"v2.07-x", 5, 3, 22, "5.03"},
        {"", 5, 3, 22, "5.03"},
        {nullptr, 254, 99, 22, "254.99"},
        {nullptr, 1, 0, 22, "1.00"},
        {nullptr, 0, 3, 22, ""},
        {nullptr, 255, 3, 22, ""},
        {nullptr, 1, 3, 21, ""}, // no byte 21
        {nullptr, 1, 3, 20, ""},
    };
    for (auto c : cases) {
        buildImage(romTable(c.text, c.major, c.minor, c.length));
        SMBIOS s;
        ASSERT_TRUE(s.Load());
        EXPECT_STREQ(s.GetRomVersionText().c_str(), c.want)
            << (c.text ? c.text : "(none)") << " " << c.major << "." << c.minor;
    }
}

// Records one field short of what a reader needs give "" or 0, and no reader
// falls back past a record that exists.
TEST(SmbiosTable, ShortMakerRecords) {
    buildImage(R"js([
      {"type": 0, "handle": 1, "fields": [["string", "B"], ["string", "V"], ["word", 0],
         ["string", "D"], ["byte", 0], ["qword", 0], ["word", 0], ["byte", 6], ["byte", 4]]},
      {"type": 193, "handle": 2, "fields": [["byte", 0], ["byte", 0], ["string", "F"],
         ["string", "Text A"], ["string", "Text B"], ["string", "FW4"]]},
      {"type": 195, "handle": 3, "fields": [["string", "SysId"], ["byte", 52]]},
      {"type": 216, "handle": 4, "fields": [["word", 8], ["string", "BMC"], ["string", "x"],
         ["byte", 0], ["byte", 0], ["byte", 3]]},
      {"type": 216, "handle": 5, "fields": [["word", 9], ["bytes", "00000000010002000300"]]},
      {"type": 216, "handle": 6, "fields": [["word", 3], ["string", "only byte 6"]]},
      {"type": 224, "handle": 7, "fields": [["byte", 1], ["byte", 3]]},
      {"type": 229, "handle": 8, "fields": [["bytes", "112233440000000000000000000000"]]}
    ])js");
    SMBIOS s;
    ASSERT_TRUE(s.Load());
    EXPECT_EQ(s.GetBiosMajorRelease(), 6u);
    EXPECT_EQ(s.GetBiosMinorRelease(), 4u);
    EXPECT_EQ(s.GetFirmwareMajorRelease(), 0u);
    EXPECT_EQ(s.GetFirmwareMinorRelease(), 0u);
    EXPECT_STREQ(s.GetRomVersionText().c_str(), "6.04");
    EXPECT_STREQ(s.GetType193Text(0), "Text A");
    EXPECT_STREQ(s.GetServerSystemIdText(), "SysId");
    EXPECT_EQ(s.GetServerSystemIdNumber(), 0u); // one byte of the u16
    EXPECT_STREQ(s.GetServerSystemIdNumberText().c_str(), "");
    EXPECT_STREQ(s.GetFirmwareVersionText(0), "BMC");
    EXPECT_EQ(s.GetFirmwareVersionNumber(0), 0u);    // byte 11 missing, no fallback to 193
    EXPECT_STREQ(s.GetSpsVersionText().c_str(), ""); // 16 bytes, 17 needed
    EXPECT_STREQ(s.GetRomFamilyText(), "");          // byte 7 missing
    EXPECT_STREQ(s.GetFirmwareType4Text(), "FW4");   // no type 4 record: record 193
    EXPECT_EQ(s.GetType224Byte4(), 1u);
    EXPECT_TRUE(s.GetType224Bit(0));
    EXPECT_TRUE(s.GetType224Bits01Any());
    EXPECT_EQ(s.GetType224Byte6Low(), 0u); // byte 6 missing
    EXPECT_FALSE(s.GetType224Byte6LowIs3());
    EXPECT_EQ(s.GetType229EntryCount(), 0u); // 15 bytes of entry
    EXPECT_EQ(s.GetType229Entry(0x44332211), nullptr);
    EXPECT_EQ(cvsrv::ElementCount<const uint8_t*>(s.GetType229EntryList()), 0u);
}

TEST(SmbiosTable, Record193FirmwareSlotsNeedTheWholeRecord) {
    // 27 bytes: the u16 slots are there, the sixth text is not, so no text is read.
    buildImage(R"js([{"type": 193, "handle": 2, "fields": [["byte", 0], ["byte", 0],
        ["string", "F"], ["string", "A"], ["string", "B"], ["string", "C"],
        ["word", 1], ["word", 2], ["word", 3], ["word", 4], ["word", 5], ["word", 6],
        ["string", "S0"], ["string", "S1"], ["string", "S2"], ["string", "S3"],
        ["string", "S4"]]}])js");
    SMBIOS s;
    ASSERT_TRUE(s.Load());
    EXPECT_STREQ(s.GetFirmwareVersionText(0), "");
    EXPECT_EQ(s.GetFirmwareVersionNumber(0), 1u);
    EXPECT_EQ(s.GetFirmwareVersionNumber(5), 6u);
    EXPECT_STREQ(s.GetType193Text(1), "B");
}

void readEverything(SMBIOS& s) {
    for (unsigned i = 0; i < 3; ++i)
        (void)strlen(s.GetType193Text(i));
    (void)strlen(s.GetServerSystemIdText());
    (void)s.GetServerSystemIdNumber();
    (void)s.GetServerSystemIdNumberText();
    for (unsigned fw : {1u, 3u, 4u, 8u, 9u})
        (void)s.GetVersionRecordList(fw);
    for (unsigned n = 0; n < 7; ++n) {
        (void)strlen(s.GetFirmwareVersionText(n));
        (void)s.GetFirmwareVersionNumber(n);
    }
    (void)strlen(s.GetFirmwareType4Text());
    (void)strlen(s.GetRomFamilyText());
    (void)s.GetRomVersionText();
    (void)s.GetSpsVersionText();
    (void)s.GetBiosMajorRelease();
    (void)s.GetFirmwareMinorRelease();
    cvsrv::ByteArray entries = s.GetType229EntryList();
    for (size_t i = 0; i < cvsrv::ElementCount<const uint8_t*>(entries); ++i)
        (void)(*cvsrv::ElementAt<const uint8_t*>(entries, i))[15];
    (void)s.GetType229Entry(0x12345678);
    (void)s.GetType224Byte6LowIs3();
    (void)s.GetType224Bits01Any();
}

TEST(SmbiosTable, TruncatedMakerRecordsAreNotOverRead) {
    buildImage(kMakerTable);
    std::ifstream in(kDevice, std::ios::binary);
    std::vector<uint8_t> full((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    ASSERT_GT(full.size(), 200u);
    for (size_t cut = 32; cut < full.size(); ++cut) {
        writeRaw(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
        SMBIOS s;
        s.Load();
        readEverything(s);
    }
    SMBIOS none; // no table at all
    unlink(kDevice);
    readEverything(none);
    EXPECT_STREQ(none.GetRomVersionText().c_str(), "");
    EXPECT_EQ(none.GetVersionRecordCount(8), 0u);
}

TEST(SmbiosTable, LibraryObjectLoadsOnFirstLookup) {
    unlink(kDevice);
    EXPECT_EQ(cvsrv::g_smbios.RecordCount(), 0u);
    EXPECT_EQ(cvsrv::g_smbios.GetRecordByType(1, 0), nullptr); // retried later
    buildImage(kSpec);
    EXPECT_NE(cvsrv::g_smbios.GetRecordByType(1, 0), nullptr);
    EXPECT_STREQ(cvsrv::g_smbios.GetSystemSerialNumber(), "SN123");
    cvsrv::g_smbios.Unload();
}

} // namespace
