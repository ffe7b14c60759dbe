// One NVMe refresh (the disk list: adapter list, storage adapter pipeline,
// PCI copy lookups and four admin commands per disk) on a host of 64 NVMe
// adapters among about 1000 PCI functions, against the default host, in
// this process:
//
//   testbed/sandbox -- build/tests/bin/kvrse_nvme_bench [FUNCTIONS [ROUNDS]]
//
// The large host is a copy of the default profile in /tmp with its PCI
// listing, storage adapter list and nvme.txt generated.
#include "kvrSePci.h"
#include "nvmeData.h"
#include "pciDb.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kDefault = std::string(ZAV_SOURCE_DIR) + "/testbed/esxi/hosts/default";
const std::string kLarge = "/tmp/nvmebench";

// Builds one block of the PCI listing. The address is in hex but the dependent device in decimal:
// bus 0x20, device 3 gives 0000:20:03.0 and "PCI 0:32:3:0". Disks and fillers differ in their ids,
// class and slot description, so the fillers are entries a lookup has to pass over.
std::string function(unsigned bus, unsigned dev, unsigned fn, bool nvme, int bay) {
    char addr[32], block[2048];
    snprintf(addr, sizeof addr, "0000:%02x:%02x.%x", bus, dev, fn);
    snprintf(block, sizeof block,
             "%s\n   Address: %s\n   Segment: 0x0000\n   Bus: 0x%02x\n   Slot: 0x%02x\n"
             "   Function: 0x%x\n   VMkernel Name: \n   Vendor Name: ZAV Test\n"
             "   Device Name: ZAV Test Function\n   Configured Owner: VMkernel\n"
             "   Current Owner: VMkernel\n   Vendor ID: 0x%04x\n   Device ID: 0x%04x\n"
             "   SubVendor ID: 0x1590\n   SubDevice ID: 0x00f1\n   Device Class: 0x%04x\n"
             "   Device Class Name: Some class\n   Programming Interface: 0x02\n"
             "   Revision ID: 0x00\n   Interrupt Line: 0xff\n   IRQ: 255\n"
             "   Interrupt Vector: 0x00\n   PCI Pin: 0x01\n   Spawned Bus: 0x00\n"
             "   Flags: 0x3201\n   Module ID: -1\n   Module Name: None\n   Chassis: 0\n"
             "   Physical Slot: 4294967295\n   Slot Description: %s%d\n"
             "   Passthru Capable: false\n   Parent Device: PCI 0:0:0:0\n"
             "   Dependent Device: PCI 0:%u:%u:%u\n   Reset Method: Function reset\n"
             "   FPT Sharable: true\n\n",
             addr, addr, bus, dev, fn, nvme ? 0x144D : 0x8086, nvme ? 0xA824 : 0x1572,
             nvme ? 0x0108 : 0x0200, nvme ? "NVMe Bay bdf " : "Port ", bay, bus, dev, fn);
    return block;
}

// Starts from a fresh copy of the default profile on each run, so nothing generated by an earlier
// run with another function count remains.
void writeLargeHost(int functions) {
    fs::remove_all(kLarge);
    fs::copy(kDefault, kLarge, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::string pci, adapters = "HBA Name  Driver     Link State  UID  Capabilities  Description\n"
                                "--------  ---------  ----------  ---  ------------  -----------\n";
    // The count is fixed, so at least 64 functions must be asked for if every adapter is to have
    // its keys and its PCI block.
    std::string nvme = "adapters=64\n";
    int n = 0;
    // Each bus holds 32 devices with one function each. 1000 functions fill buses 0x20 to 0x3e and
    // put the last 8 on 0x3f. The two-digit bus field lasts up to 0xff, which allows 7168
    // functions.
    for (unsigned bus = 0x20; n < functions; ++bus)
        for (unsigned dev = 0; dev < 32 && n < functions; ++dev, ++n) {
            // The first 64 functions are the disks, so they fill buses 0x20 and 0x21 and the
            // fillers follow.
            bool disk = n < 64;
            pci += function(bus, dev, 0, disk, n + 1);
            if (!disk)
                continue;
            char line[256], keys[512];
            // Adapter names start at vmhba2: disk 0 is vmhba2 at 0000:20:00.0 and disk 63 is
            // vmhba65 at 0000:21:1f.0. The address must match the PCI block above and the name the
            // keys below, as these tie the three files together.
            snprintf(line, sizeof line,
                     "vmhba%d    nvme_pcie  link-n/a    pcie.%d                (0000:%02x:%02x.0) "
                     "ZAV NVMe Controller\n",
                     n + 2, n, bus, dev);
            adapters += line;
            snprintf(keys, sizeof keys,
                     "a%d.name=vmhba%d\na%d.signature=nvmeMgmt-vmhba%d\na%d.status=1\n"
                     "a%d.serial=SN%04d\na%d.model=ZAV NVMe 1.6TB\na%d.firmware=ZF01\n"
                     "a%d.nsze=3125627568\na%d.temperature=310\na%d.percent_used=5\n",
                     n, n + 2, n, n + 2, n, n, n, n, n, n, n, n);
            nvme += keys;
        }
    std::ofstream(kLarge + "/hardware-pci-list.txt") << pci;
    std::ofstream(kLarge + "/adapter-list.txt") << adapters;
    std::ofstream(kLarge + "/nvme.txt") << nvme;
    std::string commands;
    {
        std::ifstream in(kDefault + "/commands.json");
        commands.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The entry goes in as text right behind the opening brace and ends in a comma, so the default
    // file must already have at least one entry for the result to stay valid JSON.
    commands.insert(commands.find('{') + 1,
                    "\n  \"localcli storage core adapter list\": {\"stdout\": \"adapter-list.txt\"},");
    std::ofstream(kLarge + "/commands.json") << commands;
}

// Seconds per refresh on the host, and its disk count.
double perRefresh(const std::string& host, int rounds, int* disks) {
    // The profile is switched first, then the old state is dropped, and only then are the PCI data
    // and the PCI table set up again. Initialising before the switch would load the previous host.
    setenv("ZAV_PROFILE", host.c_str(), 1);
    kvrSe_deinit();
    PciCommonFree();
    PciCommonInit();
    netsnmp_arch_pci_init();
    NvmeDiskRecord* out = nullptr;
    *disks = get_nvme_disks(&out); // warm up
    // The clock starts after the warm-up call, so one-time loading is left out and the mean covers
    // repeated refreshes only. The disk count comes from that first call.
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        get_nvme_disks(&out);
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

} // namespace

// Both arguments go through atoi, so text that is no number becomes 0. The rounds must be
// positive, because the mean divides by them.
int main(int argc, char** argv) {
    int functions = argc > 1 ? atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    writeLargeHost(functions);
    int small = 0, large = 0;
    double base = perRefresh(kDefault, rounds, &small);
    double big = perRefresh(kLarge, rounds, &large);
    printf("default host: %d disks, %.1f ms per refresh\n", small, base * 1e3);
    printf("large host:   %d disks among %d functions, %.1f ms per refresh\n", large, functions,
           big * 1e3);
    // The large host's time as a multiple of the default host's: 10 ms against 40 ms prints 4.0.
    // The two hosts also differ in disk count, so this is not a cost per disk.
    printf("ratio: %.1f\n", big / base);
    // The exit status tells whether all 64 generated disks were found, since a timing with disks
    // missing would measure less work; the speed itself never fails the run.
    return large == 64 ? 0 : 1;
}
