// Not a test: timings of the health-log daemon on a large host against a
// small one, as ratios per item; a ratio near 1 means the cost grows
// linearly with the host.
//   testbed/sandbox -- build/tests/bin/joxdv_bench
//
// Two parts:
// - the readers of host output alone, on texts made here;
// - whole passes of the periodic cycle's producers (processes, modules,
//   processors, volumes and their usage, memory, loads) on the default
//   profile and on the large host of testbed/esxi/joxdvlarge.py. Every host
//   command runs once through the test bed's fakes to capture its output;
//   the timed passes read those captures from memory (popen and the argv
//   start are wrapped at link time), so the fakes' start-up stays out of the
//   figures. The BMC's health-log service is answered in this process at the
//   channel exchange: the producers build, encode and send every request.
#include "blackbox.h"
#include "collectors.h"
#include "feeders.h"
#include "hostCommand.h"
#include "pciDb.h"
#include "smbios.h"
#include "swInstalled.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

double Seconds(const std::function<void()>& work, int rounds) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// ------------------------------------------------------------ readers alone

std::string EsxtopText(int processors) {
    std::string head = "\"(PDH-CSV 4.0) (UTC)(0)\"", data = "\"12/26/2026 16:00:00\"";
    for (const char* kind : {"% Processor Time", "% Util Time"})
        for (int n = 0; n < processors; ++n) {
            head += ",\"\\\\host\\Physical Cpu(" + std::to_string(n) + ")\\" + kind + "\"";
            data += ",\"" + std::to_string(n % 100) + ".25\"";
        }
    return head + "\n" + data + "\n";
}

std::vector<std::string> PsLines(int processes) {
    std::vector<std::string> lines = {"WID CID WorldName User Command"};
    for (int n = 0; n < processes; ++n)
        lines.push_back(std::to_string(1000 + n) + " " + std::to_string(n) + " world" +
                        std::to_string(n) + " root /bin/prog" + std::to_string(n));
    return lines;
}

std::vector<std::string> ModuleLines(int modules) {
    std::vector<std::string> lines = {"Name Is Loaded Is Enabled", "---- --------- ----------"};
    for (int n = 0; n < modules; ++n)
        lines.push_back("module" + std::to_string(n) + " true true");
    return lines;
}

void Readers() {
    struct Case {
        const char* what;
        int small, large;
        std::function<void(int)> run;
    } cases[] = {
        {"esxtop sample, per processor", 16, 1024,
         [](int n) {
             static std::string text;
             text = EsxtopText(n);
             EsxtopSampler s(n);
             for (size_t i = 0; i < text.size(); i += 1024)
                 s.Feed(text.data() + i, std::min<size_t>(1024, text.size() - i));
             ProcessorSample sample;
             s.Finish(&sample);
         }},
        {"ps listing, per process", 8, 4000, [](int n) { ParsePsLines(PsLines(n)); }},
        {"module list, per module", 5, 500, [](int n) { ParseModuleList(ModuleLines(n)); }},
    };
    printf("Readers of host output:\n");
    for (const Case& c : cases) {
        double small = Seconds([&] { c.run(c.small); }, 200) / c.small;
        double large = Seconds([&] { c.run(c.large); }, 20) / c.large;
        printf("  %-32s %8.3f us per item at %d, %8.3f us at %d, ratio %.2f\n", c.what, small * 1e6,
               c.small, large * 1e6, c.large, large / small);
    }
    printf("  esxtop line for 1024 processors: %zu bytes\n", EsxtopText(1024).find('\n'));
}

// ------------------------------------------------------------ captured host

struct Captured {
    std::string text;
    int status; // as pclose returns it
};
std::map<std::string, Captured> g_captured; // command line -> its output
std::map<FILE*, int> g_served;              // open capture -> its status
int g_commandsRun = 0;                      // through the fakes

} // namespace

extern "C" FILE* __real_popen(const char* command, const char* mode);
extern "C" int __real_pclose(FILE* stream);

// A command's first run goes through the fakes and is kept; every later run
// reads the kept output.
extern "C" FILE* __wrap_popen(const char* command, const char* mode) {
    if (std::strcmp(mode, "r") != 0)
        return __real_popen(command, mode);
    auto it = g_captured.find(command);
    if (it == g_captured.end()) {
        ++g_commandsRun;
        FILE* real = __real_popen(command, mode);
        if (real == nullptr)
            return nullptr;
        Captured c;
        char piece[4096];
        for (size_t n; (n = fread(piece, 1, sizeof piece, real)) > 0;)
            c.text.append(piece, n);
        c.status = __real_pclose(real);
        it = g_captured.emplace(command, std::move(c)).first;
    }
    const std::string& text = it->second.text;
    FILE* f = text.empty() ? fopen("/dev/null", "r")
                           : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (f != nullptr)
        g_served[f] = it->second.status;
    return f;
}

extern "C" int __wrap_pclose(FILE* stream) {
    auto it = g_served.find(stream);
    if (it == g_served.end())
        return __real_pclose(stream);
    int status = it->second;
    g_served.erase(it);
    fclose(stream);
    return status;
}

// Commands with an argument vector: captured once the same way, then served
// through the shell start's popen under a key of their own.
extern "C" bool __real__ZN3zav4host11HostCommand9startArgvEPKPKc(zav::host::HostCommand*,
                                                                 const char* const*);
extern "C" bool __wrap__ZN3zav4host11HostCommand9startArgvEPKPKc(zav::host::HostCommand* self,
                                                                 const char* const* argv) {
    std::string key = "argv:";
    for (const char* const* a = argv; *a != nullptr; ++a)
        key += std::string(" ") + *a;
    if (g_captured.find(key) == g_captured.end()) {
        ++g_commandsRun;
        zav::host::HostCommand real;
        if (!__real__ZN3zav4host11HostCommand9startArgvEPKPKc(&real, argv))
            return false;
        Captured c;
        char piece[4096];
        for (size_t n; (n = real.readBytes(piece, sizeof piece)) > 0;)
            c.text.append(piece, n);
        int code = real.finish();
        c.status = code < 0 ? -1 : code << 8;
        g_captured.emplace(key, std::move(c));
    }
    return self->startShell(key.c_str());
}

// ------------------------------------------------------------ in-process BMC

namespace {
int g_requests = 0;
int g_nextHandle = 1;
CHANNEL* const kChannel = reinterpret_cast<CHANNEL*>(uintptr_t{1});
} // namespace

extern "C" void __wrap__Z14KlixInitializePv(void*) {}
extern "C" void __wrap__Z13KlixTerminatev() {}
extern "C" int __wrap__Z10KlixCreatePP7CHANNEL(HCHANNEL* channel) {
    *channel = kChannel;
    return KLIXERR_Success;
}
extern "C" int __wrap__Z9KlixCloseP7CHANNEL(HCHANNEL) {
    return KLIXERR_Success;
}

// Every request succeeds: the class allocation answers class 1, a feeder
// registration the next handle.
extern "C" int __wrap__Z18KlixPacketExchangeP7CHANNELPKvPvj(HCHANNEL, const void* request,
                                                            void* reply, uint32_t replyLength) {
    ++g_requests;
    BLACKBOX_REQUEST in;
    std::memcpy(&in, request, sizeof in);
    BLACKBOX_REPLY out{};
    out.Header = in.Header;
    out.Header.PktLen = kBlackboxReplySize;
    if (in.Group == 2 && in.Function == 13)
        out.ReturnCode = 1;
    if (in.Group == 2 && in.Function == 1) {
        uint32_t handle = static_cast<uint32_t>(g_nextHandle++);
        std::memcpy(out.Data, &handle, sizeof handle);
    }
    std::memcpy(reply, &out, std::min<size_t>(replyLength, sizeof out));
    return KLIXERR_Success;
}

namespace {

// ------------------------------------------------------------ producer passes

std::vector<std::string> CapturedLines(const std::string& command) {
    std::vector<std::string> lines;
    auto it = g_captured.find(command);
    if (it == g_captured.end())
        return lines;
    std::istringstream in(it->second.text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct Producer {
    const char* what;
    const char* item;
    std::function<void()> run;
    std::function<int()> items; // from the captured outputs
};

const Producer kProducers[] = {
    {"processes (LOG_SERVICE)", "process", [] { LOG_SERVICE(); },
     [] { return static_cast<int>(ParsePsLines(CapturedLines("ps -Ccu 2>/dev/null")).size()); }},
    {"modules (LOG_DRIVERS)", "module", [] { LOG_DRIVERS(); },
     [] {
         return static_cast<int>(
             ParseModuleList(CapturedLines("localcli system module list")).size());
     }},
    {"processors (LOG_PROC_USAGE)", "processor", [] { LOG_PROC_USAGE(); },
     [] {
         std::vector<std::string> l =
             CapturedLines("localcli hardware cpu list | grep CPU: | wc -l");
         return l.empty() ? 0 : std::atoi(l[0].c_str());
     }},
    // A fresh volume list each pass, so the list and the usage are sent.
    {"volumes (LOG_VOL_INFO, LOG_VOL_USAGE)", "volume",
     [] {
         FreeVolumeList();
         LOG_VOL_INFO();
         LOG_VOL_USAGE();
     },
     [] {
         return static_cast<int>(
             ParseFilesystemList(CapturedLines("localcli storage filesystem list")).size());
     }},
    {"memory (LOG_MEMORY_USAGE)", "record", [] { LOG_MEMORY_USAGE(); }, [] { return 1; }},
    {"loads (LOG_OS_USAGE)", "record", [] { LOG_OS_USAGE(); }, [] { return 1; }},
};
constexpr size_t kProducerCount = std::size(kProducers);

struct HostTimes {
    std::string name;
    double seconds[kProducerCount] = {};
    int items[kProducerCount] = {};
    int requests[kProducerCount] = {}; // a pass
    double pass = 0;
    int passRequests = 0, commandsRun = 0;
};

HostTimes MeasureHost(const std::string& name, const std::string& profile, int rounds) {
    setenv("ZAV_PROFILE", profile.c_str(), 1);
    g_captured.clear();
    SmBiosInit();
    PciCommonInit();
    init_sw_installed_table();
    g_bbClass = g_bbMainHandle = g_bbArrayHandle = -1;
    bb_clear_reset();
    ClearCompletedOnce();
    for (const Producer& p : kProducers) // runs the fakes once: the captures
        p.run();
    HostTimes t;
    t.name = name;
    g_commandsRun = 0;
    for (size_t i = 0; i < kProducerCount; ++i) {
        int before = g_requests;
        t.seconds[i] = Seconds(kProducers[i].run, rounds);
        t.requests[i] = (g_requests - before) / rounds;
        t.items[i] = kProducers[i].items();
        t.pass += t.seconds[i];
        t.passRequests += t.requests[i];
    }
    t.commandsRun = g_commandsRun;
    FreeVolumeList();
    TerminateBlackboxLibrary();
    deinit_sw_installed_table();
    PciCommonFree();
    SmBiosFree();
    return t;
}

bool BuildLargeHost(const std::string& out) {
    const char* testbed = std::getenv("ZAV_TESTBED");
    if (testbed == nullptr) {
        fprintf(stderr, "joxdv_bench: run it inside testbed/sandbox\n");
        return false;
    }
    std::string script = std::string(testbed) + "/esxi/joxdvlarge.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), out.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Passes() {
    const std::string large = "/tmp/joxdvbench/large";
    if (!BuildLargeHost(large)) {
        fprintf(stderr, "joxdv_bench: cannot build the large host\n");
        exit(1);
    }
    HostTimes small = MeasureHost("default", "default", 200);
    HostTimes big = MeasureHost("large", large, 5);
    printf("Producer passes on captured host output (default host, large host):\n");
    for (size_t i = 0; i < kProducerCount; ++i) {
        const Producer& p = kProducers[i];
        double a = small.seconds[i] / std::max(small.items[i], 1);
        double b = big.seconds[i] / std::max(big.items[i], 1);
        printf("  %-38s %4d items %5d requests %9.3f ms %8.3f us a %-9s | %4d items %5d "
               "requests %9.3f ms %8.3f us | ratio per item %.2f\n",
               p.what, small.items[i], small.requests[i], small.seconds[i] * 1e3, a * 1e6, p.item,
               big.items[i], big.requests[i], big.seconds[i] * 1e3, b * 1e6, a > 0 ? b / a : 0.0);
    }
    printf("  %-38s %5d requests %9.3f ms | %5d requests %9.3f ms | ratio %.2f\n",
           "whole pass (time ratio)", small.passRequests, small.pass * 1e3, big.passRequests,
           big.pass * 1e3, small.pass > 0 ? big.pass / small.pass : 0.0);
    printf("  host commands run in the timed passes: %d, %d\n", small.commandsRun, big.commandsRun);
}

} // namespace

int main() {
    Readers();
    Passes();
    return 0;
}
