// The request and reply formats between zavdCli and qrndv, and the FIFO
// helpers both programs use (the request FIFO, one reply FIFO per client, and
// the token FIFO that hands qrndv's session token to joxdv).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr const char* kZavRequestFifo = "/var/run/zav-qrnd-regular";
inline constexpr const char* kZavReverseRequestFifo = "/var/run/zav-qrnd-reverse";
inline constexpr const char* kZavReplyFifoPrefix = "/var/run/cvlzavcli";
inline constexpr const char* kZavTokenFifo = "/opt/zavdv/tmp/.zavdp";

inline constexpr uint8_t kZavHeaderSize = 9;
inline constexpr uint16_t ZAV_MSG_SET_CREDENTIALS = 259;
inline constexpr uint16_t ZAV_MSG_CREATE_APP_ACCOUNT = 260;
inline constexpr uint16_t ZAV_MSG_REACTIVATE_APP_TOKEN = 261;
// The tool counts its payload in 16 bits.
inline constexpr uint32_t kZavMaxPayload = 65535;
// How long a started message, or a reply's reader, may keep us waiting.
inline constexpr int kZavPartWaitMs = 5000;

#pragma pack(push, 1)
struct _ZAV_MESSAGE_HEADER {
    uint8_t headerSize;
    uint16_t reserved;
    uint16_t messageCode;
    uint32_t payloadSize;
};
struct _ZAV_MESSAGE_PACKET {
    _ZAV_MESSAGE_HEADER header;
    uint32_t clientPID;
    uint8_t reserved[4];
    // Not on the wire: payloadSize + 1 zeroed bytes.
    uint8_t* payload;
};
#pragma pack(pop)

inline constexpr size_t kZavWireHeader = offsetof(_ZAV_MESSAGE_PACKET, payload);
static_assert(sizeof(_ZAV_MESSAGE_HEADER) == 9);
static_assert(offsetof(_ZAV_MESSAGE_HEADER, messageCode) == 3);
static_assert(offsetof(_ZAV_MESSAGE_HEADER, payloadSize) == 5);
static_assert(offsetof(_ZAV_MESSAGE_PACKET, clientPID) == 9);
static_assert(offsetof(_ZAV_MESSAGE_PACKET, reserved) == 13);
static_assert(kZavWireHeader == 17);

struct _ZAV_CLI_LOGIN_INFO {
    uint64_t userOffset;
    uint64_t userLength;
    uint64_t passwordOffset;
    uint64_t passwordLength;
};
static_assert(sizeof(_ZAV_CLI_LOGIN_INFO) == 32);
static_assert(offsetof(_ZAV_CLI_LOGIN_INFO, passwordLength) == 24);

struct ZAV_CLI_RESPONSE {
    int32_t status;
    int32_t detail;
};
static_assert(sizeof(ZAV_CLI_RESPONSE) == 8);
static_assert(offsetof(ZAV_CLI_RESPONSE, detail) == 4);

// Wipes and frees the payload, then the packet.
void freeMessagePacket(_ZAV_MESSAGE_PACKET* packet);
using ZavMessage = std::shared_ptr<_ZAV_MESSAGE_PACKET>;
ZavMessage newMessagePacket();
// Replaces the payload with size + 1 zeroed bytes; false when it cannot be had.
bool allocPayload(_ZAV_MESSAGE_PACKET* packet, uint32_t size);

// A secret text that is overwritten when it goes.
class ZavSecret {
  public:
    ZavSecret() = default;
    ZavSecret(const char* bytes, size_t length) { assign(bytes, length); }
    ~ZavSecret() { wipe(); }
    ZavSecret(const ZavSecret&) = delete;
    ZavSecret& operator=(const ZavSecret&) = delete;
    void assign(const char* bytes, size_t length);
    void wipe();
    const char* c_str() const { return m_text ? m_text.get() : ""; }
    size_t size() const { return m_length; }
    bool empty() const { return m_length == 0; }

  private:
    std::unique_ptr<char[]> m_text;
    size_t m_length = 0;
};

// Used by both programs; these never log (the tool writes no syslog).
// Removes a FIFO at the path (anything else stays and fails the call), then
// makes the FIFO with mode 0600.
bool createFifo(const char* path);
// Opens a FIFO with O_NOFOLLOW and keeps it only when it is root's FIFO.
int openOwnFifo(const char* path, int flags);
// Waits for a writer, then reads the whole header and payload.
bool readMessagePacket(const char* path, _ZAV_MESSAGE_PACKET* packet);
// Header, then payload, in two writes.
bool writeMessagePacket(const char* path, const _ZAV_MESSAGE_PACKET* packet, bool nonBlocking);
// The same on an open descriptor.
bool writeMessageTo(int fd, const _ZAV_MESSAGE_PACKET* packet);
bool isValidClientMessageCode(uint16_t code);
// The two byte ranges lie inside the payload (checked without overflow).
bool loginInfoFits(const _ZAV_MESSAGE_PACKET* packet);
// False (and both empty) when the ranges do not fit.
bool getLoginInfo(const _ZAV_MESSAGE_PACKET* packet, ZavSecret* user, ZavSecret* password);
std::string replyFifoPath(long pid);

// qrndv's side; these log.
enum class ClientRead { Ok, Bad, Failed };
// Reads one request from the non-blocking descriptor: each part until
// complete within 5 s. Bad: dropped (the FIFO was drained; the pid is in the
// packet when the header came whole, else -1). Failed: the FIFO cannot be
// polled.
ClientRead readClientMessage(int fd, _ZAV_MESSAGE_PACKET* packet, long* senderPid);
bool waitForZAVCliData(const char* path, _ZAV_MESSAGE_PACKET* packet);
void sendClientResponse(long pid, int32_t status, int32_t detail);
// The detail of a successful reply: 0, or for a 260 -1 (account made, its
// login failed) and -2 (account not made).
int32_t createAppAccountDetail(uint16_t requestCode, bool accountCreated);
void sendCreateAppAccountResponse(long pid, uint16_t requestCode, bool accountCreated);
void writeSessionIdToPipe(const char* path, const char* token);

// The token FIFO. send_token makes the FIFO, tries for 60 s to hand the
// token to a reader, and keeps the token so tokenFifoService can hand it to
// every later reader.
void send_token(const char* token);
// Called about once a second: a reader that is there gets the token, unless
// the last one written is still unread.
void tokenFifoService();
// Whether send_token has a token to serve.
bool tokenFifoActive();
