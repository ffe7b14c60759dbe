#include "cvsrvEntry.h"

#include "debugLog.h"
#include "ipmiOverKcs.h"
#include "logging.h"

namespace {
constexpr int kKcsTries = 2;
}

extern "C" {

void setCvsrvDebugLog(const char* prefix, const char* logFile) {
    DebugInit(prefix, logFile, nullptr);
}

// The BMC generation detection comes with the KLIX channel work; until then
// it reports a BMC below generation 7, so the programs take the device path.
int DetectVYR_zav_wait(const char* /*hostAppId*/) {
    return 0;
}

int OsKcsExecCmd(KcsRequest* request) {
    if (request == nullptr || request->requestLength > 0xFFFF)
        return 1;
    IPMI::OverKCS kcs;
    kcs.Init();
    uint8_t deviceId[IPMI::kDeviceIdSize];
    // The probe is only reported: an available transport is used anyway.
    if (!kcs.IsAvailable() || !IPMI::GetDeviceID(&kcs, deviceId, nullptr, nullptr))
        logDebug("KCS transport is not available!\n");
    int rc = 1;
    if (kcs.IsAvailable()) {
        for (int i = 0; i < kKcsTries; ++i) {
            bool ok = kcs.Execute(request->netFn, request->cmd, request->requestData,
                                  static_cast<uint16_t>(request->requestLength),
                                  request->responseData, request->responseCapacity,
                                  request->responseLength, request->completionCode);
            logDebug("utils: OsKcsExecCmd: bOK from getResponse is [%d]\n", ok ? 1 : 0);
            if (ok) {
                rc = 0;
                break;
            }
        }
    }
    kcs.Uninit();
    return rc;
}
}
