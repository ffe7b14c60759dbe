/*
 * Google Test checks for the PCI device table and the lookups beside it. Tests describe host
 * functions as records, turn them into the text of a host listing, register that text as the
 * answer of a faked host command and rebuild the table from it, while SMBIOS slot records pass
 * through an external script into a binary table that is loaded first. The fixture then copies the
 * finished table out for comparison. The device and SMBIOS tables are process-wide and the id
 * files and temporary files sit at fixed paths, so the fixture clears them around each test, and
 * two runs on one machine at once would disturb each other.
 */
#include "pciDb.h"

#include "hostProfile.h"
#include "smbios.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Without the variable the result is a path under /nonexistent, so a test fails on a file it
// cannot open instead of building a std::string from a null pointer, which is undefined.
std::string testbed() {
    const char* t = getenv("ZAV_TESTBED");
    return t ? t : "/nonexistent";
}

// Binary mode keeps line endings as they are. A file that cannot be opened gives an empty string
// rather than an error, so a wrong path shows up later as an empty listing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, destroyed at the end of its statement, so the text is flushed and the
// file closed before a following command reads it.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// One function of a host listing, in the host command's layout.
struct Fn {
    // Tests fill this struct with designated initializers, which must name the fields in
    // declaration order. Moving a field can therefore stop them from compiling.
    unsigned seg = 0, bus = 0, dev = 0, fn = 0;
    unsigned vendor = 0, device = 0, subVendor = 0, subDevice = 0;
    // The high byte is the class and the low byte the subclass: 0x0108 is expected back as class
    // 1, subclass 8.
    unsigned classWord = 0x0200;
    std::string deviceName = "Host Device";
    std::string vmkernel = "";
    unsigned progIf = 0, revision = 1;
    // Held as text so that a test can write -1 in its unsigned form, 4294967295, exactly as a
    // listing may show it. The physical slot below is text for the same reason.
    std::string irq = "11";
    std::string module = "None";
    std::string physicalSlot = "-1";
    std::string slotDescription = "";
};

// The width counts digits without the 0x and is a minimum: a longer value is printed whole, not
// cut. hex(2, 4) gives 0x0002. Eight digits, the prefix and the terminator need 11 of the 16
// bytes.
std::string hex(unsigned v, int width) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%0*x", width, v);
    return buf;
}

// Segment 0, bus 0x37, device 1, function 2 gives 0000:37:01.2. The table's own string carries one
// more leading zero, 00000:37:01.2, which the expectations below spell out.
std::string address(const Fn& f) {
    char buf[32];
    snprintf(buf, sizeof buf, "%04x:%02x:%02x.%x", f.seg, f.bus, f.dev, f.fn);
    return buf;
}

// Renders one record, with the address both as the bare heading and in its own field. Passing
// false drops the kernel name line altogether, which is a different input from a line with an
// empty value.
std::string block(const Fn& f, bool vmkernelLine = true) {
    std::string a = address(f);
    std::string s = a + "\n   Address: " + a + "\n   Segment: " + hex(f.seg, 4) +
                    "\n   Bus: " + hex(f.bus, 2) + "\n   Slot: " + hex(f.dev, 2) +
                    "\n   Function: " + hex(f.fn, 1) + "\n";
    if (vmkernelLine)
        s += "   VMkernel Name: " + f.vmkernel + "\n";
    // Interrupt Line stays at 0x0a (10) while IRQ comes from the record. DebugPrinters expects 11
    // for a default record, so a reader taking the wrong one of the two lines is caught.
    s += "   Vendor Name: Host Vendor\n   Device Name: " + f.deviceName +
         "\n   Configured Owner: VMkernel\n   Current Owner: VMkernel\n   Vendor ID: " +
         hex(f.vendor, 4) + "\n   Device ID: " + hex(f.device, 4) +
         "\n   SubVendor ID: " + hex(f.subVendor, 4) + "\n   SubDevice ID: " +
         hex(f.subDevice, 4) + "\n   Device Class: " + hex(f.classWord, 4) +
         "\n   Device Class Name: Some class\n   Programming Interface: " + hex(f.progIf, 2) +
         "\n   Revision ID: " + hex(f.revision, 2) + "\n   Interrupt Line: 0x0a\n   IRQ: " +
         f.irq +
         "\n   Interrupt Vector: 0x00\n   PCI Pin: 0x01\n   Spawned Bus: 0x00\n   Flags: "
         "0x3201\n   Module ID: -1\n   Module Name: " +
         f.module + "\n   Chassis: 0\n   Physical Slot: " + f.physicalSlot +
         "\n   Slot Description: " + f.slotDescription +
         "\n   Passthru Capable: false\n   Parent Device: PCI 0:0:0:0\n   Dependent Device: "
         "PCI 0:0:0:0\n   Reset Method: Function reset\n   FPT Sharable: true\n\n";
    return s;
}

// Keeps the order of the vector, which the tests rely on when they compare table rows by index.
std::string listing(const std::vector<Fn>& fns, bool vmkernelLine = true) {
    std::string s;
    for (const Fn& f : fns)
        s += block(f, vmkernelLine);
    return s;
}

// SMBIOS structures for the builder of the test bed.
std::string slot9(int handle, const std::string& designation, int type, int width, int usage,
                  int slotId, int seg, int bus, int devFunc) {
    // The entries follow the field order and sizes of an SMBIOS type 9 structure, so they cannot
    // be reordered. The designation goes into the JSON unescaped and must hold no quote or
    // backslash, and the whole record must fit in 511 characters. The last byte packs device and
    // function: 0x0A is device 1, function 2 (1 * 8 + 2).
    char buf[512];
    snprintf(buf, sizeof buf,
             R"({"type": 9, "handle": %d, "fields": [["string", "%s"], ["byte", %d], ["byte", %d],
              ["byte", %d], ["byte", 4], ["word", %d], ["byte", 4], ["byte", 3], ["word", %d],
              ["byte", %d], ["byte", %d]]})",
             handle, designation.c_str(), type, width, usage, slotId, seg, bus, devFunc);
    return buf;
}

// The first two are files and the last is a directory, hence remove_all. With all three gone,
// product names come from the listing and vendor names stay empty, as the host sample test
// expects.
const char* const kIdPlaces[] = {"/etc/vmware/pci.ids", "/opt/zavdv/data/pci.ids",
                                 "/usr/share/hwdata"};

// Gives each test a faked host of version 8.0.3, no id files and an SMBIOS table without slot
// records. Tests change the inputs through version(), list() and smbios(), then call build(),
// since a change does not reach a table that is already built.
class PciDbTest : public ::testing::Test {
  protected:
    PciDbTest() : profile_("pcidb") { version("8.0.3"); }
    void SetUp() override {
        for (const char* p : kIdPlaces)
            fs::remove_all(p);
        smbios({});
    }
    // Leaves no device table behind. Readers depends on this, because it expects -1 from the
    // readers before its own first build.
    void TearDown() override {
        PciCommonFree();
        SmBiosFree();
        for (const char* p : kIdPlaces)
            fs::remove_all(p);
    }

    // Decides whether kernel names are kept: the tests expect them on 7.0.3 and empty strings on
    // 8.0.3 and 6.7.0.
    void version(const std::string& v) {
        profile_.answer("localcli system version get",
                        "   Product: VMware ESXi\n   Version: " + v + "\n   Build: Releasebuild-1\n");
    }
    // The second argument is the exit code of the faked command, so a failing command can be
    // played with a nonzero value.
    void list(const std::string& text, int rc = 0) {
        profile_.answer("localcli hardware pci list", text, rc);
    }
    // Writes the records as a JSON array, has the test bed's script turn it into a binary table
    // and loads that in place of the current one. It must return void because of the ASSERT
    // macros, and these leave only this helper: a test that calls it goes on after a failure here.
    void smbios(const std::vector<std::string>& records) {
        SmBiosFree();
        std::string spec = "[";
        // The opening bracket already counts as one character, so the separator is added from the
        // second record on. No records give [], a valid empty array.
        for (const std::string& r : records)
            spec += (spec.size() > 1 ? ",\n" : "") + r;
        writeFile("/tmp/pcidb-smbios.json", spec + "]");
        std::string cmd = "/usr/bin/python3 " + testbed() +
                          "/esxi/smbios.py /tmp/pcidb-smbios.json /tmp/pcidb-smbios.bin";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_EQ(zav::smbios::initFromPath("/tmp/pcidb-smbios.bin"), 0);
    }
    // The table after a fresh build.
    std::vector<PciDeviceInfo> build(int* rc = nullptr) {
        // Needed before each init, because PciCommonInit returns -1 while a table exists and the
        // old rows would stay.
        PciCommonFree();
        int r = PciCommonInit();
        if (rc != nullptr)
            *rc = r;
        // Class 0 selects every device, so the vector has exactly one element per row.
        std::vector<PciDeviceInfo> out(static_cast<size_t>(getPciDeviceCount(0)));
        // Asking for zero records returns -1, as the last case in Readers shows, so an empty table
        // must skip the call.
        if (!out.empty()) {
            EXPECT_EQ(getPciDeviceInfo(out.data(), static_cast<int>(out.size()), 0), 0);
        }
        return out;
    }

    zavtest::HostProfile profile_;
};

// The real host's layout: both blocks of the captured sample, on a host that
// keeps the kernel's names (7.0) and on one that does not.
TEST_F(PciDbTest, ReadsTheHostSampleOnEveryVersion) {
    // The listing is registered once and stays in place for all three versions; only the version
    // answer changes inside the loop.
    list(readFile(std::string(ZAV_TEST_DATA) + "/pci-list-sample.txt"));
    for (const char* v : {"7.0.3", "8.0.3", "6.7.0"}) {
        SCOPED_TRACE(v);
        version(v);
        auto t = build();
        ASSERT_EQ(t.size(), 2u);
        const PciDeviceInfo& nic = t[0];
        EXPECT_EQ(nic.segment, 0u);
        EXPECT_EQ(nic.bus, 2u);
        EXPECT_EQ(nic.device, 0u);
        EXPECT_EQ(nic.function, 1u);
        EXPECT_EQ(nic.vendorId, 0x8086u);
        EXPECT_EQ(nic.deviceId, 0x1528u);
        EXPECT_EQ(nic.subsystemVendorId, 0x103Cu);
        EXPECT_EQ(nic.subsystemId, 0x192Du);
        EXPECT_EQ(nic.classCode, 2u);
        EXPECT_EQ(nic.subClassCode, 0u);
        EXPECT_EQ(nic.revisionId, 1u);
        EXPECT_STREQ(nic.revision, "01");
        EXPECT_EQ(nic.interruptLine, 10u);
        // The layout written by block() has no status line, yet DebugPrinters expects this same
        // value, so it does not depend on the listing there.
        EXPECT_EQ(nic.status, 0x0010u);
        EXPECT_EQ(nic.cacheLineSize, 0u);
        EXPECT_STREQ(nic.driverName, "ixgbe");
        EXPECT_STREQ(nic.productName, "Ethernet Controller 10 Gigabit X540-AT2");
        EXPECT_STREQ(nic.vendorName, "");
        // The segment has five digits here, against four in the listing's address.
        EXPECT_STREQ(nic.busdevfuncStr, "00000:02:00.1");
        EXPECT_STREQ(nic.slotDescription, "CPU1 SLOT2 PCI-E 3.0 X4 (IN X8 SLOT)");
        EXPECT_EQ(nic.slotNumber, 2u);
        EXPECT_EQ(nic.slotType, 1u);
        EXPECT_STREQ(nic.vmkernelName, v[0] == '7' ? "vmnic5" : "");

        const PciDeviceInfo& sas = t[1];
        EXPECT_EQ(sas.bus, 4u);
        EXPECT_EQ(sas.classCode, 1u);
        EXPECT_EQ(sas.subClassCode, 7u);
        EXPECT_EQ(sas.revisionId, 5u);
        EXPECT_EQ(sas.interruptLine, 255u);
        EXPECT_STREQ(sas.driverName, "pciPassthru");
        EXPECT_STREQ(sas.productName, "LSI2308_2");
        EXPECT_EQ(sas.slotNumber, 3u);
        EXPECT_STREQ(sas.vmkernelName, v[0] == '7' ? "vmhba2" : "");
    }
}

// Functions of class 6 are left out of the table. The bridge stands both first and between the two
// devices, so the test also shows that a skipped block leaves no empty row: the NIC is row 0 and
// the disk row 1.
TEST_F(PciDbTest, ListingWithoutKernelNamesAndWithBridges) {
    Fn bridge{.bus = 0, .dev = 1, .vendor = 0x8086, .device = 0x2020, .classWord = 0x0604};
    Fn nic{.bus = 3, .vendor = 0x8086, .device = 0x1572, .deviceName = "NIC", .module = "i40en"};
    Fn disk{.bus = 4, .vendor = 0x144D, .device = 0xA808, .classWord = 0x0108,
            .deviceName = "Disk", .irq = "4294967295"};
    for (bool withLine : {true, false}) {
        SCOPED_TRACE(withLine);
        list(listing({bridge, nic, bridge, disk}, withLine));
        auto t = build();
        ASSERT_EQ(t.size(), 2u);
        EXPECT_STREQ(t[0].productName, "NIC");
        EXPECT_STREQ(t[0].driverName, "i40en");
        EXPECT_EQ(t[1].bus, 4u);
        EXPECT_EQ(t[1].subClassCode, 8u);
        EXPECT_STREQ(t[1].productName, "Disk");
        // The IRQ text 4294967295 is -1 read as unsigned 32-bit; the record holds 255 for it.
        EXPECT_EQ(t[1].interruptLine, 255u);
    }
}

// Init's result follows the SMBIOS slots, not the devices. One usable slot gives 0 even when the
// listing holds only bridges or the command fails. No slot, or one whose segment is 0xFF, gives
// -1, and in that case a device from the listing is still in the table.
TEST_F(PciDbTest, LoadResultIsTheSlotTables) {
    Fn bridge{.classWord = 0x0600};
    const std::string usable = slot9(0x900, "PCI-E Slot 1", 0xB6, 13, 4, 1, 0, 0x37, 0);
    struct Case {
        std::vector<std::string> smbios;
        std::string listing;
        int listRc;
        int initRc;
        size_t devices;
    } cases[] = {
        {{usable}, listing({bridge, bridge}), 0, 0, 0},
        {{}, listing({bridge}), 0, -1, 0},
        {{slot9(0x900, "PCI-E Slot 1", 0xB6, 13, 4, 1, 0xFF, 0x37, 0)}, listing({Fn{}}), 0, -1, 1},
        {{usable}, "", 1, 0, 0}, // the command fails
    };
    for (const Case& c : cases) {
        smbios(c.smbios);
        list(c.listing, c.listRc);
        int rc = 0;
        EXPECT_EQ(build(&rc).size(), c.devices);
        EXPECT_EQ(rc, c.initRc);
    }
    EXPECT_EQ(PciCommonInit(), -1); // already initialised
    PciDeviceInfo one;
    EXPECT_EQ(getPciDeviceInfo(&one, 1, 0), 0); // an empty table answers
}

// Shows the order of the sources for a slot number: an SMBIOS record with the same segment, bus
// and device, then the physical slot, then the number after the word slot in the description, in
// upper or lower case. Bus 0x13 offers 5 and "Slot 3" and yields 5; bus 0x12 has -1 and "slot 4"
// and yields 4. With no number found the slot is 0, and without an SMBIOS match the type is 1.
TEST_F(PciDbTest, SlotNumberAndType) {
    // A slot record on bus 0xFF between two usable ones leaves no gap.
    smbios({slot9(0x900, "PCI-E Slot 1", 0xB6, 13, 4, 1, 0, 0x37, 0),
            slot9(0x901, "PCI-E Slot 2", 0xB6, 13, 4, 2, 0, 0xFF, 0),
            slot9(0x902, "OCP Slot 10", 0xA5, 12, 3, 10, 0, 0x81, 0x08)});
    struct Case {
        unsigned bus, dev, fn;
        std::string physical, description;
        unsigned slot, type;
    } cases[] = {
        {0x37, 0, 3, "4294967295", "", 1, 0xB6}, // the function is not compared
        {0x81, 1, 0, "-1", "Slot 7", 10, 0xA5},  // SMBIOS first
        {0x81, 0, 0, "-1", "", 0, 1},            // another device on the bus
        {0x10, 0, 0, "4294967295", "", 0, 1},
        {0x11, 0, 0, "4294967295", "CPU1 Slot 3 x16", 3, 1},
        {0x12, 0, 0, "-1", "Mezzanine slot 4", 4, 1},
        {0x13, 0, 0, "5", "Slot 3", 5, 1},
        {0x14, 0, 0, "255", "SLOT 6", 0, 1},
        {0x15, 0, 0, "4294967295", "Slot", 0, 1},
    };
    std::vector<Fn> fns;
    for (const Case& c : cases)
        fns.push_back(Fn{.bus = c.bus, .dev = c.dev, .fn = c.fn, .vendor = 0x1234, .device = 1,
                         .physicalSlot = c.physical, .slotDescription = c.description});
    list(listing(fns));
    auto t = build();
    // Must be fatal: the loop below indexes the cases by table row, so a different size would pair
    // the wrong ones or run past the end.
    ASSERT_EQ(t.size(), std::size(cases));
    for (size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t[i].slotNumber, cases[i].slot);
        EXPECT_EQ(t[i].slotType, cases[i].type);
        // Starts at a number no case expects, so a call that returns 0 without writing the slot is
        // noticed.
        uint32_t slot = 99;
        EXPECT_EQ(getPciSlotNumber(0, cases[i].bus, cases[i].dev, cases[i].fn, &slot), 0);
        EXPECT_EQ(slot, cases[i].slot);
    }
    int rows = 0;
    const PciSlotEntry* st = zav::pci::slotTable(&rows);
    ASSERT_EQ(rows, 2);
    EXPECT_EQ(st[1].bus, 0x81u);
    // 0x08 is device 1, function 0, which is why only the case with device 1 on bus 0x81 takes its
    // slot from this row.
    EXPECT_EQ(st[1].devFunc, 0x08u);
    EXPECT_EQ(st[1].slotId, 10u);
}

// Cut blocks, over-long values and names without their closing tag stay
// inside their fields (the sanitizer build checks every copy).
TEST_F(PciDbTest, DamagedListings) {
    // Longer than the fields it is put into: the expectations keep 127 characters of each.
    std::string longText(300, 'x');
    Fn big{.vendor = 0x1234, .device = 2, .deviceName = longText, .vmkernel = longText,
           .module = longText, .slotDescription = longText};
    Fn tag{.bus = 1, .vendor = 0x1234, .device = 3, .deviceName = "<class"};
    Fn tagged{.bus = 2, .vendor = 0x1234, .device = 4, .deviceName = "<class> Real name"};
    // Kernel names are kept on this version; on the fixture's 8.0.3 the over-long one would come
    // back empty and its length would go unchecked.
    version("7.0.3");
    std::string text = listing({big, tag, tagged});
    // An address longer than its field.
    size_t at = text.find("   Address: ") + 12;
    // The offset of 12 is the length of the label with its spaces. find() returns the first match,
    // so only the first block changes, and the nines land in front of the real address.
    text.insert(at, std::string(60, '9'));
    list(text);
    auto t = build();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(std::string(t[0].productName), longText.substr(0, 127));
    EXPECT_EQ(std::string(t[0].vmkernelName), longText.substr(0, 127));
    EXPECT_EQ(std::string(t[0].driverName), longText.substr(0, 127));
    EXPECT_EQ(std::string(t[0].slotDescription), longText.substr(0, 127));
    // The address is cut to 16 characters and the extra leading zero is put before it, 17
    // characters in all.
    EXPECT_EQ(std::string(t[0].busdevfuncStr), "0" + std::string(16, '9'));
    // A leading tag is dropped only when its closing bracket is there. This name has none and
    // stays as it is, while the next one loses the tag and the space after it.
    EXPECT_STREQ(t[1].productName, "<class");
    EXPECT_STREQ(t[2].productName, "Real name");

    // Cut inside a block: the line ends right after the colon and the
    // listing ends there, without a newline.
    std::string cut = block(Fn{.vendor = 0x1234, .device = 5, .deviceName = "Cut"});
    // Keeps the label up to its colon and nothing after it, so the value has neither a space nor a
    // newline to stop at.
    cut.resize(cut.find("Slot Description:") + strlen("Slot Description:"));
    list(cut);
    t = build();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_STREQ(t[0].slotDescription, "");
    EXPECT_STREQ(t[0].productName, "Cut");
    // A second, earlier cut of the same text. The record now ends before the revision, yet it
    // still counts as a device, and the missing value reads as 0 and "00".
    cut.resize(cut.find("   Revision ID:"));
    list(cut);
    t = build();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].revisionId, 0u);
    EXPECT_STREQ(t[0].revision, "00");
}

// The listing grows between the count and the read: no record beyond the
// counted ones.
TEST_F(PciDbTest, ListingThatGrowsBetweenPasses) {
    profile_.write("one.txt", block(Fn{.vendor = 0x1234, .device = 1}));
    // The script answers the first call with one block and later calls with five copies. Its
    // counter is a file in the profile folder, so it lasts from one call to the next; a second
    // build in this test would get five blocks from the start.
    profile_.handler("localcli hardware pci list", "grow.py", R"(import os
def run(argv, folder):
    state = os.path.join(folder, "calls")
    n = int(open(state).read()) if os.path.exists(state) else 0
    open(state, "w").write(str(n + 1))
    text = open(os.path.join(folder, "one.txt")).read()
    return text * (1 if n == 0 else 5), "", 0
)");
    auto t = build();
    EXPECT_EQ(t.size(), 1u);
}

TEST_F(PciDbTest, Readers) {
    Fn nic{.vendor = 0x8086, .device = 0x1572, .classWord = 0x0200};
    Fn sata{.bus = 1, .vendor = 0x8086, .device = 0xA182, .classWord = 0x0106};
    std::vector<Fn> fns = {nic, sata, nic, sata, nic};
    // Each function's device number is its index in the list, so the device field of a copied
    // record tells which row it came from.
    for (size_t i = 0; i < fns.size(); ++i)
        fns[i].dev = static_cast<unsigned>(i);
    list(listing(fns));

    PciDeviceInfo one;
    EXPECT_EQ(getPciDeviceInfo(&one, 1, 0), -1); // not initialised
    uint32_t slot;
    EXPECT_EQ(getPciSlotNumber(0, 0, 0, 0, &slot), -1);
    EXPECT_EQ(getPciDeviceByAddr(0, 0, 0, 0, &one), -1);

    auto t = build();
    // The listing alternates class 2 and class 1, giving three and two. Class 0 counts all five,
    // and a class without devices gives 0.
    EXPECT_EQ(getPciDeviceCount(0), 5);
    EXPECT_EQ(getPciDeviceCount(2), 3);
    EXPECT_EQ(getPciDeviceCount(1), 2);
    EXPECT_EQ(getPciDeviceCount(3), 0);

    struct Case {
        // n is the room in the caller's array, not a count that must be met: 10 with class 2
        // copies the three matches and still returns 0, while 2 stops after the first two. Class 0
        // and -1 both select everything.
        int n, cls, rc;
        std::vector<unsigned> devices; // copied, in order
    } cases[] = {
        {10, 2, 0, {0, 2, 4}}, {2, 2, 0, {0, 2}}, {10, 1, 0, {1, 3}}, {3, 0, 0, {0, 1, 2}},
        {3, -1, 0, {0, 1, 2}}, {10, 0, 0, {0, 1, 2, 3, 4}}, {0, 2, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n * 100 + c.cls);
        // Two elements more than the largest n, each marked with 99, so a write beyond the copied
        // records shows up in the comparison below.
        std::vector<PciDeviceInfo> out(12);
        for (auto& r : out)
            r.device = 99;
        EXPECT_EQ(getPciDeviceInfo(out.data(), c.n, c.cls), c.rc);
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i].device, i < c.devices.size() ? c.devices[i] : 99u);
    }
    EXPECT_EQ(getPciDeviceInfo(nullptr, 3, 0), -1);
    // Index 3 is a SATA function on bus 1, so its address is 0:1:3.0. The lookup compares the
    // function as well: asking for function 1 of the same device fails.
    EXPECT_EQ(getPciDeviceByAddr(0, 1, 3, 0, &one), 0);
    EXPECT_EQ(one.deviceId, 0xA182u);
    EXPECT_EQ(getPciDeviceByAddr(0, 1, 3, 1, &one), -1);
    EXPECT_EQ(getPciSlotNumber(0, 0, 9, 0, &slot), -1);

    // Freeing twice is allowed, and returns 0 both times. Afterwards the count is 0 rather than an
    // error.
    EXPECT_EQ(PciCommonFree(), 0);
    EXPECT_EQ(PciCommonFree(), 0);
    EXPECT_EQ(getPciDeviceCount(0), 0);
}

TEST_F(PciDbTest, DebugPrinters) {
    testing::internal::CaptureStdout();
    printPciDeviceTable(); // nothing built yet
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PCI device table: 0 records\n");

    // 0x0A is device 1, function 2, the address of the NIC below, so slot number 7 and type 0xB6
    // (printed as 182) come from this record.
    smbios({slot9(0x900, "PCI-E Slot 1", 0xB6, 13, 4, 7, 0, 0x37, 0x0A)});
    Fn nic{.bus = 0x37,
           .dev = 1,
           .fn = 2,
           .vendor = 0x8086,
           .device = 0x1572,
           .subVendor = 0x8086,
           .subDevice = 0x0001,
           .deviceName = "NIC",
           .vmkernel = "vmnic4",
           .revision = 2,
           .module = "i40en",
           .slotDescription = "PCIe Slot 7"};
    Fn sata{
        .bus = 1, .vendor = 0x8086, .device = 0xA182, .classWord = 0x0106, .deviceName = "SATA"};
    list(listing({nic, sata}));
    build();

    testing::internal::CaptureStdout();
    printPciDeviceTable();
    std::string all = testing::internal::GetCapturedStdout();
    EXPECT_EQ(all.find("PCI device table: 2 records\nPCI device 0:\n"), 0u) << all;
    // Bus 0x37 is printed in decimal as 55, while the ids are in hex. The kernel name is empty
    // although the listing carries vmnic4, because the fixture's host is 8.0.3. The empty values
    // keep the space after their colon.
    const char* const nicLines =
        "  segment: 0\n  bus: 55\n  device: 1\n  function: 2\n"
        "  class code: 0x02\n  subclass: 0x00\n  programming interface: 0x00\n"
        "  device id: 0x1572\n  vendor id: 0x8086\n  revision id: 0x02\n"
        "  cache-line size: 0\n  subsystem id: 0x0001\n  subsystem vendor id: 0x8086\n"
        "  vendor name: \n  product name: NIC\n  revision: 02\n"
        "  slot number: 7\n  slot type: 182\n  interrupt line: 11\n  status: 0x0010\n"
        "  base addresses: 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000\n"
        "  VMkernel name: \n  busdevfuncStr: 00000:37:01.2\n  driver name: i40en\n"
        "  slot description: PCIe Slot 7\n";
    EXPECT_NE(all.find(nicLines), std::string::npos) << all;
    EXPECT_NE(all.find("PCI device 1:\n  segment: 0\n  bus: 1\n"), std::string::npos);

    testing::internal::CaptureStdout();
    printPciDeviceTableByClass(1);
    std::string storage = testing::internal::GetCapturedStdout();
    // Records filtered by class keep their index in the full table, so the only one printed here
    // is device 1, not 0.
    EXPECT_EQ(storage.find("PCI device table, class 0x01:\nPCI device 1:\n"), 0u) << storage;
    EXPECT_EQ(storage.find("i40en"), std::string::npos);

    testing::internal::CaptureStdout();
    printPciSlotTable();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PCI slot table: 1 rows\nPCI slot 0:\n  segment: 0\n  bus: 55\n"
              "  device/function: 0x0a (device 1, function 2)\n  slot id: 7\n");
}

// A plain TEST without the fixture: these lookups are called without building the device table
// first.
TEST(PciModelTables, Lookups) {
    const PnicHwDbEntry* row = pnic_hw_db_lookup(0x8086, 0x1572, 0x1590, 0x00A1);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->optionPartNumber, "Z0A1-Z21");
    // Only the low 16 bits of each argument count: 0x18086 matches as 0x8086 and 0x100A1 as
    // 0x00A1, so the same row comes back.
    EXPECT_EQ(pnic_hw_db_lookup(0x18086, 0x1572, 0xF1590, 0x100A1), row); // 16-bit keys
    EXPECT_EQ(pnic_hw_db_lookup(0x8086, 0x1572, 0x1590, 0x00A2), nullptr);

    struct Case {
        // The key holds two 16-bit ids, the second one in the low half: 0x00F1 and 0x1590 make
        // 0x00F11590. Both halves must match, since 0x00F1 with 0x103C falls back to the generic
        // model.
        uint64_t key;
        int number;
        const char* name;
        int converged;
    } cases[] = {
        {0x00F1ull << 16 | 0x1590, 42, "ZAV Test 32Gb 2-port Fibre Channel HBA", 0},
        {0x00F2ull << 16 | 0x1590, 43, "ZAV Test Flex 2-port Adapter", 1},
        {0x00F3ull << 16 | 0x103C, 44, "ZAV Test Converged Network Adapter", 1},
        {0x00F4ull << 16 | 0x1590, 45, "", 0},
        {0x00F1ull << 16 | 0x103C, 18, "Generic FCHBA Model", 7}, // miss: flag untouched
    };
    for (const Case& c : cases) {
        char name[135] = "?";
        // 7 is neither of the flag values a hit writes, so it tells a hit from a miss. The row
        // with an empty name still counts as a hit: its flag becomes 0.
        int converged = 7;
        EXPECT_EQ(getFcHbaModel(c.key, name, &converged), c.number);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(converged, c.converged);
    }
    // Either output may be null; the number is still returned.
    EXPECT_EQ(getFcHbaModel(0x00F1ull << 16 | 0x1590, nullptr, nullptr), 42);
}

} // namespace

namespace {

// The default host profile as the agent sees it: its listing, SMBIOS table
// and id files, with the fictional model rows. Values worked out by hand
// from the profile's files.
TEST_F(PciDbTest, DefaultProfileTable) {
    const std::string profile = testbed() + "/esxi/hosts/default";
    fs::copy_file(profile + "/pciids/vmware.pci.ids", "/etc/vmware/pci.ids");
    fs::copy_file(profile + "/pciids/zavdv.pci.ids", "/opt/zavdv/data/pci.ids");
    // SetUp removed this directory as a whole, whereas it removed only the files at the other two
    // places. copy_file does not create directories, so the folders of those two must already
    // exist.
    fs::create_directories("/usr/share/hwdata");
    for (const char* d : {"oem", "default", "driver"})
        fs::copy(profile + "/pciids/" + d + ".pciids.d",
                 std::string("/usr/share/hwdata/") + d + ".pciids.d",
                 fs::copy_options::recursive);
    // Drops the table without slots that SetUp loaded, so that the profile's own one can take its
    // place.
    SmBiosFree();
    ASSERT_EQ(zav::smbios::initFromPath((profile + "/smbios.bin").c_str()), 0);
    // Points the faked commands at the default profile for this one build, then back at the
    // fixture's own folder. The build has to stay between the two calls.
    setenv("ZAV_PROFILE", "default", 1);
    int rc = -1;
    auto t = build(&rc);
    setenv("ZAV_PROFILE", profile_.dir().c_str(), 1);
    EXPECT_EQ(rc, 0);

    struct Row {
        const char* address;
        const char* vendor;
        const char* product;
        unsigned slot, slotType;
    } rows[] = {
        {"00000:00:11.5", "Cvl", "Embedded SATA controller", 0, 1},
        {"00000:00:14.0", "Intel Corporation", "C620 Series USB 3.0 xHCI", 0, 1},
        {"00000:00:17.0", "Intel Corporation",
         "C620 Series Chipset Family SATA Controller [AHCI mode]", 0, 1},
        {"00000:00:1b.0", "Cvl", "Embedded SATA controller", 0, 1},
        {"00000:01:00.0", "Cvl", "CV Management Processor", 0, 1},
        {"00000:01:00.1", "Matrox Electronics Systems Ltd.", "MGA G200eH3", 0, 1},
        {"00000:01:00.2", "Cvl", "CV Management Processor Channel", 0, 1},
        {"00000:02:00.0", "Intel Corporation", "ZAV Test Ethernet 4-port 10Gb", 0, 1},
        {"00000:02:00.1", "Intel Corporation", "Ethernet Controller X710 for 10GbE SFP+", 0, 1},
        {"00000:02:00.2", "Intel Corporation", "Ethernet Controller X710 for 10GbE SFP+", 0, 1},
        {"00000:02:00.3", "Intel Corporation", "Ethernet Controller X710 for 10GbE SFP+", 0, 1},
        {"00000:37:00.0", "Mellanox Technologies", "CVL Ethernet 10/25Gb 2-port SFP28 Adapter", 1,
         0xB6},
        {"00000:37:00.1", "Mellanox Technologies", "CVL Ethernet 10/25Gb 2-port SFP28 Adapter", 1,
         0xB6},
        {"00000:38:00.0", "AMD Pensando Systems", "CVL Services Adapter 2-port 25Gb ", 0, 1},
        {"00000:40:00.0", "Broadcom Inc. and subsidiaries", "ZAV Test Ethernet 2-port 25Gb", 0, 1},
        {"00000:41:00.0", "Broadcom Inc. and subsidiaries", "CVL Ethernet 1Gb 4-port Adapter", 0,
         1},
        {"00000:5c:00.0", "Emulex Corporation", "ZAV Test 32Gb 2-port Fibre Channel HBA", 4, 0xA5},
        {"00000:5c:00.1", "Emulex Corporation", "ZAV Test 32Gb 2-port Fibre Channel HBA", 4, 0xA5},
        {"00000:5d:00.0", "Adaptec", "Smart Storage PQI SAS", 12, 0xAA},
        {"00000:5e:00.0", "Broadcom / LSI",
         "MegaRAID 12GSAS/PCIe Secure SAS39xx (CVL Storage Controller 3381)", 0, 1},
        {"00000:c1:00.0", "Samsung Electronics Co Ltd", "PM173X NVMe SSD", 0, 1},
        {"00000:c2:00.0", "Intel Corporation", "C62x Chipset QuickAssist Technology", 3, 1},
    };
    ASSERT_EQ(t.size(), std::size(rows));
    for (size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(rows[i].address);
        EXPECT_STREQ(t[i].busdevfuncStr, rows[i].address);
        EXPECT_STREQ(t[i].vendorName, rows[i].vendor);
        // Compared to the last character: the name expected at 38:00.0 ends in a space, which has
        // to stay in the row.
        EXPECT_STREQ(t[i].productName, rows[i].product);
        EXPECT_EQ(t[i].slotNumber, rows[i].slot);
        EXPECT_EQ(t[i].slotType, rows[i].slotType);
        EXPECT_STREQ(t[i].vmkernelName, ""); // an 8.0 host
    }
}

} // namespace
