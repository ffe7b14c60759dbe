// BMC credentials: stored records, obscured texts, the credential file.
#include "credentials.h"

#include "convert.h"
#include "crypto.h"
#include "cryptoTrace.h"
#include "debugLog.h"
#include "files.h"
#include "memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

using cvsrv::crypto::PublicKeyContext;
using cvsrv::crypto::Trace;

namespace {

// Running checksum of the obscured form.
constexpr uint32_t kChecksumSeed = 0x5A17C3E1;
constexpr uint32_t kChecksumFactor = 31;

uint32_t Checksum(const uint8_t* bytes, size_t count) {
    uint32_t sum = kChecksumSeed;
    for (size_t i = 0; i < count; ++i)
        sum = sum * kChecksumFactor + bytes[i];
    return sum;
}

// Bytes last-4 .. 0 against the four random bytes at the end, from the back.
void Scramble(uint8_t* bytes, size_t total) {
    const uint8_t* random = bytes + total - 4;
    size_t step = 0;
    for (size_t i = total - 4; i-- > 0; ++step)
        bytes[i] ^= random[step % 4];
}

char* DuplicateSecret(const char* text) {
    return cvsrv::DuplicateText(text);
}

} // namespace

void FreeUnobscuredString(char* text) {
    if (text == nullptr)
        return;
    cvsrv::crypto::WipeWithFF(text, strlen(text));
    FreeMem(text);
}

char* ObscureString(const char* plain) {
    if (plain == nullptr || *plain == '\0')
        return nullptr;
    // Random bytes come from the crypto layer, which starts once.
    cvsrv::crypto::Initialize();
    const size_t length = strlen(plain);
    const size_t total = length + 8;
    uint8_t* work = static_cast<uint8_t*>(AllocMem(total));
    memcpy(work, plain, length);
    const uint32_t sum = Checksum(work, length);
    for (int i = 0; i < 4; ++i)
        work[length + i] = static_cast<uint8_t>(sum >> (8 * i));
    for (size_t i = length + 4; i < total; ++i) {
        int tries = 0;
        do {
            if (cvsrv::crypto::GenerateRandomBytes(&work[i], 1) != CVSRV_RC_Success ||
                ++tries > 64) {
                cvsrv::WipeBytes(work, total);
                FreeMem(work);
                return nullptr;
            }
        } while (work[i] == 0);
    }
    Scramble(work, total);
    char* text = cvsrv::Base64Encode(work, total);
    cvsrv::WipeBytes(work, total);
    FreeMem(work);
    return text;
}

char* UnobscureString(const char* obscured) {
    if (obscured == nullptr)
        return nullptr;
    size_t n = 0;
    uint8_t* bytes = cvsrv::Base64Decode(obscured, strlen(obscured), &n);
    if (bytes == nullptr)
        return nullptr;
    if (n < 8) {
        cvsrv::WipeBytes(bytes, n);
        FreeMem(bytes);
        return nullptr;
    }
    Scramble(bytes, n);
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= static_cast<uint32_t>(bytes[n - 8 + i]) << (8 * i);
    memset(bytes + n - 8, 0, 8);
    if (Checksum(bytes, n - 8) != stored) {
        cvsrv::WipeBytes(bytes, n);
        FreeMem(bytes);
        return nullptr;
    }
    return reinterpret_cast<char*>(bytes);
}

void FreeCredentials(KLIX_CREDENTIALS* record) {
    if (record == nullptr)
        return;
    switch (record->CredentialType) {
    case KLIX_CredentialType_UserAndPassword:
    case KLIX_CredentialType_ObscuredUserAndPassword:
        FreeUnobscuredString(record->User.pszUserName);
        FreeUnobscuredString(record->User.pszPassword);
        break;
    case KLIX_CredentialType_PublicKey:
        if (record->Key.NotOwned == 0)
            delete record->Key.pContext;
        break;
    default:
        break;
    }
    cvsrv::WipeBytes(record, sizeof *record);
}

namespace {

// -13 when a file cannot be read. The caller wipes and frees the data.
CVSRV_RC ReadWhole(const char* path, cvsrv::FileData& file) {
    return file.Load(path) ? CVSRV_RC_Success : CVSRV_RC_IOError;
}

void WipeFile(cvsrv::FileData& file) {
    if (file.data.Data() != nullptr)
        cvsrv::WipeBytes(file.data.Data(), file.data.Length());
    file.data.Free();
}

// Fills the context from the first complete source of a certificate record.
CVSRV_RC UseCertificate(const KLIX_CREDENTIALS* in, PublicKeyContext& ctx) {
    const auto& c = in->Cert;
    if (c.pszStoreName != nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ProcessCredentials: Unsupported certificate options\n");
        return CVSRV_RC_NotSupported;
    }
    // An obscured key password is made plain only for the import.
    char* plain = nullptr;
    const char* password = c.pszKeyPassword;
    if (password != nullptr && c.KeyPasswordObscured) {
        plain = UnobscureString(password);
        if (plain == nullptr)
            return CVSRV_RC_AccessDenied;
        password = plain;
    }

    CVSRV_RC rc = CVSRV_RC_InvalidParameter;
    cvsrv::FileData first, second;
    if (c.pszPfxFile != nullptr) {
        rc = ReadWhole(c.pszPfxFile, first);
        if (rc == CVSRV_RC_Success)
            rc = ctx->ImportPFX(first.data.Data(), first.data.Length(), password,
                                cvsrv::crypto::kEncodingDer);
    } else if (c.pPfxData != nullptr && c.PfxDataLength != 0) {
        rc = ctx->ImportPFX(c.pPfxData, c.PfxDataLength, password, cvsrv::crypto::kEncodingDer);
    } else if (c.pszCertFile != nullptr && c.pszKeyFile != nullptr) {
        rc = ReadWhole(c.pszCertFile, first);
        if (rc == CVSRV_RC_Success)
            rc = ReadWhole(c.pszKeyFile, second);
        if (rc == CVSRV_RC_Success)
            rc = ctx->ImportCertificate(first.data.Data(), first.data.Length(),
                                        cvsrv::crypto::kEncodingDetect);
        if (rc == CVSRV_RC_Success)
            rc = ctx->ImportPrivateKey(second.data.Data(), second.data.Length(), password,
                                       cvsrv::crypto::kEncodingDetect);
    } else if (c.pCertData != nullptr && c.CertDataLength != 0 && c.pKeyData != nullptr &&
               c.KeyDataLength != 0) {
        rc = ctx->ImportCertificate(c.pCertData, c.CertDataLength, cvsrv::crypto::kEncodingDetect);
        if (rc == CVSRV_RC_Success)
            rc = ctx->ImportPrivateKey(c.pKeyData, c.KeyDataLength, password,
                                       cvsrv::crypto::kEncodingDetect);
    }
    WipeFile(first);
    WipeFile(second);
    FreeUnobscuredString(plain);

    if (rc == CVSRV_RC_Success || rc == CVSRV_RC_IOError)
        return rc;
    if (rc == CVSRV_RC_InvalidParameter) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ProcessCredentials: Invalid certificate parameters\n");
        return CVSRV_RC_InvalidParameter;
    }
    return CVSRV_RC_AccessDenied;
}

} // namespace

CVSRV_RC ProcessCredentials(const KLIX_CREDENTIALS* caller, KLIX_CREDENTIALS* stored) {
    Trace trace("ProcessCredentials");
    if (caller == nullptr || stored == nullptr)
        return CVSRV_RC_InvalidParameter;
    cvsrv::WipeBytes(stored, sizeof *stored);
    CVSRV_RC rc = CVSRV_RC_Success;

    switch (caller->CredentialType) {
    case KLIX_CredentialType_Default:
    case KLIX_CredentialType_None:
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, caller->CredentialType == KLIX_CredentialType_Default
                                              ? "ProcessCredentials: CredentialType = Default\n"
                                              : "ProcessCredentials: CredentialType = None\n");
        stored->CredentialType = KLIX_CredentialType_None;
        break;
    case KLIX_CredentialType_SystemService:
    case KLIX_CredentialType_Stored:
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    caller->CredentialType == KLIX_CredentialType_SystemService
                        ? "ProcessCredentials: System Service credentials aren't supported\n"
                        : "ProcessCredentials: Stored credentials aren't supported\n");
        stored->CredentialType = caller->CredentialType;
        return CVSRV_RC_NotSupported;
    case KLIX_CredentialType_UserAndPassword:
    case KLIX_CredentialType_ObscuredUserAndPassword: {
        const char* user = caller->User.pszUserName;
        const char* password = caller->User.pszPassword;
        if (user == nullptr || *user == '\0') {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "ProcessCredentials: Invalid parameter: pszUserName == NULL\n");
            return CVSRV_RC_InvalidParameter;
        }
        if (password == nullptr || *password == '\0') {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "ProcessCredentials: Invalid parameter: pszPassword == NULL\n");
            return CVSRV_RC_InvalidParameter;
        }
        stored->CredentialType = KLIX_CredentialType_ObscuredUserAndPassword;
        if (caller->CredentialType == KLIX_CredentialType_UserAndPassword) {
            stored->User.pszUserName = ObscureString(user);
            stored->User.pszPassword = ObscureString(password);
        } else {
            stored->User.pszUserName = DuplicateSecret(user);
            stored->User.pszPassword = DuplicateSecret(password);
        }
        if (stored->User.pszUserName == nullptr || stored->User.pszPassword == nullptr)
            rc = CVSRV_RC_GeneralFailure;
        break;
    }
    case KLIX_CredentialType_Certificate: {
        stored->CredentialType = KLIX_CredentialType_PublicKey;
        stored->Key.pContext = new PublicKeyContext;
        stored->Key.NotOwned = 0;
        rc = UseCertificate(caller, *stored->Key.pContext);
        if (rc == CVSRV_RC_AccessDenied)
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ProcessCredentials: Failed to use certificate\n");
        break;
    }
    case KLIX_CredentialType_SmartCard: {
        stored->CredentialType = KLIX_CredentialType_PublicKey;
        stored->Key.pContext = new PublicKeyContext;
        stored->Key.NotOwned = 0;
        rc = (*stored->Key.pContext)->ImportSmartCardCertificate();
        if (rc == CVSRV_RC_NotSupported) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "ProcessCredentials: Smart Card credentials aren't supported\n");
        } else if (rc == CVSRV_RC_Canceled) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ProcessCredentials: User cancel\n");
        } else if (rc != CVSRV_RC_Success) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "ProcessCredentials: Failed to use Smart Card credentials\n");
            rc = CVSRV_RC_AccessDenied;
        }
        break;
    }
    case KLIX_CredentialType_PublicKey:
        stored->CredentialType = KLIX_CredentialType_PublicKey;
        stored->Key.pContext = caller->Key.pContext;
        stored->Key.NotOwned = 1;
        break;
    case KLIX_CredentialType_SessionToken:
        memcpy(stored, caller, sizeof *stored);
        break;
    default:
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ProcessCredentials: Invalid credential type (%d)\n",
                    static_cast<int>(caller->CredentialType));
        return CVSRV_RC_InvalidParameter;
    }

    if (rc != CVSRV_RC_Success) {
        FreeCredentials(stored);
        return rc;
    }
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "ProcessCredentials: return CVSRV_RC_Success\n");
    return CVSRV_RC_Success;
}

// ---- credential file -----------------------------------------------------

namespace {

// Appends and wipes nothing itself; the caller wipes the whole text.
void AppendLine(std::string& text, const char* key, const char* value) {
    text += key;
    text += value;
    text += '\n';
}

void WipeString(std::string& text) {
    if (!text.empty())
        cvsrv::WipeBytes(text.data(), text.size());
    text.clear();
}

bool WriteAll(int fd, const char* data, size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

CVSRV_RC SaveCredentialsToFile(const KLIX_CREDENTIALS* record, const char* path) {
    Trace trace("SaveCredentialsToFile");
    if (record == nullptr || path == nullptr || *path == '\0')
        return CVSRV_RC_InvalidParameter;
    const bool plain = record->CredentialType == KLIX_CredentialType_UserAndPassword;
    if ((!plain && record->CredentialType != KLIX_CredentialType_ObscuredUserAndPassword) ||
        record->User.pszUserName == nullptr || record->User.pszPassword == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "SaveCredentialsToFile: Unsupported credential type\n");
        return CVSRV_RC_InvalidData;
    }
    char* user = plain ? ObscureString(record->User.pszUserName) : nullptr;
    char* password = plain ? ObscureString(record->User.pszPassword) : nullptr;
    if (plain && (user == nullptr || password == nullptr)) {
        FreeUnobscuredString(user);
        FreeUnobscuredString(password);
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "SaveCredentialsToFile: Unsupported credential type\n");
        return CVSRV_RC_InvalidData;
    }
    std::string text;
    text.reserve(256);
    text += "# Management processor credentials\ncredfmt=encoded\n";
    AppendLine(text, "user=", plain ? user : record->User.pszUserName);
    AppendLine(text, "password=", plain ? password : record->User.pszPassword);
    FreeUnobscuredString(user);
    FreeUnobscuredString(password);

    // A fresh 0600 file renamed over the old one: no wider mode survives and a
    // failed write never leaves a half-written file in place.
    std::string temp = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        WipeString(text);
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "SaveCredentialsToFile: Can't create %s\n", path);
        return CVSRV_RC_GeneralFailure;
    }
    const bool ok =
        fchmod(fd, 0600) == 0 && WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    WipeString(text);
    if (close(fd) != 0 || !ok || rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "SaveCredentialsToFile: Can't write %s\n", path);
        return CVSRV_RC_GeneralFailure;
    }
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "SaveCredentialsToFile: Saved to %s\n", path);
    return CVSRV_RC_Success;
}

namespace {

// Replaces a held copy; the earlier one is wiped, not leaked.
void Keep(char*& slot, const char* value) {
    FreeUnobscuredString(slot);
    slot = DuplicateSecret(value);
}

} // namespace

CVSRV_RC LoadCredentialsFromFile(KLIX_CREDENTIALS* record, const char* path) {
    Trace trace("LoadCredentialsFromFile");
    if (record == nullptr || path == nullptr)
        return CVSRV_RC_InvalidParameter;
    FreeCredentials(record);
    record->CredentialType = KLIX_CredentialType_UserAndPassword;

    cvsrv::TextFileReader reader;
    if (!reader.Load(path)) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "LoadCredentialsFromFile: Can't open %s\n", path);
        return CVSRV_RC_GeneralFailure;
    }
    char* line;
    while ((line = reader.ReadLine()) != nullptr) {
        const size_t lineLength = strlen(line);
        char* p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        char* key = nullptr;
        char* value = nullptr;
        if (*p == '\0' || *p == '#' || *p == ';') {
            // comment or empty
        } else if (!cvsrv::TextFileReader::Split(p, &key, &value, '=')) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "LoadCredentialsFromFile: Invalid directive\n");
        } else if (strcasecmp(key, "credfmt") == 0) {
            if (strcasecmp(value, "plain") == 0)
                record->CredentialType = KLIX_CredentialType_UserAndPassword;
            else if (strcasecmp(value, "encoded") == 0)
                record->CredentialType = KLIX_CredentialType_ObscuredUserAndPassword;
            else
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                            "LoadCredentialsFromFile: Invalid credential format\n");
        } else if (strcasecmp(key, "user") == 0) {
            Keep(record->User.pszUserName, value);
        } else if (strcasecmp(key, "password") == 0) {
            Keep(record->User.pszPassword, value);
        } else {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "LoadCredentialsFromFile: Invalid directive\n");
        }
        // The reader's copy of the file holds the secrets too.
        cvsrv::WipeBytes(line, lineLength);
    }
    reader.Close();
    if (record->User.pszUserName == nullptr || record->User.pszPassword == nullptr) {
        FreeCredentials(record);
        return CVSRV_RC_InvalidData;
    }
    return CVSRV_RC_Success;
}
