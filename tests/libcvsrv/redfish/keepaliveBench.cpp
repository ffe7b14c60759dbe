// Not a test: N Redfish GETs over one kept-alive HTTPS connection against N
// GETs that each reconnect (the service closes after every answer), through
// redfish::Client in this process, beside the simulated BMC.
//
//     testbed/sandbox -- build/tests/bin/redfish_keepalive_bench [N]
#include "../../hostutil/bmcSim.h"
#include "redfishClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

double Run(int count) {
    redfish::Client client("https://169.254.95.118");
    if (client.Login("admin", "password") != 0) {
        std::fprintf(stderr, "login failed\n");
        std::exit(1);
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        HttpResponse r;
        if (client.Transaction("GET", "/redfish/v1/SessionService/Sessions", nullptr, nullptr,
                               nullptr, &r) != 0) {
            std::fprintf(stderr, "GET %d failed\n", i);
            std::exit(1);
        }
    }
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count() / count;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 200;
    zavtest::BmcSim bmc(7, "/run/testbed/bmc-bench");
    for (int i = 0; i < 100 && !std::ifstream("/run/testbed/bmc-bench/sessions.json").good(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double keep = Run(count);
    bmc.control("{\"generation\": 7, \"faults\": {\"redfish_close\": true}}");
    double reconnect = Run(count);
    std::printf("%d GETs each: keep-alive %.3f ms/GET, reconnecting %.3f ms/GET, ratio %.2f\n",
                count, keep, reconnect, reconnect / keep);
    return 0;
}
