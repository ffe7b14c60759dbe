// KLIX channel API: request/reply packets to the BMC over its channel driver.
// Every call returns a KLIXERR status (errno values).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#pragma pack(push, 1)
struct KLIXHDR {
    uint16_t PktLen; // whole packet; the send path uses the low 14 bits
    uint16_t Sequence;
    uint16_t Command; // reply: request | 0x8000; 0xFFFF: error reply
    uint8_t ServiceId;
    uint8_t Flags; // bit 0: security-layer packet
};
#pragma pack(pop)
static_assert(sizeof(KLIXHDR) == 8);
static_assert(__builtin_offsetof(KLIXHDR, Command) == 4);
static_assert(__builtin_offsetof(KLIXHDR, Flags) == 7);

inline constexpr uint16_t KLIXCMD_ErrorReply = 0xFFFF;
inline constexpr uint16_t KLIXCMD_ReplyBit = 0x8000;
inline constexpr uint16_t KLIXCMD_Ping = 0x0FFF;
inline constexpr uint8_t KLIXHDR_FLAG_SECURITY = 0x01;
inline constexpr uint32_t KLIX_ERROR_ACCESS_DENIED = 0xFFFF0004;
inline constexpr uint32_t KLIX_MAX_PACKET = 4096;

inline constexpr int KLIXERR_Success = 0;
inline constexpr int KLIXERR_NotFound = 2;
inline constexpr int KLIXERR_GeneralFailure = 5;
inline constexpr int KLIXERR_CommandFailed = 8;
inline constexpr int KLIXERR_TryAgain = 11;
inline constexpr int KLIXERR_NoMemory = 12;
inline constexpr int KLIXERR_AccessDenied = 13;
inline constexpr int KLIXERR_Busy = 16;
inline constexpr int KLIXERR_NoDevice = 19;
inline constexpr int KLIXERR_InvalidParameter = 22;
inline constexpr int KLIXERR_InvalidSize = 22;
inline constexpr int KLIXERR_BrokenPipe = 32;
inline constexpr int KLIXERR_BufferTooSmall = 34;
inline constexpr int KLIXERR_ProtocolError = 71;
inline constexpr int KLIXERR_NotReady = 84;
inline constexpr int KLIXERR_NotSupported = 95;
inline constexpr int KLIXERR_Timeout = 110;

struct CHANNEL;
typedef CHANNEL* HCHANNEL;
typedef int (*KLIX_INIT_CALLBACK)(HCHANNEL channel, void* context);

void KlixInitialize(void* context);
void KlixTerminate();
int KlixCreateSpecial(HCHANNEL* channel, uint32_t type);
int KlixCreate(HCHANNEL* channel);
int KlixClose(HCHANNEL channel);

int KlixPacketExchangeSpecifyTimeout(HCHANNEL channel, const void* request, void* reply,
                                     uint32_t replyLength, int timeoutMs);
int KlixPacketExchange(HCHANNEL channel, const void* request, void* reply, uint32_t replyLength);
int KlixPing(HCHANNEL channel);
int KlixSend(HCHANNEL channel, const void* packet);
int KlixRecvSpecifyTimeout(HCHANNEL channel, void* buffer, uint32_t bufferLength, int timeoutMs);
int KlixRecv(HCHANNEL channel, void* buffer, uint32_t bufferLength);
int KlixGetSessionKey(HCHANNEL channel, void* key, uint32_t* length);

int KlixNeedsReset(HCHANNEL channel);
int KlixResetSpecial(HCHANNEL channel, bool force);
int KlixReset(HCHANNEL channel);
int KlixResetAndVerify(HCHANNEL channel, uint32_t limitSeconds);

int KlixGetDefaultRecvTimeout(int* ms);
int KlixSetDefaultRecvTimeout(int ms);
int KlixGetRecvTimeout(HCHANNEL channel, int* ms);
int KlixSetRecvTimeout(HCHANNEL channel, int ms);
int KlixGetAutoReset(HCHANNEL channel, uint32_t* flag);
int KlixSetAutoReset(HCHANNEL channel, uint32_t flag);
int KlixSetAbortEvent(HCHANNEL channel, void* event);
int KlixSetInitCallback(HCHANNEL channel, KLIX_INIT_CALLBACK callback, void* context);

// The KLIX status a device status maps to (statuses above 41 count as 41).
int KlixMapDeviceStatus(int deviceStatus);
// Whether the channel runs channel security now (for tests and callers that
// must know whether packets travel encrypted).
int KlixIsChannelSecured(HCHANNEL channel);

namespace KLIX {

class Channel {
  public:
    explicit Channel(uint32_t type);
    // Wraps a channel it does not own.
    Channel(HCHANNEL handle, bool /*owned*/) : hChannel(handle) {}
    ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int Close();
    int PacketExchange(void* request, void* reply, uint32_t replyLength, int timeoutMs);
    HCHANNEL Handle() const { return hChannel; }
    uint32_t Status() const { return status; }
    void SetStatus(uint32_t value) { status = value; }

    // The next sequence number: 1 to 0xFFFE, wrapping.
    static uint16_t NextSequence();
    static void SetSequenceCounterForTest(uint32_t value);

  private:
    HCHANNEL hChannel = nullptr;
    uint32_t status = 0;
    uint8_t closeTheHandle = 0;
};

// One initialisation of the module for a scope and the channel opened in it:
// the channel is closed, then the module terminated, however the scope ends.
class ModuleScope {
  public:
    ModuleScope() { KlixInitialize(nullptr); }
    ~ModuleScope() {
        if (m_channel)
            m_channel->Close();
        KlixTerminate();
    }
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;
    Channel& Open(uint32_t type) { return m_channel.emplace(type); }

  private:
    std::optional<Channel> m_channel;
};

} // namespace KLIX
