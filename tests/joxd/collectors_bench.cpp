// Not a test: the daemon's readers of host output on a large host against a
// small one, per processor, process and module, as ratios. Prints one line
// per reader; a ratio near 1 means the cost grows linearly with the host.
#include "collectors.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double Seconds(const std::function<void()>& work, int rounds) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           rounds;
}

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

} // namespace

int main() {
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
    for (const Case& c : cases) {
        double small = Seconds([&] { c.run(c.small); }, 200) / c.small;
        double large = Seconds([&] { c.run(c.large); }, 20) / c.large;
        printf("%-32s %8.3f us per item at %d, %8.3f us at %d, ratio %.2f\n", c.what,
               small * 1e6, c.small, large * 1e6, c.large, large / small);
    }
    printf("esxtop line for 1024 processors: %zu bytes\n", EsxtopText(1024).find('\n'));
    return 0;
}
