// The BMC link of both assistant daemons: the packets on the "qrnd" channel,
// the session handshakes, the receive path, BMC log text and shutdown
// requests, and the debug switches with their dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace qrnd {

inline constexpr int kHeaderSize = 16;
inline constexpr int kMaxPacket = 4096;
inline constexpr int kMaxAgentxPdu = 4080;
inline constexpr int kAgentxHeaderSize = 20;
inline constexpr uint16_t kSvc = 0x000D;

inline constexpr uint16_t SNMP_HELLO = 0x0093;
inline constexpr uint16_t HELLO_RESPONSE = 0x8093;
inline constexpr uint16_t QRN_HELLO_REV = 0x0193;
inline constexpr uint16_t HELLO_RESPONSE_REV = 0x8193;
inline constexpr uint16_t QRND_CMD_AGENTX = 0x0094;
inline constexpr uint16_t QRND_CMD_AGENTX_RESPONSE = 0x8094;
inline constexpr uint16_t QRND_CMD_AGENTX_OTHER = 0x8194;
inline constexpr uint16_t KLIX_EVENT_LOG = 0x0095;
inline constexpr uint16_t KLIX_EVENT_LOG_ACK = 0x8095;
inline constexpr uint16_t KLIX_SHUTDOWN = 0x0195;
inline constexpr uint16_t KLIX_SHUTDOWN_ACK = 0x8195;

inline constexpr uint16_t SNMP_HELLO_HELLO = 1;
inline constexpr uint16_t SNMP_HELLO_BYE = 2;
inline constexpr uint16_t QRN_HELLO_CONNECT = 3;
inline constexpr uint16_t kForwardHelloParam = 4;

inline constexpr int kHandshakeTries = 30;
inline constexpr int kHandshakeWaitMs = 10000;

inline constexpr uint32_t kShutdownReboot = 0x1;
inline constexpr uint32_t kShutdownAbort = 0x2;
inline constexpr int kShutdownStepSeconds = 5;

inline constexpr const char* kChannelName = "qrnd";
inline constexpr const char* kQrndSwitch = "/tmp/qrnd.text";
inline constexpr const char* kKlixSwitch = "/tmp/klix.text";
inline constexpr const char* kAgentxSwitch = "/tmp/agentx.text";
inline constexpr const char* kDiagSwitch = "/scratch/log/zavdiag.text";

// AgentX PDU types the daemons look at.
inline constexpr uint8_t kAgentxOpen = 1;
inline constexpr uint8_t kAgentxClose = 2;
inline constexpr uint8_t kAgentxNotify = 12;
inline constexpr uint8_t kAgentxResponse = 18;
inline constexpr uint8_t kAgentxNetworkByteOrder = 0x10;

// Bytes of the whole PDU (header plus payload) that starts at pdu; the
// header must be complete. Honours the PDU's byte-order flag.
uint64_t agentxPduLength(const uint8_t* pdu);

} // namespace qrnd

extern "C" {

// The first 16 bytes of every packet on the link, little-endian.
struct QRND_LINK_PACKET {
    uint16_t pktsize;
    uint16_t seqno;
    uint16_t cmdno;
    uint16_t svc;
    uint32_t errcode;
    uint32_t agentx_resp_len;
};
static_assert(sizeof(QRND_LINK_PACKET) == 16);
static_assert(offsetof(QRND_LINK_PACKET, cmdno) == 4 && offsetof(QRND_LINK_PACKET, svc) == 6);
static_assert(offsetof(QRND_LINK_PACKET, errcode) == 8 &&
              offsetof(QRND_LINK_PACKET, agentx_resp_len) == 12);

// Process-wide link state (a forked child works on its own copy).
extern int g_qrndLinkFd;
extern uint32_t g_qrndSeqno;
extern int g_shutdownAborted;
extern int g_klixDumpEnabled;
extern int g_agentxDumpEnabled;
// Bytes of a received packet that its dump shows (all by default); the
// reverse-mode proxy shows only the headers, as a trap's varbinds can carry
// its community.
extern int g_recvDumpLimit;

// Makes the shutdown timer's record shared by this process and every
// process it forks from now on, so any of them can abort or replace the
// pending timer. Call once before forking relay children.
void initShutdownTimerRecord(void);
// The pending shutdown timer's pid, 0 when none.
pid_t shutdownTimerPid(void);

void open_qrnd_channel(void);
void init_hello_pkt_fwd(uint8_t* packet, uint16_t seqno, uint16_t subtype, uint16_t parameter);
void init_hello_pkt_rev(uint8_t* packet, uint16_t seqno, uint16_t subtype, uint32_t parameter);
// 0 accepted (or no answer at all), -1 failed.
int do_hello_fwd(int fd);
int do_hello_rev(int fd);
int do_connect_rev(int fd, uint32_t parameter);
// Says goodbye and closes the channel.
void go_bye(int fd, bool reverse);

// Reads one packet from the BMC and handles log text and shutdown requests
// itself. Returns the length of a good AgentX PDU copied into pdu (which
// holds kMaxPacket bytes), or 0 when there is nothing to pass on.
int link_recv(int fd, uint8_t* pdu);

// Starts the shutdown timer child; 0, or -1 when it could not be forked.
int do_shutdown(int reboot, uint32_t delaySeconds, const char* reason);

void setDebugFlags(void);
// Dump of a link packet; available bounds what may be read.
void dumpLinkPacket(const uint8_t* packet, int available);
void dump_agentx(const uint8_t* pdu, int available);
}
