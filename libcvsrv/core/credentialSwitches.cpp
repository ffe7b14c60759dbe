// Credential switches of a command line (ParseCredentials).
#include "credentials.h"

#include "convert.h"
#include "cryptoTrace.h"
#include "debugLog.h"
#include "memory.h"

#include <cstring>
#include <strings.h>

namespace {

enum class Kind {
    User,
    Password,
    CertFile,
    KeyFile,
    PfxFile,
    StoreName,
    KeyPassword,
    SmartCard,
    Token,
    CredFile,
    CredFmt,
    Encoded,
    NoSecurity
};

struct Switch {
    const char* name;
    uint32_t offFlag; // 0: always recognised
    Kind kind;
};

const Switch kSwitches[] = {
    {"U", KLIX_PARSE_NoU, Kind::User},
    {"USER", KLIX_PARSE_NoUser, Kind::User},
    {"VYRUSER", 0, Kind::User},
    {"BMCUSER", 0, Kind::User},
    {"P", KLIX_PARSE_NoU, Kind::Password},
    {"PW", KLIX_PARSE_NoPw, Kind::Password},
    {"VYRPW", 0, Kind::Password},
    {"BMCPW", 0, Kind::Password},
    {"CERT", KLIX_PARSE_NoCert, Kind::CertFile},
    {"CERTFILE", KLIX_PARSE_NoCert, Kind::CertFile},
    {"VYRCERT", 0, Kind::CertFile},
    {"BMCCERT", 0, Kind::CertFile},
    {"KEY", KLIX_PARSE_NoKey, Kind::KeyFile},
    {"VYRKEY", 0, Kind::KeyFile},
    {"BMCKEY", 0, Kind::KeyFile},
    {"PFX", KLIX_PARSE_NoPfx, Kind::PfxFile},
    {"VYRPFX", 0, Kind::PfxFile},
    {"BMCPFX", 0, Kind::PfxFile},
    {"NC", KLIX_PARSE_NoNc, Kind::StoreName},
    {"NAMEDCERT", 0, Kind::StoreName},
    {"KP", KLIX_PARSE_NoKp, Kind::KeyPassword},
    {"VYRKP", 0, Kind::KeyPassword},
    {"BMCKP", 0, Kind::KeyPassword},
    {"CAC", KLIX_PARSE_NoCac, Kind::SmartCard},
    {"SMARTCARD", 0, Kind::SmartCard},
    {"ST", KLIX_PARSE_NoSt, Kind::Token},
    {"AUTHTOKEN", 0, Kind::Token},
    {"SESSIONTOKEN", 0, Kind::Token},
    {"C", KLIX_PARSE_NoC, Kind::CredFile},
    {"CREDFILE", 0, Kind::CredFile},
    {"VYRCRED", 0, Kind::CredFile},
    {"BMCCRED", 0, Kind::CredFile},
    {"CREDFMT", 0, Kind::CredFmt},
    {"VYRCREDFMT", 0, Kind::CredFmt},
    {"BMCCREDFMT", 0, Kind::CredFmt},
    {"ENC", KLIX_PARSE_NoEnc, Kind::Encoded},
    {"NOSEC", KLIX_PARSE_NoNosec, Kind::NoSecurity},
};

const Switch* Find(const char* arg, uint32_t flags) {
    const char* name;
    if (arg[0] == '-' && arg[1] == '-')
        name = arg + 2;
    else if (arg[0] == '-' && !(flags & KLIX_PARSE_NoSingleDash))
        name = arg + 1;
    else
        return nullptr;
    if (*name == '\0')
        return nullptr;
    for (const Switch& s : kSwitches)
        if (strcasecmp(name, s.name) == 0 && !(flags & s.offFlag))
            return &s;
    return nullptr;
}

bool NeedsValue(Kind kind) {
    return kind != Kind::SmartCard && kind != Kind::Encoded && kind != Kind::NoSecurity;
}

void Blank(char* arg) {
    memset(arg, 'X', strlen(arg));
}

KLIX_CredentialType TypeOf(Kind kind, bool encoded) {
    switch (kind) {
    case Kind::User:
    case Kind::Password:
        return encoded ? KLIX_CredentialType_ObscuredUserAndPassword
                       : KLIX_CredentialType_UserAndPassword;
    case Kind::SmartCard:
        return KLIX_CredentialType_SmartCard;
    case Kind::Token:
        return KLIX_CredentialType_SessionToken;
    default:
        return KLIX_CredentialType_Certificate;
    }
}

bool SameFamily(KLIX_CredentialType a, KLIX_CredentialType b) {
    auto family = [](KLIX_CredentialType t) {
        return t == KLIX_CredentialType_ObscuredUserAndPassword
                   ? KLIX_CredentialType_UserAndPassword
                   : t;
    };
    return family(a) == family(b);
}

void Replace(char*& slot, const char* value) {
    FreeUnobscuredString(slot);
    slot = cvsrv::DuplicateText(value);
}

} // namespace

CVSRV_RC ParseCredentials(int* argc, char*** argv, uint32_t flags, KLIX_CREDENTIALS* record) {
    cvsrv::crypto::Trace trace("ParseCredentials");
    if (argc == nullptr || argv == nullptr || *argv == nullptr || record == nullptr || *argc < 1)
        return CVSRV_RC_InvalidParameter;
    cvsrv::WipeBytes(record, sizeof *record);
    const int count = *argc;
    char** in = *argv;
    char** out = static_cast<char**>(AllocZeroMem(static_cast<size_t>(count) + 1, sizeof(char*)));
    int kept = 0;
    out[kept++] = in[0];
    bool encoded = false, plainGiven = false;
    CVSRV_RC rc = CVSRV_RC_Success;

    for (int i = 1; i < count && rc == CVSRV_RC_Success; ++i) {
        char* arg = in[i];
        const Switch* s = arg ? Find(arg, flags) : nullptr;
        if (s == nullptr) {
            out[kept++] = arg;
            continue;
        }
        char* value = nullptr;
        if (NeedsValue(s->kind)) {
            if (i + 1 >= count || in[i + 1] == nullptr) {
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                            "ParseCredentials: Missing parameter after %s switch\n", arg);
                rc = CVSRV_RC_MissingParameter;
                break;
            }
            value = in[++i];
        }

        if (s->kind == Kind::CredFmt || s->kind == Kind::Encoded) {
            const bool wantEncoded = s->kind == Kind::Encoded || strcasecmp(value, "encoded") == 0;
            if (!wantEncoded && strcasecmp(value, "plain") != 0) {
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ParseCredentials: Invalid credential format: %s\n",
                            value);
                rc = CVSRV_RC_InvalidParameter;
                break;
            }
            if ((wantEncoded && plainGiven) || (!wantEncoded && encoded)) {
                rc = CVSRV_RC_ConflictingOptions;
                break;
            }
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: Credential format = %s\n",
                        wantEncoded ? "encoded" : "plain");
            if (wantEncoded) {
                encoded = true;
                if (record->CredentialType == KLIX_CredentialType_UserAndPassword)
                    record->CredentialType = KLIX_CredentialType_ObscuredUserAndPassword;
                if (record->CredentialType == KLIX_CredentialType_Certificate)
                    record->Cert.KeyPasswordObscured = 1;
            } else {
                plainGiven = true;
            }
            continue;
        }

        if (s->kind == Kind::NoSecurity) {
            if (record->CredentialType != 0) {
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ParseCredentials: Conflicting credential types\n");
                rc = CVSRV_RC_ConflictingOptions;
                break;
            }
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: Credentials disabled\n");
            record->CredentialType = KLIX_CredentialType_None;
            continue;
        }

        if (s->kind == Kind::CredFile) {
            if (record->CredentialType != 0 &&
                !SameFamily(record->CredentialType, KLIX_CredentialType_UserAndPassword)) {
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ParseCredentials: Conflicting credential types\n");
                rc = CVSRV_RC_ConflictingOptions;
                break;
            }
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: Credential file = %s\n", value);
            rc = LoadCredentialsFromFile(record, value);
            if (rc != CVSRV_RC_Success)
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ParseCredentials: Failed to load credentials\n");
            continue;
        }

        const KLIX_CredentialType type = TypeOf(s->kind, encoded);
        if (record->CredentialType != 0 && !SameFamily(record->CredentialType, type)) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ParseCredentials: Conflicting credential types\n");
            rc = CVSRV_RC_ConflictingOptions;
            break;
        }
        if (record->CredentialType == 0 || type == KLIX_CredentialType_ObscuredUserAndPassword)
            record->CredentialType = type;

        auto& c = record->Cert;
        switch (s->kind) {
        case Kind::User:
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: User name = %s\n", value);
            Replace(record->User.pszUserName, value);
            Blank(value);
            break;
        case Kind::Password:
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: User password = (hidden)\n");
            Replace(record->User.pszPassword, value);
            Blank(value);
            break;
        case Kind::CertFile:
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: Certificate file = %s\n", value);
            c.pszCertFile = value;
            break;
        case Kind::KeyFile:
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: Private key file = %s\n", value);
            c.pszKeyFile = value;
            break;
        case Kind::PfxFile:
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: PFX file = %s\n", value);
            c.pszPfxFile = value;
            break;
        case Kind::StoreName:
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: Certificate name = %s\n", value);
            c.pszStoreName = value;
            break;
        case Kind::KeyPassword:
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: Key password = (hidden)\n");
            Replace(c.pszKeyPassword, value);
            Blank(value);
            if (encoded)
                c.KeyPasswordObscured = 1;
            break;
        case Kind::SmartCard:
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: Smart Card credentials\n");
            break;
        case Kind::Token: {
            const size_t length = strlen(value);
            if (length > KLIX_MaxTokenLength) {
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ParseCredentials: Token is too large\n");
                Blank(value);
                rc = CVSRV_RC_InvalidParameter;
                break;
            }
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ParseCredentials: Session token = (hidden)\n");
            cvsrv::WipeBytes(record->Token.szToken, sizeof record->Token.szToken);
            memcpy(record->Token.szToken, value, length);
            record->Token.TokenLength = static_cast<uint32_t>(length);
            Blank(value);
            break;
        }
        default:
            break;
        }
    }

    if (rc == CVSRV_RC_Success && record->CredentialType == KLIX_CredentialType_Certificate) {
        const auto& c = record->Cert;
        if ((c.pszPfxFile && (c.pszCertFile || c.pszKeyFile || c.pszStoreName)) ||
            (c.pszStoreName && (c.pszCertFile || c.pszKeyFile))) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "ParseCredentials: Conflicting certificate options\n");
            rc = CVSRV_RC_ConflictingOptions;
        } else if (c.pszCertFile && !c.pszKeyFile) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "ParseCredentials: Private key is required for certificate\n");
            rc = CVSRV_RC_ConflictingOptions;
        }
    }

    out[kept] = nullptr;
    *argv = out;
    *argc = kept;
    return rc;
}
