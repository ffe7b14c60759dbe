// BMC generation detection: the PCI id sets, then the BMC's own status.
#include "detect.h"
#include "drax.h"
#include "vnic.h"
#include "klixTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using zavtest::FastClock;
using zavtest::KlixSimTest;

namespace {

constexpr const char* kAppId = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";

// Builds the listing of one card with two PCI functions, each repeating the given subdevice ids.
// One subdevice id gives five different ids in total; without the second function there are four.
std::string Listing(const std::vector<std::string>& subDevices, bool bothFunctions = true) {
    std::string out;
    for (const char* dev : {"0x3306", "0x3307"}) {
        if (!bothFunctions && std::string(dev) == "0x3307")
            continue;
        out += "   Vendor ID: 0x103c\n   Device ID: " + std::string(dev) +
               "\n   SubVendor ID: 0x1590\n";
        for (const std::string& s : subDevices)
            out += "   SubDevice ID: " + s + "\n";
    }
    return out;
}

TEST(DetectPci, IdSets) {
    const struct {
        std::string listing;
        uint32_t code;
    } cases[] = {
        {Listing({"0x04bd"}), 101},           {Listing({"0x03ba"}), 7},
        {Listing({"0x03ba", "0x04bd"}), 101},                                  // set 2 wins
        {Listing({"0x00e4"}), 100},                                            // 5 of set 3's 6 ids
        {Listing({"0x00e4", "0x027f"}), 100}, {Listing({"0x00e4"}, false), 0}, // 4 of 6
        {Listing({"0x04bd"}, false), 0},      {"", 0},
    };
    for (const auto& t : cases)
        EXPECT_EQ(MatchPciListing(t.listing.data(), t.listing.size()), t.code) << t.listing;
    // A device text describes a single function, so one match of vendor, device and subsystem is
    // enough here, unlike in a listing. Another vendor gives 0.
    EXPECT_EQ(MatchDeviceText("PCI\\VEN_103C&DEV_3306&SUBSYS_04BD1590"), 101u);
    EXPECT_EQ(MatchDeviceText("PCI\\VEN_103C&DEV_3307&SUBSYS_03BA1590"), 7u);
    EXPECT_EQ(MatchDeviceText("PCI\\VEN_8086&DEV_3306&SUBSYS_04BD1590"), 0u);
}

class Detect : public KlixSimTest {
  protected:
    void SetUp() override {
        ::mkdir(kProfile, 0700);
        // The answer names pci.txt, which Pci() writes, so a test has to call Pci() before
        // DetectVYR.
        std::ofstream(std::string(kProfile) + "/commands.json")
            << "{\"esxcli hardware pci list\": {\"stdout\": \"pci.txt\"}}";
        setenv("ZAV_PROFILE", kProfile, 1);
        Vyr::ForgetCachedGeneration();
    }
    void TearDown() override {
        FastClock::Remove();
        KlixEnableSecurity();
    }
    void Pci(const std::string& text) { std::ofstream(std::string(kProfile) + "/pci.txt") << text; }
    static constexpr const char* kProfile = "/tmp/detect-profile";
};

TEST_F(Detect, OlderGenerationAsksTheBmc) {
    bmc = std::make_unique<zavtest::BmcSim>(6);
    // The listing alone would give 100; the expected 6 and state 2 come from the simulated BMC.
    SetBmc(6, "\"security_state\": 2");
    FastClock::Install();
    Pci(Listing({"0x00e4"}));
    uint32_t code = 0, state = 0;
    EXPECT_EQ(DetectVYR(kAppId, &code, &state), CVSRV_RC_Success);
    EXPECT_EQ(code, 6u);
    EXPECT_EQ(state, 2u);
}

TEST_F(Detect, NewerGenerationNeedsNoBmc) {
    FastClock::Install();
    Pci(Listing({"0x04bd"}));
    // state starts at 9 so that the 0 checked below proves it was written.
    uint32_t code = 0, state = 9;
    EXPECT_EQ(DetectVYR(kAppId, &code, &state), CVSRV_RC_Success);
    EXPECT_EQ(code, 101u);
    EXPECT_EQ(state, 0u);
}

TEST_F(Detect, UnreachableBmcLeaves100AndFails) {
    FastClock::Install();
    Pci(Listing({"0x00e4"}));
    uint32_t code = 0, state = 0;
    // The code from the PCI ids stays in place on failure, so a caller must look at the return
    // value before using it.
    EXPECT_EQ(DetectVYR(kAppId, &code, &state), -1);
    EXPECT_EQ(code, 100u);
}

TEST_F(Detect, EmptyListingRetriesThenFallsBackToTheVnic) {
    FastClock::Install();
    VNIC::SetTiming({10000, 10000, &FastClock::Sleep});
    Pci("");
    uint32_t code = 0, state = 0;
    // Nothing answers on the vNIC: the default address is tried three times.
    EXPECT_EQ(DetectVYR(kAppId, &code, &state), CVSRV_RC_VnicConnectFailure);
    // Waits fall between attempts, not after the last one, so 10 attempts make 9 waits and 3 make
    // 2.
    EXPECT_EQ(FastClock::Count(10000), 9u + 2u); // 10 PCI attempts, 3 vNIC ones
    // The timing outlives the test, so it is reset before the test ends. The id in the next call
    // is one character short and must be refused as a parameter error.
    VNIC::SetTiming({});
    EXPECT_EQ(DetectVYR("77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf", &code, &state),
              CVSRV_RC_InvalidParameter);
}

} // namespace
