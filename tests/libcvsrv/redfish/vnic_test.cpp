// vNIC discovery by its three sources, and BMC detection by the vNIC's
// Redfish service, against the simulated BMC.
#include "constants.h"
#include "detect.h"
#include "klixClock.h"
#include "redfishTestSupport.h"
#include "vnic.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using zavtest::RedfishSimTest;

namespace {

constexpr const char* kAppId = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";

std::vector<uint32_t> g_sleeps;
void CountSleep(uint32_t ms) {
    g_sleeps.push_back(ms);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// A 92-byte (or shorter) Redfish-over-IP protocol record's data.
std::vector<uint8_t> ProtocolData(const char* service, uint16_t port, size_t length = 92) {
    std::vector<uint8_t> d(std::max<size_t>(length, 92), 0);
    d[17] = 1;
    inet_pton(AF_INET, "169.254.95.120", &d[18]);
    d[51] = 1;
    inet_pton(AF_INET, service, &d[52]);
    d[84] = static_cast<uint8_t>(port & 0xFF);
    d[85] = static_cast<uint8_t>(port >> 8);
    d.resize(length);
    return d;
}

// Installs an SMBIOS table built by the test bed's own builder, holding a
// type 42 record with this protocol data (none: no type 42 record), whose
// formatted-area length may be cut to `cut`.
void InstallTable(const std::vector<uint8_t>* data, int cut = -1) {
    std::string spec = "[{\"type\": 1, \"handle\": 256, \"fields\": [[\"string\", \"CVL\"]]}";
    if (data != nullptr) {
        spec += ", {\"type\": 42, \"handle\": 10752";
        if (cut >= 0)
            spec += ", \"length\": " + std::to_string(cut);
        spec += ", \"fields\": [[\"byte\", 64], [\"byte\", 8], [\"bytes\", \"02f0032729020102\"],"
                " [\"byte\", 1], [\"byte\", 4], [\"byte\", " +
                std::to_string(data->size()) + "], [\"bytes\", \"" + Hex(*data) + "\"]]}";
    }
    spec += "]";
    std::FILE* f = std::fopen("/tmp/t42.json", "w");
    std::fputs(spec.c_str(), f);
    std::fclose(f);
    std::string cmd = std::string("/usr/bin/python3 ") + std::getenv("ZAV_TESTBED") +
                      "/esxi/smbios.py /tmp/t42.json /tmp/t42.bin && install -D -m 0444 "
                      "/tmp/t42.bin /vmfs/devices/char/mem/smbios";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    cvsrv::g_smbios.Unload();
    VNIC::ForgetRecord();
}

class Vnic : public RedfishSimTest {
  protected:
    void SetUp() override {
        RedfishSimTest::SetUp();
        g_sleeps.clear();
        VNIC::SetTiming({2000, 10000, &CountSleep});
        unsetenv("CVL_VNIC_SERVICE_IP");
        unsetenv("CVL_VNIC_SERVICE_PORT");
    }
    void TearDown() override {
        VNIC::SetTiming({});
        unsetenv("CVL_VNIC_SERVICE_IP");
        unsetenv("CVL_VNIC_SERVICE_PORT");
        RedfishSimTest::TearDown();
    }
};

TEST_F(Vnic, SmbiosThenDefault) {
    StartBmc("\"redfish_listen\": [[\"127.0.0.1\", 8443], [\"127.0.0.1\", 443]]");
    const auto good = ProtocolData("127.0.0.1", 8443), refused = ProtocolData("127.0.0.1", 8444),
               short91 = ProtocolData("127.0.0.1", 8443, 91), port0 = ProtocolData("127.0.0.1", 0);
    const struct {
        const char* name;
        const std::vector<uint8_t>* data;
        int cut;
        const char* address;
        uint32_t port;
        size_t sleeps;
        const char* logged;
    } cases[] = {
        {"type 42", &good, -1, "127.0.0.1", 8443, 0, "Using SMBIOS"},
        {"refused", &refused, -1, "169.254.95.118", 443, 2, "Socket Error Detected"},
        {"length 91", &short91, -1, "169.254.95.118", 443, 0, "No IPv4 protocol"},
        {"port 0", &port0, -1, "127.0.0.1", 443, 0, "Using SMBIOS"},
        // The record's protocol length runs past its formatted area.
        {"past the end", &good, 60, "169.254.95.118", 443, 0, "No IPv4 protocol"},
        {"no record", nullptr, -1, "169.254.95.118", 443, 0, "No Type 42 SMBIOS Record present"},
    };
    for (const auto& t : cases) {
        InstallTable(t.data, t.cut);
        g_sleeps.clear();
        std::remove(kLog);
        DebugInit("ZAVTEST", kLog, nullptr);
        ASSERT_EQ(VNIC::ReadyToUse(), 0) << t.name;
        EXPECT_STREQ(VNIC::GetReadyAddress().c_str(), t.address) << t.name;
        EXPECT_EQ(VNIC::GetReadyPort(), t.port) << t.name;
        EXPECT_EQ(g_sleeps.size(), t.sleeps) << t.name;
        EXPECT_NE(DebugText().find(t.logged), std::string::npos) << t.name << "\n" << DebugText();
    }
    // The probes are bare TCP connects the service logs and survives.
    EXPECT_FALSE(bmc->requests({"\"event\": \"probe\""}).empty());
    InstallTable(&good);
    EXPECT_TRUE(VNIC::Exists());
    EXPECT_STREQ(VNIC::GetHostAddress().c_str(), "169.254.95.120");
    EXPECT_EQ(VNIC::GetServicePort(), 8443u);
    EXPECT_STREQ(VNIC::GetIPAddress().c_str(), "127.0.0.1");
}

TEST_F(Vnic, EnvironmentWhenTheOthersFail) {
    // No listener on the built-in address: the default source fails.
    StartBmc("\"redfish\": true, \"redfish_vnic\": false, \"redfish_listen\": "
             "[[\"127.0.0.1\", 8443], [\"::1\", 8443]]",
             6);
    InstallTable(nullptr);
    const struct {
        const char* ip;
        const char* port;
        CVSRV_RC rc;
        const char* address;
        uint32_t port_found;
    } cases[] = {
        {"127.0.0.1", "8443", 0, "127.0.0.1", 8443},
        {"0000:0000:0000:0000:0000:0000:0000:0001", "8443", 0,
         "0000:0000:0000:0000:0000:0000:0000:0001", 8443},
        {"::1", "8443", CVSRV_RC_VnicConnectFailure, "", 0}, // shortened form: not an address
        {"127.0.0.1", "84a3", CVSRV_RC_VnicConnectFailure, "", 0}, // not a number: 443
        {"127.0.0.1", "70000", CVSRV_RC_VnicConnectFailure, "", 0},
        {nullptr, nullptr, CVSRV_RC_VnicConnectFailure, "", 0},
    };
    for (const auto& t : cases) {
        if (t.ip)
            setenv("CVL_VNIC_SERVICE_IP", t.ip, 1);
        else
            unsetenv("CVL_VNIC_SERVICE_IP");
        if (t.port)
            setenv("CVL_VNIC_SERVICE_PORT", t.port, 1);
        g_sleeps.clear();
        EXPECT_EQ(VNIC::ReadyToUse(), t.rc) << (t.ip ? t.ip : "unset");
        EXPECT_STREQ(VNIC::GetReadyAddress().c_str(), t.address) << (t.ip ? t.ip : "unset");
        EXPECT_EQ(VNIC::GetReadyPort(), t.port_found) << (t.ip ? t.ip : "unset");
    }
    // Nothing connects: the address is empty and the port 443.
    EXPECT_STREQ(VNIC::GetIPAddress().c_str(), "");
    EXPECT_EQ(VNIC::GetServicePort(), 443u);
    // A port of 0 is tested on 443 and kept as 443 (no listener there).
    VNIC::ServiceDetails d;
    bool ok = false;
    setenv("CVL_VNIC_SERVICE_IP", "127.0.0.1", 1);
    setenv("CVL_VNIC_SERVICE_PORT", "0", 1);
    VNIC::GetServiceDetails(VNIC::kSourceEnvironment, &d, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(d.port, 443u);
    EXPECT_EQ(VNIC::GetIPFormat("256.1.1.1"), 0u);
    EXPECT_EQ(VNIC::GetIPFormat("10.0.0.01"), 0u);
    EXPECT_EQ(VNIC::GetIPFormat("fe80:0:0:0:0:0:0:1"), 2u);
}

TEST_F(Vnic, NotRootIsRefusedAtOnce) {
    if (seteuid(65534) != 0)
        GTEST_SKIP() << "no second user id in this namespace";
    CVSRV_RC rc = VNIC::ReadyToUse();
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(rc, CVSRV_RC_InsufficientPrivileges);
    EXPECT_EQ(DebugText().find("Using DefaultIP"), std::string::npos);
}

TEST_F(Vnic, DetectionByTheRedfishService) {
    StartBmc();
    InstallTable(nullptr);
    const struct {
        const char* control;
        CVSRV_RC rc;
        uint32_t code;
    } cases[] = {
        {"\"prodgen\": \"Vyr 7\"", 0, 7},
        {"\"prodgen\": \"Vyr 8\"", 0, VYR_GEN_Above7},
        {"\"prodgen\": \"Vyr Gen10 Plus\"", 0, VYR_GEN_Above7},
        {"\"prodgen\": \"Vyr\"", CVSRV_RC_InvalidData, 0},
        {"\"prodgen\": 7", CVSRV_RC_InvalidData, 0},
        {"\"redfish_root\": {\"Oem\": {\"Cvl\": {}}}", CVSRV_RC_InvalidData, 0},
        {"\"redfish_root\": {\"Oem\": []}", CVSRV_RC_InvalidData, 0},
        {"\"faults\": {\"redfish_non_json\": true}", CVSRV_RC_InvalidDataFormat, 0},
        {"\"faults\": {\"redfish_status\": 500}", CVSRV_RC_HttpErrorStatus, 0},
    };
    for (const auto& t : cases) {
        SetBmc(t.control);
        uint32_t code = 0;
        EXPECT_EQ(DetectVYRUsingVNIC(kAppId, &code), t.rc) << t.control;
        EXPECT_EQ(code, t.code) << t.control;
    }
}

uint64_t g_fakeNow = 0;
uint64_t FakeNow() {
    return g_fakeNow;
}
void FakeSleep(uint32_t ms) {
    g_sleeps.push_back(ms);
    g_fakeNow += ms;
}

TEST_F(Vnic, HostProfilesDetectTheirGeneration) {
    StartBmc("\"prodgen\": \"Vyr 7\"");
    cvsrv::klixclock::SetHooks({&FakeNow, &FakeSleep});
    VNIC::SetTiming({2000, 10000, &FakeSleep});
    const struct {
        const char* profile;
        uint32_t code;
        bool byVnic;
        const char* source;
    } cases[] = {
        {"vyr7", 7, false, nullptr},
        {"vyr8", VYR_GEN_Above7, false, nullptr},
        {"novyr", 7, true, "Using SMBIOS"},
        {"vnic-broken", 7, false, nullptr},
    };
    for (const auto& t : cases) {
        std::string dir = std::string(std::getenv("ZAV_TESTBED")) + "/esxi/hosts/" + t.profile;
        setenv("ZAV_PROFILE", dir.c_str(), 1);
        ASSERT_EQ(std::system(("install -D -m 0444 " + dir +
                               "/smbios.bin /vmfs/devices/char/mem/smbios")
                                  .c_str()),
                  0);
        cvsrv::g_smbios.Unload();
        VNIC::ForgetRecord();
        bmc->clearRequests();
        std::remove(kLog);
        DebugInit("ZAVTEST", kLog, nullptr);
        uint32_t code = 0, state = 0;
        EXPECT_EQ(DetectVYR(kAppId, &code, &state), 0) << t.profile;
        EXPECT_EQ(code, t.code) << t.profile;
        EXPECT_EQ(!Requests("/redfish/v1").empty(), t.byVnic) << t.profile;
        if (t.source) {
            EXPECT_NE(DebugText().find(t.source), std::string::npos) << t.profile;
        }
    }
    // The broken record is skipped: discovery falls back to the default.
    VNIC::ReadyToUse();
    EXPECT_NE(DebugText().find("No IPv4 protocol"), std::string::npos);
    EXPECT_NE(DebugText().find("Using DefaultIP"), std::string::npos);
    cvsrv::klixclock::SetHooks({});
    unsetenv("ZAV_PROFILE");
}

} // namespace
