// Start/end trace lines of the crypto operations.
#pragma once

#include "debugLog.h"

namespace cvsrv::crypto {

class Trace {
  public:
    explicit Trace(const char* name) : m_name(name) {
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "%s() start\n", m_name);
    }
    ~Trace() { CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "%s() end\n", m_name); }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

  private:
    const char* m_name;
};

} // namespace cvsrv::crypto
