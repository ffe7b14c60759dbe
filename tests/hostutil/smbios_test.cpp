/*
 * Checks the SMBIOS reader against the profile's table and against small tables built from JSON. A
 * test loads an image through the SmbiosTest fixture, then reads typed records or asks the lookup
 * functions by PCI location or disk serial. The loaded table is shared by the whole process, so
 * the fixture frees it before a load and after each test. The later tests shorten records, cut the
 * file or leave out the entry point, to see what the reader returns when bytes are missing.
 */
#include "smbios.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The fallback avoids building a string from null; paths under it then fail to open.
std::string testbed() {
    const char* t = getenv("ZAV_TESTBED");
    return t ? t : "/nonexistent";
}

// Builds an image with the test bed's SMBIOS builder and loads it.
class SmbiosTest : public ::testing::Test {
  protected:
    // Runs after a failed ASSERT too, so the next test does not inherit this table.
    void TearDown() override { SmBiosFree(); }

    // Writes the JSON, has the builder turn it into an image and returns the reader's result for
    // the caller to check. truncate is the number of bytes to keep, entry point included; a
    // negative value keeps the whole image.
    int load(const std::string& spec, int truncate = -1) {
        SmBiosFree();
        std::ofstream("/tmp/smbios-spec.json") << spec;
        std::string cmd = "/usr/bin/python3 " + testbed() +
                          "/esxi/smbios.py /tmp/smbios-spec.json /tmp/smbios.bin";
        if (truncate >= 0)
            cmd += " --truncate " + std::to_string(truncate);
        EXPECT_EQ(system(cmd.c_str()), 0);
        return zav::smbios::initFromPath("/tmp/smbios.bin");
    }
    int loadProfile() {
        SmBiosFree();
        return zav::smbios::initFromPath((testbed() + "/esxi/hosts/default/smbios.bin").c_str());
    }
    // The fixture owns the returned block until the next call, whose reset frees it. Pointers from
    // an earlier call are then dangling, so finish with one record type before asking for another.
    template <class T> T* records(int type, int* count) {
        void* out = nullptr;
        EXPECT_EQ(getSmBiosRecordsByType(type, &out, count), 0) << "type " << type;
        held_.reset(out);
        return static_cast<T*>(out);
    }
    struct Free {
        void operator()(void* p) const { free(p); }
    };
    std::unique_ptr<void, Free> held_;
};

TEST_F(SmbiosTest, ProfileTableRecords) {
    ASSERT_EQ(loadProfile(), 0);
    int n = 0;
    auto* bios = records<SmBiosBiosInfo>(0, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(bios->vendor, "CVL");
    EXPECT_STREQ(bios->version, "U54 v2.30");
    EXPECT_STREQ(bios->releaseDate, "03/14/2024");
    EXPECT_EQ(bios->addressSegment, 0xF000u);
    // The ROM size counts 256 blocks of 64 KiB, which makes 16384.
    EXPECT_EQ(bios->romSize, 256 * 64);
    EXPECT_EQ(bios->extension[0], 3);
    EXPECT_EQ(bios->extension[1], 15);

    auto* sys = records<SmBiosSystemInfo>(1, &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(sys->hdr.handle, 0x100);
    EXPECT_STREQ(sys->manufacturer, "CVL");
    EXPECT_STREQ(sys->productName, "Vyr Server ZX380 Mk 11");
    EXPECT_STREQ(sys->version, "Undefined"); // string number 0
    EXPECT_STREQ(sys->serialNumber, "CZ2D1F0ABC");
    EXPECT_STREQ(sys->uuid, "50313233-3135-5331-4e0a-0b0c0d0e0f10");
    EXPECT_EQ(sys->wakeUpType, 6);
    EXPECT_STREQ(sys->sku, "P52534-Z21");
    EXPECT_STREQ(sys->family, "Vyr Server");

    auto* slots = records<SmBiosSystemSlot>(9, &n);
    ASSERT_EQ(n, 7);
    EXPECT_STREQ(slots[1].designation, "OCP Slot 10");
    EXPECT_EQ(slots[0].bus, 55);
    EXPECT_EQ(slots[1].slotId, 10);

    auto* id = records<SmBiosServerSystemId>(195, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(id->serverSystemId, "$0E11095A");

    auto* enc = records<SmBiosEnclosureInfo>(204, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(enc->enclosureModel, "ZavFrame 1200");
    EXPECT_EQ(enc->bayNumber, 3);
    EXPECT_EQ(enc->totalBays, 12);
    EXPECT_STREQ(enc->serialNumber, "ENC0001");

    auto* gbx = records<SmBiosGbxTable>(222, &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(gbx->entryCount, 2);
    EXPECT_EQ(gbx->entries[1][0], 0xF1);

    // Starts as a non-null value, so the checks below prove that a failed call sets the pointer to
    // null, and the count to 0.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(getSmBiosRecordsByType(2, &none, &n), -1);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(SmbiosTest, ProfileLookups) {
    ASSERT_EQ(loadProfile(), 0);
    // Slot 1 (bus 0x37) through its type 203 record.
    char* loc = SmbGetPciLocation(0, 55, 0, 0);
    ASSERT_NE(loc, nullptr);
    EXPECT_STREQ(loc, "PCI-E Slot 1");
    // The location string belongs to the caller, unlike the names and versions below, which are
    // not freed here.
    free(loc);
    EXPECT_STREQ(SmbGetPciName(0, 55, 0, 1), "CVL Ethernet 10/25Gb 2-port SFP28 Adapter");
    EXPECT_STREQ(SmbGetPartNumber(0, 55, 0, 0), "P26262-Z21");
    EXPECT_STREQ(SmbGetFwVersion(0, 55, 0, 0), "229.0.123.0");
    // The onboard SATA controller (type 41, 00:17.0).
    EXPECT_STREQ(SmbGetPciName(0, 0, 23, 0), "Embedded SATA Controller");
    EXPECT_EQ(SmbGetFwVersion(0, 0, 23, 0), nullptr); // no type 240 for it
    // No slot and no onboard device: the type 203 records by location.
    EXPECT_EQ(SmbGetPciName(0, 0x99, 0, 0), nullptr);
    EXPECT_EQ(SmbGetNicPortNum(0, 55, 0), 1); // type 233 has port 0, type 203 has 1
    EXPECT_EQ(SmbGetNicPortNum(0, 0x42, 0), 0);

    EXPECT_STREQ(SmbGetHdModel("ZS0D0A0W123456"), "ZD480SSD0001");
    EXPECT_STREQ(SmbGetHdLoc("ZS0D0A0W123456"), "Port=1I:Box=1:Bay=1");
    EXPECT_STREQ(SmbGetHdLoc("ZS0"), "Port=1I:Box=1:Bay=1"); // a prefix matches
    // An empty serial matches no disk (not the one without a serial either).
    EXPECT_EQ(SmbGetHdModel(""), nullptr);
    EXPECT_EQ(SmbGetHdLoc(""), nullptr);
    EXPECT_EQ(SmbGetHdLoc("XYZ"), nullptr);
}

TEST_F(SmbiosTest, SystemUuidByteOrderAndShortRecords) {
    struct Case {
        const char* uuidHex;
        int length; // formatted-area length of the type 1 record
        const char* uuid;
        const char* sku;
        const char* family;
    };
    // The first two rows give the same third group by different ways. Bytes 11 d0 read low byte
    // first are 0xd011, so the first three fields are reversed. Bytes d0 11 read as 0x11d0 and the
    // usual low-byte-first order stays, turning 00112233 into 33221100.
    const Case cases[] = {
        // bytes 6-7 = 11 d0: time-high reads 0xd011, all three fields reversed
        {"00112233445511d08899aabbccddeeff", 27, "00112233-4455-11d0-8899-aabbccddeeff", "S", "F"},
        // d0 11 (0x11d0): nothing reversed
        {"001122334455d0118899aabbccddeeff", 27, "33221100-5544-11d0-8899-aabbccddeeff", "S", "F"},
        // zero time-high: never reversed
        {"00112233445500008899aabbccddeeff", 27, "33221100-5544-0000-8899-aabbccddeeff", "S", "F"},
        {"00112233445500008899aabbccddeeff", 25, "33221100-5544-0000-8899-aabbccddeeff", ".", ""},
        {"00112233445500008899aabbccddeeff", 26, "33221100-5544-0000-8899-aabbccddeeff", ".", ""},
        {"00112233445500008899aabbccddeeff", 24, "", ".", ""},
    };
    for (const Case& c : cases) {
        // The full formatted area is 27 bytes: UUID at 8 to 23, wake-up type at 24, SKU at 25,
        // family at 26. Length 26 still holds the SKU number, yet the expected SKU is a dot, so
        // both strings need the full length. At 24 the UUID is expected to be empty as well.
        std::string spec = std::string(R"([{"type": 1, "handle": 1, "length": )") +
                           std::to_string(c.length) +
                           R"(, "fields": [["string", "M"], ["string", "P"], ["string", "V"],
              ["string", "SN"], ["bytes", ")" +
                           c.uuidHex + R"("], ["byte", 6], ["string", "S"], ["string", "F"]]}])";
        ASSERT_EQ(load(spec), 0);
        int n = 0;
        auto* sys = records<SmBiosSystemInfo>(1, &n);
        ASSERT_EQ(n, 1);
        EXPECT_STREQ(sys->uuid, c.uuid) << c.length;
        EXPECT_STREQ(sys->sku, c.sku) << c.length;
        EXPECT_STREQ(sys->family, c.family) << c.length;
        EXPECT_STREQ(sys->serialNumber, "SN");
    }
}

TEST_F(SmbiosTest, ConnectorTableKeepsFourEntries) {
    std::string entries;
    // Builds six entries of 16 bytes, the first byte of each being its index. With the 4-byte
    // header and two single bytes that makes 6 + 96 = 102, the length checked below, while the
    // reader keeps entries 0 to 3.
    for (int i = 0; i < 6; ++i)
        entries += R"(, ["bytes", "0)" + std::to_string(i) + R"(000000000000000000000000000000"])";
    ASSERT_EQ(load(R"([{"type": 222, "handle": 7, "fields": [["byte", 2], ["byte", 0])" + entries +
                   "]}]"),
              0);
    int n = 0;
    auto* gbx = records<SmBiosGbxTable>(222, &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(gbx->hdr.length, 102);
    EXPECT_EQ(gbx->entryCount, 4);
    EXPECT_EQ(gbx->entries[3][0], 0x03);
}

TEST_F(SmbiosTest, NoEntryPointAndTruncatedTables) {
    // The file ends in the first three characters of the anchor _SM_, so a search that compares
    // four bytes there would run past the end.
    std::ofstream("/tmp/smbios-junk.bin") << std::string(4096, 'x') << "_SM";
    SmBiosFree();
    EXPECT_EQ(zav::smbios::initFromPath("/tmp/smbios-junk.bin"), -1);
    EXPECT_EQ(zav::smbios::initFromPath("/tmp/does-not-exist"), -1);
    void* out = nullptr;
    // A value other than 0 shows that the failed call resets the count.
    int n = 7;
    EXPECT_EQ(getSmBiosRecordsByType(1, &out, &n), -1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(SmbGetHdLoc("ZS0"), nullptr);
    EXPECT_EQ(SmbGetNicPortNum(0, 55, 0), 0);

    // The profile's table cut at every length: the reader never reads past
    // the bytes it got, and returns only records that are wholly inside.
    std::ifstream in(testbed() + "/esxi/hosts/default/smbios.bin", std::ios::binary);
    std::string full((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(full.size(), 100u);
    // Steps of 7 move the cut through entry point, formatted areas and strings in turn, at 20, 27,
    // 34 and so on.
    for (size_t cut = 20; cut < full.size(); cut += 7) {
        std::ofstream("/tmp/smbios-cut.bin", std::ios::binary) << full.substr(0, cut);
        SmBiosFree();
        if (zav::smbios::initFromPath("/tmp/smbios-cut.bin") != 0) {
            // Loading may fail only while the cut removes part of the entry point up to the table
            // length, which ends at byte 24. Of the cuts tried, that is just 20.
            EXPECT_LT(cut, 24u);
            continue;
        }
        int count = 0;
        const char* first = nullptr;
        for (const SmBiosHeader* s = nullptr; SmbNextRecord(&s);) {
            const char* at = reinterpret_cast<const char*>(s);
            if (first == nullptr)
                first = at;
            // The first record sits at the start of the table, 31 bytes into the file, so its
            // distance plus the length must fit in the cut - 31 table bytes that are left.
            EXPECT_LE(static_cast<size_t>(at - first) + s->length, cut - 31) << cut;
            ++count;
        }
        void* recs = nullptr;
        int n1 = 0;
        if (getSmBiosRecordsByType(1, &recs, &n1) == 0) {
            auto* sys = static_cast<SmBiosSystemInfo*>(recs);
            EXPECT_EQ(strlen(sys->productName) < sizeof sys->productName, true);
            free(recs);
        }
        // The results do not matter here; the calls make each lookup walk the shortened table,
        // where a read beyond its end could surface.
        SmbGetHdLoc("ZS0D0A0W123456");
        SmbGetHdModel("ZS0D0A0W123456");
        SmbGetNicPortNum(0, 55, 0);
        free(SmbGetPciLocation(0, 55, 0, 0));
        SmbGetPartNumber(0, 1, 2, 3);
        EXPECT_LE(count, 23);
    }
}

TEST_F(SmbiosTest, DeclaredLengthLongerThanTheImage) {
    // The builder's entry point says the full length; the file holds only
    // the BIOS record and half of the system record.
    ASSERT_EQ(load(R"([{"type": 0, "handle": 0, "fields": [["string", "V"], ["string", "1.0"],
        ["word", 0], ["string", "01/01/2024"], ["byte", 0], ["qword", 0]]},
        {"type": 1, "handle": 1, "fields": [["string", "Maker"], ["string", "Model"],
        ["string", "Ver"], ["string", "Serial"], ["bytes", "00000000000000000000000000000000"],
        ["byte", 6], ["string", "S"], ["string", "F"]]}])",
                   31 + 40 + 20),
              0);
    // The first record is complete within the 60 table bytes kept, so it must still be returned
    // although the declared length runs past the file.
    int n = 0;
    auto* bios = records<SmBiosBiosInfo>(0, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(bios->vendor, "V");
    void* out = nullptr;
    EXPECT_EQ(getSmBiosRecordsByType(1, &out, &n), -1); // the cut record is not walked
}

} // namespace

// A record too short for the fields a lookup compares never matches, so a
// short record does not pass for one at address 0:0:0.
TEST_F(SmbiosTest, ShortRecordsMatchNoLookup) {
    // Type 203 up to byte 39: port at 25, name at 30, segment/bus/devfunc at 36-39.
    auto correlation = [](int handle, int bus, const char* name, int port, bool full) {
        // The fields fall at fixed offsets after the 4-byte header: a word at 4, 19 bytes from 6,
        // the port at 25, 4 bytes from 26 and the name's string number at 30. Without the full
        // part the record ends there, at 31 bytes.
        std::string s = R"({"type": 203, "handle": )" + std::to_string(handle) +
                        R"(, "fields": [["word", 32], ["bytes", ")" + std::string(38, '0') +
                        R"("], ["byte", )" + std::to_string(port) +
                        R"(], ["bytes", "00000000"], ["string", ")" + name + "\"]";
        // Five bytes from 31, the segment at 36, the bus at 38 and devfunc at 39 bring the record
        // to 40 bytes.
        if (full)
            s += R"(, ["bytes", "0000000000"], ["word", 0], ["byte", )" + std::to_string(bus) +
                 R"(], ["byte", 0])";
        return s + "]}";
    };
    // A slot record of 13 bytes: no segment group, bus or device at 13-16.
    const std::string shortSlot =
        R"({"type": 9, "handle": 32, "fields": [["string", "Slot 1"], ["byte", 182],
           ["byte", 8], ["byte", 3], ["byte", 4], ["word", 1], ["byte", 0], ["byte", 0]]})";
    // In the first case the short record has a name and port 7 but no address; taking its missing
    // bytes as zero would wrongly match 0:0:0. The second case does the same with a slot record.
    const struct {
        std::string spec;
        const char* name; // of 0:0:0.0
        int port;         // of 0:0 devfunc 0
    } cases[] = {
        {"[" + correlation(16, 5, "Full record name", 2, true) + ", " +
             correlation(17, 0, "Short record name", 7, false) + "]",
         nullptr, 0},
        {"[" + shortSlot + ", " + correlation(16, 5, "Full record name", 2, true) + "]", nullptr,
         0},
    };
    for (const auto& t : cases) {
        ASSERT_EQ(load(t.spec), 0) << t.spec;
        const char* name = SmbGetPciName(0, 0, 0, 0);
        // Null is replaced by a word on both sides, because a string cannot be built or compared
        // from null.
        EXPECT_EQ(name ? std::string(name) : "(none)", t.name ? t.name : "(none)") << t.spec;
        EXPECT_EQ(SmbGetNicPortNum(0, 0, 0), t.port) << t.spec;
        // Holds in both cases: the first has no slot record, and the second has one that ends
        // before its address.
        EXPECT_EQ(SmbFindSlotRecord(0, 0), nullptr) << t.spec;
        // The full record at bus 5 is found as before.
        const char* full = SmbGetPciName(0, 5, 0, 0);
        EXPECT_STREQ(full ? full : "(none)", "Full record name") << t.spec;
        EXPECT_EQ(SmbGetNicPortNum(0, 5, 0), 2) << t.spec;
    }
}
