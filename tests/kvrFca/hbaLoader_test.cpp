// The HBA-API loader against vendor library variants built from one source.
#include "hbaLoader.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the loader against real shared objects: a test writes a configuration file naming library
// variants, calls HBA_LoadLibrary, and judges the result by slot status, API return values and the
// calls each variant logged. The variants are copied to a fixed directory once, so that their
// paths and modes are known. What an adapter looks like comes from a state file per variant,
// written before the library is asked. Tests that use adapters ask for the count before opening or
// naming one. The loader keeps its libraries between calls, so each test ends with
// HBA_FreeLibrary.
const std::string kLibs = "/tmp/hbalibs/";
const std::string kConf = "/tmp/hba-test.conf";

std::string lib(const std::string& variant) { return kLibs + "lib" + variant + ".so"; }

// Removing the old file first means a symbolic link left at this path is replaced, not written
// through. The stream is a temporary that closes before chmod, which then sets the exact mode
// whatever the umask is.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::remove(path);
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A variant that was never called has no file and gives an empty list, so front() and back() need
// a variant known to have logged something.
std::vector<std::string> calls(const std::string& variant) {
    std::ifstream in("/tmp/fakehba/" + variant + ".calls");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class HbaLoader : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::create_directories(kLibs);
        for (const auto& e : fs::directory_iterator(ZAV_FAKEHBA_DIR)) {
            fs::copy_file(e.path(), kLibs + e.path().filename().string(),
                          fs::copy_options::overwrite_existing);
            // Without write permission for group and others, since the loader refuses libraries
            // that have it.
            chmod((kLibs + e.path().filename().string()).c_str(), 0755);
        }
    }
    void SetUp() override {
        // Old state and calls files go, so the first and last log entries belong to the current
        // test.
        fs::remove_all("/tmp/fakehba");
        fs::create_directories("/tmp/fakehba");
        zav::hba::setConfigPathForTest(kConf.c_str());
    }
    void TearDown() override {
        // Also runs after tests where loading failed or that already freed, so it must cope with
        // having nothing to free.
        HBA_FreeLibrary();
        zav::hba::setConfigPathForTest(nullptr);
    }
    void state(const std::string& variant, const std::string& text) {
        writeFile("/tmp/fakehba/" + variant + ".state", text);
    }
};

// Adapter 0 has no handle key and gets the default 1, while adapter 1 gets 77, so a logged handle
// shows which adapter it belongs to.
const char* kTwoAdapters = "adapters=2\n"
                           "a0.name=fake-0\na0.node=2000001b32a1b2c3\na0.ports=2\n"
                           "a0.p0.wwn=2100001b32a1b2c3\na0.p0.state=2\n"
                           "a0.ext.subsys=0x00e4\na0.ext.bus=0x21\na0.ext.devfn=0x08\n"
                           "a0.ext.segment=0\n"
                           "a1.name=fake-1\na1.handle=77\n";

} // namespace

TEST_F(HbaLoader, ConfigurationLinesAsListed) {
    // The comment, the blank line, the single word and the line with no name before its path take
    // no slot. Tabs, a space, and a trailing blank with a carriage return are all accepted, so
    // "first" to "sixth" become slots 0 to 5.
    std::string text = "# vendor libraries\n"
                       "\n"
                       "lonely\n"
                       "\t" + lib("fakehba_noext") + "\n"
                       "first\t\t" + lib("fakehba") + " \r\n"
                       "second " + lib("fakehba_regfail") + "\n"
                       "third\t" + lib("fakehba_v0") + "\n"
                       "fourth\t" + lib("fakehba_loadfail") + "\n"
                       "fifth\t" + lib("fakehba_noreg") + "\n"
                       "sixth\t/tmp/hbalibs/missing.so\n";
    writeFile(kConf, text);
    // Loading succeeds although only one of the six listed libraries turns out usable.
    ASSERT_EQ(HBA_LoadLibrary(), 0);
    // Slots in the order of the accepted lines.
    EXPECT_EQ(zav::hba::libraryStatus(0), zav::hba::kUsable);
    EXPECT_EQ(zav::hba::libraryStatus(1), zav::hba::kFailed);           // register fails
    EXPECT_EQ(zav::hba::libraryStatus(2), zav::hba::kFailed);           // version 0
    EXPECT_EQ(zav::hba::libraryStatus(3), zav::hba::kFailed);           // LoadLibrary fails
    EXPECT_EQ(zav::hba::libraryStatus(4), zav::hba::kNeverRegistered);  // no register symbol
    EXPECT_EQ(zav::hba::libraryStatus(5), zav::hba::kNeverRegistered);  // cannot be loaded
    EXPECT_EQ(zav::hba::libraryStatus(6), zav::hba::kNeverRegistered);  // no seventh line
    EXPECT_EQ(calls("fakehba").front(), "LoadLibrary 0 ");
}

TEST_F(HbaLoader, RefusesConfigurationOthersMayWrite) {
    // Mode 0664 lets the group write, which is enough to refuse the whole file.
    writeFile(kConf, "first\t" + lib("fakehba") + "\n", 0664);
    EXPECT_EQ(HBA_LoadLibrary(), 1);
    fs::remove(kConf);
    EXPECT_EQ(HBA_LoadLibrary(), 1);
    writeFile("/tmp/hba-real.conf", "first\t" + lib("fakehba") + "\n");
    // The target is a regular file with mode 0644 that would load under its own name, so the link
    // itself is the reason for the refusal.
    fs::create_symlink("/tmp/hba-real.conf", kConf);
    EXPECT_EQ(HBA_LoadLibrary(), 1);
    fs::remove(kConf);
}

TEST_F(HbaLoader, RefusesRelativeOrWritableLibraries) {
    // A copy of the working library, so its mode 0775 is all that sets it apart from the good one.
    fs::copy_file(lib("fakehba"), "/tmp/hbalibs/libwritable.so",
                  fs::copy_options::overwrite_existing);
    chmod("/tmp/hbalibs/libwritable.so", 0775);
    writeFile(kConf, "rel\thbalibs/libfakehba.so\nwritable\t/tmp/hbalibs/libwritable.so\n"
                     "good\t" + lib("fakehba") + "\n");
    ASSERT_EQ(HBA_LoadLibrary(), 0);
    // Refused lines take no slot; the good one is the first.
    EXPECT_EQ(zav::hba::libraryStatus(0), zav::hba::kUsable);
    EXPECT_EQ(zav::hba::libraryStatus(1), zav::hba::kNeverRegistered);
}

// A loader handle holds the slot in its upper 16 bits and the vendor's handle below: slot 0 with
// 77 is 77. Each slot remembers just the vendor handle opened last, and calls are passed on with
// that one.
TEST_F(HbaLoader, AdaptersHandlesAndTheLatestVendorHandle) {
    state("fakehba", kTwoAdapters);
    writeFile(kConf, "first\t" + lib("fakehba") + "\n");
    ASSERT_EQ(HBA_LoadLibrary(), 0);
    ASSERT_EQ(HBA_GetNumberOfAdapters(), 2u);
    char name[zav::hba::kHbaAdapterNameSize];
    ASSERT_EQ(HBA_GetAdapterName(1, name), HBA_STATUS_OK);
    EXPECT_STREQ(name, "fake-1");
    // Two adapters have indexes 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(HBA_GetAdapterName(2, name), HBA_STATUS_ERROR_ILLEGAL_INDEX);
    EXPECT_EQ(HBA_OpenAdapter("fake-9"), 0u);

    HBA_HANDLE first = HBA_OpenAdapter("fake-0");
    EXPECT_EQ(first, 1u); // slot 0, vendor handle 1
    HBA_HANDLE second = HBA_OpenAdapter("fake-1");
    EXPECT_EQ(second, 77u);
    HBA_ADAPTERATTRIBUTES a{};
    // The first adapter's handle now reaches the library with the second's.
    EXPECT_EQ(HBA_GetAdapterAttributes(first, &a), HBA_STATUS_OK);
    EXPECT_EQ(calls("fakehba").back(), "GetAdapterAttributes 77 ");

    // The upper half here is 32, outside the slot range, while 1 in the next line is a valid slot
    // with no library in it; the two get different errors.
    EXPECT_EQ(HBA_GetAdapterAttributes(32u << 16, &a), HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(HBA_GetAdapterAttributes(1u << 16, &a), HBA_STATUS_ERROR); // empty slot

    char path[zav::hba::kLibraryPathSize];
    HBA_HANDLE vendor = 0;
    EXPECT_NE(HBA_GetLibraryPath(0, path, &vendor), nullptr);
    EXPECT_EQ(path, lib("fakehba"));
    // The slot's latest vendor handle, not the 1 that the first open returned.
    EXPECT_EQ(vendor, 77u);
    EXPECT_EQ(HBA_GetLibraryPath(2, path, &vendor), nullptr);
}

TEST_F(HbaLoader, VendorHandleZeroIsNoAdapter) {
    // The library finds this adapter and returns its handle 0, which is also the value for a
    // failed open. It is therefore counted but cannot be opened.
    state("fakehba", "adapters=1\na0.name=fake-0\na0.handle=0\n");
    writeFile(kConf, "first\t" + lib("fakehba") + "\n");
    ASSERT_EQ(HBA_LoadLibrary(), 0);
    ASSERT_EQ(HBA_GetNumberOfAdapters(), 1u);
    EXPECT_EQ(HBA_OpenAdapter("fake-0"), 0u);
}

TEST_F(HbaLoader, MissingEntryPointIsNotSupported) {
    // This variant leaves three handlers null in its table. Opening still works, so the errors
    // below come from the individual calls.
    state("fakehba_missing", "adapters=1\na0.name=m-0\n");
    writeFile(kConf, "m\t" + lib("fakehba_missing") + "\n");
    ASSERT_EQ(HBA_LoadLibrary(), 0);
    ASSERT_EQ(HBA_GetNumberOfAdapters(), 1u);
    HBA_HANDLE h = HBA_OpenAdapter("m-0");
    ASSERT_NE(h, 0u);
    HBA_ADAPTERATTRIBUTES a;
    HBA_PORTATTRIBUTES p;
    HBA_PORTSTATISTICS s;
    EXPECT_EQ(HBA_GetAdapterAttributes(h, &a), HBA_STATUS_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(HBA_GetAdapterPortAttributes(h, 0, &p), HBA_STATUS_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(HBA_GetPortStatistics(h, 0, &s), HBA_STATUS_ERROR_NOT_SUPPORTED);
}

TEST_F(HbaLoader, LongVendorNamesAreCut) {
    // The library fills all 256 bytes with 'N' and no NUL. Getting 255 back shows the loader ends
    // the name itself.
    std::string longName(300, 'N');
    state("fakehba", "adapters=1\na0.name=" + longName + "\n");
    writeFile(kConf, "first\t" + lib("fakehba") + "\n");
    ASSERT_EQ(HBA_LoadLibrary(), 0);
    ASSERT_EQ(HBA_GetNumberOfAdapters(), 1u);
    char name[zav::hba::kHbaAdapterNameSize];
    ASSERT_EQ(HBA_GetAdapterName(0, name), HBA_STATUS_OK);
    EXPECT_EQ(std::string(name), std::string(255, 'N'));
}

TEST_F(HbaLoader, MakerExtension) {
    // In the last message 0x1 is first the vendor handle of adapter 0 and then HBA_STATUS_ERROR,
    // the status that variant returns.
    struct Case {
        const char* variant;
        int result;
        const char* message;
    } cases[] = {
        {"fakehba", 0, "pass"},
        {"fakehba_noext", -2, "unable to dlsym for KVRFC_GetAdapterAttributes2"},
        {"fakehba_extfail", -3, "fail to read adapter attribs, adapterHandle 0x1, retStatus 0x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        state(c.variant, kTwoAdapters);
        writeFile(kConf, std::string("x\t") + lib(c.variant) + "\n");
        ASSERT_EQ(HBA_LoadLibrary(), 0);
        ASSERT_EQ(HBA_GetNumberOfAdapters(), 2u);
        ASSERT_EQ(HBA_OpenAdapter("fake-0"), 1u);
        HBA_HANDLE vendor = 0;
        // The path buffer may be null when only the library pointer and vendor handle are wanted.
        // The extension is called directly in the library, so it needs the vendor's handle rather
        // than the loader's.
        void* dl = HBA_GetLibraryPath(0, nullptr, &vendor);
        // Starting values that differ from the expected 0xE4 and 0, so an output that was never
        // written shows up.
        HBA_UINT32 subsys = 0xDEAD;
        HBA_UINT8 bus = 0, devfn = 0, segment = 9;
        char message[128];
        EXPECT_EQ(getMorvikPCIInfo(dl, vendor, &subsys, &bus, &devfn, &segment, message), c.result);
        EXPECT_STREQ(message, c.message);
        if (c.result == 0) {
            EXPECT_EQ(subsys, 0xE4u);
            EXPECT_EQ(bus, 0x21);
            EXPECT_EQ(devfn, 0x08);
            EXPECT_EQ(segment, 0);
        } else {
            EXPECT_EQ(subsys, 0xDEADu);
        }
        // Frees this variant before the next pass loads another; dl must not be used after this.
        HBA_FreeLibrary();
    }
}

TEST_F(HbaLoader, FreeCallsEachUsableLibraryOnce) {
    // Both libraries register, but the second fails its LoadLibrary call and so never becomes
    // usable.
    writeFile(kConf, "a\t" + lib("fakehba") + "\nb\t" + lib("fakehba_loadfail") + "\n");
    ASSERT_EQ(HBA_LoadLibrary(), 0);
    EXPECT_EQ(HBA_FreeLibrary(), HBA_STATUS_OK);
    // A freed slot reads as failed, not as never registered.
    EXPECT_EQ(zav::hba::libraryStatus(0), zav::hba::kFailed);
    EXPECT_EQ(calls("fakehba").back(), "FreeLibrary 0 ");
    EXPECT_EQ(calls("fakehba_loadfail").back(), "LoadLibrary 0 "); // never freed: not usable
    EXPECT_EQ(HBA_GetNumberOfAdapters(), 0u);
}
