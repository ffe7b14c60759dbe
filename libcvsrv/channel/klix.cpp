#include "klix.h"

#include "debugLog.h"
#include "klixChannelRecord.h"
#include "klixClock.h"
#include "klixDevice.h"
#include "klixSecurity.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr char kChannelSignature[8] = {'C', 'h', 'a', 'n', 0, 0, 0, 0};
constexpr uint64_t kDeadSignature = 0xDEADBEEF;
constexpr int kExchangeTimeoutMs = 180000;
constexpr uint32_t kRecvSliceMs = 6000;
constexpr int kBusySendRetries = 10;
constexpr uint32_t kBusySendPauseMs = 50;
constexpr uint32_t kBusyRecvPauseMs = 1000;
constexpr int kCreateTries = 5;
constexpr uint32_t kCreateRetryPauseMs = 2000;
constexpr uint32_t kReopenPauseMs = 100;
constexpr uint32_t kClosePauseMs = 1000;
constexpr int kDrainMax = 8;
constexpr int kSequenceTries = 3;

std::atomic<int32_t> g_initCount{0};
std::recursive_mutex* g_moduleLock = nullptr;
CHANNEL* g_channelList = nullptr;
int g_defaultRecvTimeout = 60000;
std::atomic<uint32_t> g_sequence{0};

// Indexed by the device status; 42 entries.
constexpr int kDeviceStatusMap[42] = {0,  19, 19, 12, 5,  22, 22,  12, 12, 12, 12, 22, 2, 2,
                                      12, 12, 12, 12, 12, 5,  16,  11, 5,  5,  13, 32, 5, 5,
                                      5,  5,  5,  95, 5,  5,  110, 5,  32, 5,  32, 22, 5, 5};

bool Initialized() {
    int32_t expected = 0;
    // Reads the count without changing it.
    return !g_initCount.compare_exchange_strong(expected, 0);
}

bool ValidChannel(const CHANNEL* c) {
    return c != nullptr && std::memcmp(c->Signature, kChannelSignature, 8) == 0;
}

void CloseDevice(CHANNEL* c) {
    if (c->hChannel != nullptr) {
        KvrCiClose(c->hChannel);
        c->hChannel = nullptr;
        c->ChannelNumber = -1;
    }
}

// Maps a device status and marks the channel for the statuses that mean the
// device is gone or unusable.
int MapStatus(CHANNEL* c, int deviceStatus) {
    if (deviceStatus == KvrCiErrBusy || deviceStatus == 36 || deviceStatus == KvrCiErrIo)
        c->bNeedsReset = 1;
    if (deviceStatus == KvrCiErrNoDevices || deviceStatus == 25) {
        if (c->hChannel != nullptr) {
            CloseDevice(c);
            c->bNeedsReset = 1;
        }
        if (deviceStatus == 25)
            c->bNeedsReset = 1;
    }
    return KlixMapDeviceStatus(deviceStatus);
}

struct TypeParams {
    uint32_t sendDepth, sendSize, recvDepth, recvSize;
    bool security;
};

TypeParams ParamsForType(uint32_t type) {
    switch (type) {
    case 0:
    case 1:
    case 4:
        return {2, 4096, 2, 4096, true};
    case 5:
        return {2, 4096, 4, 4096, true};
    case 2:
        return {2, 1024, 2, 1024, false};
    case 3:
        return {2, 1024, 4, 1024, false};
    case 6:
    case 7:
        return {2, 1024, 2, 1024, false};
    default:
        return {2, 4096, 2, 4096, false};
    }
}

int OpenDevice(CHANNEL* c, KVRCI_CHANNEL** out) {
    int status = 0;
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        if (attempt != 0)
            cvsrv::klixclock::SleepMs(kCreateRetryPauseMs);
        status = KvrCiCreate(nullptr, out, static_cast<uint32_t>(c->SendQueueDepth),
                             static_cast<uint32_t>(c->SendPacketSize),
                             static_cast<uint32_t>(c->RecvQueueDepth),
                             static_cast<uint32_t>(c->RecvPacketSize), c->Priority);
        if (status == KvrCiSuccess || status == KvrCiErrNoDevices || status == KvrCiErrAccessDenied)
            break;
    }
    if (status != KvrCiSuccess)
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "CreateChannel: KvrCiCreate failed (CiStatus=%d)\n", status);
    return status;
}

void DrainRecvQueue(CHANNEL* c) {
    uint8_t scratch[8];
    int drained = 0;
    for (int i = 0; i < kDrainMax; ++i) {
        int status = 0;
        uint32_t got = KvrCiRecv(c->hChannel, scratch, sizeof scratch, &status, nullptr);
        if (status != KvrCiSuccess || got == 0)
            break;
        ++drained;
    }
    if (drained != 0)
        CVSRV_DEBUG(CVSRV_DEBUG_WARNING, "DrainRecvQueue: Drained %d packet(s)\n", drained);
}

int CreateAndPrepareChannel(CHANNEL* c) {
    // 1. A fresh device; the old one is let go only once the new one is held.
    KVRCI_CHANNEL* old = c->hChannel;
    c->hChannel = nullptr;
    c->ChannelNumber = -1;
    if (old != nullptr)
        cvsrv::klixclock::SleepMs(kReopenPauseMs);
    KVRCI_CHANNEL* fresh = nullptr;
    int devStatus = OpenDevice(c, &fresh);
    if (old != nullptr) {
        KvrCiClose(old);
        if (devStatus != KvrCiSuccess && devStatus != KvrCiErrNoDevices &&
            devStatus != KvrCiErrAccessDenied)
            devStatus = KvrCiCreate(nullptr, &fresh, static_cast<uint32_t>(c->SendQueueDepth),
                                    static_cast<uint32_t>(c->SendPacketSize),
                                    static_cast<uint32_t>(c->RecvQueueDepth),
                                    static_cast<uint32_t>(c->RecvPacketSize), c->Priority);
    }
    if (devStatus != KvrCiSuccess)
        return MapStatus(c, devStatus);
    c->hChannel = fresh;
    c->ChannelNumber = KvrCiGetChannelNumber(fresh, nullptr);

    // 2. Drop what an earlier user left queued, then decide how to wait.
    cvsrv::klixclock::SleepMs(kReopenPauseMs);
    DrainRecvQueue(c);
    KvrCiProbePoll(c->hChannel);

    // 3./4. Security and the caller's callback, with the lock held.
    c->bInitInProgress = 1;
    int status = KLIXERR_Success;
    if (c->bUsingSecurity) {
        int supported = KlixIsSecuritySupported();
        if (supported == 0) {
            c->bUsingSecurity = 0;
        } else if (supported < 0) {
            status = KLIXERR_NotReady;
        } else {
            c->bNeedsNegotiation = 1;
            status = KlixSec_NegotiateEncryption(c);
            if (status == KLIXERR_NotSupported) {
                c->bUsingSecurity = 0;
                c->bNeedsNegotiation = 0;
                status = KLIXERR_Success;
            } else if (status == KLIXERR_Success) {
                c->bNeedsNegotiation = 0;
                status = KlixSec_Authenticate(c);
                if (status == KLIXERR_NotSupported)
                    status = KLIXERR_Success;
            }
        }
    }
    if (status == KLIXERR_Success && c->InitCallback != nullptr)
        status = c->InitCallback(c, c->InitCallbackContext);

    // 5.
    c->bInitInProgress = 0;
    if (status != KLIXERR_Success) {
        CloseDevice(c);
        return status == KLIXERR_AccessDenied ? KLIXERR_AccessDenied : KLIXERR_BrokenPipe;
    }
    c->bNeedsReset = 0;
    return KLIXERR_Success;
}

int SendPacket(CHANNEL* c, const void* packet) {
    if (c->hChannel == nullptr)
        return KLIXERR_BrokenPipe;
    const auto* hdr = static_cast<const KLIXHDR*>(packet);
    uint32_t length = hdr->PktLen & 0x3FFF;
    if (length < sizeof(KLIXHDR) || length > KLIX_MAX_PACKET) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "SendPacket: Invalid packet size, returing KLIXERR_InvalidSize(%d)\n",
                    KLIXERR_InvalidSize);
        return KLIXERR_InvalidSize;
    }
    const void* wire = packet;
    uint32_t wireLength = length;
    if (c->bUsingSecurity && !c->bNeedsNegotiation && KlixSec_ShouldEncryptPacket(packet)) {
        int status = KlixSec_PrepareSendPacket(c, packet, length, c->SecureSendBuffer, &wireLength);
        if (status != KLIXERR_Success)
            return status;
        wire = c->SecureSendBuffer;
    }
    int devStatus = 0;
    for (int attempt = 0; attempt <= kBusySendRetries; ++attempt) {
        if (attempt != 0)
            cvsrv::klixclock::SleepMs(kBusySendPauseMs);
        KvrCiSend(c->hChannel, wire, wireLength, &devStatus);
        if (devStatus != KvrCiErrBusy)
            break;
    }
    return MapStatus(c, devStatus);
}

// Reads one packet; *received is the length handed to the caller's buffer.
int RecvPacket(CHANNEL* c, void* buffer, uint32_t bufferLength, int timeoutMs, uint32_t* received) {
    *received = 0;
    if (c->hChannel == nullptr)
        return KLIXERR_BrokenPipe;
    if (bufferLength < sizeof(KLIXHDR))
        return KLIXERR_BufferTooSmall;
    bool secured = c->bUsingSecurity && !c->bNeedsNegotiation;
    uint8_t* target = secured ? c->SecureRecvBuffer : static_cast<uint8_t*>(buffer);
    uint32_t targetLength = secured ? KLIX_SECURE_BUFFER_SIZE : bufferLength;

    uint64_t seconds = (static_cast<uint64_t>(timeoutMs) + 999) / 1000;
    uint64_t deadline = cvsrv::klixclock::NowMs() + seconds * 1000;
    uint32_t got = 0;
    int status;
    while (true) {
        int devStatus = 0;
        if (seconds == 0) {
            got = KvrCiRecv(c->hChannel, target, targetLength, &devStatus, nullptr);
        } else {
            uint64_t now = cvsrv::klixclock::NowMs();
            uint64_t left = deadline > now ? deadline - now : 0;
            uint32_t slice = static_cast<uint32_t>(left < kRecvSliceMs ? left : kRecvSliceMs);
            if (slice == 0)
                slice = 1;
            got = KvrCiRecv(c->hChannel, target, targetLength, &devStatus, &slice);
        }
        status = MapStatus(c, devStatus);
        if (seconds == 0 || cvsrv::klixclock::NowMs() >= deadline)
            break;
        if (status == KLIXERR_TryAgain || status == KLIXERR_Timeout)
            continue;
        if (status == KLIXERR_Busy) {
            cvsrv::klixclock::SleepMs(kBusyRecvPauseMs);
            continue;
        }
        break;
    }
    if (status != KLIXERR_Success)
        return status;
    if (got < sizeof(KLIXHDR)) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "RecvPacket: Runt packet (Size=%d)\n",
                    static_cast<int>(got));
        return KLIXERR_ProtocolError;
    }
    if (!secured) {
        *received = got;
        return KLIXERR_Success;
    }
    uint32_t outLength = bufferLength;
    status = KlixSec_ProcessRecvPacket(c, target, got, buffer, &outLength);
    if (status == KLIXERR_Success)
        *received = outLength;
    return status;
}

int ExchangeStep(CHANNEL* c, const void* request, void* reply, uint32_t replyLength,
                 int timeoutMs) {
    int status = SendPacket(c, request);
    const auto* req = static_cast<const KLIXHDR*>(request);
    auto* rep = static_cast<KLIXHDR*>(reply);
    uint32_t received = 0;
    if (status == KLIXERR_Success) {
        int tries = 0;
        while (true) {
            status = RecvPacket(c, reply, replyLength, timeoutMs, &received);
            if (status != KLIXERR_Success)
                break;
            if (rep->Sequence == req->Sequence)
                break;
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "PacketExchange: Sequence number mismatch (Sent=%04X, Recv=%04X)\n",
                        req->Sequence, rep->Sequence);
            if (++tries == kSequenceTries) {
                status = KLIXERR_ProtocolError;
                break;
            }
        }
    }
    if (status == KLIXERR_Success) {
        if (rep->Command == KLIXCMD_ErrorReply) {
            if (received < 12) {
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "PacketExchange: KLIX error\n");
                status = KLIXERR_CommandFailed;
            } else {
                uint32_t code;
                std::memcpy(&code, static_cast<const uint8_t*>(reply) + 8, sizeof code);
                bool denied = code == KLIX_ERROR_ACCESS_DENIED;
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "PacketExchange: KLIX error (%08X) - %s\n", code,
                            denied ? "Access Denied" : "Command Failed");
                status = denied ? KLIXERR_AccessDenied : KLIXERR_CommandFailed;
            }
        } else if (c->bUsingSecurity &&
                   rep->Command != static_cast<uint16_t>(req->Command | KLIXCMD_ReplyBit)) {
            // On a secured channel only the answer to this request counts.
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "PacketExchange: Unexpected reply command (Sent=%04X, Recv=%04X)\n",
                        req->Command, rep->Command);
            status = KLIXERR_ProtocolError;
        } else if (rep->PktLen > replyLength) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "PacketExchange: Buffer overflow (PktLen=%04X, BuffLen=%04X)\n",
                        rep->PktLen, replyLength);
            status = KLIXERR_BufferTooSmall;
        } else if (received < rep->PktLen) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "PacketExchange: Incomplete packet (Recv=%04X, PktLen=%04X)\n", received,
                        rep->PktLen);
            status = KLIXERR_ProtocolError;
        }
    }
    if (status == KLIXERR_TryAgain || status == KLIXERR_Timeout)
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "PacketExchange: Receive timeout\n");
    else if (status != KLIXERR_Success)
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "PacketExchange: Exchange failed (%d)\n", status);
    return status;
}

int CheckChannelCall(HCHANNEL c, const char* name) {
    if (!Initialized()) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "%s: KLIX module is not initialized, returning %d\n", name,
                    KLIXERR_NotReady);
        return KLIXERR_NotReady;
    }
    if (!ValidChannel(c)) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "%s: Invalid HCHANNEL: %p, returning %d\n", name,
                    static_cast<void*>(c), KLIXERR_InvalidParameter);
        return KLIXERR_InvalidParameter;
    }
    return KLIXERR_Success;
}

} // namespace

int KlixMapDeviceStatus(int deviceStatus) {
    if (deviceStatus < 0)
        return KLIXERR_GeneralFailure;
    if (deviceStatus > 41)
        deviceStatus = 41;
    return kDeviceStatusMap[deviceStatus];
}

void KlixInitialize(void* context) {
    if (g_initCount.fetch_add(1) == 0) {
        KvrCiInitialize(context);
        g_moduleLock = new std::recursive_mutex;
        g_channelList = nullptr;
        KlixSec_Initialize();
    }
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "KlixInitialize: KLIX module initialized\n");
}

void KlixTerminate() {
    int32_t now = g_initCount.fetch_sub(1) - 1;
    if (now < 0) {
        g_initCount.fetch_add(1);
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixTerminate: Negative init count!\n");
        return;
    }
    if (now != 0)
        return;
    while (g_channelList != nullptr) {
        CHANNEL* c = g_channelList;
        CVSRV_DEBUG(CVSRV_DEBUG_WARNING, "KlixTerminate: Closing CHANNEL %p (%d)\n",
                    static_cast<void*>(c), c->ChannelNumber);
        // KlixClose checks the count; the module is still up for it here.
        g_initCount.fetch_add(1);
        KlixClose(c);
        g_initCount.fetch_sub(1);
    }
    delete g_moduleLock;
    g_moduleLock = nullptr;
    KlixSec_Terminate();
    KvrCiTerminate();
}

int KlixCreateSpecial(HCHANNEL* out, uint32_t type) {
    if (!Initialized())
        return KLIXERR_NotReady;
    if (out == nullptr)
        return KLIXERR_InvalidParameter;
    *out = nullptr;
    auto* c = new (std::nothrow) CHANNEL{};
    if (c == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixCreateSpecial: Can't allocate CHANNEL structure, returning %d\n",
                    KLIXERR_NoMemory);
        return KLIXERR_NoMemory;
    }
    TypeParams p = ParamsForType(type);
    c->Type = type;
    c->SendQueueDepth = p.sendDepth;
    c->SendPacketSize = p.sendSize;
    c->RecvQueueDepth = p.recvDepth;
    c->RecvPacketSize = p.recvSize;
    c->Priority = 0;
    c->RecvTimeout = static_cast<uint32_t>(g_defaultRecvTimeout);
    c->ChannelNumber = -1;
    if (p.security && KlixIsSecuritySupported() != 0) {
        c->SecureBuffers = new (std::nothrow) KLIX_SECURE_BUFFERS;
        if (c->SecureBuffers == nullptr) {
            delete c;
            return KLIXERR_NoMemory;
        }
        c->SecureRecvBuffer = c->SecureBuffers->Recv;
        c->SecureSendBuffer = c->SecureBuffers->Send;
        c->DecryptBuffer = c->SecureBuffers->Decrypt;
        c->bUsingSecurity = 1;
        int status = KlixSec_CreateChannel(c);
        if (status != KLIXERR_Success) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixCreateSpecial: Security initialization failed\n");
            delete c->SecureBuffers;
            delete c;
            return status;
        }
    }
    std::memcpy(c->Signature, kChannelSignature, sizeof kChannelSignature);
    {
        std::lock_guard<std::recursive_mutex> guard(*g_moduleLock);
        c->Next = g_channelList;
        if (g_channelList != nullptr)
            g_channelList->Prev = c;
        g_channelList = c;
    }
    *out = c;
    return KLIXERR_Success;
}

int KlixCreate(HCHANNEL* out) {
    return KlixCreateSpecial(out, 0);
}

int KlixClose(HCHANNEL c) {
    if (!ValidChannel(c)) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixClose: Invalid HCHANNEL: %p, returning %d\n",
                    static_cast<void*>(c), KLIXERR_InvalidParameter);
        return KLIXERR_InvalidParameter;
    }
    if (c->SecurityContext != nullptr)
        KlixSec_CloseChannel(c);
    if (g_moduleLock != nullptr) {
        std::lock_guard<std::recursive_mutex> guard(*g_moduleLock);
        if (c->Prev != nullptr)
            c->Prev->Next = c->Next;
        else if (g_channelList == c)
            g_channelList = c->Next;
        if (c->Next != nullptr)
            c->Next->Prev = c->Prev;
    }
    bool hadDevice = c->hChannel != nullptr;
    CloseDevice(c);
    if (hadDevice)
        cvsrv::klixclock::SleepMs(kClosePauseMs);
    std::memcpy(c->Signature, &kDeadSignature, sizeof kDeadSignature);
    if (c->SecureBuffers != nullptr) {
        // Decrypted replies (a login's session id among them) must not go
        // back to the heap; a plain memset before delete may be dropped.
        explicit_bzero(c->SecureBuffers, sizeof *c->SecureBuffers);
        delete c->SecureBuffers;
    }
    delete c;
    return KLIXERR_Success;
}

int KlixPacketExchangeSpecifyTimeout(HCHANNEL c, const void* request, void* reply,
                                     uint32_t replyLength, int timeoutMs) {
    if (!Initialized()) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixPacketExchangeSpecifyTimeout: KLIX module is not initialized, "
                    "returning %dd\n",
                    KLIXERR_NotReady);
        return KLIXERR_NotReady;
    }
    if (!ValidChannel(c) || request == nullptr || reply == nullptr)
        return KLIXERR_InvalidParameter;
    if (replyLength < sizeof(KLIXHDR)) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixPacketExchangeSpecifyTimeout: Invalid parameter: ResponseBufferLength < "
                    "sizeof(KLIXHDR), returning %d\n",
                    KLIXERR_InvalidParameter);
        return KLIXERR_InvalidParameter;
    }
    if (timeoutMs < 0)
        return KLIXERR_InvalidParameter;
    if (timeoutMs == 0)
        timeoutMs = static_cast<int>(c->RecvTimeout);

    // The lock first: the flag below is only meaningful to its holder.
    std::lock_guard<std::recursive_mutex> guard(c->Lock);
    if (c->bInitInProgress)
        return ExchangeStep(c, request, reply, replyLength, timeoutMs);
    if (c->bNeedsReset && !c->bAutoReset) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixPacketExchangeSpecifyTimeout: Channel needs to be reset, returning %d\n",
                    KLIXERR_BrokenPipe);
        return KLIXERR_BrokenPipe;
    }
    int status = KLIXERR_Success;
    for (int pass = 0; pass < 2; ++pass) {
        if (c->hChannel == nullptr || c->bNeedsReset) {
            status = CreateAndPrepareChannel(c);
            if (status != KLIXERR_Success)
                return status;
        }
        if (c->bNeedsNegotiation && c->bUsingSecurity) {
            c->bInitInProgress = 1;
            status = KlixSec_NegotiateEncryption(c);
            if (status == KLIXERR_Success)
                c->bNeedsNegotiation = 0;
            c->bInitInProgress = 0;
            if (status != KLIXERR_Success)
                return status;
        }
        status = ExchangeStep(c, request, reply, replyLength, timeoutMs);
        if (status == KLIXERR_Success)
            return status;
        if (!(c->bNeedsReset && c->bAutoReset))
            return status;
    }
    return status;
}

int KlixPacketExchange(HCHANNEL c, const void* request, void* reply, uint32_t replyLength) {
    return KlixPacketExchangeSpecifyTimeout(c, request, reply, replyLength, kExchangeTimeoutMs);
}

int KlixPing(HCHANNEL c) {
    uint8_t request[16] = {};
    KLIXHDR hdr{16, 0xFFEE, KLIXCMD_Ping, 0, 0};
    std::memcpy(request, &hdr, sizeof hdr);
    uint8_t reply[16] = {};
    return KlixPacketExchangeSpecifyTimeout(c, request, reply, sizeof reply, kExchangeTimeoutMs);
}

int KlixSend(HCHANNEL c, const void* packet) {
    int status = CheckChannelCall(c, "KlixSend");
    if (status != KLIXERR_Success)
        return status;
    if (packet == nullptr)
        return KLIXERR_InvalidParameter;
    std::lock_guard<std::recursive_mutex> guard(c->Lock);
    if (c->bInitInProgress)
        return SendPacket(c, packet);
    if (c->bNeedsReset) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixSend: Channel needs to be reset, returning KLIXERR_BrokenPipe (%d)\n",
                    KLIXERR_BrokenPipe);
        return KLIXERR_BrokenPipe;
    }
    if (c->hChannel == nullptr) {
        status = CreateAndPrepareChannel(c);
        if (status != KLIXERR_Success)
            return status;
    }
    return SendPacket(c, packet);
}

int KlixRecvSpecifyTimeout(HCHANNEL c, void* buffer, uint32_t bufferLength, int timeoutMs) {
    int status = CheckChannelCall(c, "KlixRecvSpecifyTimeout");
    if (status != KLIXERR_Success)
        return status;
    if (buffer == nullptr || bufferLength < sizeof(KLIXHDR) || timeoutMs < 0)
        return KLIXERR_InvalidParameter;
    if (timeoutMs == 0)
        timeoutMs = static_cast<int>(c->RecvTimeout);
    std::lock_guard<std::recursive_mutex> guard(c->Lock);
    uint32_t received = 0;
    if (c->bInitInProgress)
        return RecvPacket(c, buffer, bufferLength, timeoutMs, &received);
    if (c->bNeedsReset)
        return KLIXERR_BrokenPipe;
    if (c->hChannel == nullptr) {
        status = CreateAndPrepareChannel(c);
        if (status != KLIXERR_Success)
            return status;
    }
    status = RecvPacket(c, buffer, bufferLength, timeoutMs, &received);
    if (status != KLIXERR_Success)
        return status;
    const auto* hdr = static_cast<const KLIXHDR*>(buffer);
    if (hdr->PktLen > bufferLength) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixRecvSpecifyTimeout: Buffer overflow (PktLen=%04X, BuffLen=%04X)\n",
                    hdr->PktLen, bufferLength);
        return KLIXERR_BufferTooSmall;
    }
    if (received < hdr->PktLen && hdr->Command != KLIXCMD_ErrorReply) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixRecvSpecifyTimeout: Incomplete packet (Recv=%04X, PktLen=%04X)\n",
                    received, hdr->PktLen);
        return KLIXERR_ProtocolError;
    }
    return KLIXERR_Success;
}

int KlixRecv(HCHANNEL c, void* buffer, uint32_t bufferLength) {
    if (!ValidChannel(c))
        return CheckChannelCall(c, "KlixRecv");
    return KlixRecvSpecifyTimeout(c, buffer, bufferLength, static_cast<int>(c->RecvTimeout));
}

int KlixGetSessionKey(HCHANNEL c, void* key, uint32_t* length) {
    int status = CheckChannelCall(c, "KlixGetSessionKey");
    if (status != KLIXERR_Success)
        return status;
    if (key == nullptr || length == nullptr)
        return KLIXERR_InvalidParameter;
    std::lock_guard<std::recursive_mutex> guard(c->Lock);
    if (c->bInitInProgress)
        return KLIXERR_NotReady;
    if (c->bNeedsReset && !c->bAutoReset)
        return KLIXERR_BrokenPipe;
    if (!c->bUsingSecurity) {
        CVSRV_DEBUG(
            CVSRV_DEBUG_ERROR,
            "KlixGetSessionKey: Not using session keys, returing KLIXERR_NotSupported(%d)\n",
            KLIXERR_NotSupported);
        return KLIXERR_NotSupported;
    }
    if (c->hChannel == nullptr || c->bNeedsReset) {
        status = CreateAndPrepareChannel(c);
        if (status != KLIXERR_Success)
            return status;
    }
    if (!c->bUsingSecurity)
        return KLIXERR_NotSupported;
    return KlixSec_GetSessionKey(c, key, length);
}

int KlixNeedsReset(HCHANNEL c) {
    int status = CheckChannelCall(c, "KlixNeedsReset");
    if (status != KLIXERR_Success)
        return status;
    return (c->hChannel == nullptr || c->bNeedsReset) ? 1 : 0;
}

int KlixResetSpecial(HCHANNEL c, bool force) {
    int status = CheckChannelCall(c, "KlixResetSpecial");
    if (status != KLIXERR_Success)
        return status;
    std::lock_guard<std::recursive_mutex> guard(c->Lock);
    if (c->bInitInProgress) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixResetSpecial: Reset invalid during init callback, returing %d\n",
                    KLIXERR_InvalidParameter);
        return KLIXERR_InvalidParameter;
    }
    if (c->hChannel == nullptr || force || c->bNeedsReset)
        return CreateAndPrepareChannel(c);
    return KLIXERR_Success;
}

int KlixReset(HCHANNEL c) {
    return KlixResetSpecial(c, false);
}

int KlixResetAndVerify(HCHANNEL c, uint32_t limitSeconds) {
    int status = CheckChannelCall(c, "KlixResetAndVerify");
    if (status != KLIXERR_Success)
        return status;
    if (limitSeconds == 0)
        limitSeconds = 60;
    uint64_t start = cvsrv::klixclock::NowMs();
    while (true) {
        status = KlixResetSpecial(c, true);
        if (status == KLIXERR_NoDevice || status == KLIXERR_AccessDenied) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixResetAndVerify: Fatal error on CHANNEL %p\n",
                        static_cast<void*>(c));
            return status;
        }
        if (status == KLIXERR_Success && KlixPing(c) == KLIXERR_Success)
            return KLIXERR_Success;
        if (cvsrv::klixclock::NowMs() - start > static_cast<uint64_t>(limitSeconds) * 1000)
            return KLIXERR_Timeout;
        cvsrv::klixclock::SleepMs(1000);
    }
}

int KlixGetDefaultRecvTimeout(int* ms) {
    if (!Initialized())
        return KLIXERR_NotReady;
    if (ms == nullptr)
        return KLIXERR_InvalidParameter;
    *ms = g_defaultRecvTimeout;
    return KLIXERR_Success;
}

int KlixSetDefaultRecvTimeout(int ms) {
    if (!Initialized())
        return KLIXERR_NotReady;
    if (ms <= 0)
        return KLIXERR_InvalidParameter;
    g_defaultRecvTimeout = ms;
    return KLIXERR_Success;
}

int KlixGetRecvTimeout(HCHANNEL c, int* ms) {
    int status = CheckChannelCall(c, "KlixGetRecvTimeout");
    if (status != KLIXERR_Success)
        return status;
    if (ms == nullptr)
        return KLIXERR_InvalidParameter;
    *ms = static_cast<int>(c->RecvTimeout);
    return KLIXERR_Success;
}

int KlixSetRecvTimeout(HCHANNEL c, int ms) {
    int status = CheckChannelCall(c, "KlixSetRecvTimeout");
    if (status != KLIXERR_Success)
        return status;
    if (ms < 0)
        return KLIXERR_InvalidParameter;
    c->RecvTimeout = static_cast<uint32_t>(ms == 0 ? g_defaultRecvTimeout : ms);
    return KLIXERR_Success;
}

int KlixGetAutoReset(HCHANNEL c, uint32_t* flag) {
    int status = CheckChannelCall(c, "KlixGetAutoReset");
    if (status != KLIXERR_Success)
        return status;
    if (flag == nullptr)
        return KLIXERR_InvalidParameter;
    *flag = c->bAutoReset;
    return KLIXERR_Success;
}

int KlixSetAutoReset(HCHANNEL c, uint32_t flag) {
    int status = CheckChannelCall(c, "KlixSetAutoReset");
    if (status != KLIXERR_Success)
        return status;
    c->bAutoReset = flag ? 1 : 0;
    return KLIXERR_Success;
}

int KlixSetAbortEvent(HCHANNEL c, void* event) {
    int status = CheckChannelCall(c, "KlixSetAbortEvent");
    if (status != KLIXERR_Success)
        return status;
    c->AbortEvent = event;
    return KLIXERR_Success;
}

int KlixSetInitCallback(HCHANNEL c, KLIX_INIT_CALLBACK callback, void* context) {
    int status = CheckChannelCall(c, "KlixSetInitCallback");
    if (status != KLIXERR_Success)
        return status;
    c->InitCallback = callback;
    c->InitCallbackContext = context;
    return KLIXERR_Success;
}

int KlixIsChannelSecured(HCHANNEL c) {
    return ValidChannel(c) && c->bUsingSecurity ? 1 : 0;
}

namespace KLIX {

Channel::Channel(uint32_t type) {
    status = static_cast<uint32_t>(KlixCreateSpecial(&hChannel, type));
    closeTheHandle = 1;
}

int Channel::Close() {
    int result;
    if (hChannel != nullptr && closeTheHandle) {
        result = KlixClose(hChannel);
        hChannel = nullptr;
        closeTheHandle = 0;
    } else if (hChannel != nullptr) {
        result = KLIXERR_NotSupported;
    } else {
        result = KLIXERR_Success;
    }
    status = static_cast<uint32_t>(result);
    return result;
}

uint16_t Channel::NextSequence() {
    while (true) {
        uint16_t n = static_cast<uint16_t>(g_sequence.fetch_add(1) + 1);
        if (n != 0 && n != 0xFFFF)
            return n;
    }
}

void Channel::SetSequenceCounterForTest(uint32_t value) {
    g_sequence = value;
}

int Channel::PacketExchange(void* request, void* reply, uint32_t replyLength, int timeoutMs) {
    if (request != nullptr)
        static_cast<KLIXHDR*>(request)->Sequence = NextSequence();
    int result = KlixPacketExchangeSpecifyTimeout(hChannel, request, reply, replyLength, timeoutMs);
    status = static_cast<uint32_t>(result);
    return result;
}

} // namespace KLIX
