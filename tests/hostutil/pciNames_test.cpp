// Names of PCI functions: the id files' search order and nesting, and the
// rules that pick among the id files, SMBIOS and the model tables.
#include "pciDb.h"

#include "hostProfile.h"
#include "smbios.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using zav::pci::kNone;

namespace {

// The parent folders are made first because ofstream does not create them. The temporary stream
// closes at the end of its statement, so the file is complete on return.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Indentation carries the nesting: no tab for a vendor, one for a device, two for a subsystem. The
// comment line below device 0002 must not end that device. Device 0003 belongs to 4321, so
// 1234:0003 has to fail. The class line is followed by a one-tab line that looks like a device,
// which a lookup of 0002:0000 must not take.
const char kEtc[] = "# comment\n"
                    "1234  Etc Vendor\n"
                    "\t0001  Etc Device One\n"
                    "\t0002  Etc Device Two\n"
                    "# a comment inside\n"
                    "\t\t8086 0001  Etc Sub 8086:0001\n"
                    "\t\t8086 3381  Etc Sub 3381\n"
                    "4321  Next Vendor\n"
                    "\t0003  Not ours\n"
                    "8086  Intel Etc\n"
                    "\t1572  Etc X710\n"
                    "\t\t1590 00a1  Etc X710 Sub A1\n"
                    "\t\t1590 0000  Etc X710 Sub 0\n"
                    "9005  Etc 9005\n"
                    "\t028f  Etc 028f name\n"
                    "bbbb  Etc BBBB\n"
                    "C 02  Network controller\n"
                    "\t00  Ethernet controller\n";

// The prefix is expected once: 3306 gains the CV it lacks here, while 3307 already has it. Under
// vendor 1590 the same holds for CVL, so Board One becomes CVL Board One.
const char kOemB[] = "103c  CV Oem B\n"
                     "\t3306  Management Processor B\n"
                     "\t\t1590 00e4  CV Mgmt sub E4\n"
                     "\t3307  CV Channel B\n"
                     "1590  Oem B 1590\n"
                     "\t0001  Board One\n"
                     "\t0002  CVL Board Two\n";

// Device 3306 is also in kOemB and the test expects B's name, so 20-b.ids is asked before
// 10-a.ids. Device 3308 is missing from B and is found here.
const char kOemA[] = "103c  Oem A\n"
                     "\t3306  Management Processor A\n"
                     "\t3308  Only in A\n"
                     "aaaa  Oem only vendor\n";

// kOemA names vendor aaaa too, but without devices. The test expects this file's vendor name, so
// it comes from the file that knows the device.
const char kDefault[] = "aaaa  Default vendor\n"
                        "\t0001  Default device\n";

// kEtc also names bbbb, and neither file has device 0009. The failed lookup reports Etc BBBB, so
// the file in /etc/vmware is asked after this one.
const char kDriver[] = "bbbb  Driver vendor\n";

// Subsystem device 3381 under 1590 or 103c takes its names from here, with the subsystem in
// parentheses: Zav Mgmt (Zav Board). If the subsystem is missing here, as for 8086:1572 with
// 1590:3381, the lookup fails although kEtc has the device.
const char kZav[] = "103c  Zav Vendor\n"
                    "\t3306  Zav Mgmt\n"
                    "\t\t1590 3381  Zav Board\n"
                    "8086  Zav Intel\n"
                    "\t1572  Zav X710\n"
                    "\t\t103c 3381  Zav X710 board\n";

// Ids recur in several files under different names, so the name a lookup returns tells which file
// answered. The paths are absolute, so the process needs the right to write there.
void installIdFiles() {
    writeFile("/etc/vmware/pci.ids", kEtc);
    writeFile("/usr/share/hwdata/oem.pciids.d/20-b.ids", kOemB);
    writeFile("/usr/share/hwdata/oem.pciids.d/10-a.ids", kOemA);
    // Sorted before every file: a FIFO (must not block) and a folder.
    mkfifo("/usr/share/hwdata/oem.pciids.d/30-fifo", 0644);
    fs::create_directories("/usr/share/hwdata/oem.pciids.d/25-dir");
    writeFile("/usr/share/hwdata/default.pciids.d/x.ids", kDefault);
    writeFile("/usr/share/hwdata/driver.pciids.d/y.ids", kDriver);
    writeFile("/opt/zavdv/data/pci.ids", kZav);
}

void removeIdFiles() {
    for (const char* p : {"/etc/vmware/pci.ids", "/opt/zavdv/data/pci.ids", "/usr/share/hwdata"})
        fs::remove_all(p);
}

TEST(PciIdFiles, SearchOrderAndNesting) {
    installIdFiles();
    struct Case {
        uint32_t v, d, sv, sd;
        int rc;
        // Checked on failure too: a vendor known to some file is still named when its device is
        // not found.
        const char* vendor;
        const char* device; // "" when the lookup fails
    } cases[] = {
        {0x1234, 0x0001, kNone, kNone, 0, "Etc Vendor", "Etc Device One"},
        {0x1234, 0x0002, 0x8086, 0x0001, 0, "Etc Vendor", "Etc Sub 8086:0001"},
        {0x1234, 0x0002, 0x8086, 0x0002, 0, "Etc Vendor", "Etc Device Two"},
        {0x1234, 0x0001, 0x8086, 0x0001, 0, "Etc Vendor", "Etc Device One"}, // another device's
        {0x1234, 0x0003, kNone, kNone, -1, "Etc Vendor", ""}, // the next vendor's device
        {0x103C, 0x3306, kNone, kNone, 0, "CV Oem B", "CV Management Processor B"},
        {0x103C, 0x3307, kNone, kNone, 0, "CV Oem B", "CV Channel B"},
        {0x103C, 0x3308, kNone, kNone, 0, "Oem A", "CV Only in A"},
        {0x1590, 0x0001, kNone, kNone, 0, "Oem B 1590", "CVL Board One"},
        {0x1590, 0x0002, kNone, kNone, 0, "Oem B 1590", "CVL Board Two"},
        {0xAAAA, 0x0001, kNone, kNone, 0, "Default vendor", "Default device"},
        {0xBBBB, 0x0009, kNone, kNone, -1, "Etc BBBB", ""}, // last file with the vendor
        {0x103C, 0x3306, 0x1590, 0x3381, 0, "Zav Vendor", "Zav Mgmt (Zav Board)"},
        {0x8086, 0x1572, 0x103C, 0x3381, 0, "Zav Intel", "Zav X710 (Zav X710 board)"},
        {0x8086, 0x1572, 0x1590, 0x3381, -1, "Zav Intel", ""}, // the agent's file alone
        {0x8086, 0x1572, 0x1590, 0x00A1, 0, "Intel Etc", "Etc X710 Sub A1"},
        {0x9999, 0x0001, kNone, kNone, -1, "", ""},
        {0x0002, 0x0000, kNone, kNone, -1, "", ""}, // class lines are no vendors
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.v) + ":" + std::to_string(c.d));
        // The question mark makes a vendor buffer that was left untouched differ from an expected
        // empty string.
        char vendor[128] = "?", device[128] = "";
        EXPECT_EQ(zav::pci::getPciNames(c.v, c.d, c.sv, c.sd, vendor, sizeof vendor, device,
                                        sizeof device),
                  c.rc);
        EXPECT_STREQ(vendor, c.vendor);
        EXPECT_STREQ(device, c.device);
    }
    // The same ids gave Etc Vendor above, so a name kept from an earlier lookup would show up
    // here.
    removeIdFiles();
    char vendor[128] = "?", device[128] = "";
    EXPECT_EQ(zav::pci::getPciNames(0x1234, 1, kNone, kNone, vendor, sizeof vendor, device,
                                    sizeof device),
              -1);
    EXPECT_STREQ(vendor, "");
}

struct Fn {
    unsigned bus, dev, fn, vendor, device, subVendor, subDevice, classWord;
    const char* hostName;
    const char* product;    // expected
    unsigned slotType = 1u; // expected
};

// Bus, device and function are passed three times: for the heading, the Address line and the
// separate fields. Bus 55 prints as 37 in hex. The host name goes into Device Name, which is the
// text expected back when no other source names the function.
std::string block(const Fn& f) {
    char b[2048];
    snprintf(b, sizeof b,
             "0000:%02x:%02x.%x\n   Address: 0000:%02x:%02x.%x\n   Segment: 0x0000\n   Bus: "
             "0x%02x\n   Slot: 0x%02x\n   Function: 0x%x\n   VMkernel Name: \n   Vendor Name: "
             "V\n   Device Name: %s\n   Configured Owner: VMkernel\n   Current Owner: "
             "VMkernel\n   Vendor ID: 0x%04x\n   Device ID: 0x%04x\n   SubVendor ID: 0x%04x\n "
             "  SubDevice ID: 0x%04x\n   Device Class: 0x%04x\n   Device Class Name: C\n   "
             "Programming Interface: 0x00\n   Revision ID: 0x01\n   Interrupt Line: 0x0a\n   "
             "IRQ: 11\n   Interrupt Vector: 0x00\n   PCI Pin: 0x01\n   Spawned Bus: 0x00\n   "
             "Flags: 0x3201\n   Module ID: -1\n   Module Name: None\n   Chassis: 0\n   Physical "
             "Slot: -1\n   Slot Description: \n   Passthru Capable: false\n   Parent Device: "
             "PCI 0:0:0:0\n   Dependent Device: PCI 0:0:0:0\n   Reset Method: Function reset\n "
             "  FPT Sharable: true\n\n",
             f.bus, f.dev, f.fn, f.bus, f.dev, f.fn, f.bus, f.dev, f.fn, f.hostName, f.vendor,
             f.device, f.subVendor, f.subDevice, f.classWord);
    return b;
}

// ref is the handle of a slot record, or 0 for a record that stands by its own bus and devFunc.
// JSON has no hex numbers, so bus 0x50 is written as 80. The name is inserted unescaped and must
// hold no quote or backslash.
std::string corr203(int handle, int ref, const char* name, int bus, int devFunc) {
    char b[768];
    snprintf(b, sizeof b,
             R"({"type": 203, "handle": %d, "fields": [["word", %d],
              ["bytes", "00000000000000000000000000000000000000"], ["byte", 1],
              ["bytes", "00000000"], ["string", "%s"], ["string", "Here"], ["bytes", "0000"],
              ["string", ""], ["byte", 0], ["word", 0], ["byte", %d], ["byte", %d],
              ["byte", 0]]})",
             handle, ref, name, bus, devFunc);
    return b;
}

// Needs ZAV_TESTBED to be set. The ASSERT macros require a void function, and a failed one returns
// from here without stopping the caller.
void loadSmbios(const std::string& spec) {
    SmBiosFree();
    std::ofstream("/tmp/pcinames-smbios.json") << spec;
    std::string cmd = std::string("/usr/bin/python3 ") + getenv("ZAV_TESTBED") +
                      "/esxi/smbios.py /tmp/pcinames-smbios.json /tmp/pcinames-smbios.bin";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(zav::smbios::initFromPath("/tmp/pcinames-smbios.bin"), 0);
}

// Builds the PCI table from the rows by faking the two command answers. The id files and the
// SMBIOS table must already be in place, since the names draw on both.
void checkTable(const std::vector<Fn>& fns) {
    std::string text;
    for (const Fn& f : fns)
        text += block(f);
    zavtest::HostProfile profile("pcinames");
    profile.answer("localcli system version get", "   Version: 8.0.3\n");
    profile.answer("localcli hardware pci list", text);
    PciCommonFree();
    PciCommonInit();
    // The loop below pairs row i with entry i, so the counts must agree first.
    ASSERT_EQ(getPciDeviceCount(0), static_cast<int>(fns.size()));
    std::vector<PciDeviceInfo> t(fns.size());
    ASSERT_EQ(getPciDeviceInfo(t.data(), static_cast<int>(t.size()), 0), 0);
    for (size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(fns[i].hostName);
        EXPECT_STREQ(t[i].productName, fns[i].product);
        EXPECT_EQ(t[i].slotType, fns[i].slotType);
    }
    // A failed ASSERT returns before this point; the free near the start of the next checkTable
    // then drops the table.
    PciCommonFree();
}

TEST(PciNaming, RulesInOrder) {
    installIdFiles();
    // Slot type 182 is the 0xB6 expected on bus 55. The 9005:028f row on bus 0x62 expects it as
    // well, although no slot record carries that bus.
    const std::string slot =
        R"({"type": 9, "handle": 2304, "fields": [["string", "PCI-E Slot 1"], ["byte", 182],
            ["byte", 13], ["byte", 4], ["byte", 4], ["word", 1], ["byte", 4], ["byte", 3],
            ["word", 0], ["byte", 55], ["byte", 0]]})";
    // Record 0xCB00 reaches the slot through handle 2304, and its name also serves function 1. The
    // name is cut at the parenthesis, which leaves the trailing space. The plain Network
    // Controller is passed over: bus 0x50 gets its name from the model table and bus 0x51 from the
    // id files.
    loadSmbios("[" + slot + "," + corr203(0xCB00, 2304, "Slot NIC Name (2-port)", 55, 0) + "," +
               corr203(0xCB01, 0, "Network Controller", 0x50, 0) + "," +
               corr203(0xCB02, 0, "Network Controller", 0x51, 0) + "," +
               corr203(0xCB03, 0, "Onboard NIC Name", 0x53, 0) + "," +
               corr203(0xCB04, 0, "Storage Controller By SMBIOS", 0x60, 0) + "," +
               corr203(0xCB05, 0, "Not for this class", 0x61, 0) + "]");
    // With equal ids, the SATA, IDE and USB rows get the device's name and the NVMe and NIC rows
    // the subsystem's. USB with subsystem device 3381 gets the subsystem's again. The Fibre
    // Channel model name needs both 1590 and 00F1; changing either leaves the host name.
    checkTable({
        // Which classes pass the subsystem ids.
        {1, 0, 0, 0x1234, 0x0002, 0x8086, 0x0001, 0x0106, "SATA", "Etc Device Two"},
        {1, 1, 0, 0x1234, 0x0002, 0x8086, 0x0001, 0x0101, "IDE", "Etc Device Two"},
        {1, 2, 0, 0x1234, 0x0002, 0x8086, 0x0001, 0x0108, "NVMe", "Etc Sub 8086:0001"},
        {1, 3, 0, 0x1234, 0x0002, 0x8086, 0x0001, 0x0200, "NIC", "Etc Sub 8086:0001"},
        {1, 4, 0, 0x1234, 0x0002, 0x8086, 0x0001, 0x0C03, "USB", "Etc Device Two"},
        {1, 5, 0, 0x1234, 0x0002, 0x8086, 0x3381, 0x0C03, "Board 3381", "Etc Sub 3381"},
        {1, 6, 0, 0x103C, 0x3306, 0x1590, 0x00E4, 0x0880, "Mgmt", "CV Mgmt sub E4"},
        {1, 7, 0, 0x9999, 0x0001, 0, 0, 0x0880, "Unknown Host Name", "Unknown Host Name"},
        // Network functions: SMBIOS, then the model table, then the id files.
        {55, 0, 0, 0x1DD8, 0x1004, 0x1DD8, 0x0001, 0x0200, "Dpu", "Slot NIC Name ", 0xB6},
        {55, 0, 1, 0x1DD8, 0x1004, 0x1DD8, 0x0001, 0x0200, "Dpu 1", "Slot NIC Name ", 0xB6},
        {0x50, 0, 0, 0x8086, 0x1572, 0x1590, 0x00A1, 0x0200, "X", "ZAV Test Ethernet 4-port 10Gb"},
        {0x51, 0, 0, 0x8086, 0x1572, 0x1590, 0x0000, 0x0200, "X", "Etc X710 Sub 0"},
        {0x52, 0, 0, 0x14E4, 0x16D7, 0x1590, 0x00B2, 0x0200, "B", "ZAV Test Ethernet 2-port 25Gb"},
        {0x53, 0, 0, 0x8086, 0x1572, 0x1590, 0x00A1, 0x0200, "X", "Onboard NIC Name"},
        {0x53, 0, 1, 0x8086, 0x1572, 0x1590, 0x00A1, 0x0200, "X", "Onboard NIC Name"},
        // Fibre Channel by the model table.
        {0x54, 0, 0, 0x1234, 0x0F01, 0x1590, 0x00F1, 0x0C04, "FC",
         "ZAV Test 32Gb 2-port Fibre Channel HBA"},
        {0x54, 1, 0, 0x1234, 0x0F01, 0x1590, 0x00F4, 0x0C04, "FC Host Name", "FC Host Name"},
        {0x54, 2, 0, 0x1234, 0x0F01, 0x8086, 0x00F1, 0x0C04, "FC Other", "FC Other"},
        {0x60, 0, 0, 0x1000, 0x10E2, 0x1000, 0x0001, 0x0104, "Raid", "Storage Controller By SMBIOS"},
        {0x61, 0, 0, 0x1000, 0x10E3, 0x1000, 0x0001, 0x0104, "Raid 2", "Raid 2"},
        // The host's own name, and the first slot record's type.
        {0x62, 0, 0, 0x9005, 0x028F, 0x9005, 0x0800, 0x0107, "Host 028f", "Host 028f", 0xB6},
    });
    // Without a slot record the same function gets type 1, so the 0xB6 above came from SMBIOS.
    loadSmbios("[]");
    checkTable({{0x62, 0, 0, 0x9005, 0x028F, 0x9005, 0x0800, 0x0107, "Host 028f", "Host 028f", 1}});
    SmBiosFree();
    removeIdFiles();
}

} // namespace
