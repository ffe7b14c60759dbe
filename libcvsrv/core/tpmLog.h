// TPMLOG lines: the diagnostic lines of the vNIC, application-account,
// token-store and BMC-detection code, written through the debug log. They
// carry only the last four characters of a host-application id.
#pragma once

#include "cvsrvString.h"
#include "resultCodes.h"

#include <exception>

inline constexpr int TPMLOG_Info = 0;
inline constexpr int TPMLOG_Warning = 1;
inline constexpr int TPMLOG_Error = 2;

class TpmLogContext {
  public:
    TpmLogContext(const cvsrv::String& hostAppId, const cvsrv::String& className,
                  const cvsrv::String& functionName);
    void Log(int severity, const char* text) const noexcept;
    void Logf(int severity, const char* format, ...) const noexcept
        __attribute__((format(printf, 3, 4)));
    // "TPMLOG <class>::<function> : hostAppId:"XX<last four>""
    cvsrv::String Head() const;

    cvsrv::String className;
    cvsrv::String functionName;
    cvsrv::String hostAppId;
};

// The exception boundary of a library entry point: runs body and returns its
// result; an exception it lets out is logged ("<prefix>Generic Exception ...",
// "<prefix>Unknown Exception") and becomes CVSRV_RC_ExceptionCaught.
template <class Fn>
CVSRV_RC CatchToResult(const TpmLogContext& log, const char* prefix, Fn&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        log.Logf(TPMLOG_Error, "%sGeneric Exception %s", prefix, e.what());
    } catch (...) {
        log.Logf(TPMLOG_Error, "%sUnknown Exception", prefix);
    }
    return CVSRV_RC_ExceptionCaught;
}

template <class Fn> CVSRV_RC CatchToResult(const TpmLogContext& log, Fn&& body) noexcept {
    return CatchToResult(log, "", static_cast<Fn&&>(body));
}
