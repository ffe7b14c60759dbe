// Channel security for a build without the crypto layer: every channel runs
// in clear, as when the crypto services cannot start.
#include "debugLog.h"
#include "klixSecurity.h"
#include "klixSecurityState.h"

void KlixSec_Initialize() {
    CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSec_Initialize: Crypto services aren't available and "
                                   "DRAX Security isn't supported.\n");
    klixsec::s_SecurityDisabled = 1;
}
void KlixSec_Terminate() {}
uint32_t KlixSec_GetContextSize() {
    return 0;
}
int KlixSec_CreateChannel(HCHANNEL) {
    return KLIXERR_NotSupported;
}
void KlixSec_CloseChannel(HCHANNEL) {}
bool KlixSec_ShouldEncryptPacket(const void*) {
    return false;
}
int KlixSec_PrepareSendPacket(HCHANNEL, const void*, uint32_t, void*, uint32_t*) {
    return KLIXERR_NotSupported;
}
int KlixSec_ProcessRecvPacket(HCHANNEL, const void*, uint32_t, void*, uint32_t*) {
    return KLIXERR_NotSupported;
}
int KlixSec_NegotiateEncryption(HCHANNEL) {
    return KLIXERR_NotSupported;
}
int KlixSec_Authenticate(HCHANNEL) {
    return KLIXERR_NotSupported;
}
int KlixSec_GetSessionKey(HCHANNEL, void*, uint32_t*) {
    return KLIXERR_NotSupported;
}
