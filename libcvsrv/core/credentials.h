// BMC credentials of the service library: the credential record, its stored
// form, obscured texts, the credential file and the command-line switches.
// The obscured form only keeps texts out of plain sight in memory; it is not
// encryption and protects nothing against anyone who can read the process.
#pragma once

#include "crypto.h"
#include "resultCodes.h"

#include <cstddef>
#include <cstdint>

typedef uint32_t KLIX_CredentialType;

inline constexpr KLIX_CredentialType KLIX_CredentialType_Default = 0;
inline constexpr KLIX_CredentialType KLIX_CredentialType_None = 1;
inline constexpr KLIX_CredentialType KLIX_CredentialType_SystemService = 2;
inline constexpr KLIX_CredentialType KLIX_CredentialType_Stored = 3;
inline constexpr KLIX_CredentialType KLIX_CredentialType_UserAndPassword = 4;
inline constexpr KLIX_CredentialType KLIX_CredentialType_ObscuredUserAndPassword = 5;
inline constexpr KLIX_CredentialType KLIX_CredentialType_Certificate = 6;
inline constexpr KLIX_CredentialType KLIX_CredentialType_SmartCard = 7;
inline constexpr KLIX_CredentialType KLIX_CredentialType_PublicKey = 8;
inline constexpr KLIX_CredentialType KLIX_CredentialType_SessionToken = 9;

inline constexpr size_t KLIX_MaxTokenLength = 96;

struct KLIX_CREDENTIALS {
    KLIX_CredentialType CredentialType;
    union {
        struct {
            char* pszUserName;
            char* pszPassword;
        } User; // types 4 and 5
        struct {
            char* pszStoreName;
            char* pszPfxFile;
            char* pszCertFile;
            char* pszKeyFile;
            char* pszKeyPassword;
            uint32_t KeyPasswordObscured;
            const uint8_t* pPfxData;
            uint64_t PfxDataLength;
            const uint8_t* pCertData;
            uint64_t CertDataLength;
            const uint8_t* pKeyData;
            uint64_t KeyDataLength;
        } Cert; // type 6
        struct {
            cvsrv::crypto::PublicKeyContext* pContext;
            uint32_t NotOwned;
        } Key; // type 8
        struct {
            uint32_t TokenLength;
            char szToken[116];
        } Token; // type 9
        uint8_t Raw[120];
    };
};
static_assert(sizeof(KLIX_CREDENTIALS) == 128);
static_assert(offsetof(KLIX_CREDENTIALS, User) == 8);
static_assert(offsetof(KLIX_CREDENTIALS, Token.szToken) == 12);

// Zeroes *stored, then fills it from *caller in the stored form.
CVSRV_RC ProcessCredentials(const KLIX_CREDENTIALS* caller, KLIX_CREDENTIALS* stored);
// Releases what a stored record owns and zeroes all 128 bytes.
void FreeCredentials(KLIX_CREDENTIALS* record);

// New AllocMem texts; null for null or empty input (and, for UnobscureString,
// for text that is not a valid obscured form).
char* ObscureString(const char* plain);
char* UnobscureString(const char* obscured);
// Overwrites the text with 0xFF, then frees it; null is ignored.
void FreeUnobscuredString(char* text);

CVSRV_RC SaveCredentialsToFile(const KLIX_CREDENTIALS* record, const char* path);
CVSRV_RC LoadCredentialsFromFile(KLIX_CREDENTIALS* record, const char* path);

// Flags that switch off the plain spellings of ParseCredentials.
inline constexpr uint32_t KLIX_PARSE_NoSingleDash = 0x0001;
inline constexpr uint32_t KLIX_PARSE_NoU = 0x0002;
inline constexpr uint32_t KLIX_PARSE_NoUser = 0x0004;
inline constexpr uint32_t KLIX_PARSE_NoPw = 0x0008;
inline constexpr uint32_t KLIX_PARSE_NoCert = 0x0010;
inline constexpr uint32_t KLIX_PARSE_NoKey = 0x0020;
inline constexpr uint32_t KLIX_PARSE_NoPfx = 0x0040;
inline constexpr uint32_t KLIX_PARSE_NoNc = 0x0080;
inline constexpr uint32_t KLIX_PARSE_NoKp = 0x0100;
inline constexpr uint32_t KLIX_PARSE_NoCac = 0x0200;
inline constexpr uint32_t KLIX_PARSE_NoSt = 0x0400;
inline constexpr uint32_t KLIX_PARSE_NoC = 0x0800;
inline constexpr uint32_t KLIX_PARSE_NoEnc = 0x1000;
inline constexpr uint32_t KLIX_PARSE_NoNosec = 0x2000;

// Takes the credential switches out of the argument vector into *record. The
// new vector (AllocMem) replaces *argv. User names, passwords and the key
// password are held as AllocMem copies (the arguments are overwritten); a type-6
// key password copy is the caller's to release with FreeUnobscuredString.
CVSRV_RC ParseCredentials(int* argc, char*** argv, uint32_t flags, KLIX_CREDENTIALS* record);
