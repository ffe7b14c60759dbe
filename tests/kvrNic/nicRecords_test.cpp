// The NIC records on host profiles of the test's own: NICs that exist only
// in the profile's nicmgmt.json, listings in the host's layouts.
#include "hostProfile.h"
#include "kvrNicTables.h"
#include "mibPattern.h"
#include "nicData.h"
#include "pciDb.h"
#include "smbios.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern std::vector<std::pair<int, int>> g_traps;

namespace {

const std::string kDefault = std::string(ZAV_SOURCE_DIR) + "/testbed/esxi/hosts/default";
const std::string kHeader =
    "Name    PCI Device    Driver    Admin Status  Link Status  Speed  Duplex  MAC Address  "
    "       MTU  Description\n"
    "------  ------------  --------  ------------  -----------  -----  ------  ---------------"
    "--  ----  -----------\n";

std::string nicLine(const std::string& name, const std::string& pci, const std::string& driver) {
    return name + "  " + pci + "  " + driver +
           "  Up  Up  1000  Full  00:11:22:33:44:55  1500  ZAV Test NIC\n";
}

class NicRecordsTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("ZAV_PROFILE", kDefault.c_str(), 1);
        SmBiosInit();
        PciCommonInit();
    }
    void SetUp() override {
        kvrNicDeinitLib();
        InitLibKvrNic();
        g_traps.clear();
    }
    void TearDown() override { kvrNicDeinitLib(); }

    // zfake NICs: up, or as the entry says.
    void nics(const std::string& json) { profile_.write("nicmgmt.json", json); }
    NicMibVarsT* rebuild() {
        nicSetNextRebuild(1); // due now, without forcing a status remap
        EXPECT_EQ(lock_mibvar_mutex(), 0);
        NicMibVarsT* v = pStrGetNicMibVariables();
        unlock_mibvar_mutex();
        return v;
    }
    NicMibVarsT* remap() {
        nicSetNextRebuild(0);
        return rebuild0();
    }
    NicMibVarsT* rebuild0() {
        EXPECT_EQ(lock_mibvar_mutex(), 0);
        NicMibVarsT* v = pStrGetNicMibVariables();
        unlock_mibvar_mutex();
        return v;
    }
    void list(const std::string& body, int rc = 0) {
        profile_.answer("localcli network nic list", kHeader + body, rc);
    }

    zavtest::HostProfile profile_{"nicrecords"};
};

TEST_F(NicRecordsTest, NicListRows) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> names;
    } cases[] = {
        {"headers only", "", {}},
        {"the vNIC and the services adapter's management port are no NICs",
         nicLine("vmnic0", "0000:02:00.0", "zaven") + nicLine("vusb0", "Pseudo", "cdce") +
             nicLine("vmnic7", "0000:38:00.0", "ionic_en") +
             nicLine("vmnic6", "0000:38:00.0", "zavdsc"),
         {"vmnic0", "vmnic6"}},
        {"an ionic_en line of another function stays",
         nicLine("vmnic1", "0000:40:00.0", "ionic_en"), {"vmnic1"}},
        {"a blank line is counted but not read", "\n" + nicLine("vmnic0", "0000:02:00.0", "z"),
         {"vmnic0"}},
        {"a long name is bounded", nicLine(std::string(300, 'v'), "0000:02:00.0", "z"),
         {std::string(127, 'v')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list(c.body);
        NicListRow* rows = nullptr;
        int n = getNicDevices(&rows);
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i)
            names.emplace_back(rows[i].name);
        free(rows);
        EXPECT_EQ(names, c.names);
    }
}

// A list that failed or named no NIC leaves the full load pending: once the
// host lists its NICs, the next rebuild finds them.
TEST_F(NicRecordsTest, ListFixedWhileRunning) {
    nics(R"({"znic0": {"link": "Up", "speed": 1000, "duplex": "Full"}})");
    list("", 1);
    NicMibVarsT* v = remap();
    EXPECT_EQ(v->physCount, 0);
    EXPECT_FALSE(nicRecordsReady());
    list(nicLine("znic0", "0000:02:00.0", "zaven"));
    v = rebuild();
    ASSERT_EQ(v->physCount, 1);
    EXPECT_TRUE(nicRecordsReady());
    EXPECT_EQ(std::string(v->phys[0].name), "znic0");
    // The first load remaps: the link counts as up, no trap.
    EXPECT_EQ(v->phys[0].condition, 2u);
    EXPECT_EQ(v->phys[0].linkSeen, 1);
    EXPECT_TRUE(g_traps.empty());
}

TEST_F(NicRecordsTest, SpeedDuplexCodesAndPorts) {
    struct {
        const char* nic;
        const char* pci;
        const char* driver;
        unsigned speed;
        const char* duplex;
        unsigned code;
        int port;
    } cases[] = {
        {"zn0", "0000:37:00.0", "nmlx4_en", 25000, "Full", 10, 1},
        {"zn1", "0000:37:00.0", "nmlx4_en", 40000, "Full", 11, 2}, // second port of the function
        {"zn2", "0000:37:00.1", "zavmx", 100000, "Full", 12, 2},   // the cache's port
        {"zn3", "0000:02:00.0", "zaven", 100, "Half", 5, 1},
        {"zn4", "0000:02:00.1", "zaven", 10, "Half", 3, 2},
        {"zn5", "0000:02:00.2", "zaven", 1000, "Half", 1, 3},
        {"zn6", "0000:02:00.3", "zaven", 10, "Full", 4, 4},
        {"zn7", "0000:09:00.0", "zaven", 5, "Full", 1, -1}, // not cached
        {"zn8", "0000:40:00.0", "zaven", 0, "Full", 1, 1},
    };
    std::string json = "{", body;
    for (auto& c : cases) {
        json += std::string(json.size() > 1 ? "," : "") + "\"" + c.nic + "\": {\"link\": \"Up\", " +
                "\"speed\": " + std::to_string(c.speed) + ", \"duplex\": \"" + c.duplex +
                "\", \"driver\": \"" + c.driver + "\"}";
        body += nicLine(c.nic, c.pci, c.driver);
    }
    nics(json + "}");
    list(body);
    NicMibVarsT* v = remap();
    ASSERT_EQ(v->physCount, static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].nic);
        EXPECT_EQ(v->phys[i].speedDuplex, cases[i].code);
        EXPECT_EQ(v->phys[i].port, cases[i].port);
        EXPECT_EQ(v->phys[i].duplex, strcmp(cases[i].duplex, "Full") == 0 ? 3u : 2u);
    }
}

// The link-state update of a status remap, rule by rule.
TEST_F(NicRecordsTest, LinkStateUpdate) {
    struct Case {
        const char* what;
        int32_t seen;
        uint32_t saved, current;
        int32_t seenAfter;
        uint32_t savedAfter, words;
        int trap;
    } cases[] = {
        {"first remap, up", -1, 0, 1, 1, 1, 2, 0},
        {"first remap, down", -1, 0, 2, 2, 2, 1, 0},
        {"still up", 1, 1, 1, 1, 1, 2, 0},
        {"up, saved unknown", 1, 0, 1, 1, 1, 2, 0},
        {"down since start comes up", 2, 2, 1, 1, 1, 2, 18011},
        {"restored", 1, 2, 1, 1, 1, 2, 18011},
        {"lost", 1, 1, 2, 1, 2, 4, 18012},
        {"still lost", 1, 2, 2, 1, 2, 4, 0},
        {"lost, saved unknown", 1, 0, 2, 1, 2, 4, 0},
        {"down, never up", 2, 2, 2, 2, 2, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_traps.clear();
        PhysNic nic{};
        nic.linkSeen = c.seen;
        nic.savedLink = c.saved;
        nicLinkUpdate(3, &nic, c.current);
        EXPECT_EQ(nic.linkSeen, c.seenAfter);
        EXPECT_EQ(nic.savedLink, c.savedAfter);
        EXPECT_EQ(std::vector<uint32_t>({nic.condition, nic.status, nic.state}),
                  std::vector<uint32_t>(3, c.words));
        if (c.trap == 0) {
            EXPECT_TRUE(g_traps.empty());
            EXPECT_EQ(nic.lastChange, 0u);
        } else {
            EXPECT_EQ(g_traps, (std::vector<std::pair<int, int>>{{c.trap, 3}}));
            EXPECT_GT(nic.lastChange, 0u);
        }
    }
}

// Unread properties in a forced remap are no news: no trap, the NIC keeps
// its state (on the first remap it counts as down).
TEST_F(NicRecordsTest, PropertiesFailureRaisesNoTrap) {
    nics(R"({"znic0": {"link": "Up", "speed": 1000}, "znic1": {"link": "Up", "fail": [1]}})");
    list(nicLine("znic0", "0000:02:00.0", "zaven") + nicLine("znic1", "0000:02:00.1", "zaven"));
    NicMibVarsT* v = remap();
    ASSERT_EQ(v->physCount, 2);
    EXPECT_EQ(v->phys[0].condition, 2u);
    EXPECT_EQ(v->phys[1].condition, 1u);
    nics(R"({"znic0": {"link": "Up", "speed": 1000, "fail": [1]}, "znic1": {"link": "Up"}})");
    v = remap();
    EXPECT_EQ(v->phys[0].condition, 2u);
    EXPECT_EQ(v->phys[0].savedLink, 1u);
    EXPECT_EQ(v->phys[1].condition, 2u); // up for the first time: restored
    EXPECT_EQ(g_traps, (std::vector<std::pair<int, int>>{{18011, 1}}));
}

// While the lock is held (a trap's event pass), the keep-mode tables keep
// their rows and the IP tables fail their load so the next request loads.
TEST_F(NicRecordsTest, LoadWhileLocked) {
    nics(R"({"znic0": {"link": "Up"}})");
    list(nicLine("znic0", "0000:02:00.0", "zaven"));
    netsnmp_container_init_list();
    netsnmp_container* phys = netsnmp_container_find("nic_test_phys:table_container");
    netsnmp_container* ip = netsnmp_container_find("nic_test_ip:table_container");
    ASSERT_EQ(netsnmp_arch_ifphys_container_load(phys), 0);
    EXPECT_EQ(CONTAINER_SIZE(phys), 1u); // no vNIC in this profile
    ASSERT_EQ(lock_mibvar_mutex(), 0);
    EXPECT_EQ(netsnmp_arch_ifphys_container_load(phys), 0);
    EXPECT_EQ(CONTAINER_SIZE(phys), 1u);
    EXPECT_EQ(netsnmp_arch_ipAddr_container_load(ip), -1);
    EXPECT_EQ(netsnmp_arch_ipRoute_container_load(ip), -1);
    EXPECT_EQ(get_interfaceIfNumber(), 0u);
    EXPECT_EQ(get_kvrNicIfLogMapOverallCondition(), 0u);
    unlock_mibvar_mutex();
    EXPECT_EQ(netsnmp_arch_ipAddr_container_load(ip), 0);
    EXPECT_EQ(get_interfaceIfNumber(), 1u);
    CONTAINER_CLEAR(phys, [](void* row, void*) { free(row); }, nullptr);
    CONTAINER_FREE(phys);
    CONTAINER_FREE(ip);
}

// The conditions recomputed from the saved link states alone: no NIC is
// asked and no trap is sent.
TEST_F(NicRecordsTest, HealthFromSavedLinkStates) {
    nics(R"({"znic0": {"link": "Up"}, "znic1": {"link": "Up"}, "znic2": {"link": "Up"}})");
    list(nicLine("znic0", "0000:02:00.0", "zaven") + nicLine("znic1", "0000:02:00.1", "zaven") +
         nicLine("znic2", "0000:02:00.2", "zaven"));
    NicMibVarsT* v = remap();
    ASSERT_EQ(v->physCount, 3);
    nics("{}"); // a NIC management call would now fail
    struct {
        int32_t seen;
        uint32_t saved, words, logStatus;
    } nicCases[] = {
        {1, 2, 4, 5}, // lost after having been up
        {2, 2, 1, 1}, // down since start
        {1, 1, 2, 2}, // up
    };
    for (int i = 0; i < 3; ++i) {
        v->phys[i].linkSeen = nicCases[i].seen;
        v->phys[i].savedLink = nicCases[i].saved;
    }
    ASSERT_EQ(lock_mibvar_mutex(), 0);
    EXPECT_EQ(updateNIChealth(), 0);
    unlock_mibvar_mutex();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const PhysNic& p = v->phys[i];
        EXPECT_EQ(std::vector<uint32_t>({p.condition, p.status, p.state}),
                  std::vector<uint32_t>(3, nicCases[i].words));
        EXPECT_EQ(v->log[i].condition, nicCases[i].words);
        EXPECT_EQ(v->log[i].status, nicCases[i].logStatus);
        EXPECT_EQ(v->log[i].ok, nicCases[i].words == 2 ? 1u : 0u);
    }
    EXPECT_EQ(v->condition, 4u);
    EXPECT_EQ(v->overallCondition, 4u);
    EXPECT_EQ(kvrHostMibStatusArray[73], 4);
    EXPECT_EQ(kvrHostMibHealthStatusArray[14], 4);
    // Down since start alone is a condition of 2 for the MIB.
    v->phys[0].savedLink = 1;
    updateNIChealth();
    EXPECT_EQ(v->phys[0].condition, 2u);
    EXPECT_EQ(v->condition, 2u);
    EXPECT_EQ(kvrHostMibStatusArray[73], 2);
    EXPECT_TRUE(g_traps.empty());
}

// After the library is shut down, the next lock initialises it again.
TEST_F(NicRecordsTest, LockAfterDeinit) {
    kvrNicDeinitLib();
    EXPECT_FALSE(nicRecordsReady());
    EXPECT_EQ(lock_mibvar_mutex(), 0);
    EXPECT_EQ(lock_mibvar_mutex(), EDEADLK); // error-checking
    EXPECT_EQ(unlock_mibvar_mutex(), 0);
}

} // namespace
