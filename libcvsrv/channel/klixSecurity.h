// KlixSecurity: channel security of BMC generation 5 and later (key
// agreement, packet protection, login) and the module's BMC status and
// credentials.
#pragma once

#include "klix.h"
#include "resultCodes.h"

#include <cstdint>

struct KLIX_CREDENTIALS;

// ---- hooks of the channel API -------------------------------------------
void KlixSec_Initialize();
void KlixSec_Terminate();
uint32_t KlixSec_GetContextSize();
int KlixSec_CreateChannel(HCHANNEL channel);
void KlixSec_CloseChannel(HCHANNEL channel);
bool KlixSec_ShouldEncryptPacket(const void* packet);
int KlixSec_PrepareSendPacket(HCHANNEL channel, const void* packet, uint32_t length, void* output,
                              uint32_t* outputLength);
int KlixSec_ProcessRecvPacket(HCHANNEL channel, const void* packet, uint32_t receivedLength,
                              void* destination, uint32_t* destinationLength);
int KlixSec_NegotiateEncryption(HCHANNEL channel);
int KlixSec_Authenticate(HCHANNEL channel);
int KlixSec_GetSessionKey(HCHANNEL channel, void* buffer, uint32_t* length);

// ---- status and support --------------------------------------------------
int UpdateStatus(HCHANNEL channel);
int UpdateStatus();
int KlixIsSecuritySupported();
int KlixIsSecurityRequired();
int KlixGetSecuritySupport();
void KlixDisableSecurity();
void KlixEnableSecurity();
uint32_t KlixIsSecurityDisabled();
// The cached status of the last UpdateStatus.
uint32_t KlixSec_CachedGeneration();
uint32_t KlixSec_CachedPackedVersion();
uint32_t KlixSec_CachedSecurityState();
// Forgets the cached status (a test's new BMC).
void KlixSec_ForgetStatus();

// ---- credentials and login -----------------------------------------------
int KlixUseCredentials(const KLIX_CREDENTIALS* credentials);
int KlixHasCredentials();
int KlixVerifyCredentials();
int KlixGetUserPrivileges(uint32_t* bits);
int KlixLoadCredentials(KLIX_CREDENTIALS* record, const char* file);
int KlixSaveCredentials(const KLIX_CREDENTIALS* record, const char* file);
void KlixFreeCredentials(KLIX_CREDENTIALS* record);
int Logout(HCHANNEL channel);

int TranslateErrorCode(CVSRV_RC rc);

// Tests: stores a credential record of this type and nothing else.
void KlixSec_SetCredentialTypeForTest(uint32_t type);
// Tests: whether a secured channel still holds a session digest.
bool KlixSec_HoldsSessionDigestForTest(HCHANNEL channel);
// Tests: gives a secured channel this session key, these IVs (12 bytes each)
// and this session id.
int KlixSec_LoadSessionForTest(HCHANNEL channel, const uint8_t* key, const uint8_t* sendIV,
                               const uint8_t* recvIV, const uint8_t* sessionId);
