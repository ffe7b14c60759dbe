// The application-account scenarios' fixture: the simulated BMC, a swtpm,
// the vital folder with an empty token file, and the test's own references
// (the store's cipher in Python, the simulator's derivation).
#pragma once

#include "../redfish/redfishTestSupport.h"
#include "redfishClient.h"
#include "tokenStore.h"
#include "tokenTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace zavtest {

namespace app {
inline constexpr const char* kId = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";
inline constexpr const char* kName = "ZAV";
inline constexpr const char* kSalt = "salt-of-the-application-login-tests";
inline const std::string kDir = "/opt/zavdv/vital/";
inline const std::string kFile = kDir + "AppToken.dat";
inline const std::string kAccounts = "/run/testbed/bmc-redfish/appaccounts.json";
inline const std::string kSeed = "00112233445566778899aabbccddeeff";

inline std::string Python(const std::string& args) {
    return run("/usr/bin/python3 " + args);
}
// The simulator's own derivation of a token.
inline std::string Derive(const std::string& token) {
    return Python(std::string(std::getenv("ZAV_TESTBED")) + "/bmcsim/appaccounts.py derive " + token +
                  " " + kName + " " + kId);
}
// The stored token of slot 0, decrypted by the test's own cipher.
inline std::string Stored(const char* salt = kSalt) {
    return Python(std::string(ZAV_TOKEN_CHECK) + " decrypt " + kFile + " 0 " + salt);
}

} // namespace app

using namespace app;

class AppSimTest : public RedfishSimTest {
  protected:
    void SetUp() override {
        RedfishSimTest::SetUp();
        std::filesystem::remove_all(kDir);
        std::filesystem::create_directories(kDir);
        writeAll(kFile, {});
        StartBmc();
        if (!seed)
            return;
        ASSERT_EQ(VNIC::SaveAppToken(kId, kSeed.c_str(), kSalt, ""), 0);
        SetAccount(kSeed);
    }
    void TearDown() override {
        umount("/opt/zavdv/vital");
        RedfishSimTest::TearDown();
    }
    void SetAccount(const std::string& token, bool active = true) {
        SetAccounts("[{\"Id\": \"1\", \"HostAppId\": \"" + std::string(kId) + "\", \"HostAppName\": \"" +
                    kName + "\", \"token\": \"" + token + "\", \"active\": " + (active ? "true" : "false") +
                    "}]");
    }
    void SetAccounts(const std::string& json) { std::ofstream(kAccounts) << json; }
    // A field of the simulator's accounts, one line per account.
    std::string AccountField(const char* field) const {
        return Python("-c 'import json,sys; print(\"\\n\".join(str(a[sys.argv[2]]) for a in "
                      "json.load(open(sys.argv[1]))))' " + kAccounts + " " + field);
    }
    std::string AccountToken() const { return AccountField("token"); }
    std::vector<std::string> SessionPosts() const {
        return bmc->requests({"\"event\": \"request\"", "\"method\": \"POST\"",
                              "\"path\": \"/redfish/v1/SessionService/Sessions/\""});
    }

    bool seed = true; // a stored token and its account to begin with
    Swtpm tpm;
};

} // namespace zavtest
