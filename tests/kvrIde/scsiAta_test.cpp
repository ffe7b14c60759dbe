// The ATA helpers with the SG_IO call replaced: the command blocks they send
// and how they read what comes back; the disk table's small rules.
#include "ideData.h"
#include "scsiAta.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Sent {
    std::vector<uint8_t> cdb;
    int direction;
    unsigned length;
    unsigned timeout;
    std::vector<uint8_t> data; // what went to the device
};
std::vector<Sent> g_sent;
std::vector<uint8_t> g_reply;  // data from the device
std::vector<uint8_t> g_sense;  // sense to return
int g_status = 0, g_host = 0, g_driver = 0, g_rc = 0;

void reset() {
    g_sent.clear();
    g_reply.assign(512, 0);
    g_sense.clear();
    g_status = g_host = g_driver = g_rc = 0;
}

std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    char two[4];
    for (uint8_t c : b) {
        snprintf(two, sizeof two, "%02X ", c);
        s += two;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

} // namespace

extern "C" int __wrap_zav_sg_io(int, sg_io_hdr_t* r) {
    Sent s{{r->cmdp, r->cmdp + r->cmd_len}, r->dxfer_direction, r->dxfer_len, r->timeout, {}};
    if (r->dxfer_direction == SG_DXFER_TO_DEV)
        s.data.assign(static_cast<uint8_t*>(r->dxferp), static_cast<uint8_t*>(r->dxferp) + r->dxfer_len);
    g_sent.push_back(s);
    if (g_rc != 0)
        return g_rc;
    if (r->dxfer_direction == SG_DXFER_FROM_DEV)
        memcpy(r->dxferp, g_reply.data(), std::min<size_t>(r->dxfer_len, g_reply.size()));
    r->status = static_cast<unsigned char>(g_status);
    r->host_status = static_cast<unsigned short>(g_host);
    r->driver_status = static_cast<unsigned short>(g_driver);
    r->sb_len_wr = static_cast<unsigned char>(std::min<size_t>(g_sense.size(), r->mx_sb_len));
    if (r->sb_len_wr != 0)
        memcpy(r->sbp, g_sense.data(), r->sb_len_wr);
    return 0;
}

TEST(ScsiAta, CommandBlocksAsSent) {
    struct Case {
        const char* name;
        void (*call)();
        const char* cdb;
        int direction;
        unsigned length, timeout;
    } cases[] = {
        {"devstat page 7", [] { free(get_sata_devstat_page(3, 7)); },
         "85 09 0E 00 00 00 01 00 04 00 07 00 00 00 2F 00", SG_DXFER_FROM_DEV, 512, 60000},
        {"identify", [] { free(get_sata_Diskrev(3)); },
         "85 08 0E 00 00 00 01 00 00 00 00 00 00 00 EC 00", SG_DXFER_FROM_DEV, 512, 60000},
        {"sct command", [] { send_sata_sct_cmd(3); },
         "85 0A 06 00 D6 00 01 00 E0 00 4F 00 C2 00 B0 00", SG_DXFER_TO_DEV, 512, 20000},
        {"sct data", [] { free(get_sata_sct_data(3)); },
         "85 08 0E 00 D5 00 01 00 E1 00 4F 00 C2 00 B0 00", SG_DXFER_FROM_DEV, 512, 20000},
        {"sct status", [] { free(get_sata_sct_stat(3)); },
         "85 08 0E 00 D5 00 01 00 E0 00 4F 00 C2 00 B0 00", SG_DXFER_FROM_DEV, 512, 20000},
        {"health", [] { get_sata_health(3); },
         "85 06 2C 00 DA 00 00 00 00 00 4F 00 C2 00 B0 00", SG_DXFER_NONE, 0, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.call();
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(hex(g_sent[0].cdb), c.cdb);
        EXPECT_EQ(g_sent[0].direction, c.direction);
        EXPECT_EQ(g_sent[0].length, c.length);
        EXPECT_EQ(g_sent[0].timeout, c.timeout);
    }
    reset();
    send_sata_sct_cmd(3);
    std::vector<uint8_t> block(512, 0);
    block[0] = 5, block[2] = 1, block[4] = 2;
    EXPECT_EQ(g_sent[0].data, block);
}

TEST(ScsiAta, HealthFromSense) {
    auto descriptor = [](uint8_t key, uint8_t mid, uint8_t high, uint8_t status) {
        std::vector<uint8_t> s(32, 0);
        s[0] = 0x72, s[1] = key, s[7] = 14, s[8] = 0x09, s[9] = 0x0C;
        s[17] = mid, s[19] = high, s[21] = status;
        return s;
    };
    auto fixed = [](uint8_t key, uint8_t extra, uint8_t mid, uint8_t high) {
        std::vector<uint8_t> s(32, 0);
        s[0] = 0x70, s[2] = key, s[7] = extra, s[10] = mid, s[11] = high;
        return s;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> sense;
        int health;
    } cases[] = {
        {"descriptor OK", descriptor(1, 0x4F, 0xC2, 0x50), 1},
        {"descriptor exceeded", descriptor(1, 0xF4, 0x2C, 0x50), 0},
        {"descriptor device fault", descriptor(1, 0x4F, 0xC2, 0x70), 2},
        {"descriptor other registers", descriptor(1, 0x00, 0x00, 0x50), -1},
        {"fixed OK", fixed(1, 10, 0x4F, 0xC2), 1},
        {"fixed short", fixed(1, 7, 0x4F, 0xC2), -1},
        {"medium error", fixed(3, 7, 0, 0), 2},
        {"hardware error", descriptor(4, 0, 0, 0), 2},
        {"illegal request", fixed(5, 10, 0x4F, 0xC2), 2},
        {"no sense at all", std::vector<uint8_t>(32, 0), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        g_sense = c.sense;
        g_status = 2;
        g_driver = 0x08;
        EXPECT_EQ(get_sata_health(3), c.health);
    }
    reset();
    g_rc = -1;
    EXPECT_EQ(get_sata_health(3), -1);
}

TEST(ScsiAta, RejectedRequestsFail) {
    std::vector<uint8_t> illegal(32, 0);
    illegal[0] = 0x70, illegal[2] = 5, illegal[7] = 10;
    std::vector<uint8_t> recovered(32, 0);
    recovered[0] = 0x72, recovered[1] = 1;
    struct Case {
        const char* name;
        int status, host, driver;
        std::vector<uint8_t> sense;
        bool ok;
    } cases[] = {
        {"good", 0, 0, 0, {}, true},
        {"good with sense flag", 0, 0, 0x08, {}, true},
        {"host error", 0, 7, 0, {}, false},
        {"driver error", 0, 0, 0x06, {}, false},
        {"illegal request", 2, 0, 0x08, illegal, false},
        {"recovered error", 2, 0, 0x08, recovered, true},
        {"check condition without sense", 2, 0, 0x08, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        g_status = c.status, g_host = c.host, g_driver = c.driver, g_sense = c.sense;
        g_reply[16] = 0x20, g_reply[17] = 0x4E; // 20000 hours
        EXPECT_EQ(get_sata_poweron_hours(3), c.ok ? 20000 : -1);
        EXPECT_EQ(get_sata_endurance_used(3), c.ok ? 0 : 255);
        EXPECT_EQ(get_sata_capacity(3) == 0, true); // an empty IDENTIFY: no sectors
    }
}

TEST(ScsiAta, IdentifyFirmwareAndCapacity) {
    reset();
    const char* fw = "AB12C3  "; // stored swapped inside each word
    for (int i = 0; i < 8; i += 2) {
        g_reply[46 + i] = static_cast<uint8_t>(fw[i + 1]);
        g_reply[46 + i + 1] = static_cast<uint8_t>(fw[i]);
    }
    uint64_t sectors = 937703088; // a 480 GB disk
    for (int i = 0; i < 8; ++i)
        g_reply[200 + i] = static_cast<uint8_t>(sectors >> (8 * i));
    char* rev = get_sata_Diskrev(3);
    ASSERT_NE(rev, nullptr);
    EXPECT_STREQ(rev, "AB12C3  ");
    free(rev);
    EXPECT_EQ(get_sata_capacity(3), sectors * 512);
    // Logical sectors of 4096 bytes (2048 words) given by words 106, 117-118.
    g_reply[212] = 0x00, g_reply[213] = 0x50;
    g_reply[234] = 0x00, g_reply[235] = 0x08;
    EXPECT_EQ(get_sata_capacity(3), sectors * 4096);
}

TEST(IdeRules, EnduranceDebouncePerDisk) {
    IdeDiskRow a{}, b{};
    a.enduranceAccepted = b.enduranceAccepted = -1;
    EXPECT_EQ(zav::ide::debounceEndurance(&a, 10), 10);
    EXPECT_EQ(zav::ide::debounceEndurance(&b, 40), 40); // the other disk has its own
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(zav::ide::debounceEndurance(&a, 11), 10) << i;
    EXPECT_EQ(zav::ide::debounceEndurance(&a, 11), 11); // fifth pending read: average 11
    EXPECT_EQ(zav::ide::debounceEndurance(&a, 12), 11);
    EXPECT_EQ(zav::ide::debounceEndurance(&a, 11), 11); // back to the accepted value
    for (int v : {12, 13, 12, 13})
        EXPECT_EQ(zav::ide::debounceEndurance(&a, v), 11);
    EXPECT_EQ(zav::ide::debounceEndurance(&a, 14), 11); // 64 / 5 = 12, not 14
    EXPECT_EQ(zav::ide::debounceEndurance(&b, 40), 40);
}

TEST(IdeRules, RemainingHoursAndWear) {
    struct Case {
        unsigned long hours, used, remaining, hoursAfter;
    } cases[] = {
        {20000, 10, 19980000, 20000},
        {0, 10, zav::ide::kUnknown, 0},
        {20000, 0, zav::ide::kUnknown, 20000},
        {65535, 10, zav::ide::kUnknown, zav::ide::kUnknown},
        {100, 40000, zav::ide::kUnknown, zav::ide::kUnknown},
    };
    for (const Case& c : cases) {
        IdeDiskRow r{};
        r.hours = c.hours;
        r.endurance = c.used;
        zav::ide::remainingHours(&r);
        EXPECT_EQ(r.remaining, c.remaining) << c.hours << " " << c.used;
        EXPECT_EQ(r.hours, c.hoursAfter);
    }
    EXPECT_EQ(zav::ide::wearStatus(94), 2);
    EXPECT_EQ(zav::ide::wearStatus(95), 4);
    EXPECT_EQ(zav::ide::wearStatus(97), 4);
    EXPECT_EQ(zav::ide::wearStatus(98), 5);
    EXPECT_EQ(zav::ide::wearStatus(99), 5);
    EXPECT_EQ(zav::ide::wearStatus(100), 6);
    EXPECT_TRUE(zav::ide::safeDevfsPath("/vmfs/devices/disks/t10.ATA_____X"));
    EXPECT_FALSE(zav::ide::safeDevfsPath("/vmfs/devices/disks/../../etc/passwd"));
    EXPECT_FALSE(zav::ide::safeDevfsPath("/dev/sda"));
}
