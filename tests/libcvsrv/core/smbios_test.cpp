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
