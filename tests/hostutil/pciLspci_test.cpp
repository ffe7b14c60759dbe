// The database's names against lspci's on the same id file: this machine's
// own functions with Debian's pci.ids, and the default host profile's
// functions (as an lspci configuration dump) with the profile's id file.
#include "pciDb.h"

#include "hostProfile.h"
#include "smbios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kDebianIds[] = "/usr/share/misc/pci.ids";

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << command;
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string pcilist() {
    return std::string("/usr/bin/python3 ") + getenv("ZAV_TESTBED") + "/esxi/pcilist.py ";
}

// One line of `lspci -mm -nn`: the quoted fields (slot, class, vendor,
// device, subsystem vendor, subsystem), names without their " [xxxx]".
struct Lspci {
    std::string vendor, device, subVendor, subDevice;
};

std::map<std::string, Lspci> lspci(const std::string& options) {
    std::map<std::string, Lspci> out;
    // Names from the id file alone, not from udev's database.
    std::istringstream lines(run("lspci -D -mm -nn -O hwdb.disable=1 " + options));
    std::string line;
    static const std::regex id(R"( \[[0-9a-f]{4}\]$)");
    while (std::getline(lines, line)) {
        std::vector<std::string> q;
        for (size_t i = line.find('"'); i != std::string::npos; i = line.find('"', i + 1)) {
            size_t end = line.find('"', i + 1);
            q.push_back(std::regex_replace(line.substr(i + 1, end - i - 1), id, ""));
            i = end;
        }
        if (q.size() == 5)
            out[line.substr(0, line.find(' '))] = {q[1], q[2], q[3], q[4]};
    }
    return out;
}

bool passesSubsystemIds(const PciDeviceInfo& r) {
    return r.vendorId == 0x103C || r.vendorId == 0x1590 || r.subsystemId == 0x3381 ||
           r.classCode == 2 || (r.classCode == 1 && r.subClassCode != 1 && r.subClassCode != 6);
}

class PciLspciTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"/etc/vmware/pci.ids", "/opt/zavdv/data/pci.ids",
                              "/usr/share/hwdata"})
            fs::remove_all(p);
        fs::create_directories("/etc/vmware");
        SmBiosFree();
    }
    void TearDown() override { PciCommonFree(); }

    // The table built from the listing with the id file as the host's.
    std::vector<PciDeviceInfo> build(const std::string& listing, const std::string& ids) {
        fs::copy_file(ids, "/etc/vmware/pci.ids", fs::copy_options::overwrite_existing);
        profile_.answer("localcli system version get", "   Version: 8.0.3\n");
        profile_.answer("localcli hardware pci list", listing);
        PciCommonFree();
        PciCommonInit();
        std::vector<PciDeviceInfo> t(static_cast<size_t>(getPciDeviceCount(0)));
        if (!t.empty()) {
            EXPECT_EQ(getPciDeviceInfo(t.data(), static_cast<int>(t.size()), 0), 0);
        }
        return t;
    }

    // Each record against lspci: the subsystem name where the rules pass
    // the subsystem ids and lspci names one, else the device name; ids that
    // lspci does not know keep the listing's name, as do the functions the
    // rules name from elsewhere.
    void compare(const std::vector<PciDeviceInfo>& t, const std::map<std::string, Lspci>& l,
                 const std::map<std::string, std::string>& listed) {
        for (const PciDeviceInfo& r : t) {
            std::string address = r.busdevfuncStr + 1;
            SCOPED_TRACE(address);
            auto it = l.find(address);
            ASSERT_NE(it, l.end());
            const Lspci& s = it->second;
            bool subNamed = !s.subDevice.empty() && s.subDevice != "Device";
            std::string name = passesSubsystemIds(r) && subNamed ? s.subDevice : s.device;
            // The maker's 0x3381 boards are looked up in the agent's own file
            // alone (none here): no vendor name either.
            bool agentFile = (r.subsystemVendorId == 0x103C || r.subsystemVendorId == 0x1590) &&
                             r.subsystemId == 0x3381;
            if (name == "Device" || agentFile || (r.vendorId == 0x9005 && r.deviceId == 0x028F))
                name = listed.at(address);
            EXPECT_EQ(r.productName, name);
            EXPECT_EQ(r.vendorName, s.vendor == "Vendor" || agentFile ? "" : s.vendor);
        }
    }

    zavtest::HostProfile profile_{"pcilspci"};
};

std::map<std::string, std::string> listedNames(const std::string& listing) {
    std::map<std::string, std::string> names;
    std::istringstream lines(listing);
    std::string line, address;
    while (std::getline(lines, line)) {
        if (line.rfind("   Address: ", 0) == 0)
            address = line.substr(12);
        else if (line.rfind("   Device Name: ", 0) == 0)
            names[address] = line.substr(16);
    }
    return names;
}

TEST_F(PciLspciTest, ThisMachineWithDebianIds) {
    run(pcilist() + "sysfs /tmp/pcilspci-machine.txt");
    std::string listing = readFile("/tmp/pcilspci-machine.txt");
    auto t = build(listing, kDebianIds);
    auto l = lspci(std::string("-i ") + kDebianIds);
    ASSERT_FALSE(t.empty());
    // What the table leaves out are the bridges.
    for (const auto& [address, s] : l) {
        bool kept = std::any_of(t.begin(), t.end(), [&](const PciDeviceInfo& r) {
            return address == r.busdevfuncStr + 1;
        });
        size_t at = listing.find("Address: " + address + "\n");
        ASSERT_NE(at, std::string::npos) << address;
        bool bridge = listing.compare(listing.find("Device Class: ", at) + 14, 4, "0x06") == 0;
        EXPECT_NE(kept, bridge) << address;
    }
    compare(t, l, listedNames(listing));
}

TEST_F(PciLspciTest, DefaultProfileWithItsIds) {
    std::string profile = std::string(getenv("ZAV_TESTBED")) + "/esxi/hosts/default";
    std::string listing = readFile(profile + "/hardware-pci-list.txt");
    run(pcilist() + "dump " + profile + "/hardware-pci-list.txt /tmp/pcilspci-profile.dump");
    std::string ids = profile + "/pciids/vmware.pci.ids";
    auto t = build(listing, ids);
    auto l = lspci("-F /tmp/pcilspci-profile.dump -i " + ids);
    ASSERT_EQ(t.size(), 22u);
    EXPECT_EQ(l.size(), t.size()); // the dump leaves the bridges out
    compare(t, l, listedNames(listing));
}

} // namespace
