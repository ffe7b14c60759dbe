// Not a test: timings of the NIC records on captured outputs, the default
// host against a large one (64 NICs, 128 vmkernel interfaces, 64 switches
// of 32 uplinks). Host commands are answered by cat from files the bench
// writes (the Python fakes' start-up would hide the product's own cost);
// the NICs exist only in the profile's nicmgmt.json.
//   testbed/sandbox -- build/tests/bin/kvrnic_bench
#include "hostCommand.h"
#include "kvrNicTables.h"
#include "mibPattern.h"
#include "nicData.h"
#include "pciDb.h"
#include "smbios.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using zav::mib::ContainerLoad;

// Keys carry the /sbin/ prefix that put() adds, and the values are paths of the files that hold
// the output, not the output itself.
std::map<std::string, std::string> g_files; // command text -> captured output
std::string g_dir;

// The map's size before the insert numbers the file, so the first put() of a host writes out0.txt.
// Each command may be put only once per host: a repeat would not grow the map, and the next
// command would then write over the same file. The path later goes unquoted into a shell line, so
// it must hold no spaces.
void put(const std::string& line, const std::string& text) {
    std::string file = g_dir + "/out" + std::to_string(g_files.size()) + ".txt";
    std::ofstream(file) << text;
    g_files["/sbin/" + line] = file;
}

void host(const std::string& dir, int nics, int vmks, int switches) {
    g_dir = dir;
    g_files.clear();
    std::filesystem::create_directories(dir);
    std::string list = "Name PCI Driver Admin Link Speed Duplex MAC MTU Description\n--\n";
    std::string json = "{";
    for (int i = 0; i < nics; ++i) {
        char line[256];
        // Four functions share a bus, counted from bus 2: NIC 5 becomes 0000:03:00.1 and NIC 63
        // becomes 0000:11:00.3, as the bus is printed in hex.
        snprintf(line, sizeof line,
                 "vmnic%d  0000:%02x:00.%d  zaven  Up  Up  10000  Full  00:11:22:00:%02x:%02x  1500  "
                 "ZAV\n",
                 i, 2 + i / 4, i % 4, i / 256, i % 256);
        list += line;
        json += std::string(i ? "," : "") + "\"vmnic" + std::to_string(i) +
                "\": {\"link\": \"Up\", \"speed\": 10000, \"duplex\": \"Full\"}";
    }
    list += "vusb0  Pseudo  cdce  Up  Up  100  Full  16:80:c9:40:00:00  1500  CVL Vyr  vNIC\n";
    // The comma before vusb0 relies on at least one NIC ahead of it. The temporary stream closes
    // at the end of the statement, so the file is complete before the library can read it.
    std::ofstream(dir + "/nicmgmt.json") << json << ",\"vusb0\": {\"link\": \"Up\"}}";
    put("localcli network nic list", list);
    std::string v4 = "Name Address Mask Bcast Type Gw Dns\n--\n", v6 = "If Addr Mask Type Status\n--\n";
    std::string ifs, std_list;
    for (int k = 0; k < vmks; ++k) {
        v4 += "vmk" + std::to_string(k) + "  10.0." + std::to_string(k / 250) + "." +
              std::to_string(k % 250 + 1) + "  255.255.255.0  10.0.0.255  STATIC  x  false\n";
        v6 += "vmk" + std::to_string(k) + "  2001:db8::" + std::to_string(k + 1) +
              "  64  STATIC  PREFERRED\n";
        // Interfaces are dealt to the switches in turn. With 4 on 3 switches vmk3 lands on
        // vSwitch0 again; with 128 on 64 every switch has two.
        ifs += "vmk" + std::to_string(k) + "\n   Name: vmk" + std::to_string(k) +
               "\n   Portset: vSwitch" + std::to_string(k % switches) + "\n   VDS Name: N/A\n\n";
    }
    for (int s = 0; s < switches; ++s) {
        std::string uplinks;
        // Each switch takes a window of up to 32 NICs that starts at its own number and wraps. On
        // the large host vSwitch40 lists vmnic40 to vmnic63, then vmnic0 to vmnic7; with 9 NICs
        // every switch lists all nine, only rotated.
        for (int u = 0; u < 32 && u < nics; ++u)
            uplinks += std::string(u ? ", " : "") + "vmnic" + std::to_string((s + u) % nics);
        std_list += "vSwitch" + std::to_string(s) + "\n   Name: vSwitch" + std::to_string(s) +
                    "\n   MTU: 1500\n   Uplinks: " + uplinks + "\n\n";
    }
    put("localcli network ip interface ipv4 get", v4);
    put("localcli network ip interface ipv6 address list", v6);
    put("localcli network ip interface list", ifs);
    put("localcli network vswitch standard list", std_list);
    put("localcli network vswitch dvs vmware list", "");
    put("localcli network ip route ipv4 list",
        "Network Mask Gw If Source\n--\ndefault  0.0.0.0  10.0.0.1  vmk0  MANUAL\n");
    setenv("ZAV_PROFILE", dir.c_str(), 1);
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times are mean seconds per round. The NIC count is the one the library reports, not the one
// host() was asked for, and main() divides by it.
struct Result {
    double rebuild, walk, ifNumber;
    int nics;
};

// Needs host() to have run first. The deinit drops the records of the previous host, so that the
// new one is loaded from scratch; rounds must be at least 1.
Result measure(int rounds) {
    kvrNicDeinitLib();
    InitLibKvrNic();
    netsnmp_container_init_list();
    netsnmp_container* c = netsnmp_container_find("nic_bench:table_container");
    Result r{};
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        // Only the first round forces a status remap; the later ones are merely due. The mean
        // therefore holds one forced round in 20 on the default host but one in 5 on the large
        // one.
        nicSetNextRebuild(i == 0 ? 0 : 1);
        // Taking the lock is what runs the rebuild that is due, so this call is the work being
        // timed. It must be released in each round, since the mutex refuses a second lock by its
        // holder.
        lock_mibvar_mutex();
        r.nics = pStrGetNicMibVariables()->physCount;
        unlock_mibvar_mutex();
    }
    r.rebuild = seconds(t0) / rounds;
    ContainerLoad loads[] = {netsnmp_arch_ifphys_container_load, netsnmp_arch_iflog_container_load,
                             netsnmp_arch_interface_container_load,
                             netsnmp_arch_ipAddr_container_load,
                             netsnmp_arch_ipv6Addr_container_load,
                             netsnmp_arch_ipAddressTable_container_load,
                             netsnmp_arch_ipRoute_container_load};
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        for (auto load : loads) {
            load(c);
            // The rows are malloc'd and the container does not free them itself, so they are
            // released here before the next loader fills the same container. This is inside the
            // timed span and counts towards the walk.
            CONTAINER_CLEAR(c, [](void* row, void*) { free(row); }, nullptr);
        }
    r.walk = seconds(t0) / rounds;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        get_interfaceIfNumber();
    r.ifNumber = seconds(t0) / rounds;
    CONTAINER_FREE(c);
    return r;
}

} // namespace

// Host commands answered by cat from the captured files.
extern "C" bool __real__ZN3zav4host11HostCommand10startShellEPKc(zav::host::HostCommand*,
                                                                  const char*);
// The linker's wrap option routes calls of the member function here, with the object as a plain
// first argument; the __real_ name reaches the genuine one.
extern "C" bool __wrap__ZN3zav4host11HostCommand10startShellEPKc(zav::host::HostCommand* self,
                                                                  const char* command) {
    std::string line = command;
    std::string suffix;
    // The pipe tail is cut off for the lookup and put back behind cat: "/sbin/localcli network nic
    // list | wc -l" becomes "cat <dir>/out0.txt | wc -l".
    for (const char* tail : {" | wc -l", " | grep vusb"})
        if (line.size() > strlen(tail) && line.compare(line.size() - strlen(tail), strlen(tail), tail) == 0) {
            suffix = tail;
            line.resize(line.size() - strlen(tail));
        }
    auto it = g_files.find(line);
    // A command without a captured file runs true, which succeeds and prints nothing.
    std::string real = it == g_files.end() ? "true" : "cat " + it->second + suffix;
    return __real__ZN3zav4host11HostCommand10startShellEPKc(self, real.c_str());
}

// The startShell call below goes through the wrapper above, so counts come from the captured files
// too. False is returned only when the shell does not start, and then the value is left alone; no
// output or a line without a number gives 0.
extern "C" bool __wrap__ZN3zav4host13commandNumberEPKcPl(const char* command, long* value) {
    zav::host::HostCommand cmd;
    if (!cmd.startShell(command))
        return false;
    char line[64] = "";
    *value = cmd.readLine(line, sizeof line) ? strtol(line, nullptr, 10) : 0;
    while (cmd.readLine(line, sizeof line)) {
    }
    cmd.finish();
    return true;
}

int main() {
    SmBiosInit();
    PciCommonInit();
    host("/tmp/nicbench/default", 9, 4, 3);
    Result small = measure(20);
    host("/tmp/nicbench/large", 64, 128, 64);
    Result large = measure(5);
    // For example, 0.018 s over 9 NICs prints as 18.00 ms and 2.000 ms a NIC.
    printf("rebuild: %d NICs %.2f ms (%.3f ms a NIC), %d NICs %.2f ms (%.3f ms a NIC)\n", small.nics,
           small.rebuild * 1e3, small.rebuild * 1e3 / small.nics, large.nics, large.rebuild * 1e3,
           large.rebuild * 1e3 / large.nics);
    printf("seven table loads: %.2f ms (%.3f ms a NIC), %.2f ms (%.3f ms a NIC)\n",
           small.walk * 1e3, small.walk * 1e3 / small.nics, large.walk * 1e3,
           large.walk * 1e3 / large.nics);
    printf("ifNumber read (vNIC query): %.2f ms, %.2f ms\n", small.ifNumber * 1e3,
           large.ifNumber * 1e3);
    return 0;
}
