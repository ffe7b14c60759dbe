// The channel security's receive path on arbitrary packets of a secured
// channel, fed as the channel's receive does: at least a header, into a
// destination of any size.
#include "klixChannelRecord.h"
#include "klixSecurity.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CHANNEL* channel = [] {
        auto* c = new CHANNEL{};
        c->DecryptBuffer = new uint8_t[KLIX_SECURE_BUFFER_SIZE];
        KlixSec_CreateChannel(c);
        return c;
    }();
    // First byte: the destination's size in 16-byte steps; the rest is the packet.
    if (size < 1 + 8 || size > 1 + KLIX_SECURE_BUFFER_SIZE)
        return 0;
    uint32_t room = static_cast<uint32_t>(data[0]) * 16;
    const uint8_t* packet = data + 1;
    uint32_t length = static_cast<uint32_t>(size - 1);

    uint8_t key[32], sendIV[12], recvIV[12], sid[32];
    for (int i = 0; i < 32; ++i)
        key[i] = sid[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 12; ++i)
        sendIV[i] = recvIV[i] = static_cast<uint8_t>(0x40 + i);
    KlixSec_LoadSessionForTest(channel, key, sendIV, recvIV, sid);

    std::unique_ptr<uint8_t[]> dest(new uint8_t[room ? room : 1]);
    uint32_t destLength = room;
    int status = KlixSec_ProcessRecvPacket(channel, packet, length, dest.get(), &destLength);
    if (status == KLIXERR_Success && destLength > room)
        __builtin_trap();
    return 0;
}
