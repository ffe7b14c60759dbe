// Cuts the agent's AgentX byte stream into whole PDUs by their headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qrnd {

class AgentxStream {
  public:
    static constexpr size_t kBufferSize = 8192;

    // Where the next receive goes, and how much it may take (never more
    // than one largest PDU, so a held partial PDU always fits).
    uint8_t* space() { return m_buf + m_have; }
    size_t room() const;

    // Takes n bytes the receive wrote into space(). onPdu gets each whole
    // PDU in order and returns 0 to go on; any other value stops and is
    // returned. A PDU too large to relay is reported to onOversize and its
    // bytes, however they arrive, are skipped. A partial PDU is kept.
    using PduFn = std::function<int(uint8_t* pdu, size_t length)>;
    using OversizeFn = std::function<void(uint64_t length)>;
    int take(size_t n, const PduFn& onPdu, const OversizeFn& onOversize);

    size_t held() const { return m_have; }

  private:
    void drop(size_t n);

    uint8_t m_buf[kBufferSize] = {0};
    size_t m_have = 0;
    uint64_t m_skip = 0;
};

} // namespace qrnd
