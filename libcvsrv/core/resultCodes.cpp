#include "resultCodes.h"

#include <iterator>

namespace {

// Index 0 is code 0, index 1 the warning, index 1 - code every failure.
constexpr const char* kTexts[] = {
    "No error.",
    "Auto Provisioning is enabled on the system. If the Owner Authorization value specified for "
    "NV Index creation will not be honored.",
    "General failure.",
    "Invalid parameter.",
    "Invalid data format.",
    "Request is not supported.",
    "Driver is not installed.",
    "Server name is invalid.",
    "Can't connect to remote server.",
    "Access denied.",
    "Must use certificate credentials.",
    "Must use Smart Card credentials.",
    "Not connected.",
    "HTTP server returned error status.",
    "I/O error.",
    "Missing parameter.",
    "Conflicting options were specified.",
    "Invalid data.",
    "Invalid size.",
    "Buffer too small.",
    "Invalid algorithm.",
    "Invalid operation.",
    "Incorrect GCM tag.",
    "Incorrect signature.",
    "Incorrect password.",
    "Public and private keys doesn't match.",
    "Self-signed certificates can't be validated.",
    "Default certificates can't be validated.",
    "Can't validate certificate CA chain.",
    "Certificate has expired.",
    "Certificate has been revoked.",
    "Operation timed out.",
    "Canceled by user.",
    "Private key isn't available.",
    "Not found.",
    "End of file.",
    "Exception Caught.",
    "EncryptDecrypt Method Failed.",
    "AppId Not Found In Blob",
    "TPM NV_Define API Failed.",
    "TPM NV_Write API Failed.",
    "TPM GetCapability API Failed.",
    "Type Casting Failed",
    "Parse NV Blob Failed",
    "TPM No Free NV Slot left between NV_BEGIN and NV_END.",
    "TPM System IAK ReadPublic API Failed.",
    "TPM Sign API Failed.",
    "Encode to Base 64 failed.",
    "No free slot in Blob.",
    "TPM NV_READ API Failed.",
    "TPM HASH API Failed.",
    "VNIC Connect Failure, Enable VNIC and restart Server.",
    "Init Blob creation Failed.",
    "TPM Connect API Failed.",
    "AppId Present in TPM",
    "AppId Present in VYR",
    "AppId already Registered",
    "Invalid Vital File Path.",
    "Vital File Read Failed.",
    "Vital File Write Failed.",
    "Vital File Open Failed.",
    "User with Insufficient Privileges.",
    "JOXWrite rate limit exceeded. Please try again after sometime.",
    "Inactive app account. Please active account using ReactivateAppToken.",
    "TPM is provisioned owner auth is required for TPM operations.",
    "TPM authorization failed.",
    "TPM authorization failed with invalid authorization value provided.",
    "TPM NV access is locked.",
    "TPM is in DA lockout mode.",
    "AppId Not Present in VYR",
};
static_assert(std::size(kTexts) == 70);

} // namespace

const char* GetResultCodeText(CVSRV_RC code) {
    if (code == 0 || code == 1)
        return kTexts[code];
    if (code < 0 && code >= -68)
        return kTexts[1 - static_cast<int64_t>(code)];
    return "UNKNOWN";
}
