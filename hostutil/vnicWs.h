// The BMC channel over the vNIC: one TLS websocket per channel, each channel
// packet one websocket message, serviced by the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct lws;
struct lws_context;

namespace zav::vnic {
inline constexpr int kSlots = 10;
inline constexpr int kMaxPacket = 4096;
inline constexpr int kHeadroom = 16;
// Whole packets waiting to be read, per channel. One service pass can bring
// many (the library's own flow control spins with data buffered in 4.1.6),
// so the bound is generous; past it the connection ends instead of losing a
// packet quietly.
inline constexpr int kQueueDepth = 256;
inline constexpr const char* kPath = "/wss/zav";
inline constexpr const char* kProtocol = "protocol-vnic";
inline constexpr const char* kTokenHeader = "X-Auth-Token:";
inline constexpr int kStepMs = 1000;
inline constexpr int kRetryReadMs = 5000;
// A write that finds the connection unwritable this long fails.
inline constexpr int kWriteLimitMs = 30000;
} // namespace zav::vnic

struct vnic_ws_handle {
    int32_t fd; // the channel descriptor: our own copy of the connection's socket
    struct lws_context* context;
    uint8_t inUse;
    uint8_t sendBuffer[zav::vnic::kHeadroom + zav::vnic::kMaxPacket];
    uint32_t sendLength;
    uint32_t writeDone;
    uint32_t dataReceived;
    uint8_t connectionFailed;
    uint8_t writePending;
    // The message being assembled from its fragments.
    uint8_t receiveBuffer[zav::vnic::kHeadroom + 5100];
    uint64_t receivedLength;

    struct lws* wsi;
    uint8_t ended;     // error or close by either side: sticky until closeMP
    uint8_t closing;   // our own close: its callbacks change nothing
    uint8_t writeSent; // the pending packet went out whole
    uint8_t shut;      // our descriptor was shut down after the end
    uint8_t cut;       // the message being assembled ran past kMaxPacket
    uint32_t queued; // whole packets waiting in the slot's queue
};

extern "C" {

// The vNIC session token text; while null no websocket channel opens.
extern const char* g_vnicAuthToken;
// The relay child's run flag, cleared when a websocket connection ends.
extern int g_childRunning;

void initVnicHandles(void);
int lws_create_socket(void);
int readMP_vNIC(int fd, void* buffer, int length);
int readMPr_vNIC(int fd, void* buffer, int length);
int writeMP_vNIC(int fd, const void* packet, int length);
void close_vNIC_websocket(int fd);
// 1 while whole packets (or decrypted bytes) wait to be read on the channel,
// which a poll on the descriptor cannot see.
int vnicPending(int fd);

struct vnic_ws_handle* get_handle(int fd);
struct vnic_ws_handle* getHandleFromWsi(struct lws* wsi);
struct lws_context* getContextFromFd(int fd);
void lwsLogEmit(int level, const char* line);
}
