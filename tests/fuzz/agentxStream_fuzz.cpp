// The AgentX stream framing on arbitrary bytes in arbitrary pieces: every PDU
// handed on is whole, as long as its header says, and in order.
#include "agentxStream.h"

#include <cstring>

namespace {
uint32_t payloadLength(const uint8_t* pdu) {
    uint32_t v;
    std::memcpy(&v, pdu + 16, 4);
    if (pdu[2] & 0x10) // network byte order
        v = __builtin_bswap32(v);
    return v;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First byte: the piece size of each receive (0 means as much as fits).
    if (size < 1)
        return 0;
    const size_t step = data[0];
    ++data;
    --size;
    qrnd::AgentxStream stream;
    size_t at = 0;
    size_t handed = 0;
    auto onPdu = [&](uint8_t* pdu, size_t length) {
        if (length < 20 || length != 20 + payloadLength(pdu))
            __builtin_trap();
        handed += length;
        return 0;
    };
    auto onOversize = [](uint64_t) {};
    while (at < size) {
        size_t room = stream.room();
        if (room == 0)
            __builtin_trap(); // the stream must always take more
        size_t n = size - at;
        if (step != 0 && n > step)
            n = step;
        if (n > room)
            n = room;
        std::memcpy(stream.space(), data + at, n);
        at += n;
        (void)stream.take(n, onPdu, onOversize);
    }
    if (handed > size)
        __builtin_trap();
    return 0;
}
