#include "hostFacts.h"

#include "hostProfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using zavtest::HostProfile;

struct TrimCase {
    const char* in;
    size_t length; // 0: the text's own length
    const char* out;
};

std::string trimmed(void (*trim)(char*, size_t), const TrimCase& c) {
    char buf[128] = {0};
    strcpy(buf, c.in);
    trim(buf, c.length ? c.length : strlen(buf));
    return buf;
}

TEST(TextTrimsTest, TrimToAlnum) {
    const TrimCase cases[] = {
        {"  XY12  Z  ", 11, "XY12"}, // the double blank ends the kept span
        {"  ZS0D0A0W123456  ", 0, "ZS0D0A0W123456"},
        {"-A B-", 0, "A B"},
        {"ABC", 3, "ABC"}, // nothing to change
        {"  --  ", 0, ""},
        {"", 0, ""},
        // at most 63 characters are kept
        {"0123456789012345678901234567890123456789012345678901234567890123456789", 0,
         "012345678901234567890123456789012345678901234567890123456789012"},
    };
    for (const TrimCase& c : cases)
        EXPECT_EQ(trimmed(trimToAlnum, c), c.out) << "'" << c.in << "'";
}

TEST(TextTrimsTest, TruncationsAndRightTrim) {
    EXPECT_EQ(trimmed(truncAtParen, {"Smart Array P408i (rev 3)", 0, ""}), "Smart Array P408i ");
    EXPECT_EQ(trimmed(truncAtParen, {"abc(d", 3, ""}), "abc(d"); // "(" beyond the length
    EXPECT_EQ(trimmed(truncAtNonAlnum, {"ZD480SSD-0001", 0, ""}), "ZD480SSD");
    EXPECT_EQ(trimmed(truncAtNonAlnum, {"AB-C", 2, ""}), "AB-C");

    const std::pair<const char*, const char*> rtrims[] = {
        {"VMware ESXi 8.0~  ", "VMware ESXi 8.0"}, // tilde and two blanks go
        {"abc\r\n", "abc"},
        {"a}", "a}"},
        {" ", " "}, // the first character is always kept
        {"", ""},
    };
    for (auto [in, out] : rtrims) {
        char buf[64];
        strcpy(buf, in);
        rtrimNonPrint(buf);
        EXPECT_STREQ(buf, out) << "'" << in << "'";
    }
}

TEST(DistroIdTest, VersionForms) {
    struct Case {
        const char* version;
        const char* update;
        const char* patch;
        int build;
        const char* vmwareR; // nullptr: the command fails to answer
        const char* description;
        const char* versionText;
    };
    const Case cases[] = {
        {"7.0.3", "3", "150", 24784741, nullptr,
         "VMware ESXi 7.0.3 Build-24784741 Update 3 Patch 150",
         "7.0.3 Build-24784741 Update 3 Patch 150"},
        {"8.0.2", "2", "0", 123456, nullptr, "VMware ESXi 8.0.2 Build-123456 Update 2",
         "8.0.2 Build-123456 Update 2"},
        {"8.0.0", "0", "0", 20513097, nullptr, "VMware ESXi 8.0.0 Build-20513097",
         "8.0.0 Build-20513097"},
        {"9.0.0", "", "", 654321, "VMware ESXi 9.0.0 build-654321\n",
         "VMware ESXi 9.0.0 build-654321", "9.0.0 build-654321"},
        {"9.0.0", "", "", 654321, "Hypervisor 9.0.0 build-654321  \n",
         "Hypervisor 9.0.0 build-654321", "Hypervisor 9.0.0 build-654321  "},
        // 9.x whose "vmware -r" prints nothing: the description is the uname line
        {"9.0.0", "", "", 654321, "", "VMkernel h 9.0.0 #1 SMP x86_64 ESXi", ""},
    };
    for (const Case& c : cases) {
        HostProfile host("distro");
        host.version("VMware ESXi", c.version, c.update, c.patch, c.build);
        host.answer("uname -a", "VMkernel h 9.0.0 #1 SMP x86_64 ESXi\n");
        if (c.vmwareR)
            host.answer("vmware -r", c.vmwareR);
        DistroId d;
        zav::host::buildDistro(&d);
        EXPECT_STREQ(d.productName, "VMware ESXi");
        EXPECT_STREQ(d.description, c.description) << c.version;
        EXPECT_STREQ(d.longDescription, c.description) << c.version;
        EXPECT_STREQ(d.versionText, c.versionText) << c.version;
        EXPECT_STREQ(d.sysDescr, "VMkernel h 9.0.0 #1 SMP x86_64 ESXi");
        EXPECT_STREQ(d.systemRole, "Server");
        EXPECT_STREQ(d.systemRoleDetail, "Server_3");
        EXPECT_EQ(d.buildNumber, static_cast<uint32_t>(c.build));
    }
}

TEST(DistroIdTest, GetDistroBuildsOnceAndGetDistroReadsTheVersionDigit) {
    HostProfile host("distro-once");
    host.version("VMware ESXi", "7.0.3", "3", "0", 1);
    host.answer("uname -a", "VMkernel a\n");
    host.answer("localcli system version get", "   Product: VMware ESXi\n   Version: 7.0.3\n");
    DistroId first, second;
    getDistro(&first);
    host.version("VMware ESXi", "8.0.3", "3", "0", 2);
    getDistro(&second);
    EXPECT_STREQ(second.versionText, "7.0.3 Build-1 Update 3");
    EXPECT_EQ(get_distro(), 55u); // "7"

    host.answer("localcli system version get", "", 1);
    EXPECT_EQ(get_distro(), 0u);
}

TEST(HostMemoryTest, FiguresAreReadAs64BitAndAFailedReadKeepsTheOldOnes) {
    HostProfile host("memory");
    // 3 TiB of physical memory: the KB figures do not fit in 32 bits.
    host.answer("vsish -e get /memory/comprehensive",
                "Comprehensive {\n   Physical memory estimate:3221225472 KB\n"
                "   Free:2147483648 KB\n   Free:2684354560 KB\n}\n");
    host.answer("vsish -e cat /sched/globalStats/memory/memStats",
                "stats {\n   reserved-memory:104857600\n   available-memory:52428799\n}\n");
    HostMemInfo mem = {};
    ASSERT_EQ(getMemInfoFromVsish(&mem), 0);
    EXPECT_EQ(mem.totalPhys, 3145728u);
    EXPECT_EQ(mem.freePhys, 2621440u); // the last "Free:" line counts
    EXPECT_EQ(mem.totalVirt, 102400u);
    EXPECT_EQ(mem.freeVirt, 51199u);

    HostMemInfo kept = mem;
    host.answer("vsish -e get /memory/comprehensive", "", 1);
    EXPECT_EQ(getMemInfoFromVsish(&kept), -1);
    EXPECT_EQ(memcmp(&kept, &mem, sizeof mem), 0);

    host.answer("vsish -e get /memory/comprehensive", "Comprehensive {\n}\n");
    EXPECT_EQ(getMemInfoFromVsish(&kept), -1); // none of the wanted lines
    EXPECT_EQ(memcmp(&kept, &mem, sizeof mem), 0);
}

TEST(HostMemoryTest, UptimeIsInHundredths) {
    uint32_t a = getSysUpTime();
    EXPECT_GT(a, 0u);
    EXPECT_EQ(a % 100, 0u);
}

} // namespace
