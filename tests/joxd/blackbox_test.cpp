// Blackbox client library against the simulated BMC's health-log service:
// request layouts, parameter checks, both transports and the key proof.
#include "blackbox.h"
#include "joxKeySettings.h"

#include "../hostutil/bmcSim.h"
#include "../hostutil/vnicSession.h"
#include "klixSecurity.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using zavtest::BmcSim;

namespace {

// Takes two digits at a time, so an odd last digit is dropped: "0a1" gives the single byte 0x0A.
// std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies instead of casting, so off need not be aligned. The bytes are read in host order: 01 02
// 03 04 gives 0x04030201 on a little-endian machine. The length is not checked here; callers must
// know that off + 4 lies inside b.
uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// Reads up to the first zero byte, so a match also proves that the text is terminated where it
// should end. The buffer must hold a zero at or after off.
std::string Text(const std::vector<uint8_t>& b, size_t off) {
    return std::string(reinterpret_cast<const char*>(b.data() + off));
}

// Fixture for the channel transport: no token is set, and the simulator runs as generation 6, the
// number that the control messages of these tests repeat.
class ChannelMode : public ::testing::Test {
  protected:
    void SetUp() override {
        // The simulator has to exist before the library is initialised, because
        // InitBlackboxLibrary opens the channel to it. The result 1 is the count of users, so a
        // count left over from an earlier test fails here.
        bmc = std::make_unique<BmcSim>(6);
        KlixDisableSecurity();
        ASSERT_EQ(InitBlackboxLibrary(), 1);
    }
    // googletest runs this even when an assertion in SetUp failed. The simulator is still alive at
    // this point, as the member goes away with the fixture later, so the library closes its
    // channel against a running peer. Security is switched back on for the tests that follow.
    void TearDown() override {
        TerminateBlackboxLibrary();
        KlixEnableSecurity();
    }
    // The service-17 packets the BMC received, oldest first.
    std::vector<std::vector<uint8_t>> Requests() const {
        std::vector<std::vector<uint8_t>> out;
        for (const std::string& e : bmc->requests({"\"event\": \"request\"", "\"service\": 17"}))
            out.push_back(FromHex(BmcSim::text(e, "data")));
        return out;
    }
    // Matches on the text of the logged event, so the blank after the colon is part of the
    // pattern.
    std::vector<std::string> Events(const std::string& what) const {
        return bmc->requests({"\"event\": \"" + what + "\""});
    }
    int NewClass() { return AllocateBlackboxClass("ZAV"); }
    std::unique_ptr<BmcSim> bmc;
};

// One row of the layout table: a call and what its packet must contain. Offsets count from the
// start of the packet, header included, and bytes that a row does not list are not compared.
struct Layout {
    const char* name;
    std::function<int()> call;
    uint32_t group, function;
    std::vector<std::pair<size_t, uint32_t>> words;
    std::vector<std::pair<size_t, std::string>> texts;
};

// Runs each operation once and compares the raw packet that reached the BMC with its row. The rows
// hold the wire layout as numbers, so a change to the request structures shows up here even if
// both sides of the library still agree.
TEST_F(ChannelMode, EachOperationLaysOutItsRequest) {
    int cls = NewClass();
    ASSERT_GE(cls, 1);
    int handle = -1;
    ASSERT_EQ(RegisterBlackboxFeeder("ZAV", cls, 0x2000000, 976, &handle), 0);
    // Ten descriptors of 96 bytes are the longest list the library takes; eleven, 1056 bytes, are
    // refused in ParameterChecksSendNothing. The list starts at offset 28 and so ends at 988,
    // inside the 1008-byte packet.
    uint8_t descriptors[960];
    for (int i = 0; i < 10; ++i) {
        std::memset(descriptors + i * 96, 0, 96);
        descriptors[i * 96] = 0x84;
        descriptors[i * 96 + 1] = static_cast<uint8_t>(cls);
        // Gives each descriptor its own number, so the row can tell the last one from the others:
        // 100 + 9 is 0x6D, expected at offset 28 + 9 * 96 = 892.
        descriptors[i * 96 + 2] = static_cast<uint8_t>(100 + i);
    }
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    const uint32_t filters[3] = {7, 8, 9};
    uint32_t out = 0;
    uint8_t entry[72];
    // Longer than the whole packet. The directory name starts at offset 16, which leaves 1008 - 16
    // = 992 bytes: 991 characters and the closing zero.
    std::string longName(1200, 'd');
    // The calls capture the locals above by reference, so those must outlive the table. The array
    // feeder row passes flags 0 and expects 0x8000000 at offset 52: the library adds that flag
    // itself. Names of 31 characters come from 32-byte fields that keep room for the closing zero.
    std::vector<Layout> table = {
        {"array feeder", [&] { int a; return RegisterBlackboxArrayFeeder("ZAV", cls, 0, 2, 256, &a); },
         2, 1, {{48, uint32_t(cls)}, {52, 0x8000000}, {56, 2}, {60, 256}}, {{16, "ZAV"}}},
        {"feeder name cut to 31", [&] { int h; return RegisterBlackboxFeeder(std::string(40, 'n').c_str(), cls, 1, 8, &h); },
         2, 1, {{52, 1}, {56, 8}, {60, 0}}, {{16, std::string(31, 'n')}}},
        {"unregister", [&] { return UnregisterBlackboxFeeder(77); }, 2, 2, {{16, 77}}, {}},
        {"code", [&] { return SetBlackboxFeederCode(handle, 13, cls); },
         2, 3, {{16, uint32_t(handle)}, {20, 2}, {24, uint32_t(cls)}, {28, 13}}, {}},
        {"ten code descriptors", [&] { return DescribeBlackboxCode(handle, 960, descriptors); },
         2, 4, {{16, uint32_t(handle)}, {20, 2}, {24, 960}, {28 + 9 * 96, 0x6D << 16 | uint32_t(cls) << 8 | 0x84}}, {}},
        {"class descriptor", [&] { return DescribeBlackboxClass(handle, 96, descriptors); }, 2, 4, {{20, 1}, {24, 96}}, {}},
        {"field descriptor", [&] { return DescribeBlackboxField(handle, 96, descriptors); }, 2, 4, {{20, 3}}, {}},
        {"filter", [&] { return SetBlackboxFilter(handle, 4, 3, filters); },
         2, 5, {{20, 4}, {24, 3}, {28, 7}, {32, 8}, {36, 9}}, {}},
        {"data", [&] { return LogBlackboxData(handle, data, 5); },
         2, 6, {{16, uint32_t(handle)}, {20, 5}, {24, 0}, {28, 0}, {32, 0x04030201}}, {}},
        {"empty record", [&] { return LogBlackboxData(handle, nullptr, 0); }, 2, 6, {{20, 0}}, {}},
        {"text", [&] { return LogBlackboxText(handle, "hi"); }, 2, 6, {{20, 3}}, {{32, "hi"}}},
        {"array", [&] { return LogBlackboxDataArray(handle, data, 2); }, 2, 7, {{20, 2}}, {}},
        {"instance and field", [&] { return LogBlackboxDataInstance(handle, 4, 9, data, 1); },
         2, 8, {{24, 4}, {28, 9}}, {}},
        {"instance", [&] { return LogBlackboxDataInstance(handle, 6, data, 1); },
         2, 9, {{24, 6}, {28, 0}}, {}},
        {"static", [&] { return LogBlackboxDataStatic(handle, data, 1); }, 2, 11, {{20, 1}}, {}},
        {"allocate", [&] { return AllocateBlackboxClass(std::string(50, 'c').c_str()); },
         2, 13, {}, {{20, std::string(31, 'c')}}},
        {"open file", [&] { return OpenBlackboxFile("f.txt", "rw", &out); }, 1, 1, {}, {{24, "f.txt"}, {60, "rw"}}},
        {"close file", [&] { return CloseBlackboxFile(3); }, 1, 2, {{20, 3}}, {}},
        {"read file", [&] { return ReadBlackboxFile(3, entry, 64); }, 1, 3, {{20, 3}, {68, 64}}, {}},
        {"write file", [&] { return WriteBlackboxFile(3, data, 5, &out); }, 1, 4, {{20, 3}, {68, 5}, {80, 0x04030201}}, {}},
        {"seek", [&] { return SeekBlackboxFile(3, 100, 2); }, 1, 5, {{20, 3}, {72, 100}, {76, 2}}, {}},
        {"delete", [&] { return DeleteBlackboxFile("gone"); }, 1, 6, {}, {{24, "gone"}}},
        {"open dir, name cut to the request", [&] { return OpenBlackboxDir(longName.c_str(), &out); }, 1, 7, {}, {{16, std::string(991, 'd')}}},
        {"read dir", [&] { return ReadBlackboxDir(5, entry); }, 1, 8, {{80, 5}}, {}},
        {"close dir", [&] { return CloseBlackboxDir(5); }, 1, 9, {{80, 5}}, {}},
        {"change dir", [&] { return ChangeBlackboxDir("sub"); }, 1, 10, {}, {{16, "sub"}}},
        {"size", [&] { return GetBlackboxFileSize("f.txt", &out); }, 1, 11, {}, {{24, "f.txt"}}},
        {"rewind", [&] { return RewindBlackboxDir(5); }, 1, 12, {{80, 5}}, {}},
    };
    for (const Layout& t : table) {
        // Drops the packets of the set-up and of the row before, so the count below belongs to
        // this call alone.
        bmc->clearRequests();
        // The result is ignored on purpose: handles and file numbers such as 77, 3 and 5 were not
        // handed out by the BMC in this test, and only the packet sent for them matters.
        t.call();
        std::vector<std::vector<uint8_t>> got;
        // The log may lag behind the call. Polls up to 40 times with 25 ms between, about a
        // second, and stops as soon as a packet shows up.
        for (int i = 0; i < 40 && got.empty(); ++i) {
            got = Requests();
            if (got.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // Must be an assertion that ends the test, since got[0] is read next. A second packet
        // would mean that the call was repeated.
        ASSERT_EQ(got.size(), 1u) << t.name;
        const std::vector<uint8_t>& r = got[0];
        // Every request has the same full length whatever its payload. U32 and Text rely on this
        // check, as they do not test their offsets.
        ASSERT_EQ(r.size(), 1008u) << t.name;
        // The length stands in the first two bytes, low byte first: 1008 is 0x03F0, sent as F0 03.
        EXPECT_EQ(r[0] | r[1] << 8, 1008) << t.name;
        EXPECT_EQ(r[4] | r[5] << 8, 0) << t.name;
        EXPECT_EQ(r[6], 17) << t.name;
        EXPECT_EQ(r[7], 0) << t.name;
        EXPECT_EQ(U32(r, 8), t.group) << t.name;
        EXPECT_EQ(U32(r, 12), t.function) << t.name;
        for (auto [off, value] : t.words)
            EXPECT_EQ(U32(r, off), value) << t.name << " @" << off;
        for (auto [off, value] : t.texts)
            EXPECT_EQ(Text(r, off), value) << t.name << " @" << off;
    }
}

// Each row breaks one rule of the parameter checks and must give -1 without any traffic. A single
// good record at the end shows that the simulator was recording all along.
TEST_F(ChannelMode, ParameterChecksSendNothing) {
    int cls = NewClass();
    int h = -1;
    // The refused registrations below get &h as well. The last log call uses h again, so they must
    // leave it as it is.
    ASSERT_EQ(RegisterBlackboxFeeder("ZAV", cls, 0, 976, &h), 0);
    // Eleven descriptors, one too many. The same bytes serve as the filter list: 246 words take
    // 984 bytes, so even a missing check would not read past the end.
    uint8_t list[1056] = {};
    // One byte over the limit: record data starts at offset 32, and 32 + 976 fills the 1008-byte
    // packet exactly.
    uint8_t data[977] = {};
    uint32_t u = 0;
    // The limits are tried from just outside. Descriptor lists must be whole multiples of 96,
    // hence 95 and 97. Filters start at offset 28, so 245 words end at 1008 and 246 do not fit.
    // Class -61 is what an allocation returns after a 403 answer; a caller that passes it on
    // unchecked is stopped here.
    std::vector<std::pair<const char*, std::function<int()>>> table = {
        {"class 0", [&] { return RegisterBlackboxFeeder("ZAV", 0, 0, 8, &h); }},
        {"class 256", [&] { return RegisterBlackboxFeeder("ZAV", 256, 0, 8, &h); }},
        {"class -61", [&] { return RegisterBlackboxFeeder("ZAV", -61, 0, 8, &h); }},
        {"array flag", [&] { return RegisterBlackboxFeeder("ZAV", cls, 0x8000000, 8, &h); }},
        {"no name", [&] { return RegisterBlackboxFeeder(nullptr, cls, 0, 8, &h); }},
        {"size 0", [&] { return RegisterBlackboxFeeder("ZAV", cls, 0, 0, &h); }},
        {"no handle out", [&] { return RegisterBlackboxFeeder("ZAV", cls, 0, 8, nullptr); }},
        {"array count 0", [&] { return RegisterBlackboxArrayFeeder("ZAV", cls, 0, 2, 0, &h); }},
        {"handle 0", [&] { return UnregisterBlackboxFeeder(0); }},
        {"code 256", [&] { return SetBlackboxFeederCode(h, 256, cls); }},
        {"describe 95", [&] { return DescribeBlackboxCode(h, 95, list); }},
        {"describe 97", [&] { return DescribeBlackboxCode(h, 97, list); }},
        {"describe 0", [&] { return DescribeBlackboxCode(h, 0, list); }},
        {"describe 1056", [&] { return DescribeBlackboxField(h, 1056, list); }},
        {"describe no list", [&] { return DescribeBlackboxField(h, 96, nullptr); }},
        {"filters 246", [&] { return SetBlackboxFilter(h, 1, 246, reinterpret_cast<uint32_t*>(list)); }},
        {"filters none", [&] { return SetBlackboxFilter(h, 1, 2, nullptr); }},
        {"log 977", [&] { return LogBlackboxData(h, data, 977); }},
        {"log no data", [&] { return LogBlackboxData(h, nullptr, 4); }},
        {"log instance -1", [&] { return LogBlackboxDataInstance(h, -1, data, 4); }},
        {"log field -1", [&] { return LogBlackboxDataInstance(h, 1, -1, data, 4); }},
        {"file 513", [&] { return ReadBlackboxFile(1, data, 513); }},
        {"seek origin 3", [&] { return SeekBlackboxFile(1, 0, 3); }},
        {"no class name", [&] { return AllocateBlackboxClass(nullptr); }},
        {"size out", [&] { return GetBlackboxFileSize("x", nullptr); }},
        {"dir out", [&] { return OpenBlackboxDir("x", nullptr); }},
        {"write none", [&] { (void)u; return WriteBlackboxFile(1, nullptr, 3, &u); }},
    };
    bmc->clearRequests();
    for (auto& [name, call] : table)
        EXPECT_EQ(call(), -1) << name;
    // The largest record that fits. It must pass, which pins the limit from the inside as the 977
    // row does from the outside.
    EXPECT_EQ(LogBlackboxData(h, data, 976), 0);
    // Waits a fixed time instead of polling: stopping at the first packet would miss a late one
    // from a call that should have sent nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Requests().size(), 1u);
}

// The setter gives the last number used, and each initialised request takes the next one. The
// field has 16 bits, so 65535 is followed by 0; the number 0 is thus left out at the start but not
// after a wrap.
TEST_F(ChannelMode, SequenceStartsAtOneAndWraps) {
    SetBlackboxSequenceForTest(0);
    BLACKBOX_REQUEST r;
    InitializeBlackboxRequest(&r);
    EXPECT_EQ(r.Header.Sequence, 1);
    SetBlackboxSequenceForTest(65534);
    InitializeBlackboxRequest(&r);
    EXPECT_EQ(r.Header.Sequence, 65535);
    InitializeBlackboxRequest(&r);
    EXPECT_EQ(r.Header.Sequence, 0);
}

// Follows a record from end to end: class, feeders, field descriptors and code are set up first,
// then the BMC has to decode the logged bytes by those descriptors.
TEST_F(ChannelMode, RegistrationAndRecordsReachTheBmc) {
    int cls = NewClass();
    ASSERT_GE(cls, 1);
    int main = -1, array = -1;
    EXPECT_EQ(RegisterBlackboxFeeder("ZAV", cls, 0x2000000, 976, &main), 0);
    EXPECT_EQ(RegisterBlackboxArrayFeeder("ZAV", cls, 0, 2, 256, &array), 0);
    EXPECT_GT(main, 0);
    EXPECT_GT(array, 0);
    EXPECT_NE(main, array);
    // Two descriptors of 96 bytes, zeroed so that the bytes not set below are 0 and the names are
    // terminated.
    uint8_t fields[2][96] = {};
    const char* names[2] = {"Count", "Name"};
    for (int i = 0; i < 2; ++i) {
        fields[i][0] = 0x8C;
        fields[i][1] = static_cast<uint8_t>(cls);
        fields[i][2] = 40;
        fields[i][3] = static_cast<uint8_t>(i);
        // Count takes 4 bytes in the record and says so here; Name has 0, its text running to the
        // closing zero.
        fields[i][5] = i == 0 ? 4 : 0;
        std::strcpy(reinterpret_cast<char*>(fields[i] + 8), names[i]);
    }
    EXPECT_EQ(DescribeBlackboxField(main, 192, fields), 0);
    // The same 40 stands in byte 2 of both descriptors, and the record event must report it as its
    // code.
    EXPECT_EQ(SetBlackboxFeederCode(main, 40, cls), 0);
    // Laid out as the descriptors say: 2A 00 00 00 is 42, low byte first, then "host" with its
    // closing zero, 9 bytes in all.
    const uint8_t record[] = {0x2A, 0, 0, 0, 'h', 'o', 's', 't', 0};
    EXPECT_EQ(LogBlackboxDataInstance(main, 3, record, sizeof record), 0);
    // An unknown handle is the BMC's result 5, passed on as it is.
    EXPECT_EQ(LogBlackboxData(main + 50, record, 4), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto records = Events("record");
    // Just one, so the log call with the unknown handle left no record behind.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("\"fields\": {\"Count\": 42, \"Name\": \"host\"}"), std::string::npos)
        << records[0];
    EXPECT_EQ(BmcSim::field(records[0], "instance"), 3);
    EXPECT_EQ(BmcSim::field(records[0], "code"), 40);
}

TEST_F(ChannelMode, ALostChannelIsResetAndTriedOnce) {
    int cls = NewClass();
    ASSERT_GE(cls, 1);
    // The next blackbox request closes the node: the channel needs a reset.
    bmc->control("{\"generation\": 6, \"faults\": {\"drop\": {\"command\": 0, \"count\": 1}}}");
    bmc->clearRequests();
    int h = -1;
    // The caller sees plain success and a usable handle; the reset and the second attempt stay
    // inside the library.
    EXPECT_EQ(RegisterBlackboxFeeder("ZAV", cls, 0, 8, &h), 0);
    EXPECT_GT(h, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The lost request and its repeat are both in the log. A third would mean more than one retry,
    // a single one that the fault did not strike the registration.
    EXPECT_EQ(Requests().size(), 2u);
}

// SetUp leaves the count at 1. If the second terminate left it at -1, the next init would only
// bring it back to 0 instead of the 1 that opens the channel. The init near the end also pairs
// with the terminate in TearDown.
TEST_F(ChannelMode, UnmatchedTerminateKeepsTheCountAtZero) {
    EXPECT_EQ(TerminateBlackboxLibrary(), 0); // back to 0: channel closed
    EXPECT_EQ(TerminateBlackboxLibrary(), 0); // negative: restored
    EXPECT_EQ(AllocateBlackboxClass("ZAV"), -1);
    EXPECT_EQ(InitBlackboxLibrary(), 1); // 0 -> 1 opens again
    EXPECT_GE(AllocateBlackboxClass("ZAV"), 1);
}

// Each 0x item of one or two hex digits gives two upper-case digits, and a hyphen follows bytes 4,
// 6, 8 and 10. In the third case junk, 0x, 0xzz and 0x123 are passed over, leaving 1, 2, 3 and 4;
// the hyphen is written with the fourth byte, hence "01020304-".
TEST(SystemUuid, TextsOfTheUuidLine) {
    struct Case {
        const char* line;
        const char* uuid;
    } cases[] = {
        {"   UUID: 0x30 0x31 0x32 0x33 0x34 0x35 0x36 0x37 0x38 0x39 0x3a 0x3b 0x3c 0x3d 0x3e 0x3f",
         "30313233-3435-3637-3839-3A3B3C3D3E3F"},
        {"   UUID: 0xff 0x0 0x33 0x42 0xdc 0xd6 0x71 0xba 0xa 0x6a 0xf9 0x1c 0x57 0x13 0x25 0x99",
         "FF003342-DCD6-71BA-0A6A-F91C57132599"},
        {"   UUID: 0x1 junk 0x2 0x 0xzz 0x123 0x3 0x4", "01020304-"},
        {"   UUID:", ""},
        {"no uuid here", ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(SystemUUIDFromLine(c.line).c_str(), c.uuid) << c.line;
}

// Expects the same UUID as the second case above, this time read from the platform's own listing.
TEST(SystemUuid, FromThePlatformListing) {
    cvsrv::String uuid;
    ASSERT_TRUE(GetSystemUUID(&uuid));
    EXPECT_STREQ(uuid.c_str(), "FF003342-DCD6-71BA-0A6A-F91C57132599");
}

// openssl computes the same MAC over the same key and message.
TEST(KeyProof, MatchesOpenssl) {
    // The texts of 36 characters and the short one of 5 exercise the padding: 12 and 43 zero bytes
    // fill the key up to 48.
    for (const char* uuid : {"FF003342-DCD6-71BA-0A6A-F91C57132599", "30313233-3435-3637-3839-3A3B3C3D3E3F", "SHORT"}) {
        uint8_t mac[48];
        ASSERT_TRUE(ComputeJoxKeyHmac("HMAC", uuid, mac));
        std::string keyHex;
        char b[3];
        for (size_t i = 0; i < 48; ++i) {
            // Builds the key as hex: the UUID's characters, then zeros. The bound of 47 keeps the
            // last byte zero however long the text is.
            snprintf(b, sizeof b, "%02x", i < std::strlen(uuid) && i < 47 ? uuid[i] : 0);
            keyHex += b;
        }
        // Written as raw bytes with the array's full size, so openssl reads exactly the message
        // that the library authenticates.
        FILE* f = fopen("/tmp/jox-message", "wb");
        fwrite(kJoxKeyMessage, 1, sizeof kJoxKeyMessage, f);
        fclose(f);
        std::string cmd = "openssl mac -digest SHA384 -macopt hexkey:" + keyHex +
                          " -in /tmp/jox-message HMAC";
        FILE* p = popen(cmd.c_str(), "r");
        char line[256] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        std::string mine;
        for (uint8_t x : mac) {
            snprintf(b, sizeof b, "%02X", x);
            mine += b;
        }
        // A SHA-384 MAC has 48 bytes, so 96 digits; the cut removes the line end. openssl prints
        // upper case, which is why the digits above use %02X.
        EXPECT_EQ(std::string(line).substr(0, 96), mine) << uuid;
    }
}

// Fixture for the HTTP transport. The token is set before the library is initialised, and the
// simulator runs as generation 7.
class TokenMode : public ::testing::Test {
  protected:
    void SetUp() override {
        bmc = std::make_unique<BmcSim>(7);
        token = zavtest::vnicSessionToken();
        ASSERT_FALSE(token.empty());
        ASSERT_EQ(SetAuthTokenBBLib(token.c_str()), 1);
        ASSERT_EQ(InitBlackboxLibrary(), 1);
    }
    void TearDown() override { TerminateBlackboxLibrary(); }
    // Replaces the faults set before instead of adding to them; AnswersOtherThanAReplyRecord
    // depends on that when a good answer follows a faulty one.
    void Faults(const std::string& faults) {
        bmc->control("{\"generation\": 7, \"faults\": {" + faults + "}}");
    }
    std::unique_ptr<BmcSim> bmc;
    std::string token;
};

TEST_F(TokenMode, PostsTheRequestWithItsHeaders) {
    int cls = AllocateBlackboxClass("ZAV");
    ASSERT_GE(cls, 1);
    int h = -1;
    EXPECT_EQ(RegisterBlackboxFeeder("ZAV", cls, 0, 8, &h), 0);
    EXPECT_GT(h, 0);
    // Handle 0 passes the checks in this mode.
    EXPECT_EQ(LogBlackboxData(0, "x", 1), 5);
    auto posts = bmc->requests({"\"path\": \"/joxwrite\""});
    // Allocation, registration and log, in that order, which the indexes below rely on. The log
    // call that returned 5 counts too: it was posted, and the 5 is the BMC's answer.
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_NE(posts[0].find("\"func_type\": \"AllocateBlackboxClass\""), std::string::npos);
    EXPECT_NE(posts[2].find("\"func_type\": \"LogCore\""), std::string::npos);
    EXPECT_EQ(posts[0].find("refused"), std::string::npos) << posts[0];
    EXPECT_NE(posts[0].find("\"method\": \"POST\""), std::string::npos);
    // The client's own headers first, the type replaced in its place, the
    // token where the credential put it, then the request's.
    EXPECT_NE(posts[0].find("\"header_order\": [\"host\", \"accept\", \"accept-encoding\", "
                            "\"connection\", \"user-agent\", \"content-type\", "
                            "\"content-length\", \"x-auth-token\", \"x-jox-key\", "
                            "\"x-func-type\"]"),
              std::string::npos)
        << posts[0];
    EXPECT_NE(posts[0].find("\"content-type\": \"application/octet-stream\""), std::string::npos);
    // The log lists the x-auth-token header by name, but the token's value must not appear in it.
    for (const std::string& p : posts)
        EXPECT_EQ(p.find(token), std::string::npos);
}

// A 403 has a result of its own, -61; a 500, an empty body or a wrong content type gives -1. The
// type is compared without regard to case, and parameters after the semicolon are ignored.
TEST_F(TokenMode, AnswersOtherThanAReplyRecord) {
    struct Case {
        const char* faults;
        int result;
    } cases[] = {
        {"\"blackbox_status\": 403", -61},
        {"\"blackbox_status\": 500", -1},
        {"\"blackbox_empty\": true", -1},
        {"\"blackbox_content_type\": \"text/plain\"", -1},
        {"\"blackbox_content_type\": \"application/octet-stream; charset=binary\"", 0},
        {"\"blackbox_content_type\": \"Application/Octet-Stream\"", 0},
    };
    for (const Case& c : cases) {
        Faults(c.faults);
        int rc = AllocateBlackboxClass("ZAV");
        // Here 0 in the table means success, and the call then returns the number of the new
        // class.
        if (c.result == 0)
            EXPECT_GE(rc, 1) << c.faults; // a class number
        else
            EXPECT_EQ(rc, c.result) << c.faults;
    }
}

// The simulator is told to check against another message, so the library's proof no longer
// matches. One refusal in the log shows that the request is not sent again.
TEST_F(TokenMode, AWrongKeyIsRefused) {
    bmc->control("{\"generation\": 7, \"blackbox_key_message\": \"another\"}");
    EXPECT_EQ(AllocateBlackboxClass("ZAV"), -1);
    EXPECT_EQ(bmc->requests({"\"refused\": \"key\""}).size(), 1u);
}

// The limit is 96 characters: 97 are refused, 96 accepted, and an empty token is refused too. Only
// the setter is called, so no simulator is needed.
TEST(TokenLength, LongerThanACredentialHoldsIsRefused) {
    EXPECT_EQ(SetAuthTokenBBLib(std::string(97, 't').c_str()), 0);
    EXPECT_EQ(SetAuthTokenBBLib(""), 0);
    EXPECT_EQ(SetAuthTokenBBLib(std::string(96, 't').c_str()), 1);
    TerminateBlackboxLibrary();
}

} // namespace
