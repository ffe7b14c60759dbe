#include "tpmLog.h"

#include "debugLog.h"

#include <cstdarg>
#include <cstdio>

TpmLogContext::TpmLogContext(const cvsrv::String& id, const cvsrv::String& cls,
                             const cvsrv::String& function)
    : className(cls), functionName(function), hostAppId(id) {}

namespace {

// The id's last four characters, in place: a log line allocates nothing.
const char* IdTail(const cvsrv::String& id) {
    uint32_t n = id.Length();
    return n > 4 ? id.c_str() + (n - 4) : id.c_str();
}

} // namespace

cvsrv::String TpmLogContext::Head() const {
    return cvsrv::String::Formatted("TPMLOG %s::%s : hostAppId:\"XX%s\"", className.c_str(),
                                    functionName.c_str(), IdTail(hostAppId));
}

void TpmLogContext::Log(int severity, const char* text) const noexcept {
    const char* shown = text ? text : "";
    const char* kind;
    int level;
    if (severity == TPMLOG_Warning) {
        kind = "WarnMessage";
        level = CVSRV_DEBUG_WARNING;
    } else if (severity == TPMLOG_Error) {
        kind = "ErrorMessage";
        level = CVSRV_DEBUG_ERROR;
    } else {
        kind = "InfoMessage";
        level = CVSRV_DEBUG_TRACE;
    }
    try {
        if (DebugIsEnabled(level))
            DebugPrint("TPMLOG %s::%s : hostAppId:\"XX%s\", %s:\"%s\"\n", className.c_str(),
                       functionName.c_str(), IdTail(hostAppId), kind, shown);
    } catch (...) {
        // A diagnostic line never fails the work it describes.
    }
}

void TpmLogContext::Logf(int severity, const char* format, ...) const noexcept {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Log(severity, text);
}
