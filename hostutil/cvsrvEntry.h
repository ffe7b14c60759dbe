// Plain-function entry points into the service library.
#pragma once

#include <cstdint>

extern "C" {

// One IPMI request over the host's KCS interface.
typedef struct {
    uint8_t netFn;
    uint8_t cmd;
    const void* requestData;
    uint32_t requestLength;
    void* responseData; // the bytes after the completion code
    uint32_t responseCapacity;
    uint32_t* responseLength;
    uint8_t* completionCode;
} KcsRequest;

void setCvsrvDebugLog(const char* prefix, const char* logFile);
// 1 when the BMC is generation 7 or later, else 0; blocks until detection answers.
int DetectVYR_zav_wait(const char* hostAppId);
// One detection; its result code (0 success), generation and security state.
int DetectVYR_zav(const char* hostAppId, uint32_t* generation, uint32_t* securityState);
// 0 when the request and its response went through (the completion code is
// the caller's to test), 1 otherwise.
int OsKcsExecCmd(KcsRequest* request);
// The vNIC readiness check's result code (0 when the BMC's Redfish service
// answers on the vNIC).
int checkVnicReadyToUse(void);
// A Redfish session on the BMC's built-in vNIC address, left open: its token
// as a malloc'd text for the caller to free: empty when the login failed,
// null only when no memory was left.
char* redfishLoginWithCreds(const char* user, const char* password);
// Whether the token store holds a token of the id; the store's result code.
int appIdExistsInTpm(const char* hostAppId, bool* exists);
}
