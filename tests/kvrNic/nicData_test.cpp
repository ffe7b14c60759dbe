// The NIC records on the default host profile's veths and fakes, and on
// listings of the test's own.
#include "hostProfile.h"
#include "mibPattern.h"
#include "nicData.h"
#include "nicPciCache.h"
#include "pciDb.h"
#include "smbios.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kDefault = std::string(ZAV_SOURCE_DIR) + "/testbed/esxi/hosts/default";

class NicTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("ZAV_PROFILE", kDefault.c_str(), 1);
        SmBiosInit();
        PciCommonInit();
    }
    // The environment belongs to the whole process and another suite may have pointed the profile
    // elsewhere, so it is set again before each test. The deinit comes first so that no records
    // survive from an earlier test.
    void SetUp() override {
        setenv("ZAV_PROFILE", kDefault.c_str(), 1);
        kvrNicDeinitLib();
        InitLibKvrNic();
    }
    void TearDown() override { kvrNicDeinitLib(); }

    // The row array is the caller's to free, so the names are copied into strings first. A row
    // reads as "vmnic4@0000:37:00.0/9000": name, PCI address, MTU.
    std::vector<std::string> listed() {
        NicListRow* rows = nullptr;
        int n = getNicDevices(&rows);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i)
            out.push_back(std::string(rows[i].name) + "@" + rows[i].pciDevice + "/" +
                          std::to_string(rows[i].mtu));
        free(rows);
        return out;
    }
};

TEST_F(NicTest, PciCacheOfTheDefaultHost) {
    int count = 0;
    const NicPciEntry* e = nicPciCacheEntries(&count);
    ASSERT_EQ(count, 9);
    // The rows are in cache order, which the loop compares index by index.
    struct {
        uint32_t bus, function, port, subId;
    } want[] = {{2, 0, 0, 0xA1},    {2, 1, 1, 0xA1},    {2, 2, 2, 0xA1},
                {2, 3, 3, 0xA1},    // later Intel functions take function 0's id
                {0x37, 0, 0, 0xD0}, {0x37, 1, 1, 0xD0}, {0x38, 0, 0, 0x5007},
                {0x40, 0, 0, 0xB2}, {0x41, 0, 0, 0xC5}};
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].info.bus, want[i].bus);
        EXPECT_EQ(e[i].info.function, want[i].function);
        EXPECT_EQ(e[i].portIndex, want[i].port);
        EXPECT_EQ(e[i].info.subsystemId, want[i].subId);
        for (uint8_t b : e[i].reserved)
            EXPECT_EQ(b, 0xFF);
    }
    // The cached index counts from 0 and the reported port from 1, so function 3 with index 3
    // gives 4. Presetting -1 makes an untouched result visible.
    int32_t port = -1;
    nicPciGetPort(0, 2, 0, 3, &port);
    EXPECT_EQ(port, 4);
    port = -1;
    nicPciGetPort(0, 9, 0, 0, &port); // not cached: untouched
    EXPECT_EQ(port, -1);
    // The last argument packs device and function into one byte, device times 8 plus function:
    // 0x09 is 1 * 8 + 1.
    EXPECT_EQ(nicPciGetSlot(0, 0x37, 0), 1);
    EXPECT_EQ(nicPciGetSlot(0, 0x37, 0x09), -1); // device 1 function 1: none
    EXPECT_EQ(nicPciGetInterruptLine(0, 0x41, 0, 0), 0u); // 255 reads 0
    uint16_t v = 0, d = 0, sv = 0, sd = 0;
    // Zero means found; an empty address and a function that is not cached both give 1. Function 2
    // shows the subsystem id 0xA1 here as well, the same as in the table above.
    EXPECT_EQ(nicPciGetIds("0000:02:00.2", &v, &d, &sv, &sd), 0);
    EXPECT_EQ(std::vector<int>({v, d, sv, sd}), std::vector<int>({0x8086, 0x1572, 0x1590, 0xA1}));
    EXPECT_EQ(nicPciGetIds("", &v, &d, &sv, &sd), 1);
    EXPECT_EQ(nicPciGetIds("0000:02:00.7", &v, &d, &sv, &sd), 1);
}

// vmnic4 and vmnic5 share one PCI function, so an address alone does not identify a NIC. The names
// also skip vmnic7, so a position in the list is not the number in the name.
TEST_F(NicTest, DefaultNicList) {
    EXPECT_EQ(listed(), (std::vector<std::string>{
                            "vmnic0@0000:02:00.0/1500", "vmnic1@0000:02:00.1/1500",
                            "vmnic2@0000:02:00.2/1500", "vmnic3@0000:02:00.3/1500",
                            "vmnic4@0000:37:00.0/9000", "vmnic5@0000:37:00.0/9000",
                            "vmnic6@0000:38:00.0/1500", "vmnic8@0000:40:00.0/1500",
                            "vmnic9@0000:41:00.0/1500"}));
}

} // namespace

// Traps are counted, not sent.
std::vector<std::pair<int, int>> g_traps;
// Returns 0 so that the caller goes on as after a sent trap. The pairs gather in a vector with
// external linkage, which the record tests read and clear before each test.
extern "C" int __wrap_send_kvrnic_trap(int trap, int position) {
    g_traps.emplace_back(trap, position);
    return 0;
}
