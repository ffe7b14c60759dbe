// KlixSecurity: the BMC status, whether security applies, and the mapping of
// the crypto and credential layers' results.
#include "debugLog.h"
#include "klix.h"
#include "klixSecurity.h"
#include "klixSecurityState.h"

#include <cstring>

namespace klixsec {

uint32_t s_SecurityDisabled = 0;
uint32_t s_Generation = 0;
uint32_t s_PackedVersion = 0;
uint32_t s_SecurityState = 0;

} // namespace klixsec

using namespace klixsec;

namespace {

constexpr int kStatusTimeoutMs = 180000;
constexpr uint32_t kStatusReplySize = 100;
constexpr uint32_t kStatusChannelType = 8;

} // namespace

int UpdateStatus(HCHANNEL channel) {
    KLIXHDR request{8, 0xFF01, 0x0002, 0, 0};
    uint8_t reply[kStatusReplySize] = {};
    int status =
        KlixPacketExchangeSpecifyTimeout(channel, &request, reply, sizeof reply, kStatusTimeoutMs);
    if (status == KLIXERR_Success) {
        uint32_t commandStatus;
        std::memcpy(&commandStatus, reply + 8, sizeof commandStatus);
        if (commandStatus != 0)
            status = KLIXERR_CommandFailed;
    }
    if (status != KLIXERR_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSecurity: UpdateStatus failed (%d)\n", status);
        return status;
    }
    uint8_t chip = reply[68];
    uint32_t generation;
    if (chip < 4)
        generation = 1;
    else if (chip == 4)
        generation = 2;
    else if (chip == 5)
        generation = 3;
    else
        generation = reply[71] != 0 ? reply[71] : 3;
    s_Generation = generation;
    s_PackedVersion = generation << 24 | static_cast<uint32_t>(reply[17]) << 16 |
                      static_cast<uint32_t>(reply[16]) << 8;
    s_SecurityState = generation > 4 ? reply[72] : 3;
    return KLIXERR_Success;
}

int UpdateStatus() {
    HCHANNEL channel = nullptr;
    int status = KlixCreateSpecial(&channel, kStatusChannelType);
    if (status != KLIXERR_Success)
        return status;
    status = UpdateStatus(channel);
    KlixClose(channel);
    return status;
}

int KlixIsSecuritySupported() {
    if (s_SecurityDisabled)
        return 0;
    if (s_Generation == 0)
        UpdateStatus();
    if (s_Generation == 0)
        return -1;
    return s_Generation >= 5 ? 1 : 0;
}

int KlixIsSecurityRequired() {
    if (s_SecurityDisabled || (s_Generation >= 1 && s_Generation <= 4))
        return 0;
    if (UpdateStatus() != KLIXERR_Success && s_Generation == 0)
        return -1;
    if (s_Generation <= 4)
        return 0;
    return s_SecurityState > 3 ? 1 : 0;
}

int KlixGetSecuritySupport() {
    if (s_SecurityDisabled)
        return 1;
    if (KlixIsSecurityRequired() == 1)
        return 3;
    if (s_Generation == 0)
        return 0;
    return s_Generation <= 4 ? 1 : 2;
}

void KlixDisableSecurity() {
    s_SecurityDisabled = 1;
}

void KlixEnableSecurity() {
    s_SecurityDisabled = 0;
}

uint32_t KlixIsSecurityDisabled() {
    return s_SecurityDisabled;
}

uint32_t KlixSec_CachedGeneration() {
    return s_Generation;
}

uint32_t KlixSec_CachedPackedVersion() {
    return s_PackedVersion;
}

uint32_t KlixSec_CachedSecurityState() {
    return s_SecurityState;
}

void KlixSec_ForgetStatus() {
    s_Generation = 0;
    s_PackedVersion = 0;
    s_SecurityState = 0;
}

int TranslateErrorCode(CVSRV_RC rc) {
    switch (rc) {
    case CVSRV_RC_Success:
        return KLIXERR_Success;
    case CVSRV_RC_InvalidParameter:
    case CVSRV_RC_MissingParameter:
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "TranslateErrorCode: KLIXERR_InvalidParameter %d\n", rc);
        return KLIXERR_InvalidParameter;
    case CVSRV_RC_ConflictingOptions:
    case CVSRV_RC_InvalidData:
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE,
                    "TranslateErrorCode: CVSRV_RC_InvalidData || CVSRV_RC_ConflictingOptions %d\n",
                    rc);
        return KLIXERR_ProtocolError;
    case CVSRV_RC_NotSupported:
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "TranslateErrorCode: KLIXERR_NotSupported %d\n", rc);
        return KLIXERR_NotSupported;
    case CVSRV_RC_Canceled:
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "TranslateErrorCode: KLIXERR_NotReady %d\n", rc);
        return KLIXERR_NotReady;
    case CVSRV_RC_AccessDenied:
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "TranslateErrorCode: KLIXERR_AccessDenied %d\n", rc);
        return KLIXERR_AccessDenied;
    default:
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "TranslateErrorCode: KLIXERR_GeneralFailure %d\n", rc);
        return KLIXERR_GeneralFailure;
    }
}
