// BMC NVRAM variable requests over the IPMI transport, answered with
// arbitrary reply messages by a stand-in /dev/ipmi0 of the target's own.
// Input: one flags byte (bit 0: wrong message id, bit 1: not a response,
// bit 2: other command), the value buffer's size, then the reply's data.
#include "devio.h"
#include "nvram.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_lock;
std::vector<uint8_t> g_replyData;
uint8_t g_flags = 0;

void put(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Answers every request message on every connection with the current reply.
void serve(int listener) {
    for (;;) {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            continue;
        uint8_t grant = 1;
        send(c, &grant, 1, 0);
        uint8_t in[4096];
        ssize_t n;
        while ((n = recv(c, in, sizeof in, 0)) >= static_cast<ssize_t>(devio::kIpmiHeaderSize)) {
            std::lock_guard<std::mutex> hold(g_lock);
            std::vector<uint8_t> out(devio::kIpmiHeaderSize + g_replyData.size());
            std::memcpy(out.data(), in, devio::kIpmiHeaderSize);
            put(out, 0, (g_flags & 2) ? 2 : 1, 4); // IPMI_RESPONSE_RECV_TYPE is 1
            if (g_flags & 1)
                out[4] ^= 0x5A;
            out[19] = static_cast<uint8_t>(in[19] | 1); // response netfn
            if (g_flags & 4)
                out[20] ^= 0xFF;
            put(out, 22, g_replyData.size(), 2);
            std::memcpy(out.data() + devio::kIpmiHeaderSize, g_replyData.data(), g_replyData.size());
            send(c, out.data(), out.size(), 0);
        }
        close(c);
    }
}

void startServer() {
    static std::once_flag once;
    std::call_once(once, [] {
        unlink("/dev/ipmi0");
        int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::strcpy(sun.sun_path, "/dev/ipmi0");
        if (bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
            listen(listener, 4) != 0)
            __builtin_trap(); // run it inside the sandbox
        std::thread(serve, listener).detach();
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startServer();
    if (size < 2 || size > 2 + 300)
        return 0;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_flags = data[0];
        g_replyData.assign(data + 2, data + size);
    }
    const uint32_t valueSize = data[1] % 64;
    std::vector<uint8_t> value(valueSize ? valueSize : 1, 0xEE);
    uint8_t status = 0xAA;
    uint32_t length = 12345;
    if (OsGetEV(-1, "ZRHVM8", valueSize ? value.data() : nullptr, valueSize, &status, &length) == 0 &&
        status == 0 && length > valueSize)
        __builtin_trap();
    uint8_t four[4] = {1, 2, 3, 4};
    (void)OsSetEV(-1, "ZRHVM6", four, sizeof four, &status);
    return 0;
}
