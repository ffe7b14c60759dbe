// KLIX device layer and channel API against the BMC simulator.
#include "klix.h"
#include "klixDevice.h"
#include "klixSecurity.h"
#include "klixTestSupport.h"

#include <gtest/gtest.h>

using zavtest::FastClock;
using zavtest::KlixSimTest;
using zavtest::Packet;

namespace {

constexpr uint16_t kStatus = 0x0002;

class DeviceLayer : public KlixSimTest {
  protected:
    void TearDown() override {
        KvrCiTerminate();
        FastClock::Remove();
    }
    void Start(const std::string& control = "") {
        bmc = std::make_unique<zavtest::BmcSim>(6);
        if (!control.empty())
            SetBmc(6, control);
        FastClock::Install();
    }
};

TEST_F(DeviceLayer, CountStopsAtTheFirstMissingDevice) {
    Start("\"faults\": {\"missing\": [4]}");
    EXPECT_EQ(KvrCiInitialize(nullptr), KvrCiSuccess);
    EXPECT_EQ(KvrCiDeviceCount(), 4);
}

TEST_F(DeviceLayer, EveryDeviceHeldGivesNoChannel) {
    Start("\"faults\": {\"busy\": true}");
    ASSERT_EQ(KvrCiInitialize(nullptr), KvrCiSuccess);
    KVRCI_CHANNEL* h = reinterpret_cast<KVRCI_CHANNEL*>(1);
    EXPECT_EQ(KvrCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), KvrCiErrNoChannel);
    EXPECT_EQ(h, nullptr);
}

TEST_F(DeviceLayer, PacketSizesAndBadHandles) {
    Start();
    ASSERT_EQ(KvrCiInitialize(nullptr), KvrCiSuccess);
    KVRCI_CHANNEL* h = nullptr;
    ASSERT_EQ(KvrCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), KvrCiSuccess);
    int status = -1;
    for (uint32_t bad : {7u, 4097u}) {
        std::vector<uint8_t> p(bad, 0);
        EXPECT_EQ(KvrCiSend(h, p.data(), bad, &status), 0u);
        EXPECT_EQ(status, KvrCiErrBadParameter) << bad;
    }
    auto big = Packet(4096, 0x0999);
    EXPECT_EQ(KvrCiSend(h, big.data(), 4096, &status), 4096u);
    EXPECT_EQ(status, KvrCiSuccess);

    KVRCI_CHANNEL foreign{};
    std::memcpy(foreign.Signature, "Nope", 4);
    EXPECT_EQ(KvrCiClose(&foreign), KvrCiErrBadParameter);
    EXPECT_EQ(KvrCiGetChannelNumber(&foreign, &status), -1);
    EXPECT_EQ(status, KvrCiErrBadParameter);
    EXPECT_EQ(KvrCiClose(h), KvrCiSuccess);
    // Only the one good packet reached the BMC.
    EXPECT_EQ(Logged({"\"event\": \"request\""}, 1).size(), 1u);
}

TEST_F(DeviceLayer, ReceiveWithoutPollSpacesItsReads) {
    Start("\"faults\": {\"silence\": true}");
    ASSERT_EQ(KvrCiInitialize(nullptr), KvrCiSuccess);
    KVRCI_CHANNEL* h = nullptr;
    ASSERT_EQ(KvrCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), KvrCiSuccess);
    ASSERT_FALSE(KvrCiUsesPoll());
    FastClock::sleeps.clear();
    uint8_t buf[64];
    int status = -1;
    uint32_t timeout = 6000;
    EXPECT_EQ(KvrCiRecv(h, buf, sizeof buf, &status, &timeout), 0u);
    EXPECT_EQ(status, KvrCiErrTimeout);
    // 4 reads, 3 waits of 2 s between them.
    EXPECT_EQ(FastClock::Count(KVRCI_READ_SPACING_MS), 3u);
    KvrCiClose(h);
}

TEST(DeviceStatusMap, TableOfStatuses) {
    const std::pair<int, int> cases[] = {{0, 0},   {1, 19},  {2, 19},   {3, 12},  {4, 5},   {6, 22},
                                         {10, 12}, {11, 22}, {12, 2},   {13, 2},  {18, 12}, {19, 5},
                                         {20, 16}, {21, 11}, {23, 5},   {24, 13}, {25, 32}, {30, 5},
                                         {31, 95}, {33, 5},  {34, 110}, {35, 5},  {36, 32}, {37, 5},
                                         {38, 32}, {39, 22}, {40, 5},   {41, 5},  {200, 5}};
    for (auto [device, klix] : cases)
        EXPECT_EQ(KlixMapDeviceStatus(device), klix) << device;
}

class Channel : public KlixSimTest {
  protected:
    int Exchange(HCHANNEL c, uint16_t command, uint32_t replyLength = 100) {
        auto request = Packet(8, command);
        std::vector<uint8_t> reply(replyLength);
        return KlixPacketExchange(c, request.data(), reply.data(), replyLength);
    }
};

TEST_F(Channel, StatusExchangeOnAFreshChannel) {
    StartBmc(6);
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    EXPECT_EQ(KlixNeedsReset(c), 1); // no device until the first use
    auto request = Packet(8, kStatus, 0x4321);
    uint8_t reply[100] = {};
    ASSERT_EQ(KlixPacketExchange(c, request.data(), reply, sizeof reply), KLIXERR_Success);
    KLIXHDR h;
    std::memcpy(&h, reply, sizeof h);
    EXPECT_EQ(h.Sequence, 0x4321);
    EXPECT_EQ(h.Command, 0x8002);
    EXPECT_EQ(reply[71], 6);
    EXPECT_EQ(KlixNeedsReset(c), 0);
    EXPECT_EQ(KlixClose(c), KLIXERR_Success);
    // A closed handle is freed memory; what is refused is anything that is
    // not a channel record.
    alignas(16) unsigned char notAChannel[512] = {};
    EXPECT_EQ(KlixClose(reinterpret_cast<HCHANNEL>(notAChannel)), KLIXERR_InvalidParameter);
    EXPECT_EQ(KlixClose(nullptr), KLIXERR_InvalidParameter);
}

// The simulator holds the host to the protocol: a request with the wrong
// PktLen, Flags or fixed fields is refused and logged so.
TEST_F(Channel, SimulatorRefusesMalformedRequests) {
    StartBmc(6);
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    const struct {
        uint16_t length, command;
        uint8_t flags;
        size_t at; // a byte to set, 0 for none
        uint8_t value;
        const char* reason;
    } cases[] = {
        {8, kStatus, 0, 0, 0, nullptr},
        {8, kStatus, 1, 0, 0, "Flags 1, not 0"},
        {12, kStatus, 0, 0, 0, "PktLen 12, not 8"},
        {4000, 0x011C, 0, 0, 0, "PktLen 4000, not 4016"},
        {901, 0x0141, 0, 900, 1, "Flags 0, not 1"},
        {901, 0x0141, 1, 282, 5, "key agreement: length field at 282 not 0"},
        {901, 0x0141, 1, 0, 0, "key agreement: byte 900 not 1"},
    };
    for (const auto& t : cases) {
        bmc->clearRequests();
        auto request = Packet(t.length, t.command);
        request[7] = t.flags;
        if (t.at != 0)
            request[t.at] = t.value;
        std::vector<uint8_t> reply(4096);
        int status = KlixPacketExchange(c, request.data(), reply.data(), 4096);
        auto refused = Logged({"\"event\": \"refused\""}, t.reason ? 1 : 0);
        if (t.reason == nullptr) {
            EXPECT_EQ(status, KLIXERR_Success);
            EXPECT_TRUE(refused.empty());
            continue;
        }
        EXPECT_EQ(status, KLIXERR_CommandFailed) << t.reason;
        ASSERT_EQ(refused.size(), 1u) << t.reason;
        EXPECT_EQ(zavtest::BmcSim::text(refused[0], "reason"), t.reason);
    }
    KlixClose(c);
}

TEST_F(Channel, ErrorRepliesAndMalformedReplies) {
    StartBmc(6);
    struct Case {
        const char* control;
        uint32_t replyLength;
        int expected;
    } cases[] = {
        {"\"faults\": {\"error_reply\": 4294901764}", 100, KLIXERR_AccessDenied},
        {"\"faults\": {\"error_reply\": 4294901761}", 100, KLIXERR_CommandFailed},
        {"\"faults\": {\"error_reply\": 1, \"short_reply\": 8}", 100, KLIXERR_CommandFailed},
        {"", 50, KLIXERR_BufferTooSmall}, // PktLen 100 over a 50-byte buffer
        {"\"faults\": {\"short_reply\": 60}", 100, KLIXERR_ProtocolError},
        {"\"faults\": {\"short_reply\": 5}", 100, KLIXERR_ProtocolError}, // runt
        {"\"faults\": {\"wrong_sequence\": 2}", 100, KLIXERR_Success},
        {"\"faults\": {\"wrong_sequence\": 3}", 100, KLIXERR_ProtocolError},
    };
    for (const Case& t : cases) {
        SetBmc(6, t.control);
        HCHANNEL c = nullptr;
        ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
        EXPECT_EQ(Exchange(c, kStatus, t.replyLength), t.expected) << t.control;
        KlixClose(c);
    }
}

TEST_F(Channel, ReceiveTimeoutIsTryAgain) {
    StartBmc(6, "\"faults\": {\"silence\": true}");
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    auto request = Packet(8, kStatus);
    uint8_t reply[100];
    EXPECT_EQ(KlixPacketExchangeSpecifyTimeout(c, request.data(), reply, sizeof reply, 1000),
              KLIXERR_TryAgain);
    EXPECT_EQ(KlixPacketExchangeSpecifyTimeout(c, request.data(), reply, sizeof reply, -1),
              KLIXERR_InvalidParameter);
    EXPECT_EQ(KlixPacketExchangeSpecifyTimeout(c, request.data(), reply, 7, 1000),
              KLIXERR_InvalidParameter);
    KlixClose(c);
}

TEST_F(Channel, LostDeviceNeedsAResetBeforeTheNextExchange) {
    StartBmc(6, "\"faults\": {\"drop\": {\"command\": 2}}");
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    EXPECT_EQ(Exchange(c, kStatus), KLIXERR_BrokenPipe);
    EXPECT_EQ(KlixNeedsReset(c), 1);
    EXPECT_EQ(Exchange(c, kStatus), KLIXERR_BrokenPipe); // refused, nothing sent
    EXPECT_EQ(Requests(kStatus).size(), 1u);
    EXPECT_EQ(KlixReset(c), KLIXERR_Success);
    EXPECT_EQ(Exchange(c, kStatus), KLIXERR_Success);
    KlixClose(c);
}

TEST_F(Channel, AutoResetRetriesOnce) {
    StartBmc(6, "\"faults\": {\"drop\": {\"command\": 2}}");
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    ASSERT_EQ(KlixSetAutoReset(c, 1), KLIXERR_Success);
    EXPECT_EQ(Exchange(c, kStatus), KLIXERR_Success);
    EXPECT_EQ(Requests(kStatus).size(), 2u);
    KlixClose(c);
}

TEST_F(Channel, ResetAndVerifyStopsAtOnceWithoutDevices) {
    StartBmc(6, "\"faults\": {\"missing\": true}");
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    FastClock::sleeps.clear();
    EXPECT_EQ(KlixResetAndVerify(c, 0), KLIXERR_NoDevice);
    EXPECT_EQ(FastClock::Count(1000), 0u); // no second attempt
    KlixClose(c);
}

TEST_F(Channel, ResetAndVerifyGivesUpAfterItsLimit) {
    StartBmc(6, "\"faults\": {\"refuse\": {\"command\": 4095, \"code\": 1}}");
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    EXPECT_EQ(KlixResetAndVerify(c, 5), KLIXERR_Timeout);
    EXPECT_GE(FastClock::Count(1000), 5u);
    SetBmc(6, "");
    EXPECT_EQ(KlixResetAndVerify(c, 5), KLIXERR_Success);
    EXPECT_GE(Requests(KLIXCMD_Ping).size(), 7u);
    KlixClose(c);
}

TEST_F(Channel, NotInitialisedAndBadHandles) {
    uint8_t reply[16];
    auto request = Packet(8, kStatus);
    EXPECT_EQ(KlixPacketExchange(nullptr, request.data(), reply, sizeof reply), KLIXERR_NotReady);
    HCHANNEL c = nullptr;
    EXPECT_EQ(KlixCreate(&c), KLIXERR_NotReady);
    StartBmc(6);
    EXPECT_EQ(KlixCreate(nullptr), KLIXERR_InvalidParameter);
    EXPECT_EQ(KlixPing(nullptr), KLIXERR_InvalidParameter);
    int ms = 0;
    EXPECT_EQ(KlixGetDefaultRecvTimeout(&ms), KLIXERR_Success);
    EXPECT_EQ(ms, 60000);
    EXPECT_EQ(KlixSetDefaultRecvTimeout(0), KLIXERR_InvalidParameter);
}

TEST_F(Channel, InitCallbackMayExchangeDuringPreparation) {
    StartBmc(6);
    HCHANNEL c = nullptr;
    ASSERT_EQ(KlixCreate(&c), KLIXERR_Success);
    static int inner;
    inner = -1;
    KlixSetInitCallback(
        c,
        [](HCHANNEL ch, void*) {
            auto request = Packet(16, KLIXCMD_Ping, 0x0777);
            uint8_t reply[16];
            inner = KlixPacketExchange(ch, request.data(), reply, sizeof reply);
            // A reset from inside preparation is refused.
            return KlixReset(ch) == KLIXERR_InvalidParameter ? inner : -1;
        },
        nullptr);
    EXPECT_EQ(Exchange(c, kStatus), KLIXERR_Success);
    EXPECT_EQ(inner, KLIXERR_Success);
    KlixClose(c);
}

TEST(ChannelSequence, SkipsZeroAndFFFF) {
    KLIX::Channel::SetSequenceCounterForTest(0xFFFC);
    EXPECT_EQ(KLIX::Channel::NextSequence(), 0xFFFD);
    EXPECT_EQ(KLIX::Channel::NextSequence(), 0xFFFE);
    EXPECT_EQ(KLIX::Channel::NextSequence(), 1);
    KLIX::Channel::SetSequenceCounterForTest(0x1FFFE);
    EXPECT_EQ(KLIX::Channel::NextSequence(), 1);
}

} // namespace
