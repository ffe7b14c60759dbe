// The simulated BMC's vNIC Redfish service around each test, and the
// service library's debug log in a file the test can read.
#pragma once

#include "../../hostutil/bmcSim.h"
#include "debugLog.h"
#include "netSocket.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace zavtest {

inline constexpr const char* kVnicUrl = "https://169.254.95.118";

class RedfishSimTest : public ::testing::Test {
  protected:
    // A generation 7 BMC (its vNIC service listens on 169.254.95.118:443);
    // control is further JSON members for control.json.
    void StartBmc(const std::string& control = "", int generation = 7) {
        bmc = std::make_unique<BmcSim>(generation, "/run/testbed/bmc-redfish");
        if (!control.empty())
            SetBmc(control, generation);
        WaitListening();
    }
    void SetBmc(const std::string& control, int generation = 7) {
        bmc->control("{\"generation\": " + std::to_string(generation) +
                     (control.empty() ? "" : ", " + control) + "}");
    }
    void WaitListening() {
        for (int i = 0; i < 100; ++i) {
            std::ifstream f("/run/testbed/bmc-redfish/sessions.json");
            if (f.good())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    long Sessions() const {
        std::ifstream f("/run/testbed/bmc-redfish/sessions.json");
        std::stringstream s;
        s << f.rdbuf();
        return BmcSim::field(s.str(), "live");
    }
    // The TLS connections the service accepted.
    size_t Connections() const {
        return bmc->requests({"\"iface\": \"redfish\"", "\"event\": \"tls\""}).size();
    }
    std::vector<std::string> Requests(const std::string& path) const {
        return bmc->requests({"\"event\": \"request\"", "\"path\": \"" + path + "\""});
    }

    void SetUp() override {
        std::remove(kLog);
        DebugInit("ZAVTEST", kLog, nullptr);
        DebugSetLevel(-1, 15);
        cvsrv::SetNetTimeouts({5000, 5000});
    }
    void TearDown() override {
        cvsrv::SetNetTimeouts({});
        DebugReset();
    }
    static std::string DebugText() {
        std::ifstream f(kLog);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    static constexpr const char* kLog = "/tmp/redfish_test.debug.log";
    std::unique_ptr<BmcSim> bmc;
};

} // namespace zavtest
