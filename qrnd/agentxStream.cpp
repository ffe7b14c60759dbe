#include "agentxStream.h"

#include "qrndLink.h"

#include <cstring>

namespace qrnd {

size_t AgentxStream::room() const {
    size_t left = kBufferSize - m_have;
    return left < static_cast<size_t>(kMaxAgentxPdu) ? left : kMaxAgentxPdu;
}

void AgentxStream::drop(size_t n) {
    memmove(m_buf, m_buf + n, m_have - n);
    m_have -= n;
}

int AgentxStream::take(size_t n, const PduFn& onPdu, const OversizeFn& onOversize) {
    m_have += n < room() ? n : room();
    for (;;) {
        if (m_skip > 0) {
            size_t k = m_skip < m_have ? static_cast<size_t>(m_skip) : m_have;
            drop(k);
            m_skip -= k;
            if (m_skip > 0)
                return 0;
        }
        if (m_have < static_cast<size_t>(kAgentxHeaderSize))
            return 0;
        uint64_t length = agentxPduLength(m_buf);
        if (length > static_cast<uint64_t>(kMaxAgentxPdu)) {
            onOversize(length);
            m_skip = length;
            continue;
        }
        if (m_have < length)
            return 0;
        int rc = onPdu(m_buf, static_cast<size_t>(length));
        drop(static_cast<size_t>(length));
        if (rc != 0)
            return rc;
    }
}

} // namespace qrnd
