// The connection table's load on a container of its own, with the traps
// caught (send_iscsi_trap is wrapped at link time).
#include "iscsiData.h"
#include "kvriScsiRows.h"
#include "mibPattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace zav::iscsi;

struct Sent {
    int trap;
    std::string description;
    size_t rowsThen;
    int healthByte;
};
std::vector<Sent> g_sent;
netsnmp_container* g_container = nullptr;

} // namespace

extern "C" void __wrap_send_iscsi_trap(int trap, const char* description) {
    g_sent.push_back(
        {trap, description, CONTAINER_SIZE(g_container), kvrHostMibHealthStatusArray[10]});
}

namespace {

const std::string kProfile = std::string(ZAV_SOURCE_DIR) + "/testbed/esxi/hosts/default/";

ConnectionRecord connection(uint32_t adapter, const char* adapterName, const char* target,
                            uint32_t session, uint32_t number, uint32_t cid) {
    ConnectionRecord c{};
    c.adapterIndex = adapter;
    c.targetIndex = 1;
    c.sessionIndex = session;
    c.connectionNumber = number;
    c.connectionId = cid;
    strcpy(c.adapterName, adapterName);
    strcpy(c.targetName, target);
    strcpy(c.isid, "00023d000001");
    return c;
}

std::vector<std::string> rowIndexes() {
    std::vector<std::string> out;
    zav::mib::forEachRow<ConnectionRow>(g_container, [&](ConnectionRow& row) {
        std::string index;
        for (size_t i = 0; i < row.head.index.len; ++i)
            index += (i ? "." : "") + std::to_string(row.head.index.oids[i]);
        out.push_back(index);
    });
    return out;
}

void freeRow(void* row, void*) {
    free(row);
}

class IscsiLoadTest : public testing::Test {
  protected:
    void SetUp() override {
        mkdir("/tmp/iscsiload", 0755);
        std::ofstream("/tmp/iscsiload/commands.json")
            << "{\"localcli iscsi adapter list\": {\"stdout\": \"" << kProfile
            << "iscsi-adapter-list.txt\"}}\n";
        setenv("ZAV_PROFILE", "/tmp/iscsiload", 1);
        iScsiInit(); // the two adapters; the other listings fail
        ASSERT_EQ(iScsiInitialized, 1);
        data().nextRefresh = time(nullptr) + 3600;
        netsnmp_container_init_list();
        g_container = netsnmp_container_find("iscsi_load_test:table_container");
        g_sent.clear();
    }
    void TearDown() override {
        CONTAINER_CLEAR(g_container, freeRow, nullptr);
        CONTAINER_FREE(g_container);
        kvriScsi_deinit();
        resetConnectionBaseline();
        unsetenv("ZAV_PROFILE");
    }

    void load(std::vector<ConnectionRecord> listed, bool clean = true) {
        data().connections = std::move(listed);
        data().connectionsListed = clean;
        EXPECT_EQ(iscsiConnection_container_load(g_container), 0);
    }
};

const char* kLun0 = "iqn.x:lun0";
const char* kLun1 = "iqn.x:lun1";

TEST_F(IscsiLoadTest, GoneRowsFirstThenNewOnes) {
    const ConnectionRecord a = connection(2, "vmhba64", kLun0, 1, 1, 0);
    const ConnectionRecord b = connection(2, "vmhba64", kLun1, 2, 2, 0);
    const ConnectionRecord v = connection(1, "vmhba6", kLun0, 3, 3, 0);
    load({a, b, v});
    EXPECT_TRUE(g_sent.empty()); // the first load
    EXPECT_EQ(rowIndexes(), (std::vector<std::string>{"1.1.3.3", "2.1.1.1", "2.1.2.2"}));

    // a and v gone; b listed first now; c new at the position a had.
    ConnectionRecord b1 = b;
    b1.connectionNumber = 1;
    b1.state = 2;
    const ConnectionRecord c = connection(2, "vmhba64", kLun0, 1, 2, 5);
    load({b1, c});
    ASSERT_EQ(g_sent.size(), 3u);
    // Each gone row leaves before its trap; the new row comes after all of them.
    EXPECT_EQ(g_sent[0].trap, 169002);
    EXPECT_EQ(g_sent[0].description, "Zorvan ZQ-10G iSCSI Offload Adapter");
    EXPECT_EQ(g_sent[0].rowsThen, 2u);
    EXPECT_EQ(g_sent[0].healthByte, 4);
    EXPECT_EQ(g_sent[1].trap, 169002);
    EXPECT_EQ(g_sent[1].description, "iSCSI Software Adapter");
    EXPECT_EQ(g_sent[1].rowsThen, 1u);
    EXPECT_EQ(g_sent[2].trap, 169001);
    EXPECT_EQ(g_sent[2].description, "iSCSI Software Adapter");
    EXPECT_EQ(g_sent[2].rowsThen, 2u);
    EXPECT_EQ(g_sent[2].healthByte, 2);
    // b keeps its row (and index) and takes the listed values.
    EXPECT_EQ(rowIndexes(), (std::vector<std::string>{"2.1.1.2", "2.1.2.2"}));
    auto* kept = zav::mib::findRow<ConnectionRow>(g_container, {2, 1, 2, 2});
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->state, 2u);
}

TEST_F(IscsiLoadTest, TakenIndexSendsNothing) {
    const ConnectionRecord b = connection(2, "vmhba64", kLun1, 2, 2, 0);
    load({connection(2, "vmhba64", kLun0, 1, 1, 0), b});
    // b listed first keeps its row 2.1.2.2; another connection of its session
    // at position 2 would take that index: it is left out, with no trap.
    ConnectionRecord b1 = b;
    b1.connectionNumber = 1;
    load({b1, connection(2, "vmhba64", kLun1, 2, 2, 1)});
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].trap, 169002);
    EXPECT_EQ(rowIndexes(), (std::vector<std::string>{"2.1.2.2"}));
}

TEST_F(IscsiLoadTest, ListingOutcomes) {
    load({}, false); // a failed listing: still no baseline
    load({}, true);  // the first clean listing, empty
    EXPECT_TRUE(g_sent.empty());
    load({connection(2, "vmhba64", kLun0, 1, 1, 0)});
    ASSERT_EQ(g_sent.size(), 1u); // the first connection on a host that had none
    EXPECT_EQ(g_sent[0].trap, 169001);
    load({}, false); // failed: the row stays, nothing sent
    EXPECT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(rowIndexes().size(), 1u);
    load({}, true); // clean and empty: the last connection is gone
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].trap, 169002);
    EXPECT_TRUE(rowIndexes().empty());
}

} // namespace
