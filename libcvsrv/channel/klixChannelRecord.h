// The channel record shared by the channel API and the channel security; not
// for callers, who hold only an HCHANNEL.
#pragma once

#include "klix.h"
#include "klixDevice.h"

#include <cstdint>
#include <mutex>

struct KLIXSEC_CONTEXT;

inline constexpr uint32_t KLIX_SECURE_BUFFER_SIZE = 4096;

struct KLIX_SECURE_BUFFERS {
    uint8_t Recv[KLIX_SECURE_BUFFER_SIZE];
    uint8_t Send[KLIX_SECURE_BUFFER_SIZE];
    uint8_t Decrypt[KLIX_SECURE_BUFFER_SIZE];
};

struct CHANNEL {
    char Signature[8]; // "Chan" and four zero bytes while valid
    uint32_t Type;
    uint64_t SendQueueDepth;
    uint64_t SendPacketSize;
    uint64_t RecvQueueDepth;
    uint64_t RecvPacketSize;
    uint32_t Priority;
    uint32_t RecvTimeout;
    KVRCI_CHANNEL* hChannel;
    void* AbortEvent;
    std::recursive_mutex Lock;
    KLIX_INIT_CALLBACK InitCallback;
    void* InitCallbackContext;
    uint32_t bUsingSecurity;
    KLIXSEC_CONTEXT* SecurityContext;
    uint8_t* SecureRecvBuffer;
    uint8_t* SecureSendBuffer;
    uint8_t* DecryptBuffer;
    uint32_t bNeedsNegotiation;
    uint32_t bNeedsReset;
    uint32_t bAutoReset;
    uint32_t bInitInProgress;
    int32_t ChannelNumber;
    CHANNEL* Prev;
    CHANNEL* Next;
    KLIX_SECURE_BUFFERS* SecureBuffers;
};
