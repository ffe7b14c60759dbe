// Decoding of the NVMe disks' answers: Identify pages laid out by hand in the
// NVMe layout, the wear bands and the bay numbers of slot descriptions.
#include "hostProfile.h"
#include "nvmeData.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Fills the whole field with spaces, then copies at most size bytes and adds no terminator. A
// 40-character model therefore fills its field to the last byte, and a reader has to stop at the
// field's length instead of looking for a NUL.
void padded(uint8_t* at, size_t size, const std::string& text) {
    memset(at, ' ', size);
    memcpy(at, text.data(), text.size() < size ? text.size() : size);
}

} // namespace

TEST(NvmeDecode, IdentifyController) {
    struct Case {
        const char* serial;
        const char* model;
        const char* firmware;
        const char* wantSerial;
        const char* wantModel;
        const char* wantFirmware;
    };
    // Serial and firmware end at the first character that is neither letter nor digit: "SN-2"
    // gives "SN", "1.2" gives "1". A model keeps its single spaces, so "  -Fast NVMe  Gen4 Drive"
    // loses its leading marks and everything from the double space on.
    const Case cases[] = {
        {"S3EVNX0K123456", "Fictional NVMe 960GB", "EDA7602Q", "S3EVNX0K123456",
         "Fictional NVMe 960GB", "EDA7602Q"},
        // A model of all 40 bytes ends there, not in the firmware text.
        {"SN1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD", "1.2", "SN1",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD", "1"},
        // Cut at a double space; trimmed to its letters and digits.
        {"SN-2", "  -Fast NVMe  Gen4 Drive", "FW 9", "SN", "Fast NVMe", "FW"},
        {"", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        uint8_t page[4096] = {};
        padded(page + 4, 20, c.serial);
        padded(page + 24, 40, c.model);
        padded(page + 64, 8, c.firmware);
        // Firmware takes bytes 64 to 71. "EDA7602Q" fills all eight, so a decoder reading one byte
        // too far would return "EDA7602QX" and fail the comparison.
        page[72] = 'X'; // the next field
        NvmeDiskRecord d{};
        zav::nvme::decodeController(page, &d);
        EXPECT_STREQ(d.serial, c.wantSerial) << c.model;
        EXPECT_STREQ(d.model, c.wantModel) << c.model;
        EXPECT_STREQ(d.firmware, c.wantFirmware) << c.model;
    }
}

TEST(NvmeDecode, NamespaceSizeByItsBlockSize) {
    struct Case {
        uint64_t blocks;
        uint8_t flbas;
        uint64_t wantMb;
    };
    // 1875385008 x 512 B = 915715 MB; 234423126 x 4 KiB = 915715 MB.
    const Case cases[] = {{1875385008, 0, 915715}, {234423126, 1, 915715}, {2048, 0, 1}};
    for (const Case& c : cases) {
        uint8_t page[4096] = {};
        memcpy(page, &c.blocks, 8);
        page[25] = 1;
        page[26] = c.flbas;
        // The block formats are 4-byte entries from byte 128, with the block size as a power of
        // two in their third byte: entry 0 holds 9 for 512 bytes, entry 1 holds 12 for 4096. The
        // flbas value picks the entry.
        page[128 + 2] = 9;
        page[132 + 2] = 12;
        // The result is rounded down to whole MB: 1875385008 / 2048 is 915715.3, and 2048 blocks
        // of 512 bytes are exactly 1.
        EXPECT_EQ(zav::nvme::namespaceSizeMb(page), c.wantMb) << c.blocks;
    }
}

TEST(NvmeDecode, BayFromSlotDescription) {
    // The number after "bdf" wins over a cage number before it and a colon after it, so the last
    // text gives 12, not 2 or 5. Without "bdf" the number after the colon counts, and a text with
    // neither gives 0 even if it ends in a digit.
    const std::pair<const char*, int> cases[] = {
        {"NVMe Drive Bay 3 bdf 3:0.0", 3}, {"Front Bay :7.1", 7}, {"Riser Slot 3", 0},
        {"", 0}, {"bdf x", 0}, {"Cage 2 bdf 12:1.0 :5.0", 12}};
    for (auto [text, raw] : cases)
        EXPECT_EQ(zav::nvme::rawBay(text), raw) << text;
}

TEST(NvmeAdapters, StorageAdapterTable) {
    zavtest::HostProfile profile("nvmeadapters");
    // Three of the five adapters must yield no row: vmhba64 has no address in brackets, "(slot 9)"
    // is not an address, and "(00:00.0)" lacks the segment.
    profile.answer("localcli storage core adapter list",
                   "HBA Name  Driver     Link State  UID           Capabilities  Description\n"
                   "--------  ---------  ----------  ------------  ------------  -----------\n"
                   "vmhba0    pvscsi     link-n/a    pscsi.vmhba0                (0000:02:00.0) "
                   "ZAV PVSCSI SCSI Controller\n"
                   "vmhba2    nvme_pcie  link-n/a    pcie.8100                   (0000:81:1f.7) "
                   "ZAV NVMe Controller\n"
                   "vmhba64   iscsi_vmk  online      iqn.1998-01.com.example:h1  Second Level Lun "
                   "ID  iSCSI Software Adapter\n"
                   "vmhba9    nvme_pcie  link-n/a    pcie.9                      (slot 9) ZAV "
                   "NVMe Controller\n"
                   "vmhba10   nvme_pcie  link-n/a    pcie.10                     (00:00.0) ZAV "
                   "NVMe Controller\n");
    HbaPciAddress rows[4] = {};
    ASSERT_EQ(gen_hba_pciaddress_table(rows, 4), 2);
    EXPECT_STREQ(rows[0].name, "vmhba0");
    EXPECT_STREQ(rows[0].address, "0000:02:00.0");
    EXPECT_EQ(rows[0].bus, 2u);
    EXPECT_STREQ(rows[1].name, "vmhba2");
    EXPECT_EQ(rows[1].segment, 0u);
    // Address parts are hexadecimal: 81:1f.7 must be read as 0x81, 0x1f and 7.
    EXPECT_EQ(rows[1].bus, 0x81u);
    EXPECT_EQ(rows[1].device, 0x1fu);
    EXPECT_EQ(rows[1].function, 7u);
    // The table holds no more rows than it has room for.
    EXPECT_EQ(gen_hba_pciaddress_table(rows, 1), 1);
}
