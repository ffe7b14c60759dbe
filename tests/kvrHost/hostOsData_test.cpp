#include "data_access/hostOsData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace zav::hostos;

TEST(HostOsDataTest, ReleaseDateToDateAndTime) {
    struct Case {
        const char* text;
        std::vector<int> bytes;
    };
    const Case cases[] = {
        {"2023-05-12T10:20:30.5+02:00", {7, 231, 5, 12, 10, 20, 30, 0}},
        {"2023-05-12T10:20:30", {7, 231, 5, 12, 10, 20, 30, 0}},
        {"2022-11-03T16:45:00Z", {7, 230, 11, 3, 16, 45, 0, 0}},
        {"2023-09-30", {7, 231, 9, 0, 0, 0, 0, 0}}, // no time: the rest reads 0
        {"2023", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"1999-12-31T23:59:5", {7, 207, 12, 31, 23, 59, 5, 0}},
    };
    for (const Case& c : cases) {
        uint8_t out[8];
        memset(out, 0xAA, sizeof out);
        releaseDateToDateAndTime(c.text, out);
        EXPECT_EQ(std::vector<int>(out, out + 8), c.bytes) << c.text;
    }
}

TEST(HostOsDataTest, InstalledTypeAndSwVerClasses) {
    struct Case {
        const char* vendor;
        const char* name;
        int installedType;
        bool excluded;
        int status;
        int category;
        const char* directory;
    };
    const Case cases[] = {
        {"Corvale", "CVL-wfo-driver", 3, false, 2, 2, "/usr/lib/vmware/vmkmod"},
        {"Corvale", "CVL-tools", 4, false, 2, 5, "/opt"},
        {"CVL", "CVL-vyr-channel", 3, false, 2, 2, "/usr/lib/vmware/vmkmod"},
        {"CVL", "CVL-zavdv", 4, false, 2, 3, "/opt/zavdv/bin"},
        {"CVL", "CVL-zavd-extras", 4, false, 2, 3, "/opt"},
        {"CVL", "CVL-vnic-enable", 4, false, 2, 5, "/etc/init.d"},
        {"CVL Inc.", "CVL-zavdv", 3, false, 3, 2, "/usr/lib/vmware/vmkmod"}, // not exactly ours
        {"Intel", "Intel-volume-plugin", 3, false, 3, 5, "/usr/lib64/vmware"},
        {"Broadcom", "Broadcom-bnxt-net", 3, false, 3, 2, "/usr/lib/vmware/vmkmod"},
        {"VMware, Inc.", "VMware-vmkusb", 3, true, 0, 0, ""},
        {"VMware, Inc.", "ESXi", 3, true, 0, 0, ""},
        {"Broadcom", "Broadcom-lsi-msgpt3", 3, true, 0, 0, ""},
        {"Intel", "ne1000-intelnics", 3, true, 0, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(installedType(c.vendor, c.name), c.installedType) << c.name;
        EXPECT_EQ(swVerExcluded(c.name), c.excluded) << c.name;
        if (c.excluded)
            continue;
        SwVerClass k = swVerClassify(c.vendor, c.name);
        EXPECT_EQ(k.status, c.status) << c.name;
        EXPECT_EQ(k.category, c.category) << c.name;
        EXPECT_STREQ(k.directory, c.directory) << c.name;
    }
}

TEST(HostOsDataTest, DfLinesAre64Bit) {
    DfLine fs;
    ASSERT_TRUE(parseDfLine("VMFS-6  3298534883328  2199023255552  1099511627776  67% "
                            "/vmfs/volumes/big\n",
                            &fs));
    EXPECT_EQ(fs.sizeBytes / 1048576, 3145728u); // 3 TiB
    EXPECT_EQ(fs.usedBytes, 2199023255552u);
    EXPECT_STREQ(fs.percent, "67%");
    EXPECT_STREQ(fs.mount, "/vmfs/volumes/big");
    EXPECT_FALSE(parseDfLine("vfat 12 3\n", &fs));
    // A field longer than its buffer is cut, not overrun.
    std::string longName(400, 'n');
    EXPECT_FALSE(parseDfLine((longName + " 1 1 0 1% /m").c_str(), &fs));
    EXPECT_EQ(strlen(fs.name), sizeof fs.name - 1);
}

TEST(HostOsDataTest, PsLines) {
    const char* header = "WID      CID      WorldName                      User      Command\n";
    int col = psCommandColumn(header);
    EXPECT_EQ(col, 59);
    EXPECT_EQ(psCommandColumn("PID TTY TIME CMD\n"), -1);
    EXPECT_EQ(psCommandColumn("WID CID WorldName\n"), 0);

    PsLine w;
    ASSERT_TRUE(parsePsLine("265034   265033   hostd                          root      hostd "
                            "/etc/vmware/hostd/config.xml  -u\n",
                            col, &w));
    EXPECT_EQ(w.worldId, 265034u);
    EXPECT_STREQ(w.worldName, "hostd");
    EXPECT_STREQ(w.user, "root");
    EXPECT_STREQ(w.command, "hostd");
    EXPECT_STREQ(w.parameters, "/etc/vmware/hostd/config.xml"); // up to the double blank

    ASSERT_TRUE(parsePsLine("2102113  2102112  zavdv                          root      "
                            "/opt/zavdv/bin/zavdv\n",
                            col, &w));
    EXPECT_STREQ(w.command, "/opt/zavdv/bin/zavdv");
    EXPECT_STREQ(w.parameters, "");

    EXPECT_FALSE(parsePsLine("65537    0        idle1                          root\n", col, &w));
    // A line shorter than the command column: no command, no read past the line.
    ASSERT_TRUE(parsePsLine("300 299 short root\n", col, &w));
    EXPECT_STREQ(w.command, "");
    // Long command texts are cut to their fields.
    std::string line = "400 399 long root" + std::string(col - 17, ' ') + std::string(200, 'c') +
                       " " + std::string(200, 'p') + "\n";
    ASSERT_TRUE(parsePsLine(line.c_str(), col, &w));
    EXPECT_EQ(strlen(w.command), 127u);
    EXPECT_EQ(strlen(w.parameters), 127u);
}

} // namespace
