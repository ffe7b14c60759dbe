/*
 * Checks the rules that turn PCI class codes and slot records into texts, kinds and bus widths,
 * then loads the slot and function containers for a small made-up host. The host consists of a
 * canned device list and an SMBIOS table generated from JSON. The container loads receive only the
 * container, so SMBIOS, the common part and the device list must be initialised before them, in
 * that order. The teardown runs in reverse and also puts back the global debug flag.
 */
#include "pciData.h"

#include "hostProfile.h"
#include "logging.h"
#include "smbios.h"
#include "syslogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

using namespace zav;

namespace {

TEST(PciTableRules, ClassTexts) {
    // A known class with a subclass of no special name falls back to the general text of its
    // class, as 12/4 does next to 12/3. Classes 0x0B, 7 and 0xFF have no text of their own and
    // give "Other". Comparison is exact, so a text changed here must change in pciClassText too.
    struct Case {
        uint32_t cls, sub;
        const char* text;
    } cases[] = {
        {1, 0, "SCSI Controller"},       {1, 6, "SATA Contrller"},
        {1, 8, "SSD Controller"},        {1, 9, "Storage Controller"},
        {1, 0x80, "Storage Controller"}, {2, 0, "Ethernet Controller"},
        {2, 3, "ATM controller"},        {2, 0x80, "Network Controller"},
        {3, 1, "XGA Controller"},        {4, 1, "Audio device"},
        {5, 2, "Memory Controller"},     {6, 0, "Host/PCI bridge"},
        {6, 4, "Bridge Device"},         {8, 0, "Base System Peripheral"},
        {12, 3, "USB Controller"},       {12, 4, "Serial Bus Controller"},
        {17, 0, "Signal Processing Controller"},
        {0x0B, 0, "Other"},              {7, 0, "Other"},
        {0xFF, 0, "Other"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(se::pciClassText(c.cls, c.sub), c.text) << c.cls << "/" << c.sub;
}

TEST(PciTableRules, SlotKindAndBusWidth) {
    // The types sit on the edges of the ranges: 0x1F and 0x28 lie just outside 0x20 to 0x27, and
    // 0xA4 just below 0xA5. A bound moved by one shows up here.
    struct Kind {
        uint32_t type;
        long kind;
    } kinds[] = {{0x00, 2}, {0x06, 2}, {0x09, 6}, {0x1F, 2}, {0x20, 6}, {0x27, 6},
                 {0x28, 2}, {0xA4, 2}, {0xA5, 6}, {0xB6, 6}, {0xFF, 6}, {1, 2}};
    for (const Kind& k : kinds)
        EXPECT_EQ(se::pciSlotKind(k.type), k.kind) << k.type;

    SmBiosSystemSlot slots[5] = {};
    const char* names[] = {"Riser 3", "OCP Slot 3", "PCI-E Slot 3", "Storage Slot 4",
                           "Mezzanine 5"};
    // Three records share slot id 3, so the search has to look at the designation as well as the
    // id.
    const int ids[] = {3, 3, 3, 4, 5};
    for (int i = 0; i < 5; ++i) {
        snprintf(slots[i].designation, sizeof slots[i].designation, "%s", names[i]);
        slots[i].slotId = static_cast<uint16_t>(ids[i]);
        // Each record has its own width code, so the result tells which record was picked: 11 - 2
        // = 9 can only be "OCP Slot 3", the second one. "PCI-E Slot 3" would fit too but comes
        // later and would give 10.
        slots[i].dataBusWidth = static_cast<uint8_t>(10 + i);
    }
    // The first record of a listed kind with the slot id: "Riser 3" is none.
    EXPECT_EQ(se::pciSlotBusWidth(slots, 5, 3), 11 - 2);
    EXPECT_EQ(se::pciSlotBusWidth(slots, 5, 4), 13 - 2);
    EXPECT_EQ(se::pciSlotBusWidth(slots, 5, 5), 14 - 2);
    // An id that no record has gives the default 2, and so does an empty table, for which a null
    // pointer with count 0 is accepted.
    EXPECT_EQ(se::pciSlotBusWidth(slots, 5, 0), 2);
    EXPECT_EQ(se::pciSlotBusWidth(nullptr, 0, 3), 2);
}

// Builds one record of the device list. The address goes into the heading, the Address line and
// the device name, so records can be told apart, while ids is inserted as complete lines and must
// end in a line break.
std::string block(const char* address, unsigned bus, unsigned dev, unsigned fn, const char* ids) {
    char b[1600];
    snprintf(b, sizeof b,
             "%s\n   Address: %s\n   Segment: 0x0000\n   Bus: 0x%02x\n   Slot: 0x%02x\n   "
             "Function: 0x%x\n   VMkernel Name: \n   Vendor Name: V\n   Device Name: Dev %s\n   "
             "Configured Owner: VMkernel\n   Current Owner: VMkernel\n%s   Device Class Name: "
             "C\n   Programming Interface: 0x00\n   Revision ID: 0x01\n   Interrupt Line: "
             "0x0a\n   IRQ: 11\n   Interrupt Vector: 0x00\n   PCI Pin: 0x01\n   Spawned Bus: "
             "0x00\n   Flags: 0x3201\n   Module ID: -1\n   Module Name: None\n   Chassis: 0\n  "
             " Physical Slot: -1\n   Slot Description: \n   Passthru Capable: false\n   Parent "
             "Device: PCI 0:0:0:0\n   Dependent Device: PCI 0:0:0:0\n   Reset Method: Function "
             "reset\n   FPT Sharable: true\n\n",
             address, address, bus, dev, fn, address, ids);
    return b;
}

// Main ids and subsystem ids differ, so the checks below can tell which pair a row was filled
// from.
const char kNic[] = "   Vendor ID: 0x8086\n   Device ID: 0x1572\n   SubVendor ID: 0x103c\n   "
                    "SubDevice ID: 0x0001\n   Device Class: 0x0200\n";

// The slot load over a small host: a device listed twice, a free slot at a
// device's index, a free PCI slot, and a slot in use.
TEST(PciTableLoads, SlotRows) {
    zavtest::HostProfile profile("kvrsepci");
    profile.answer("localcli system version get", "   Version: 8.0.3\n");
    profile.answer("localcli hardware pci list",
                   block("0000:05:00.0", 5, 0, 0, kNic) + block("0000:05:00.0", 5, 0, 0, kNic) +
                       block("0000:06:00.0", 6, 0, 0, kNic));
    // After the designation come slot type, width code, usage, length and slot id; the last two
    // bytes are bus and device/function. Type 182 is 0xB6, of kind 6. Usage 3 marks a free slot
    // and 4 one in use. In the second record 16 means device 2, function 0, as 16 >> 3 is 2.
    std::ofstream("/tmp/kvrsepci-smbios.json") << R"([
      {"type": 9, "handle": 2304, "fields": [["string", "PCI-E Slot 1"], ["byte", 182],
        ["byte", 13], ["byte", 3], ["byte", 4], ["word", 1], ["byte", 4], ["byte", 3],
        ["word", 0], ["byte", 5], ["byte", 0]]},
      {"type": 9, "handle": 2305, "fields": [["string", "PCI Slot 2"], ["byte", 6],
        ["byte", 5], ["byte", 3], ["byte", 4], ["word", 2], ["byte", 4], ["byte", 3],
        ["word", 0], ["byte", 9], ["byte", 16]]},
      {"type": 9, "handle": 2306, "fields": [["string", "PCI-E Slot 3"], ["byte", 182],
        ["byte", 13], ["byte", 4], ["byte", 4], ["word", 3], ["byte", 4], ["byte", 3],
        ["word", 0], ["byte", 10], ["byte", 0]]}])";
    // The script turns the JSON into the binary table that is loaded next. A failed conversion has
    // to stop the test, or an old binary from an earlier run could be read.
    ASSERT_EQ(system(("/usr/bin/python3 " + std::string(getenv("ZAV_TESTBED")) +
                      "/esxi/smbios.py /tmp/kvrsepci-smbios.json /tmp/kvrsepci-smbios.bin")
                         .c_str()),
              0);
    ASSERT_EQ(zav::smbios::initFromPath("/tmp/kvrsepci-smbios.bin"), 0);
    PciCommonInit();
    netsnmp_arch_pci_init();
    int count = 0;
    ASSERT_NE(kvrSe_pci_copy(&count), nullptr);
    // All three listed entries are counted; the repeated device is dropped only when rows are
    // inserted.
    EXPECT_EQ(count, 3);

    // The flag is global to the process, so the end of the test has to set it back to 0 for the
    // tests that follow.
    g_debugEnabled = 1;
    std::ofstream("/tmp/kvrsepci.text") << "";
    // Registers the container types; until then the find below has no table_container to build.
    netsnmp_container_init_list();
    netsnmp_container* c = netsnmp_container_find("kvrSePciTest:table_container");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pcislot_container_load(c), 0);
    // 5.0.0 in slot 1 (once: the second is refused), 6.0.0 in no slot, and
    // the free slot on bus 9; slot 1's record is free too but has its row.
    EXPECT_EQ(CONTAINER_SIZE(c), 3u);
    // The key is segment, bus, device, function and slot id. The slot id comes from the SMBIOS
    // record whose bus is 5, as the device list itself gives no physical slot.
    auto* dev = mib::findRow<se::PciSlotRow>(c, {0, 5, 0, 0, 1});
    ASSERT_NE(dev, nullptr);
    // Vendor and device id stand side by side as hexadecimal text. The length is given because the
    // comparison should not depend on what follows the eight characters.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dev->ids), 8), "80861572");
    // Width code 13 less 2, by the same rule as pciSlotBusWidth above.
    EXPECT_EQ(dev->busWidth, 11);
    EXPECT_EQ(dev->kind, 6);
    EXPECT_EQ(dev->present, 1);
    // No listed device is on bus 9, so this row comes from the SMBIOS record alone: device 2 out
    // of the byte 16, width 5 - 2 = 3, and kind 2 for type 6. The third record also has no device
    // but is in use, so it adds no row.
    auto* free9 = mib::findRow<se::PciSlotRow>(c, {0, 9, 2, 0, 2});
    ASSERT_NE(free9, nullptr);
    EXPECT_STREQ(free9->name, "(Empty)");
    EXPECT_EQ(free9->busWidth, 3);
    EXPECT_EQ(free9->kind, 2);
    EXPECT_EQ(free9->empty, 2);
    EXPECT_EQ(free9->unanswered, 2);
    EXPECT_NE(mib::findRow<se::PciSlotRow>(c, {0, 6, 0, 0, 0}), nullptr);
    EXPECT_TRUE(zavtest::findSyslog("CONTAINER_INSERT returns rc=-1 for device 0:0x5:0x0.0x0"));
    EXPECT_TRUE(zavtest::findSyslog("pcislot: slotLoad: Entry already added."));

    // The function rows: the maker's network board shows its subsystem ids.
    netsnmp_container* f = netsnmp_container_find("kvrSePciFuncTest:table_container");
    EXPECT_EQ(pcifunc_load(f), 0);
    // The repeated device makes one function row, so three list entries leave two.
    EXPECT_EQ(CONTAINER_SIZE(f), 2u);
    auto* fn = mib::findRow<se::PciFuncRow>(f, {0, 6, 0, 0});
    ASSERT_NE(fn, nullptr);
    // 0x0001 and 0x103C are the subsystem ids; the main pair would have been 0x1572 and 0x8086.
    EXPECT_EQ(fn->deviceId, 0x0001);
    EXPECT_EQ(fn->vendorId, 0x103C);
    EXPECT_EQ(fn->capabilities, 2);

    for (netsnmp_container* k : {c, f}) {
        // Freeing a container does not free its rows, so they are released one by one first. They
        // must come from malloc or calloc to match free.
        CONTAINER_CLEAR(k, [](void* r, void*) { free(r); }, nullptr);
        CONTAINER_FREE(k);
    }
    netsnmp_arch_pci_deinit();
    // After the teardown the copy returns null and also sets the count to 0, so a caller is not
    // left with the old 3.
    EXPECT_EQ(kvrSe_pci_copy(&count), nullptr);
    EXPECT_EQ(count, 0);
    PciCommonFree();
    SmBiosFree();
    remove("/tmp/kvrsepci.text");
    g_debugEnabled = 0;
}

} // namespace
