// The reader against Debian's dmidecode on the machine's own SMBIOS table,
// wrapped in a 2.x entry point the way the host's smbios device shows it.
#include "smbios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Linux exposes the bare structure table here, without an entry point, which is why wrap has to
// supply one.
constexpr const char* kMachineTable = "/sys/firmware/dmi/tables/DMI";
constexpr const char* kImage = "/tmp/smbios-machine.bin";

// Gives the byte that brings the range's sum to 0 modulo 256: a sum of 0xF0 yields 0x10. The
// checksum's own byte lies inside the range and must still be 0 when this runs.
uint8_t checksum(const std::vector<uint8_t>& b, size_t from, size_t len) {
    uint8_t sum = 0;
    for (size_t i = from; i < from + len; ++i)
        sum = static_cast<uint8_t>(sum + b[i]);
    return static_cast<uint8_t>(-sum);
}

// Entry point of version 2.8 at offset 0, table right after its 31 bytes;
// the table address field points there too, so dmidecode reads the same bytes.
std::vector<uint8_t> wrap(const std::string& table) {
    std::vector<uint8_t> img(31, 0);
    memcpy(&img[0], "_SM_", 4);
    img[5] = 31;
    img[6] = 2;
    img[7] = 8;
    memcpy(&img[0x10], "_DMI_", 5);
    // The length is stored low byte first in 16 bits, so the table may not exceed 0xFFFF bytes.
    img[0x16] = static_cast<uint8_t>(table.size());
    img[0x17] = static_cast<uint8_t>(table.size() >> 8);
    img[0x18] = 31;
    size_t count = 0;
    // A structure is its formatted area, whose length is in byte 1, followed by strings that end
    // with two zero bytes. With length 24 and the one string A, q starts at 24, stops at 25 on the
    // first zero, and the next structure begins at 27.
    for (size_t p = 0; p + 4 <= table.size();) { // structure count for the entry point
        ++count;
        size_t q = p + static_cast<uint8_t>(table[p + 1]);
        while (q + 1 < table.size() && !(table[q] == 0 && table[q + 1] == 0))
            ++q;
        p = q + 2;
    }
    img[0x1C] = static_cast<uint8_t>(count);
    img[0x1D] = static_cast<uint8_t>(count >> 8);
    img[0x1E] = 0x28;
    // The inner checksum must be set first, because the outer one covers all 31 bytes, this one
    // included.
    img[0x15] = checksum(img, 0x10, 15);
    img[4] = checksum(img, 0, 31);
    img.insert(img.end(), table.begin(), table.end());
    return img;
}

// The exit status is dropped, so a command that fails without output looks the same as a missing
// one: both give an empty string.
std::string run(const std::string& cmd) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0)
        out.append(buf, n);
    return out;
}

std::string rtrim(std::string s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

// "Key: value" lines of the first structure dmidecode prints for a type.
std::map<std::string, std::string> fields(const std::string& out) {
    std::map<std::string, std::string> f;
    std::istringstream in(out);
    std::string line;
    bool inRecord = false;
    while (std::getline(in, line)) {
        // Lines before the first handle are skipped as banner text, and the second handle ends the
        // search.
        if (line.rfind("Handle ", 0) == 0) {
            if (inRecord)
                break;
            inRecord = true;
            continue;
        }
        auto colon = line.find(": ");
        // Exactly one leading tab marks a field; deeper lines are list items. A heading such as
        // Characteristics: has no text after its colon and is left out. From a tab and Vendor: CVL
        // the key becomes Vendor and the value CVL.
        if (inRecord && line.size() > 1 && line[0] == '\t' && line[1] != '\t' &&
            colon != std::string::npos)
            f[line.substr(1, colon - 1)] = rtrim(line.substr(colon + 2));
    }
    return f;
}

// dmidecode's words for a missing string become the reader's own.
std::string asReader(const std::string& text) {
    return text == "Not Specified" || text == "<BAD INDEX>" ? "Undefined" : text;
}

// Turns dmidecode's text into what the reader should return: lower case, fixed forms for the two
// special words, and the reader's own byte order rule.
std::string expectedUuid(std::string text) {
    if (text == "Not Present")
        return "ffffffff-ffff-ffff-ffff-ffffffffffff";
    if (text == "Not Settable")
        return "00000000-0000-0000-0000-000000000000";
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    unsigned long timeLow = std::stoul(text.substr(0, 8), nullptr, 16);
    unsigned long timeMid = std::stoul(text.substr(9, 4), nullptr, 16);
    unsigned long timeHigh = std::stoul(text.substr(14, 4), nullptr, 16);
    // 0xd011 passes, since masking it with 0x11D0 gives 0x1010 and with 0xD011 gives itself, so
    // the first three fields are reversed. 0x11d0 fails the middle test and stays as it is.
    if (timeHigh != 0 && (timeHigh & 0x11D0) != 0x11D0 && (timeHigh & 0xD011) == 0xD011) {
        char buf[64];
        snprintf(buf, sizeof buf, "%08x-%04x-%04x",
                 __builtin_bswap32(static_cast<uint32_t>(timeLow)),
                 __builtin_bswap16(static_cast<uint16_t>(timeMid)),
                 __builtin_bswap16(static_cast<uint16_t>(timeHigh)));
        // The first three groups with their two dashes take 8+1+4+1+4 = 18 characters; the rest
        // keeps its order.
        text.replace(0, 18, buf);
    }
    return text;
}

TEST(SmbiosDmidecodeTest, MachineTableMatchesDmidecode) {
    std::ifstream in(kMachineTable, std::ios::binary);
    if (!in)
        GTEST_SKIP() << kMachineTable << " is absent or unreadable on this machine";
    std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (table.empty())
        GTEST_SKIP() << kMachineTable << " is empty";
    // The 31 bytes are the entry point that wrap puts in front of the table.
    if (table.size() + 31 > zav::smbios::kImageSize || table.size() > 0xFFFF)
        GTEST_SKIP() << "the machine's table (" << table.size() << " bytes) is larger than 64 KiB";
    if (run("command -v dmidecode").empty())
        GTEST_SKIP() << "dmidecode is not installed";

    std::vector<uint8_t> img = wrap(table);
    std::ofstream(kImage, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    SmBiosFree();
    ASSERT_EQ(zav::smbios::initFromPath(kImage), 0);

    auto bios = fields(run(std::string("dmidecode --from-dump ") + kImage + " -t 0 2>/dev/null"));
    void* out = nullptr;
    int n = 0;
    if (!bios.empty()) {
        ASSERT_EQ(getSmBiosRecordsByType(0, &out, &n), 0);
        auto* r = static_cast<SmBiosBiosInfo*>(out);
        EXPECT_EQ(rtrim(r->vendor), asReader(bios["Vendor"]));
        EXPECT_EQ(rtrim(r->version), asReader(bios["Version"]));
        EXPECT_EQ(rtrim(r->releaseDate), asReader(bios["Release Date"]));
        // The caller owns the block of records and has to free it.
        free(out);
    }
    auto sys = fields(run(std::string("dmidecode --from-dump ") + kImage + " -t 1 2>/dev/null"));
    if (!sys.empty()) {
        ASSERT_EQ(getSmBiosRecordsByType(1, &out, &n), 0);
        auto* r = static_cast<SmBiosSystemInfo*>(out);
        EXPECT_EQ(rtrim(r->manufacturer), asReader(sys["Manufacturer"]));
        EXPECT_EQ(rtrim(r->productName), asReader(sys["Product Name"]));
        EXPECT_EQ(rtrim(r->version), asReader(sys["Version"]));
        EXPECT_EQ(rtrim(r->serialNumber), asReader(sys["Serial Number"]));
        // Short records lack the later fields, so these are compared only when dmidecode printed
        // them.
        if (sys.count("UUID")) {
            EXPECT_EQ(r->uuid, expectedUuid(sys["UUID"]));
        }
        if (sys.count("SKU Number")) {
            EXPECT_EQ(rtrim(r->sku), asReader(sys["SKU Number"]));
        }
        if (sys.count("Family")) {
            EXPECT_EQ(rtrim(r->family), asReader(sys["Family"]));
        }
        free(out);
    }
    // Without this check, two empty maps would let the test pass with nothing compared.
    EXPECT_FALSE(bios.empty() && sys.empty()) << "dmidecode printed neither type 0 nor type 1";
    SmBiosFree();
}

// The wrapping itself, checked with dmidecode on the profile's own table, so
// the comparison above is known to work even where the machine has no table.
TEST(SmbiosDmidecodeTest, ProfileTableMatchesDmidecode) {
    if (run("command -v dmidecode").empty())
        GTEST_SKIP() << "dmidecode is not installed";
    const char* tb = getenv("ZAV_TESTBED");
    std::ifstream in(std::string(tb ? tb : "") + "/esxi/hosts/default/smbios.bin",
                     std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stored image brings its own 31-byte entry point, which is cut off so that wrap's takes
    // its place. The length check also keeps substr from throwing.
    ASSERT_GT(image.size(), 31u);
    std::vector<uint8_t> img = wrap(image.substr(31));
    std::ofstream(kImage, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    auto sys = fields(run(std::string("dmidecode --from-dump ") + kImage + " -t 1 2>/dev/null"));
    auto bios = fields(run(std::string("dmidecode --from-dump ") + kImage + " -t 0 2>/dev/null"));
    EXPECT_EQ(bios["Vendor"], "CVL");
    EXPECT_EQ(bios["Release Date"], "03/14/2024");
    EXPECT_EQ(sys["Product Name"], "Vyr Server ZX380 Mk 11");
    EXPECT_EQ(asReader(sys["Version"]), "Undefined");
    EXPECT_EQ(expectedUuid(sys["UUID"]), "50313233-3135-5331-4e0a-0b0c0d0e0f10");
    EXPECT_EQ(sys["Family"], "Vyr Server");
}

} // namespace
