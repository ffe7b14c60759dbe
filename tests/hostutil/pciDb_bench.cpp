// Times PciCommonInit on a host of N functions (the default profile's
// listing repeated, default 512) with Debian's full pci.ids as the host's id
// file and the profile's SMBIOS table and other id files, per function, and
// how much of it the host command and the name lookups take. Run inside the
// sandbox:
//
//     testbed/sandbox -- build/tests/bin/pcidb_bench [N]
#include "pciDb.h"

#include "smbios.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool sh(const std::string& command) {
    return system(command.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 512;
    const char* tb = getenv("ZAV_TESTBED");
    if (tb == nullptr || n < 1) {
        fprintf(stderr, "usage (inside testbed/sandbox): pcidb_bench [FUNCTIONS]\n");
        return 2;
    }
    std::string profile = std::string(tb) + "/esxi/hosts/default";
    std::string host = "/tmp/pcidb-bench";
    fs::remove_all(host);
    fs::create_directories(host);
    std::ofstream(host + "/commands.json")
        << R"({"localcli hardware pci list": {"stdout": "list.txt"},
              "localcli system version get": {"stdout": "version.txt"}})";
    std::ofstream(host + "/version.txt") << "   Version: 8.0.3\n";
    if (!sh("/usr/bin/python3 " + std::string(tb) + "/esxi/pcilist.py repeat " + profile +
            "/hardware-pci-list.txt " + std::to_string(n) + " " + host + "/many.txt") ||
        !sh("install -D -m 0444 /usr/share/misc/pci.ids /etc/vmware/pci.ids")) {
        fprintf(stderr, "pcidb_bench: cannot set up the host\n");
        return 1;
    }
    if (!sh("/usr/bin/python3 " + std::string(tb) + "/esxi/pcilist.py repeat " + profile +
            "/hardware-pci-list.txt 24 " + host + "/small.txt")) {
        fprintf(stderr, "pcidb_bench: cannot set up the host\n");
        return 1;
    }
    setenv("ZAV_PROFILE", host.c_str(), 1);
    if (zav::smbios::initFromPath((profile + "/smbios.bin").c_str()) != 0)
        return 1;

    // Best of three builds of the listing; the host commands (a Python fake
    // here) cost about the same for any length, so the difference between a
    // long and a short listing is what the records cost.
    auto timeInit = [&](const char* listing, int* records) {
        fs::copy_file(host + "/" + listing, host + "/list.txt", fs::copy_options::overwrite_existing);
        double best = 1e300;
        for (int i = 0; i < 3; ++i) {
            PciCommonFree();
            auto t = Clock::now();
            PciCommonInit();
            best = std::min(best, msSince(t));
        }
        *records = getPciDeviceCount(0);
        return best;
    };
    int few = 0, count = 0;
    double small = timeInit("small.txt", &few);
    double full = timeInit("many.txt", &count);
    std::vector<PciDeviceInfo> table(static_cast<size_t>(count));
    getPciDeviceInfo(table.data(), count, 0);

    // The same lookups with every id file read again for each record, as
    // without the build's file cache.
    auto t = Clock::now();
    for (const PciDeviceInfo& r : table) {
        char vendor[128], device[128];
        zav::pci::getPciNames(r.vendorId, r.deviceId, r.subsystemVendorId, r.subsystemId,
                              vendor, sizeof vendor, device, sizeof device);
    }
    double uncached = msSince(t);

    double perRecord = 1000 * (full - small) / (count - few);
    printf("PciCommonInit, best of 3: %d functions listed, %d records: %.1f ms; "
           "%d records: %.1f ms\n",
           n, count, full, few, small);
    printf("  per record (the difference): %.1f us, each id file read once per build\n",
           perRecord);
    printf("  the rest, about %.1f ms, is the host commands\n", small - few * perRecord / 1000);
    printf("names alone, the id files read again for every record: %.1f us per record "
           "(%.0fx the cached build's whole record)\n",
           1000 * uncached / count, 1000 * uncached / count / perRecord);
    PciCommonFree();
    SmBiosFree();
    return 0;
}
