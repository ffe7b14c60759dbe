// Logins of a host application with the token the token store keeps for its
// id: the login token is derived from the stored one, and every accepted
// derived token becomes the stored token (the BMC rotates its copy alike).
#include "debugLog.h"
#include "redfishClient.h"
#include "tokenStore.h"

#include <sys/stat.h>

using cvsrv::String;

namespace redfish {

namespace {

constexpr char kSessionsPath[] = "/redfish/v1/SessionService/Sessions/";

// The session body of a derived token (computed) or of the stored token.
String SessionBody(bool computed, const String& token, const String* appName, const String& appId) {
    String body;
    body.Reserve(256, false); // no reallocation leaves pieces of the token behind
    body += computed ? "{\"ComputedAT\":true,\"AppToken\":\"" : "{\"AppToken\":\"";
    body += JsonEscape(token.c_str());
    body += "\",\"Signature\":\"\",\"DigestType\":\"None\"";
    if (appName != nullptr) {
        body += ",\"HostAppName\":\"";
        body += JsonEscape(appName->c_str());
        body += "\"";
    }
    body += ",\"HostAppId\":\"";
    body += JsonEscape(appId.c_str());
    body += "\"}";
    return body;
}

// The stored token of the id. A wrong salt, a changed system UUID or a
// damaged slot decrypts to something else: nothing of it is derived from or
// sent.
CVSRV_RC RetrieveStoredToken(const TpmLogContext& log, Vyr::VNIC::TPMUtility& store,
                             const String& appId, const String& salt, String& stored) {
    CVSRV_RC rc = TPMRequestHandler::RetrieveAppToken(store, appId, salt, stored);
    if (rc != CVSRV_RC_Success) {
        log.Log(TPMLOG_Error, "RetrieveAppToken failed");
        return rc;
    }
    if (!Vyr::VNIC::IsAppTokenText(stored)) {
        log.Log(TPMLOG_Error, "RetrieveAppToken gave no valid app token");
        return CVSRV_RC_InvalidParameter;
    }
    return CVSRV_RC_Success;
}

void LogPostFailure(const String& appId, CVSRV_RC rc) {
    CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Redfish::Client::Login : ERROR: hostAppId:%s Post %s failed: %s (%d)\n",
                appId.Right(4).c_str(), kSessionsPath, GetStatusText(rc), rc);
}

} // namespace

CVSRV_RC Client::AppLoginChecks(const TpmLogContext& log, const String& appId,
                                const String* appName, const String& salt) {
    if (m_transport == nullptr) {
        log.Log(TPMLOG_Error, "pTransport is not initialized, SetServerName before login");
        return CVSRV_RC_NotConnected;
    }
    if (!m_sessionToken.IsEmpty()) {
        log.Log(TPMLOG_Error, "Already logged in");
        return CVSRV_RC_NotSupported;
    }
    if (appId.Length() != 36 || (appName != nullptr && appName->IsEmpty()) || salt.IsEmpty()) {
        log.Log(TPMLOG_Error, "Invalid input parameter");
        return CVSRV_RC_InvalidParameter;
    }
    if (!m_vnicMode) {
        log.Log(TPMLOG_Error, "Only vnic login allowed");
        return CVSRV_RC_NotSupported;
    }
    return CVSRV_RC_Success;
}

// A successful session POST's answer: JSON, a status of 200 to 206, then the
// session taken with its location's path.
CVSRV_RC Client::AppSession(const TpmLogContext& log, const String& appId, HttpResponse& response) {
    if (!IsJsonContentType(response)) {
        log.Log(TPMLOG_Error, "Response is not JSON Format");
        return CVSRV_RC_InvalidDataFormat;
    }
    if (response.status > 206) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Redfish::Client::Login : ERROR: hostAppId:%s Response not OK, %d\n",
                    appId.Right(4).c_str(), response.status);
        return CVSRV_RC_HttpErrorStatus;
    }
    m_transport->ExtractSessionInfoFromLoginResponse(response);
    return CVSRV_RC_Success;
}

CVSRV_RC Client::Login(const String& appId, const String& appName, const String& salt,
                       const String& ownerAuth) {
    TpmLogContext log(appId, "Client with app id, app name & salt", "Login");
    String stored, derived, sent;
    HttpResponse response;
    auto finish = [&](CVSRV_RC rc) {
        stored.Wipe();
        derived.Wipe();
        sent.Wipe();
        response.headers.WipeEntries();
        response.body.Wipe();
        return Done(rc);
    };
    try {
        log.Log(TPMLOG_Info, "Start");
        CVSRV_RC rc = AppLoginChecks(log, appId, &appName, salt);
        if (rc != CVSRV_RC_Success)
            return finish(rc);
        // Held from reading the token to saving its successor: a re-creation
        // saved in between would otherwise be overwritten by a token the BMC
        // no longer knows.
        Vyr::VNIC::VitalFolderLock lock(appId);
        const char* dir = Vyr::VNIC::VitalDirectoryMap(appId);
        struct stat st;
        if (!lock.held() && dir != nullptr && stat(dir, &st) == 0) {
            log.Log(TPMLOG_Error, "Vital folder is locked by another process");
            return finish(CVSRV_RC_Timeout);
        }
        auto store = Vyr::VNIC::CreateTPMUtility();
        rc = RetrieveStoredToken(log, *store, appId, salt, stored);
        if (rc != CVSRV_RC_Success)
            return finish(rc);
        rc = KeyBasedKeyDeriveAppToken(stored.c_str(), stored.Length(), appName.c_str(),
                                       appName.Length(), appId.c_str(), appId.Length(), derived);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "KeyBasedKeyDeriveAppToken failed");
            return finish(rc);
        }
        bool computed = true, retried = false;
        sent = derived;
        sent.MakeOwned();
        for (;;) {
            String body = SessionBody(computed, sent, &appName, appId);
            response.Reset();
            rc = Post(kSessionsPath, body.c_str(), &response);
            body.Wipe();
            if (rc == CVSRV_RC_Success)
                break;
            LogPostFailure(appId, rc);
            if (response.status == 403) {
                log.Log(TPMLOG_Error, "App account is inactive");
                return finish(CVSRV_RC_InactiveAppAccount);
            }
            if (retried)
                return finish(rc);
            retried = true;
            if (response.body.Find("ComputedAT") != String::npos) {
                CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Redfish::Client::Login try to create session using seed app "
                                               "token and without the 'ComputedAT' property\n");
                computed = false;
                sent.Wipe();
                sent = stored;
                sent.MakeOwned();
            } else if (response.status == 401) {
                CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Redfish::Client::Login retry to create session with the "
                                               "second computed token with the 'ComputedAT' property\n");
                String again;
                rc = KeyBasedKeyDeriveAppToken(derived.c_str(), derived.Length(), appName.c_str(),
                                               appName.Length(), appId.c_str(), appId.Length(), again);
                if (rc != CVSRV_RC_Success) {
                    again.Wipe();
                    log.Log(TPMLOG_Error, "KeyBasedKeyDeriveAppToken failed");
                    return finish(rc);
                }
                sent.Wipe();
                sent = again;
                sent.MakeOwned();
                again.Wipe();
            } else {
                return finish(rc);
            }
        }
        rc = AppSession(log, appId, response);
        if (rc != CVSRV_RC_Success)
            return finish(rc);
        if (computed) {
            // The BMC has taken the derived token as the account's: keep it.
            rc = TPMRequestHandler::SaveAppToken(*store, appId, sent, salt, ownerAuth);
            if (rc != CVSRV_RC_Success) {
                log.Log(TPMLOG_Error, "SaveAppToken Failed for recreated app account");
                // No session is left behind; the next login finds the BMC one
                // rotation ahead and recovers by the second derivation.
                if (!m_sessionToken.IsEmpty())
                    Logout();
                return finish(rc);
            }
            CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Redfish::Client::Login new appToken saved successfully\n");
        }
        if (m_sessionToken.IsEmpty()) {
            log.Log(TPMLOG_Error, "No X-Auth-Token in the response");
            return finish(CVSRV_RC_InvalidDataFormat);
        }
        log.Log(TPMLOG_Info, "End");
        return finish(CVSRV_RC_Success);
    } catch (const std::exception& e) {
        log.Logf(TPMLOG_Error, "Generic Exception %s", e.what());
    } catch (...) {
        log.Log(TPMLOG_Error, "Unknown Exception");
    }
    return finish(CVSRV_RC_ExceptionCaught);
}

CVSRV_RC Client::Login(const String& appId, const String& salt) {
    TpmLogContext log(appId, "Client app id & salt", "Login");
    String stored;
    HttpResponse response;
    auto finish = [&](CVSRV_RC rc) {
        stored.Wipe();
        response.headers.WipeEntries();
        response.body.Wipe();
        return Done(rc);
    };
    try {
        log.Log(TPMLOG_Info, "Start");
        CVSRV_RC rc = AppLoginChecks(log, appId, nullptr, salt);
        if (rc != CVSRV_RC_Success)
            return finish(rc);
        auto store = Vyr::VNIC::CreateTPMUtility();
        rc = RetrieveStoredToken(log, *store, appId, salt, stored);
        if (rc != CVSRV_RC_Success)
            return finish(rc);
        String body = SessionBody(false, stored, nullptr, appId);
        rc = Post(kSessionsPath, body.c_str(), &response);
        body.Wipe();
        if (rc != CVSRV_RC_Success) {
            LogPostFailure(appId, rc);
            return finish(rc);
        }
        rc = AppSession(log, appId, response);
        if (rc == CVSRV_RC_Success && m_sessionToken.IsEmpty()) {
            log.Log(TPMLOG_Error, "No X-Auth-Token in the response");
            rc = CVSRV_RC_InvalidDataFormat;
        }
        if (rc == CVSRV_RC_Success)
            log.Log(TPMLOG_Info, "End");
        return finish(rc);
    } catch (const std::exception& e) {
        log.Logf(TPMLOG_Error, "Generic Exception %s", e.what());
    } catch (...) {
        log.Log(TPMLOG_Error, "Unknown Exception");
    }
    return finish(CVSRV_RC_ExceptionCaught);
}

CVSRV_RC Client::Login(const String& appIdAndSalt) {
    uint32_t colon = appIdAndSalt.FindChar(':');
    if (appIdAndSalt.IsEmpty() || colon == String::npos)
        return Done(CVSRV_RC_InvalidParameter);
    String appId = appIdAndSalt.Substring(0, colon);
    String salt = appIdAndSalt.Substring(colon + 1, appIdAndSalt.Length() - colon - 1);
    CVSRV_RC rc = Login(appId, salt);
    salt.Wipe();
    return rc;
}

} // namespace redfish
