#include "hostFlags.h"
#include "supported.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using zav::supported::kStatusCache;

void writeCache(const char* text, uid_t owner = 0) {
    mkdir("/opt/zavdv", 0755);
    mkdir("/opt/zavdv/tmp", 0755);
    std::ofstream(kStatusCache) << text;
    ASSERT_EQ(chown(kStatusCache, owner, owner), 0);
}

TEST(SupportedTest, CacheFileDecidesWithoutTheBmc) {
    struct Case {
        const char* text;
        uid_t owner;
        int vyr7;
        int expected;
    };
    // Without a BMC channel any case that must ask the BMC reports unsupported.
    const Case cases[] = {
        {"Vyr6\r\n", 0, 0, 1},    {"Vyr5\r\n", 0, 0, 0},    {"", 0, 0, 0},
        {"garbage\r\n", 0, 0, 0}, {"Vyr6\r\n", 1000, 0, 0}, {"Vyr5\r\n", 0, 1, 1},
    };
    for (const Case& c : cases) {
        writeCache(c.text, c.owner);
        g_isVyr7OrAbove = c.vyr7;
        EXPECT_EQ(checkSystemSupported(), c.expected)
            << "cache '" << c.text << "' owner " << c.owner << " vyr7 " << c.vyr7;
    }
    g_isVyr7OrAbove = 0;
    unlink(kStatusCache);
    EXPECT_EQ(checkSystemSupported(), 0);
}

} // namespace

namespace {

// A host of its own whose PCI list holds the given device blocks.
void pciHost(const std::string& blocks) {
    mkdir("/tmp/pcihost", 0755);
    std::ofstream("/tmp/pcihost/commands.json")
        << R"({"localcli hardware pci list": {"stdout": "pci.txt"}})";
    std::ofstream("/tmp/pcihost/pci.txt") << blocks;
    setenv("ZAV_PROFILE", "/tmp/pcihost", 1);
}

std::string block(const char* address, const char* vendor, const char* device,
                  const char* subVendor, const char* subDevice) {
    return std::string(address) + "\n   Address: " + address + "\n   Vendor Name: Maker\n" +
           "   Vendor ID: " + vendor + "\n   Device ID: " + device +
           "\n   SubVendor ID: " + subVendor + "\n   SubDevice ID: " + subDevice +
           "\n   Device Class: 0x0880\n\n";
}

TEST(SupportedTest, PciIdsOfTheBmc) {
    const std::string nic = block("0000:02:00.1", "0x8086", "0x1528", "0x103c", "0x192d");
    struct Case {
        std::string list;
        int generation;
        int expected;
    };
    const Case cases[] = {
        {nic, 6, 0},
        {nic + block("0000:01:00.2", "0x103c", "0x3307", "0x103c", "0x00e4"), 6, 1},
        // The BMC's block last in the list, without a blank line after it.
        {nic + "0000:01:00.2\n   Vendor ID: 0x103c\n   Device ID: 0x3307\n", 4, 1},
        {nic + block("0000:01:00.2", "0x103c", "0x3307", "0x103c", "0x00e4"), 5, 0},
        {block("0000:01:00.2", "0x103c", "0x3307", "0x1590", "0x00e4"), 5, 1},
        {block("0000:01:00.2", "0x103c", "0x3307", "0x1590", "0x027f") + nic, 5, 1},
        {block("0000:01:00.2", "0x103c", "0x3308", "0x1590", "0x00e4"), 5, 0},
        // Ids of the BMC spread over two devices are no match.
        {block("0000:01:00.0", "0x103c", "0x1528", "0x1590", "0x00e4") +
             block("0000:01:00.2", "0x8086", "0x3307", "0x1590", "0x00e4"),
         6, 0},
    };
    for (const Case& c : cases) {
        pciHost(c.list);
        EXPECT_EQ(system_is_supported(c.generation), c.expected)
            << "generation " << c.generation << "\n"
            << c.list;
    }
    unsetenv("ZAV_PROFILE");
}

} // namespace
