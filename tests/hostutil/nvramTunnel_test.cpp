// The IPMI request tunnelled through a BMC channel packet, against a channel
// node whose BMC end the test holds.
#include "channel.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Channel node 4 (the first one openMP tries): grants the opener, takes one
// packet and answers it with the given reply (none when empty).
class TunnelBmc {
  public:
    explicit TunnelBmc(Bytes reply) : m_reply(std::move(reply)) {
        mkdir("/vmfs/devices", 0755);
        mkdir("/vmfs/devices/char", 0755);
        mkdir("/vmfs/devices/char/vmkdriver", 0755);
        m_path = std::string(zav::channel::kDevicePrefix) + "4";
        unlink(m_path.c_str());
        m_listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof sun.sun_path, "%s", m_path.c_str());
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
            listen(m_listener, 1) != 0)
            throw std::runtime_error("cannot listen on " + m_path);
        m_thread = std::thread([this] { serve(); });
    }
    ~TunnelBmc() {
        m_thread.join();
        close(m_listener);
        unlink(m_path.c_str());
    }
    const Bytes& request() const { return m_request; }

  private:
    void serve() {
        pollfd p{m_listener, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return;
        int c = accept(m_listener, nullptr, nullptr);
        uint8_t grant = 1;
        send(c, &grant, 1, 0);
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 5000) > 0) {
            Bytes b(8192);
            ssize_t n = recv(c, b.data(), b.size(), 0);
            b.resize(n > 0 ? static_cast<size_t>(n) : 0);
            m_request = b;
            if (!m_reply.empty())
                send(c, m_reply.data(), m_reply.size(), 0);
        }
        // Wait for the host to close its end.
        q.revents = 0;
        poll(&q, 1, 5000);
        close(c);
    }

    Bytes m_reply;
    Bytes m_request;
    std::string m_path;
    int m_listener = -1;
    std::thread m_thread;
};

// A reply packet: header with PktLen and the reply command, then the body.
Bytes reply(uint16_t command, const Bytes& body) {
    Bytes b = {0, 0, 0xAD, 0xDE, static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8),
               0, 0};
    b.insert(b.end(), body.begin(), body.end());
    b[0] = static_cast<uint8_t>(b.size());
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    return b;
}

struct Outcome {
    int rc;
    uint8_t code;
    uint32_t length;
    Bytes data;
};

Outcome run(const Bytes& requestData, uint32_t capacity) {
    Outcome o{0, 0, 77, Bytes(capacity, 0xAA)};
    KcsRequest r{
        0x36,          0x02,     requestData.data(), static_cast<uint32_t>(requestData.size()),
        o.data.data(), capacity, &o.length,          &o.code};
    o.rc = OsKcsExecCmd_KLIX(&r);
    return o;
}

TEST(KcsTunnel, RequestAndReplyLayout) {
    const Bytes ev = {4, 4, 0, 'Z', 'R', 'H', 'V', 'M', '8', 0};
    TunnelBmc bmc(reply(0x8060, {0x00, 0, 0x88, 4, 0}));
    Outcome o = run(ev, 9);
    ASSERT_EQ(o.rc, 0);
    // Header (PktLen, sequence stamp, command), netFn, command, u16 length, the bytes.
    Bytes want = {22, 0, 0xAD, 0xDE, 0x60, 0x00, 0, 0, 0x36, 0x02, 10, 0};
    want.insert(want.end(), ev.begin(), ev.end());
    EXPECT_EQ(bmc.request(), want);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.length, 4u);
    EXPECT_EQ(Bytes(o.data.begin(), o.data.begin() + 5), (Bytes{0, 0x88, 4, 0, 0xAA}));
}

TEST(KcsTunnel, CompletionCodeAndCapacity) {
    // A refused request still went through: the code is the caller's to judge.
    {
        TunnelBmc bmc(reply(0x8060, {0xC1}));
        Outcome o = run({}, 4);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.code, 0xC1);
        EXPECT_EQ(o.length, 0u);
    }
    // More data than the buffer holds: the buffer is filled, the length says all.
    {
        TunnelBmc bmc(reply(0x8060, {0, 1, 2, 3, 4, 5, 6}));
        Outcome o = run({}, 3);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.length, 6u);
        EXPECT_EQ(o.data, (Bytes{1, 2, 3}));
    }
}

TEST(KcsTunnel, FailuresGiveOne) {
    const struct {
        const char* what;
        Bytes answer;
    } cases[] = {
        {"error reply", reply(0xFFFF, {1, 0, 0xFF, 0xFF})},
        {"header only", reply(0x8060, {})},
        {"PktLen below the completion code",
         [] {
             Bytes b = reply(0x8060, {0, 1, 2});
             b[0] = 8;
             return b;
         }()},
    };
    for (const auto& c : cases) {
        TunnelBmc bmc(c.answer);
        Outcome o = run({1, 2}, 4);
        EXPECT_EQ(o.rc, 1) << c.what;
    }
    KcsRequest tooLong{0x36, 0x02, nullptr, 5000, nullptr, 0, nullptr, nullptr};
    EXPECT_EQ(OsKcsExecCmd_KLIX(&tooLong), 1);
    EXPECT_EQ(OsKcsExecCmd_KLIX(nullptr), 1);
    // No channel device at all.
    uint32_t length = 0;
    uint8_t code = 0;
    KcsRequest none{0x36, 0x02, nullptr, 0, nullptr, 0, &length, &code};
    EXPECT_EQ(OsKcsExecCmd_KLIX(&none), 1);
    EXPECT_EQ(code, 0xFF);
}

} // namespace
