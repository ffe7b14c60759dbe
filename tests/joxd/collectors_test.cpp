// The health-log daemon's host data parsers, its schedules, the token FIFO
// and the boot marker. Expected values are worked out by hand from the
// reference layouts of the host commands.
#include "blackbox.h"
#include "collectors.h"
#include "feeders.h"
#include "joxdv.h"

#include "feederSim.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Values come back in hundredths. Digits past the second are cut, not rounded: "1.234" gives 123,
// while "0.5" is filled up to 50. A leading blank or quote is skipped; text without a number
// fails.
TEST(Parsers, HundredthsOfDecimals) {
    struct {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {{"0.05", true, 5},  {"0.5", true, 50},   {"1.234", true, 123}, {"2", true, 200},
                 {" 0.02", true, 2}, {"\"12.5", true, 1250}, {"x1", false, 0},  {"", false, 0}};
    for (auto& c : cases) {
        // Compared only after success, so a failed parse is free to leave any value behind.
        uint32_t v = 0;
        EXPECT_EQ(ParseHundredths(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(Parsers, LoadsFoundByTheirLabels) {
    // The captured layout: no heading, labels without spaces, 1, 15, 5.
    std::vector<std::string> captured = {"   Load1Minute: 0.02", "   Load15Minutes: 0.03",
                                         "   Load5Minutes: 0.01"};
    std::vector<std::string> spaced = {"Load", "   Load 1 Minute: 1.25", "   Load 15 Minutes: 0.5",
                                       "   Load 5 Minutes: 10.75"};
    // The fields are in the order 1, 5, 15, while the listings print 1, 15, 5. A parser that went
    // by position would swap the last two.
    struct {
        std::vector<std::string>* lines;
        uint32_t l1, l5, l15;
    } cases[] = {{&captured, 2, 1, 3}, {&spaced, 125, 1075, 50}};
    for (auto& c : cases) {
        // 9 occurs in no expected result, so an output that was never written shows up.
        uint32_t l1 = 9, l5 = 9, l15 = 9;
        // Blanks do not count when labels are compared, so this finds "Load1Minute" as well. It
        // must not settle for the line of the 15 minutes, which begins with the same "Load1".
        EXPECT_TRUE(FindLabelledHundredths(*c.lines, "Load 1 Minute", &l1));
        EXPECT_TRUE(FindLabelledHundredths(*c.lines, "Load 5 Minutes", &l5));
        EXPECT_TRUE(FindLabelledHundredths(*c.lines, "Load 15 Minutes", &l15));
        EXPECT_EQ(l1, c.l1);
        EXPECT_EQ(l5, c.l5);
        EXPECT_EQ(l15, c.l15);
    }
    uint32_t v = 0;
    EXPECT_FALSE(FindLabelledHundredths({}, "Load 1 Minute", &v));
}

// Used memory is the physical estimate less the free part. Kilobytes are divided by 1024 and the
// rest is dropped: 70056528 / 1024 is 68414.58 and gives 68414.
TEST(Parsers, MemoryFiguresInMegabytes) {
    MemoryUsage m;
    bool found = false;
    ParseMemoryComprehensive({"Comprehensive {", "   Physical memory estimate:134045160 KB",
                              "   Given to VMKernel:134045160 KB", "   Free:70056528 KB", "}"},
                             &m, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(m.physUsed, 62488u); // (134045160 - 70056528) / 1024
    EXPECT_EQ(m.physFree, 68414u);
    // Fills the other half of the same structure, also from kilobytes: 12582912 / 1024 = 12288
    // reserved and 52428800 / 1024 = 51200 available.
    ParseMemStats({"   reserved-memory:12582912", "   available-memory:52428800"}, &m, &found);
    EXPECT_EQ(m.virtUsed, 12288u);
    EXPECT_EQ(m.virtFree, 51200u);
    // A 3 TiB host does not wrap.
    ParseMemoryComprehensive({"   Physical memory estimate:3221225472 KB", "   Free:1048576 KB"}, &m,
                             &found);
    // (3221225472 - 1048576) / 1024. The estimate is above 2147483647, so a signed 32-bit value
    // would turn negative on the way.
    EXPECT_EQ(m.physUsed, 3144704u);
}

// The dashed line marks where the columns are, so the parser needs it: the heading alone gives no
// volumes. The second volume has exactly 2^20 bytes and is still reported in bytes, while the
// first is converted to megabytes.
TEST(Parsers, FilesystemListByTheDashedColumns) {
    std::vector<std::string> lines = {
        "Mount Point                                        Volume Name                                 UUID                                 Mounted  Type              Size            Free",
        "-------------------------------------------------  ------------------------------------------  -----------------------------------  -------  ------  --------------  --------------",
        "/vmfs/volumes/6314fb31-cbf77190-ea99-0a1b2c3d4e5f  bulk_6t                                     6314fb31-cbf77190-ea99-0a1b2c3d4e5f     true  VMFS-6   6001143054336   3758807318528",
        "/vmfs/volumes/63972d60-cbc9a7ec-9a08-5f4e3d2c1b0a  OSDATA-6                                    63972d60-cbc9a7ec-9a08-5f4e3d2c1b0a     true  VFFS           1048576          524288",
    };
    std::vector<Volume> v = ParseFilesystemList(lines);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].index, 0);
    EXPECT_STREQ(v[0].name, "bulk_6t");
    EXPECT_STREQ(v[0].uuid, "6314fb31-cbf77190-ea99-0a1b2c3d4e5f");
    EXPECT_EQ(v[0].capacity, 5723136u); // 6001143054336 / 2^20
    EXPECT_STREQ(v[0].unit, "MB");
    EXPECT_EQ(v[1].index, 1);
    EXPECT_EQ(v[1].capacity, 1048576u);
    EXPECT_STREQ(v[1].unit, "Bytes");
    EXPECT_TRUE(ParseFilesystemList({lines[0]}).empty());

    std::vector<std::string> df = {
        "Filesystem           Bytes          Used     Available Use% Mounted on",
        "VMFS-6       6001143054336 2242335735808 3758807318528  37% /vmfs/volumes/6314fb31-cbf77190-ea99-0a1b2c3d4e5f",
        "VMFS-6        980594720768    1525678080  979069042688   1% /vmfs/volumes/elsewhere"};
    // Cleared first, so that a mark seen below can only come from ApplyDfUsage.
    for (Volume& x : v)
        x.changed = 0;
    // Rows are matched to volumes by the mount point. The row for "elsewhere" belongs to no volume
    // and is ignored, and the second volume has no row and stays unmarked.
    EXPECT_EQ(ApplyDfUsage(df, &v), 1);
    EXPECT_EQ(v[0].usage, 37);
    EXPECT_EQ(v[0].changed, 1);
    EXPECT_EQ(v[1].changed, 0);
    // The same figures again change nothing, so the result is 0.
    EXPECT_EQ(ApplyDfUsage(df, &v), 0);
}

// The line "2" has too few words and is dropped, which leaves three processes. The first line has
// only four words, and its last one is taken as the command.
TEST(Parsers, ProcessesModulesAndTheirFiles) {
    std::vector<ProcessLine> p = ParsePsLines(
        {"WID CID WorldName User Command", "1 0 idle1 root", "2", "3 1 vmsyslogd root /bin/x",
         "4 2 last root /sbin/last"});
    ASSERT_EQ(p.size(), 3u); // the heading only once, the last line included
    EXPECT_EQ(p[0].name, "idle1");
    EXPECT_EQ(p[0].command, "root");
    EXPECT_EQ(p[2].name, "last");
    EXPECT_TRUE(ParsePsLines({"WID CID WorldName User Command"}).empty());

    ModuleInfo m = ParseModuleGet({"   Module: vfat", "   Module File: /usr/lib/vmware/vmkmod/vfat",
                                   "   Version: 8.0.3-0.0.24022510 extra"});
    EXPECT_EQ(m.file, "/usr/lib/vmware/vmkmod/vfat");
    EXPECT_EQ(m.version, "8.0.3-0.0.24022510");
    // Without a "Module File" line the file stays empty; the "Module" line must not be mistaken
    // for it.
    EXPECT_TRUE(ParseModuleGet({"   Module: chardevs", "   Version: 1"}).file.empty());
    EXPECT_EQ(ParseModuleList({"Name Is Loaded", "---- --", "vmkernel true", "vfat true"}),
              (std::vector<std::string>{"vmkernel", "vfat"}));
    EXPECT_STREQ(ServiceVendor("qrndv"), "Corvale");
    EXPECT_STREQ(ServiceVendor("hostd"), "VMware");
}

// Debian's stat prints the same text for the same file.
TEST(Parsers, ModificationTimeAsStatPrintsIt) {
    const char* path = "/tmp/jox-stamp";
    FILE* f = fopen(path, "w");
    fclose(f);
    // Sets access and modification time to one fixed moment with nine different digits after the
    // second, so lost or badly padded nanoseconds would show.
    struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
    FILE* p = popen("/usr/bin/stat -c %y /tmp/jox-stamp", "r");
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    std::string expected(line);
    // stat ends its line with a newline, which ModificationTime does not return.
    expected.erase(expected.find_last_not_of('\n') + 1);
    EXPECT_EQ(ModificationTime(path), expected);
    // The whole text is one file name that does not exist, hence the empty result. The missing
    // canary shows that the part after the semicolon was not run as a command.
    EXPECT_EQ(ModificationTime("/tmp/none;touch /tmp/jox-canary"), "");
    EXPECT_NE(access("/tmp/jox-canary", F_OK), 0);
}

// A command without '/' is looked for under /sbin, /bin, /etc and
// /etc/init.d; a line without a command has no timestamp (not /sbin's).
TEST(Parsers, ServiceTimestampByCommand) {
    EXPECT_EQ(ServiceTimestamp(""), "");
    EXPECT_EQ(ServiceTimestamp("/tmp/jox-none"), "");
    EXPECT_EQ(ServiceTimestamp("jox-none"), "");
    EXPECT_EQ(ServiceTimestamp("/bin/sh"), ModificationTime("/bin/sh"));
    // Checked first, as the comparison below would also hold between two empty texts.
    EXPECT_NE(ServiceTimestamp("sh"), "");
    // /sbin comes before /bin in the search, so the expected file depends on whether this machine
    // has /sbin/sh.
    EXPECT_EQ(ServiceTimestamp("sh"), ModificationTime(access("/sbin/sh", F_OK) == 0 ? "/sbin/sh"
                                                                                    : "/bin/sh"));
}

TEST(Parsers, ProcessorCellsCarriedAcrossPieces) {
    const std::string text =
        "\"(PDH-CSV 4.0) (UTC)(0)\",\"\\\\h\\Memory\\x\",\"\\\\h\\Physical Cpu(0)\\% Processor Time\","
        "\"\\\\h\\Physical Cpu(1)\\% Processor Time\",\"\\\\h\\Physical Cpu(0)\\% Util Time\","
        "\"\\\\h\\Physical Cpu(1)\\% Util Time\"\n"
        "\"12/26/2026 16:00:00\",\"0.00\",\"12.5\",\"40.2\",\"55.5\",\"180.9\"\n";
    // Pieces of 1, 2 and 7 bytes split cells, quotes and line ends at different places; 1024
    // delivers the whole text at once. The result must be the same each time.
    for (size_t piece : {1u, 2u, 7u, 1024u}) {
        EsxtopSampler s(2);
        for (size_t i = 0; i < text.size(); i += piece)
            s.Feed(text.data() + i, std::min(piece, text.size() - i));
        ProcessorSample sample;
        ASSERT_TRUE(s.Finish(&sample)) << piece;
        EXPECT_EQ(sample.used, (std::vector<uint8_t>{13, 40})) << piece;
        EXPECT_EQ(sample.util, (std::vector<uint8_t>{56, 100})) << piece;
    }
    // A data line shorter than its heading leaves the rest 0.
    EsxtopSampler shortLine(2);
    // Keeps the heading with its newline and adds a line of three cells. The 7 falls under
    // processor 0's first column, and no cell is left for the other three.
    std::string cut = text.substr(0, text.find('\n') + 1) + "\"t\",\"0\",\"7\"\n";
    shortLine.Feed(cut.data(), cut.size());
    ProcessorSample sample;
    ASSERT_TRUE(shortLine.Finish(&sample));
    EXPECT_EQ(sample.used, (std::vector<uint8_t>{7, 0}));
    EXPECT_EQ(sample.util, (std::vector<uint8_t>{0, 0}));
    EsxtopSampler none(2);
    none.Feed("\"a\",\"b\"\n", 8);
    EXPECT_FALSE(none.Finish(&sample));
    // Rounds to the nearest whole number and holds it between 0 and 100: 12.49 gives 12, 99.5
    // gives 100. Text that is no number counts as 0.
    for (auto [cell, value] : std::vector<std::pair<const char*, int>>{
             {"12.49", 12}, {"-3", 0}, {"250", 100}, {"abc", 0}, {"\"99.5", 100}})
        EXPECT_EQ(PercentByte(cell), value) << cell;
}

TEST(Schedule, FirstAfterTheDelayThenEveryInterval) {
    struct {
        unsigned interval;
        std::vector<unsigned> due;
    } cases[] = {{45, {300, 345, 390}}, {600, {600, 1200}}, {20, {300, 330, 360}}, {0, {}}};
    for (auto& c : cases) {
        JoxSchedule s(c.interval);
        std::vector<unsigned> due;
        // Each Cycle call stands for 15 seconds, with t as the time reached. Interval 45 is first
        // due at 300, then at 345. Interval 20 is no multiple of 15 and comes due every 30
        // seconds; 600 is longer than the delay and starts at 600.
        for (unsigned t = 15; t <= 1200; t += 15)
            if (s.Cycle())
                due.push_back(t);
        due.resize(std::min(due.size(), c.due.size()));
        EXPECT_EQ(due, c.due) << c.interval;
    }
}

class TokenFifo : public ::testing::Test {
  protected:
    // The results of mkdir are ignored because the directories may exist already. A leftover at
    // the path is removed, so each test decides what receive_token finds there.
    void SetUp() override {
        mkdir("/opt/zavdv", 0755);
        mkdir("/opt/zavdv/tmp", 0755);
        unlink(kTokenFifo);
    }
    void TearDown() override { unlink(kTokenFifo); }
};

TEST_F(TokenFifo, AWriterHandsOverTheToken) {
    // receive_token creates the FIFO itself, so the writer waits for it, up to 200 times 10 ms.
    // Opening without O_CREAT keeps the writer from putting a plain file there, and the open
    // blocks until a reader is present.
    std::thread writer([] {
        for (int i = 0; i < 200; ++i) {
            struct stat st;
            if (stat(kTokenFifo, &st) == 0 && S_ISFIFO(st.st_mode))
                break;
            usleep(10000);
        }
        int fd = open(kTokenFifo, O_WRONLY);
        if (fd >= 0) {
            ASSERT_EQ(write(fd, "tok-123\n", 8), 8);
            close(fd);
        }
    });
    char token[256];
    receive_token(token, sizeof token);
    writer.join();
    // The newline sent with the token is not part of it.
    EXPECT_STREQ(token, "tok-123");
}

TEST_F(TokenFifo, AnythingButOurFifoIsNeverRead) {
    FILE* f = fopen(kTokenFifo, "w");
    fputs("planted", f);
    fclose(f);
    // Starts with a text of its own, so the empty result shows that receive_token clears the
    // buffer when it refuses the path.
    char token[256] = "x";
    receive_token(token, sizeof token);
    EXPECT_STREQ(token, "");
    unlink(kTokenFifo);
    FILE* target = fopen("/tmp/jox-target", "w");
    fputs("planted", target);
    fclose(target);
    // The path is now a link to a plain file with contents, which must be refused just like the
    // plain file before.
    ASSERT_EQ(symlink("/tmp/jox-target", kTokenFifo), 0);
    receive_token(token, sizeof token);
    EXPECT_STREQ(token, "");
}

class BootMarker : public zavtest::FeederSimTest {
  protected:
    void SetUp() override {
        // A marker left by an earlier run would suppress the first boot record, so it goes before
        // the base class starts the simulator.
        unlink(kBootMarker);
        unlink("/tmp/jox-boot-target");
        FeederSimTest::SetUp();
    }
    void TearDown() override {
        FeederSimTest::TearDown();
        unlink(kBootMarker);
    }
    // Counts the boot records since the simulator started, so the numbers in the test add up from
    // call to call. The pause gives the last record time to reach the log.
    size_t BootRecords() {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return bmc->requests({"\"event\": \"record\"", "\"code_name\": \"OS Boot\""}).size();
    }
};

TEST_F(BootMarker, OncePerBootAndAPlantedLinkIsNotFollowed) {
    // The link points to a file that does not exist; had the daemon written through it, the target
    // would appear.
    ASSERT_EQ(symlink("/tmp/jox-boot-target", kBootMarker), 0);
    LOG_OS_BOOT();
    EXPECT_EQ(BootRecords(), 1u); // a link is no marker
    EXPECT_NE(access("/tmp/jox-boot-target", F_OK), 0);
    unlink(kBootMarker);
    LOG_OS_BOOT();
    EXPECT_EQ(BootRecords(), 2u);
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report its target.
    ASSERT_EQ(lstat(kBootMarker, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The marker is now a regular file of our own, so this call adds no record.
    LOG_OS_BOOT();
    EXPECT_EQ(BootRecords(), 2u);
    // Another owner's file is not ours either.
    if (chown(kBootMarker, 1000, 1000) == 0) {
        // Reached only when chown succeeded, which takes the right to give files away. The marker
        // then belongs to user 1000, does not count, and the boot is recorded again.
        LOG_OS_BOOT();
        EXPECT_EQ(BootRecords(), 3u);
    }
}

} // namespace
