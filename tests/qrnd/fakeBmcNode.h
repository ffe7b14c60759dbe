// One channel node whose BMC end the test holds: the host side opens it
// through the device calls, the test reads and writes its packets.
#pragma once

#include "devio.h"

#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zavtest {

using Bytes = std::vector<uint8_t>;

class FakeBmcNode {
  public:
    explicit FakeBmcNode(const std::string& path = "/tmp/qrnd-test-node") {
        unlink(path.c_str());
        int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
        if (bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
            listen(listener, 1) != 0)
            throw std::runtime_error("cannot listen on " + path);
        std::thread granter([&] {
            m_bmc = accept(listener, nullptr, nullptr);
            uint8_t grant = 1;
            send(m_bmc, &grant, 1, 0);
        });
        m_host = devio::open(path.c_str(), O_RDWR);
        granter.join();
        close(listener);
        unlink(path.c_str());
        if (m_host < 0 || m_bmc < 0)
            throw std::runtime_error("cannot open " + path);
    }
    ~FakeBmcNode() {
        if (m_host >= 0)
            devio::close(m_host);
        close(m_bmc);
    }
    FakeBmcNode(const FakeBmcNode&) = delete;
    FakeBmcNode& operator=(const FakeBmcNode&) = delete;

    int hostFd() const { return m_host; }
    // The host closed its end itself (go_bye does).
    void hostClosed() { m_host = -1; }

    void push(const Bytes& packet) { send(m_bmc, packet.data(), packet.size(), 0); }
    // The next packet the host wrote, or nothing within the wait.
    std::optional<Bytes> next(int waitMs = 2000) {
        pollfd p{m_bmc, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return std::nullopt;
        Bytes b(8192);
        ssize_t n = recv(m_bmc, b.data(), b.size(), 0);
        if (n <= 0)
            return std::nullopt;
        b.resize(static_cast<size_t>(n));
        return b;
    }
    // True when the host's end has gone away.
    bool peerGone(int waitMs = 2000) {
        pollfd p{m_bmc, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return false;
        uint8_t b;
        return recv(m_bmc, &b, 1, MSG_DONTWAIT) == 0;
    }

  private:
    int m_host = -1;
    int m_bmc = -1;
};

inline void put16(Bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2)
        b.resize(at + 2);
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4)
        b.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        b[at + i] = (v >> (8 * i)) & 0xFF;
}
inline uint16_t get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline uint32_t get32(const Bytes& b, size_t at) {
    return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) |
           (static_cast<uint32_t>(b.at(at + 3)) << 24);
}

// A link packet as the BMC would build it: 16-byte header, then data.
inline Bytes linkPacket(uint16_t pktsize, uint16_t seqno, uint16_t cmd, uint32_t word8,
                        uint32_t word12, const Bytes& data = {}) {
    Bytes b(16);
    put16(b, 0, pktsize);
    put16(b, 2, seqno);
    put16(b, 4, cmd);
    put16(b, 6, 13);
    put32(b, 8, word8);
    put32(b, 12, word12);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// An AgentX PDU (host byte order) with the given type and payload size.
inline Bytes agentxPdu(uint8_t type, uint32_t payload, uint32_t packetId = 7, uint8_t fill = 0) {
    Bytes b(20 + payload, fill);
    b[0] = 1;
    b[1] = type;
    b[2] = 0;
    b[3] = 0;
    put32(b, 4, 0x11);
    put32(b, 8, 0x22);
    put32(b, 12, packetId);
    put32(b, 16, payload);
    return b;
}

} // namespace zavtest
