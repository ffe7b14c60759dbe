#include "tpmLog.h"

#include "debugLog.h"

#include <cstdarg>

TpmLogContext::TpmLogContext(const cvsrv::String& id, const cvsrv::String& cls,
                             const cvsrv::String& function)
    : className(cls), functionName(function), hostAppId(id) {}

cvsrv::String TpmLogContext::Head() const {
    uint32_t n = hostAppId.Length();
    cvsrv::String tail = n > 4 ? hostAppId.Right(4) : hostAppId;
    return cvsrv::String::Formatted("TPMLOG %s::%s : hostAppId:\"XX%s\"", className.c_str(),
                                    functionName.c_str(), tail.c_str());
}

void TpmLogContext::Log(int severity, const char* text) const {
    const char* shown = text ? text : "";
    if (severity == TPMLOG_Warning) {
        if (DebugIsEnabled(CVSRV_DEBUG_WARNING))
            DebugPrint("%s, WarnMessage:\"%s\"\n", Head().c_str(), shown);
    } else if (severity == TPMLOG_Error) {
        if (DebugIsEnabled(CVSRV_DEBUG_ERROR))
            DebugPrint("%s, ErrorMessage:\"%s\"\n", Head().c_str(), shown);
    } else if (DebugIsEnabled(CVSRV_DEBUG_TRACE)) {
        DebugPrint("%s, InfoMessage:\"%s\"\n", Head().c_str(), shown);
    }
}

void TpmLogContext::Logf(int severity, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    cvsrv::String text = cvsrv::String::FormattedV(format, args);
    va_end(args);
    Log(severity, text.c_str());
}
