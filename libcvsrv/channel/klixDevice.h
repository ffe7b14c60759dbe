// KLIX device layer: finds the BMC channel driver's devices, opens a free one
// exclusively and moves whole packets with a receive timeout. Results are
// device statuses (KvrCi*), which the channel API maps to KLIX statuses.
#pragma once

#include <cstdint>

inline constexpr int KvrCiSuccess = 0;
inline constexpr int KvrCiErrNoDevices = 1;
inline constexpr int KvrCiErrNoMemory = 3;
inline constexpr int KvrCiErrNoChannel = 12;
inline constexpr int KvrCiErrBusy = 20;
inline constexpr int KvrCiErrTimeout = 21;
inline constexpr int KvrCiErrAccessDenied = 24;
inline constexpr int KvrCiErrNotImplemented = 31;
inline constexpr int KvrCiErrIo = 38;
inline constexpr int KvrCiErrBadParameter = 39;

inline constexpr int KVRCI_MAX_DEVICES = 24;
inline constexpr uint32_t KVRCI_MIN_PACKET = 8;
inline constexpr uint32_t KVRCI_MAX_PACKET = 4096;
// Spacing of the reads of a receive that cannot wait with poll().
inline constexpr uint32_t KVRCI_READ_SPACING_MS = 2000;

struct KVRCI_CHANNEL {
    char Signature[4]; // "Vyr!" while valid
    uint32_t SendQueueDepth;
    uint32_t SendPacketSize;
    uint32_t RecvQueueDepth;
    uint32_t RecvPacketSize;
    uint32_t Priority;
    int32_t Fd;
    int32_t ChannelNumber;
};
static_assert(sizeof(KVRCI_CHANNEL) == 32);

int KvrCiInitialize(void* context);
void KvrCiTerminate();
int KvrCiCreate(void* reserved, KVRCI_CHANNEL** handle, uint32_t sendDepth, uint32_t sendSize,
                uint32_t recvDepth, uint32_t recvSize, uint32_t priority);
int KvrCiOpen(void* reserved, KVRCI_CHANNEL** handle);
int KvrCiClose(KVRCI_CHANNEL* handle);
uint32_t KvrCiSend(KVRCI_CHANNEL* handle, const void* packet, uint32_t length, int* status);
// timeoutMs null: no wait (one try).
uint32_t KvrCiRecv(KVRCI_CHANNEL* handle, void* buffer, uint32_t length, int* status,
                   const uint32_t* timeoutMs);
int KvrCiGetChannelNumber(KVRCI_CHANNEL* handle, int* status);

// Decides once per process whether receives wait with poll(). The channel
// runs it after draining a freshly opened device, so a packet that was
// already waiting cannot make poll() look unusable.
void KvrCiProbePoll(KVRCI_CHANNEL* handle);
// For tests: the number of devices found and whether poll() is in use.
int KvrCiDeviceCount();
bool KvrCiUsesPoll();
