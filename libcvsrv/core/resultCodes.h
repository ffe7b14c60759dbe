// Result codes of the service library and their fixed texts.
#pragma once

#include <cstdint>

typedef int32_t CVSRV_RC;

inline constexpr CVSRV_RC CVSRV_RC_Success = 0;
inline constexpr CVSRV_RC CVSRV_RC_AutoProvisioningEnabled = 1;
inline constexpr CVSRV_RC CVSRV_RC_GeneralFailure = -1;
inline constexpr CVSRV_RC CVSRV_RC_InvalidParameter = -2;
inline constexpr CVSRV_RC CVSRV_RC_InvalidDataFormat = -3;
inline constexpr CVSRV_RC CVSRV_RC_NotSupported = -4;
inline constexpr CVSRV_RC CVSRV_RC_DriverNotInstalled = -5;
inline constexpr CVSRV_RC CVSRV_RC_InvalidServerName = -6;
inline constexpr CVSRV_RC CVSRV_RC_CantConnect = -7;
inline constexpr CVSRV_RC CVSRV_RC_AccessDenied = -8;
inline constexpr CVSRV_RC CVSRV_RC_CertificateRequired = -9;
inline constexpr CVSRV_RC CVSRV_RC_SmartCardRequired = -10;
inline constexpr CVSRV_RC CVSRV_RC_NotConnected = -11;
inline constexpr CVSRV_RC CVSRV_RC_HttpErrorStatus = -12;
inline constexpr CVSRV_RC CVSRV_RC_IOError = -13;
inline constexpr CVSRV_RC CVSRV_RC_MissingParameter = -14;
inline constexpr CVSRV_RC CVSRV_RC_ConflictingOptions = -15;
inline constexpr CVSRV_RC CVSRV_RC_InvalidData = -16;
inline constexpr CVSRV_RC CVSRV_RC_InvalidSize = -17;
inline constexpr CVSRV_RC CVSRV_RC_BufferTooSmall = -18;
inline constexpr CVSRV_RC CVSRV_RC_InvalidAlgorithm = -19;
inline constexpr CVSRV_RC CVSRV_RC_InvalidOperation = -20;
inline constexpr CVSRV_RC CVSRV_RC_IncorrectGCMTag = -21;
inline constexpr CVSRV_RC CVSRV_RC_IncorrectSignature = -22;
inline constexpr CVSRV_RC CVSRV_RC_IncorrectPassword = -23;
inline constexpr CVSRV_RC CVSRV_RC_KeyMismatch = -24;
inline constexpr CVSRV_RC CVSRV_RC_SelfSignedCertificate = -25;
inline constexpr CVSRV_RC CVSRV_RC_DefaultCertificate = -26;
inline constexpr CVSRV_RC CVSRV_RC_CAChainInvalid = -27;
inline constexpr CVSRV_RC CVSRV_RC_CertificateExpired = -28;
inline constexpr CVSRV_RC CVSRV_RC_CertificateRevoked = -29;
inline constexpr CVSRV_RC CVSRV_RC_Timeout = -30;
inline constexpr CVSRV_RC CVSRV_RC_Canceled = -31;
inline constexpr CVSRV_RC CVSRV_RC_PrivateKeyUnavailable = -32;
inline constexpr CVSRV_RC CVSRV_RC_NotFound = -33;
inline constexpr CVSRV_RC CVSRV_RC_EndOfFile = -34;
inline constexpr CVSRV_RC CVSRV_RC_ExceptionCaught = -35;
inline constexpr CVSRV_RC CVSRV_RC_EncryptDecryptFailed = -36;
inline constexpr CVSRV_RC CVSRV_RC_AppIdNotFoundInBlob = -37;
inline constexpr CVSRV_RC CVSRV_RC_TpmNvDefineFailed = -38;
inline constexpr CVSRV_RC CVSRV_RC_TpmNvWriteFailed = -39;
inline constexpr CVSRV_RC CVSRV_RC_TpmGetCapabilityFailed = -40;
inline constexpr CVSRV_RC CVSRV_RC_TypeCastFailed = -41;
inline constexpr CVSRV_RC CVSRV_RC_ParseNvBlobFailed = -42;
inline constexpr CVSRV_RC CVSRV_RC_TpmNoFreeNvSlot = -43;
inline constexpr CVSRV_RC CVSRV_RC_TpmSystemIakReadPublicFailed = -44;
inline constexpr CVSRV_RC CVSRV_RC_TpmSignFailed = -45;
inline constexpr CVSRV_RC CVSRV_RC_EncodeBase64Failed = -46;
inline constexpr CVSRV_RC CVSRV_RC_NoFreeSlotInBlob = -47;
inline constexpr CVSRV_RC CVSRV_RC_TpmNvReadFailed = -48;
inline constexpr CVSRV_RC CVSRV_RC_TpmHashFailed = -49;
inline constexpr CVSRV_RC CVSRV_RC_VnicConnectFailure = -50;
inline constexpr CVSRV_RC CVSRV_RC_InitBlobFailed = -51;
inline constexpr CVSRV_RC CVSRV_RC_TpmConnectFailed = -52;
inline constexpr CVSRV_RC CVSRV_RC_AppIdPresentInTpm = -53;
inline constexpr CVSRV_RC CVSRV_RC_AppIdPresentInVyr = -54;
inline constexpr CVSRV_RC CVSRV_RC_AppIdAlreadyRegistered = -55;
inline constexpr CVSRV_RC CVSRV_RC_InvalidVitalFilePath = -56;
inline constexpr CVSRV_RC CVSRV_RC_VitalFileReadFailed = -57;
inline constexpr CVSRV_RC CVSRV_RC_VitalFileWriteFailed = -58;
inline constexpr CVSRV_RC CVSRV_RC_VitalFileOpenFailed = -59;
inline constexpr CVSRV_RC CVSRV_RC_InsufficientPrivileges = -60;
inline constexpr CVSRV_RC CVSRV_RC_LogWriteRateLimited = -61;
inline constexpr CVSRV_RC CVSRV_RC_InactiveAppAccount = -62;
inline constexpr CVSRV_RC CVSRV_RC_TpmOwnerAuthRequired = -63;
inline constexpr CVSRV_RC CVSRV_RC_TpmAuthFailed = -64;
inline constexpr CVSRV_RC CVSRV_RC_TpmAuthValueInvalid = -65;
inline constexpr CVSRV_RC CVSRV_RC_TpmNvLocked = -66;
inline constexpr CVSRV_RC CVSRV_RC_TpmDaLockout = -67;
inline constexpr CVSRV_RC CVSRV_RC_AppIdNotPresentInVyr = -68;

inline constexpr bool CVSRV_RC_Succeeded(CVSRV_RC rc) {
    return rc >= 0;
}
inline constexpr bool CVSRV_RC_Failed(CVSRV_RC rc) {
    return rc < 0;
}

// Static text of a code; "UNKNOWN" for any value outside 1 .. -68. Never freed.
const char* GetResultCodeText(CVSRV_RC code);
