#include "cvsrvEntry.h"

#include "debugLog.h"
#include "detect.h"
#include "ipmiOverKcs.h"
#include "logging.h"
#include "pause.h"
#include "redfishClient.h"
#include "vnic.h"
#include "vnicDefaults.h"
#include "resultCodes.h"
#include "tokenStore.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {
constexpr int kKcsTries = 2;
constexpr unsigned kDetectRetryMs = 10000;
} // namespace

extern "C" {

void setCvsrvDebugLog(const char* prefix, const char* logFile) {
    DebugInit(prefix, logFile, nullptr);
}

int DetectVYR_zav_wait(const char* hostAppId) {
    uint32_t generation = 0, securityState = 0;
    CVSRV_RC rc = DetectVYR(cvsrv::String::Copy(hostAppId), &generation, &securityState);
    while (rc != CVSRV_RC_Success) {
        logWithPriority(LOG_INFO, "DetectVYR_zav failed with %d and %s. Retrying after wait...\n",
                        rc, GetResultCodeText(rc));
        zavPauseMs(kDetectRetryMs);
        rc = DetectVYR(cvsrv::String::Copy(hostAppId), &generation, &securityState);
    }
    if (generation == 7) {
        logWithPriority(LOG_INFO, "Detected Vyr7\n");
        return 1;
    }
    if (generation == VYR_GEN_Above7) {
        logWithPriority(LOG_INFO, "Detected Vyr gen above Vyr 7(Vyr 8)\n");
        return 1;
    }
    return 0;
}

int DetectVYR_zav(const char* hostAppId, uint32_t* generation, uint32_t* securityState) {
    uint32_t g = 0, st = 0;
    CVSRV_RC rc = DetectVYR(cvsrv::String::Copy(hostAppId), &g, &st);
    if (rc != CVSRV_RC_Success)
        logWithPriority(LOG_INFO, "DetectVYR_zav failed with %d and %s\n", rc,
                        GetResultCodeText(rc));
    if (generation)
        *generation = g;
    if (securityState)
        *securityState = st;
    return rc;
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

int checkVnicReadyToUse(void) {
    CVSRV_RC rc = VNIC::ReadyToUse();
    if (rc != CVSRV_RC_Success) {
        logWithPriority(LOG_INFO, "ReadyToUse: return code: %d  message: %s \n", rc,
                        GetResultCodeText(rc));
        logWithPriority(LOG_INFO, "Virtual NIC (VNIC) is not enabled. Please configure VNIC and "
                                  "restart ZAV qrnd service.");
    }
    return rc;
}

char* redfishLoginWithCreds(const char* user, const char* password) {
    cvsrv::String url = cvsrv::String("https://") + cvsrv::kBmcVnicDefaultAddress;
    redfish::Client client(url.c_str());
    logDebug("username is: %s", user ? user : "");
    CVSRV_RC rc = client.Login(user, password);
    if (rc != CVSRV_RC_Success)
        logWithPriority(LOG_DEBUG,
                        "redfish.Login with Username/Password(1): return code: %d message: %s \n",
                        rc, GetResultCodeText(rc));
    // The session outlives the client: the caller holds its token. A failed
    // login has none, and the caller gets an empty text.
    client.KeepSessionOnDestruction();
    const cvsrv::String& token = client.SessionToken();
    size_t length = rc == CVSRV_RC_Success ? token.Length() : 0;
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy != nullptr) {
        memcpy(copy, token.c_str(), length);
        copy[length] = '\0';
    }
    return copy;
}

int appIdExistsInTpm(const char* hostAppId, bool* exists) {
    return VNIC::AppIdExistsInTPM(cvsrv::String::Copy(hostAppId ? hostAppId : ""), exists);
}
}
