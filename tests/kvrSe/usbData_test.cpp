// The dual-microSD boot device: the device search over the host's lists, the
// event scan of its log, the start-up information and the events' traps
// (SendUSBTrap is wrapped at link time, so the traps are only recorded).
#include "hostProfile.h"
#include "usbData.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Trap numbers in the order sent. Checks compare the whole vector, so a test has to clear it
// before the events it wants to look at.
std::vector<int> g_traps;

} // namespace

// The linker's wrap option sends calls of SendUSBTrap to the symbol with this prefix. C linkage is
// needed, since a mangled C++ name would not match it.
extern "C" void __wrap_SendUSBTrap(int trap) {
    g_traps.push_back(trap);
}

namespace {

using zav::usb::Device;
using zav::usb::device;

// Holds the time of the newest event handled, so that events are not reported again after a
// restart.
const char* kTsFile = "/opt/zavdv/tmp/zavusb-tstamp.txt";
// Unit L1 of the adapter whose unit L0 is the boot disk; here it is an ordinary file that the
// tests write.
const char* kLogUnit = "/vmfs/devices/disks/mpx.vmhba32:C0:T0:L1";

// The time itself has six fields split by colons, so the session is the seventh and the text
// follows it: "2026:12:20:08:00:04:3:SD0 State: Active".
std::string ev(const std::string& time, int session, const std::string& text) {
    return time + ":" + std::to_string(session) + ":" + text;
}

// A log as the device keeps it: NUL-terminated events, oldest first.
void setLog(const std::vector<std::string>& events) {
    Device& d = device();
    std::string all;
    for (auto& e : events)
        all += e + '\0';
    // A failed assertion leaves only setLog, not the test that called it; that test would go on
    // with the previous log.
    ASSERT_LE(all.size(), sizeof d.log);
    memset(d.log, 0, sizeof d.log);
    memcpy(d.log, all.data(), all.size());
    // The length is that of the whole buffer, not of the events, as after a real read. The scan
    // therefore has to cope with a long tail of NUL bytes.
    d.logLen = sizeof d.log;
}

// A missing file reads as an empty string, so comparing with an expected text also proves that the
// file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One record of the device list in the host's layout.
std::string record(const std::string& name, bool usb, int size, const std::string& devfs,
                   const std::string& vendor, const std::string& model, bool boot) {
    // USB shows up in two places, the display name and the "Is USB" line, and both follow the same
    // flag so that a record does not contradict itself.
    std::string display = usb ? "Local USB Direct-Access (" + name + ")"
                              : "Local ATA Disk (" + name + ")";
    return name + "\n   Display Name: " + display +
           "\n   Has Settable Display Name: false\n   Size: " + std::to_string(size) +
           "\n   Device Type: Direct-Access \n   Multipath Plugin: HPP\n   Devfs Path: " + devfs +
           "\n   Vendor: " + vendor + "\n   Model: " + model +
           "\n   Revision: 1.00\n   SCSI Level: 2\n   Is Pseudo: false\n   Status: on\n"
           "   Is RDM Capable: false\n   Is Local: true\n   Is Removable: true\n"
           "   Is SSD: false\n   Is VVOL PE: false\n   Is Offline: false\n"
           "   Is Perennially Reserved: false\n   Queue Full Sample Size: 0\n"
           "   Queue Full Threshold: 0\n   Thin Provisioning Status: unknown\n"
           "   Attached Filters: \n   VAAI Status: unsupported\n   Other UIDs: vml.0000\n"
           "   Is Shared Clusterwide: false\n   Is SAS: false\n   Is USB: " +
           (usb ? "true" : "false") + "\n   Is Boot Device: " + (boot ? "true" : "false") +
           "\n   Device Max Queue Depth: 1\n   No of outstanding IOs with competing worlds: 1\n"
           "   Drive Type: unknown\n   RAID Level: unknown\n   Number of Physical Drives: unknown\n"
           "   Protection Enabled: false\n   PI Activated: false\n   PI Type: 0\n"
           "   PI Protection Mask: NO PROTECTION\n   Supported Guard Types: NO GUARD SUPPORT\n"
           "   DIX Enabled: false\n   DIX Guard Type: NO GUARD SUPPORT\n"
           "   Emulated DIX/DIF Enabled: false\n\n";
}

// A foreign stick comes first, so taking the first device's strings would give "Stick" and "111".
// The wanted product line ends in a carriage return, which must not end up in the column.
const char* kUsbDevices = "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480 MxCh= 0\n"
                          "P:  Vendor=0781 ProdID=5567 Rev= 1.00\n"
                          "S:  Manufacturer=Other\nS:  Product=Stick\nS:  SerialNumber=111\n\n"
                          "T:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=02 Dev#=  3 Spd=480 MxCh= 0\n"
                          "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
                          "P:  Vendor=03f0 ProdID=0f51 Rev= 1.00\n"
                          "S:  Manufacturer=ZAV\n"
                          "S:  Product=Dual SD Boot Module\r\n"
                          "S:  SerialNumber=ZQ0123456789\n"
                          "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=500mA\n";

class Usb : public ::testing::Test {
  protected:
    void SetUp() override {
        g_traps.clear();
        // The device record and the timestamp file both outlive a test. If either were left, the
        // events of one test could count as already reported in the next.
        zav::usb::resetDevice();
        std::filesystem::create_directories("/opt/zavdv/tmp");
        std::filesystem::create_directories("/vmfs/devices/disks");
        std::filesystem::remove(kTsFile);
    }
    // A found device with its initial columns, as the search leaves it.
    void found() {
        Device& d = device();
        d.present = true;
        // With these values the tests can call the event scan without a device search. In
        // failedCard and transferCard, -1 stands for no card.
        d.cols.errorCards = 2;
        d.cols.condition = 2;
        d.cols.failedCard = -1;
        d.cols.transferCard = -1;
        d.cols.redundancy = 3;
    }
    zavtest::HostProfile profile{"usb"};
};

// One start-up as the device logs it. All eight limits and counts differ, so swapping cards or
// fields shows at once: writes 40 and 41, reads 50 and 51, write errors 1 and 3, read errors 2 and
// 4.
const std::vector<std::string> kStartup = {
    ev("2026:12:20:08:00:00", 3, "Quillon part number ZQ-5001-02"),
    ev("2026:12:20:08:00:01", 3, "Active Fw Version 2.10"),
    ev("2026:12:20:08:00:02", 3, "Error Status SD0 (wl, rl, wc, rc) = (40, 50, 1, 2)"),
    ev("2026:12:20:08:00:03", 3, "Error Status SD1 (wl, rl, wc, rc) = (41, 51, 3, 4)"),
    ev("2026:12:20:08:00:04", 3, "SD0 State: Active"),
    ev("2026:12:20:08:00:05", 3, "SD1 State: Standby"),
};

} // namespace

TEST_F(Usb, DeviceSearchOverTheHostLists) {
    // The records before the real one each lack something: the ATA disk has a fitting model but is
    // not USB, the vmhba33 unit has size 0 and is not the boot device, and the stick has another
    // vendor and model. The last record is the log unit beside the boot disk.
    std::string list = record("t10.ATA_____DISK", false, 457862, "/vmfs/devices/disks/t10.ATA",
                              "ATA     ", "ZAV DualSD Boot ", false) +
                       // The first USB entry that is no boot device is passed over.
                       record("mpx.vmhba33:C0:T0:L0", true, 0, "/vmfs/devices/disks/mpx.vmhba33",
                              "CVZAV", "ZAV DualSD Boot ", false) +
                       record("mpx.vmhba34:C0:T0:L0", true, 100, "/vmfs/devices/disks/stick",
                              "SanDisk", "Cruzer", false) +
                       record("mpx.vmhba32:C0:T0:L0", true, 7600,
                              "/vmfs/devices/disks/mpx.vmhba32:C0:T0:L0", "CVZAV",
                              "ZAV DualSD Gen2 ", true) +
                       record("mpx.vmhba32:C0:T0:L1", true, 64, kLogUnit, "CVZAV",
                              "ZAV DualSD Gen2 ", false);
    profile.answer("localcli storage core device list", list);
    std::ofstream("/vmfs/devices/usbdevices") << kUsbDevices;
    {
        std::string log;
        for (auto& e : kStartup)
            log += e + '\0';
        // Pads the log with NUL bytes to 64 KiB, the length the read must report below.
        log.resize(64 * 1024);
        std::ofstream(kLogUnit, std::ios::binary) << log;
    }
    // The one call does the search, reads the log and takes over the start-up information; the
    // checks below need no separate event scan.
    netsnmp_arch_usb_init();
    // Refers to the shared record, so the checks after each later search see its new contents
    // through the same name.
    const Device& d = device();
    ASSERT_TRUE(d.present);
    const UsbPortRow& c = d.cols;
    EXPECT_STREQ(c.bootPath, "/vmfs/devices/disks/mpx.vmhba32:C0:T0:L0");
    EXPECT_EQ(c.sizeMb, 7600);
    EXPECT_STREQ(c.vendor, "CVZAV");
    EXPECT_STREQ(d.logPath, kLogUnit);
    // Manufacturer and product strings are joined by a space: "ZAV" and "Dual SD Boot Module".
    EXPECT_STREQ(c.product, "ZAV Dual SD Boot Module");
    EXPECT_STREQ(c.serial, "ZQ0123456789");
    // The log was read through dd at once.
    EXPECT_EQ(d.logLen, 64u * 1024);
    EXPECT_STREQ(c.partNumber, "ZQ-5001-02");
    EXPECT_STREQ(c.firmware, "2.10");
    // The file holds the time of the newest event with a colon and a line break after it, without
    // the session.
    EXPECT_EQ(readFile(kTsFile), "2026:12:20:08:00:05:\n");

    // Without the USB list the two columns stay empty; a log unit whose path
    // leaves /vmfs/devices/ (or climbs out of it) is no log unit.
    for (const char* path : {"/etc/shadow", "/vmfs/devices/../../etc/shadow"}) {
        std::filesystem::remove("/vmfs/devices/usbdevices");
        std::string bad = list;
        // Only the Devfs Path line contains the full path, since the name lines give the unit
        // without its directory. The record stays a fitting log unit in all but the path.
        bad.replace(bad.rfind(kLogUnit), strlen(kLogUnit), path);
        profile.answer("localcli storage core device list", bad);
        netsnmp_arch_usb_init();
        // The boot disk is still found; a refused log unit only leaves the log path and its length
        // empty.
        EXPECT_TRUE(d.present) << path;
        EXPECT_STREQ(d.logPath, "") << path;
        EXPECT_EQ(d.logLen, 0u) << path;
        EXPECT_STREQ(d.cols.product, "") << path;
        EXPECT_STREQ(d.cols.serial, "") << path;
    }

    // A failing device list: no device.
    profile.answer("localcli storage core device list", "", 1);
    netsnmp_arch_usb_init();
    EXPECT_FALSE(d.present);
}

TEST_F(Usb, StartupInformation) {
    // Cards count from 0 in the log and from 1 in failedCard, so a missing SD1 gives 2. A
    // condition of 2 goes with both cards active or the system state given here, and 3 with a card
    // that is on standby or missing.
    struct Case {
        const char* what;
        std::vector<std::string> events;
        long condition, errorCards, failedCard, redundancy;
        uint8_t present0, present1;
    };
    const Case cases[] = {
        // No system state: the cards' states decide; card 1 is standby.
        {"cards", kStartup, 3, 2, -1, 3, 1, 1},
        {"both active",
         {kStartup[0], kStartup[1], kStartup[2], kStartup[3], kStartup[4],
          ev("2026:12:20:08:00:05", 3, "SD1 State: Active")},
         2, 2, -1, 3, 1, 1},
        // The system state ends the scan with everything found.
        {"system state",
         {ev("2026:12:20:07:59:59", 3, "System State: Non-redundant Active"), kStartup[0],
          kStartup[1], kStartup[2], kStartup[3], kStartup[4], kStartup[5]},
         2, 2, -1, 2, 1, 1},
        // Card 1 without an error record; a card 2 record is ignored.
        {"card 1 missing",
         {kStartup[0], kStartup[2],
          ev("2026:12:20:08:00:03", 3, "Error Status SD2 (wl, rl, wc, rc) = (1, 1, 1, 1)")},
         3, 1, 2, 3, 1, 0},
        {"no events", {}, 3, 0, 2, 3, 0, 0},
    };
    for (const Case& c : cases) {
        zav::usb::resetDevice();
        // Has to follow the reset, which would otherwise wipe the initial columns; a case could
        // then also inherit values from the one before it.
        found();
        // The cases share timestamps and the timestamp file is not removed between them. Start-up
        // information must therefore be read from the log whether or not its events are new.
        setLog(c.events);
        get_latest_events();
        const UsbPortRow& r = device().cols;
        EXPECT_EQ(r.condition, c.condition) << c.what;
        EXPECT_EQ(r.errorCards, c.errorCards) << c.what;
        EXPECT_EQ(r.failedCard, c.failedCard) << c.what;
        EXPECT_EQ(r.redundancy, c.redundancy) << c.what;
        EXPECT_EQ(r.present[0], c.present0) << c.what;
        EXPECT_EQ(r.present[1], c.present1) << c.what;
    }
    // The limits and counts of both cards.
    const UsbPortRow& r = device().cols;
    // r was bound before this reset, so the checks rely on the reset clearing the record in place.
    // found() is left out on purpose of the setup: limits and counts come from the log alone.
    zav::usb::resetDevice();
    setLog(kStartup);
    get_latest_events();
    // The index is the card number, and the two elements are copied into a vector so that a
    // failure prints both.
    EXPECT_EQ(std::vector<int>(r.writeLimits, r.writeLimits + 2), (std::vector<int>{40, 41}));
    EXPECT_EQ(std::vector<int>(r.readLimits, r.readLimits + 2), (std::vector<int>{50, 51}));
    EXPECT_EQ(std::vector<int>(r.writeErrors, r.writeErrors + 2), (std::vector<int>{1, 3}));
    EXPECT_EQ(std::vector<int>(r.readErrors, r.readErrors + 2), (std::vector<int>{2, 4}));
    // Start-up records describe a state and are not trap events, however often they are scanned.
    EXPECT_TRUE(g_traps.empty());
}

TEST_F(Usb, EventsAndTheirTraps) {
    found();
    std::vector<std::string> log = kStartup;
    setLog(log);
    // The first scan sets the counts that later errors are compared with: writes 1 and 3, reads 2
    // and 4.
    get_latest_events();
    ASSERT_TRUE(g_traps.empty());
    struct Step {
        std::string text;
        std::vector<int> traps;
        long condition, failedCard, transferCard;
    };
    // The steps build on each other. Trap 1010 stands for a changed read count and 1011 for a
    // changed write count: C0 going from 1 and 2 to 1 and 200 sends only 1010. A transfer error
    // sets transferCard even when the counts are equal. "Active is SD0" makes the other card the
    // failed one, so failedCard is 2.
    const Step steps[] = {
        {"Transfer Error on C1 Write = 3 Read = 4", {}, 3, -1, 2}, // equal counts
        {"Transfer Error on C1 Write = 9 Read = 5", {1010, 1011}, 3, -1, 2},
        {"Transfer Error on C0 Write = 1 Read = 200", {1010}, 3, -1, 1},
        // Counts above 127 compare as read: no trap for an equal one.
        {"Transfer Error on C0 Write = 1 Read = 200", {}, 3, -1, 1},
        {"Transfer Error on C7 Write = 99 Read = 99", {}, 3, -1, 1}, // no such card
        {"Redundancy lost Active is SD0", {1012}, 3, 2, 1},
        {"Redundancy regained", {1013}, 2, -1, 1},
        {"Redundancy lost Active is SD1", {1012}, 3, 1, 1},
        {"Card Sync Failed", {1014}, 3, 1, 1},
    };
    // Starts at 10, later than the start-up events at 05 and with two digits, so the times sort
    // the same as text and as numbers. Each step gets a second of its own and is newer than the
    // last one handled.
    int second = 10;
    for (const Step& s : steps) {
        g_traps.clear();
        log.push_back(ev("2026:12:20:08:00:" + std::to_string(second++), 3, s.text));
        // The whole log is set again with one more event, so a step also proves that the earlier
        // events do not send their traps twice.
        setLog(log);
        get_latest_events();
        const UsbPortRow& r = device().cols;
        EXPECT_EQ(g_traps, s.traps) << s.text;
        EXPECT_EQ(r.condition, s.condition) << s.text;
        EXPECT_EQ(r.failedCard, s.failedCard) << s.text;
        EXPECT_EQ(r.transferCard, s.transferCard) << s.text;
    }
    const UsbPortRow& r = device().cols;
    // The last accepted values remain; the 99 reported for the card that does not exist has
    // reached neither array.
    EXPECT_EQ(r.readErrors[0], 200);
    EXPECT_EQ(r.readErrors[1], 5);
    EXPECT_EQ(r.writeErrors[1], 9);
}

TEST_F(Usb, ScanStopsAndRestarts) {
    found();
    // A burst of many on the first run: each once, in order.
    std::vector<std::string> log;
    // Even numbers give trap 1013 and odd ones 1014, so the first and the last entry show the
    // order as well as the count. The seconds run from 10 to 49, all different.
    for (int i = 0; i < 40; ++i)
        log.push_back(ev("2026:12:20:09:00:" + std::to_string(10 + i), 4,
                         i % 2 ? "Card Sync Failed" : "Redundancy regained"));
    setLog(log);
    get_latest_events();
    ASSERT_EQ(g_traps.size(), 40u);
    EXPECT_EQ(g_traps[0], 1013);
    EXPECT_EQ(g_traps[39], 1014);
    EXPECT_EQ(readFile(kTsFile), "2026:12:20:09:00:49:\n");

    // Nothing new: nothing reported.
    g_traps.clear();
    // The log still holds all 40 events; only the remembered time keeps them from being reported
    // again.
    get_latest_events();
    EXPECT_TRUE(g_traps.empty());

    // An agent restart with the file: only newer events; the file is kept.
    zav::usb::resetDevice();
    // After the reset only the timestamp file, ending at 09:00:49, tells what was reported before.
    // Without it all 41 events would send traps again.
    found();
    log.push_back(ev("2026:12:20:09:00:50", 4, "Card Sync Failed"));
    setLog(log);
    get_latest_events();
    EXPECT_EQ(g_traps, std::vector<int>{1014});

    // A new session: what is newer than the last timestamp is new, and the
    // session moves.
    g_traps.clear();
    // The log now mixes sessions 4 and 5. Only the two events after 09:00:50 may be reported,
    // although neither belongs to the session known so far.
    log.push_back(ev("2026:12:20:10:00:00", 5, "Redundancy lost Active is SD0"));
    log.push_back(ev("2026:12:20:10:00:01", 5, "Redundancy regained"));
    setLog(log);
    get_latest_events();
    EXPECT_EQ(g_traps, (std::vector<int>{1012, 1013}));
    EXPECT_EQ(device().session, 5);
    g_traps.clear();
    // Proves that scanning goes on normally inside the new session once the switch has been made.
    log.push_back(ev("2026:12:20:10:00:02", 5, "Card Sync Failed"));
    setLog(log);
    get_latest_events();
    EXPECT_EQ(g_traps, std::vector<int>{1014});
    EXPECT_EQ(readFile(kTsFile), "2026:12:20:10:00:02:\n");
}

TEST_F(Usb, EventCaps) {
    // 600 events: the newest 512 are taken; a long event is cut to 127.
    std::vector<std::string> log;
    // Minutes run from 10 to 19 and seconds from 10 to 69; the seconds need not be real, just two
    // digits wide and rising. The last event is the long one.
    for (int i = 0; i < 600; ++i)
        log.push_back(ev("2026:12:20:11:" + std::to_string(10 + i / 60) + ":" +
                             std::to_string(10 + i % 60),
                         6, i == 599 ? std::string(300, 'x') : "noise"));
    setLog(log);
    get_latest_events();
    EXPECT_EQ(device().eventCount, 512);
    // The list starts with the newest event, the long one. The 127 characters include the time and
    // session in front of the text.
    EXPECT_EQ(strlen(device().events[0]), 127u);
    // Entry 511 counted back from event 599 is event 88: minute 10 + 88 / 60 = 11 and second 10 +
    // 88 % 60 = 38.
    EXPECT_EQ(std::string(device().events[511]).substr(0, 19), "2026:12:20:11:11:38");
}

TEST_F(Usb, TimestampFileWrittenSafely) {
    found();
    // A link in place of the temporary file is not followed.
    std::filesystem::create_symlink("/tmp/elsewhere", std::string(kTsFile) + ".tmp");
    setLog({ev("2026:12:20:12:00:00", 7, "Card Sync Failed")});
    get_latest_events();
    EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere"));
    // Removing does nothing if the link is already gone. The second run, with no new event in the
    // log, still has to leave the finished file in place.
    std::filesystem::remove(std::string(kTsFile) + ".tmp");
    get_latest_events();
    struct stat st;
    ASSERT_EQ(stat(kTsFile, &st), 0);
    // The mask drops the file type bits; what remains must be exactly 0644, readable by all and
    // writable by the owner.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(readFile(kTsFile), "2026:12:20:12:00:00:\n");
}

TEST(UsbWords, WordsAndSessions) {
    char w[8];
    // Words count from 1 and a run of spaces separates only once, so "bb" is the second word and
    // no empty word lies between.
    EXPECT_TRUE(zav::usb::word("a  bb ccc", 2, w, sizeof w));
    EXPECT_STREQ(w, "bb");
    EXPECT_TRUE(zav::usb::word("a bb 0123456789", 3, w, sizeof w));
    // The field of eight bytes keeps seven characters and the terminator; a word that is cut still
    // counts as found.
    EXPECT_STREQ(w, "0123456"); // cut to the field
    EXPECT_FALSE(zav::usb::word("a bb", 3, w, sizeof w));
    EXPECT_EQ(zav::usb::eventSession("2026:12:20:12:00:00:9:x"), 9);
    // Without the full six time fields there is no session to read, and -1 cannot be mistaken for
    // a session number.
    EXPECT_EQ(zav::usb::eventSession("2026:12:20 garbage"), -1);
}
