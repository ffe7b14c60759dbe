// The assistant daemon's BMC-link receive path on arbitrary packets from the
// BMC's end of a channel node: log text, shutdown requests, AgentX data.
// Input: packets, each a u16 length (little-endian) and its bytes.
#include "fakeBmcNode.h"
#include "qrndLink.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<zavtest::FakeBmcNode> node;
    if (!node)
        node = std::make_unique<zavtest::FakeBmcNode>("/tmp/fuzz-link-node");
    static uint8_t pdu[qrnd::kMaxPacket];
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = data[at] | (data[at + 1] << 8);
        at += 2;
        if (n == 0 || n > size - at)
            n = size - at;
        if (n == 0 || n > qrnd::kMaxPacket + 16)
            break;
        node->push(zavtest::Bytes(data + at, data + at + n));
        at += n;
        int got = link_recv(node->hostFd(), pdu);
        if (got < 0 || got > qrnd::kMaxPacket - 16)
            __builtin_trap();
        // Drop what the host answered (acknowledgements).
        while (node->next(0))
            ;
    }
    return 0;
}
