/*
 * Creates, re-creates, lists, compares and removes a host application's account on the BMC over
 * Redfish, together with the token kept locally for it. A flow logs a redfish::Client in, reads
 * the BMC's accounts into an AccountMap and picks one by the id's last four characters, because
 * the account Id needed for a request path comes from that list. Create and re-create then post,
 * take the token out of the answer and save it under a folder lock; removal handles the BMC first
 * and the local token after. In the helpers a null name pointer selects the older form that goes
 * by id alone.
 */
#include "appAccounts.h"

#include "constants.h"
#include "debugLog.h"
#include "tokenStore.h"
#include "vnic.h"

#include <cctype>
#include <cstring>
#include <exception>

using cvsrv::String;

namespace VNIC {

namespace {

using cvsrv::kAppAccountsPath;

// "Start", the body's result, "End" on success; exceptions become -35.
template <class Fn> CVSRV_RC Logged(const String& appId, const char* name, Fn body) {
    TpmLogContext log(appId, cvsrv::kClassVNIC, name);
    return CatchToResult(log, [&]() -> CVSRV_RC {
        log.Log(TPMLOG_Info, "Start");
        CVSRV_RC rc = body(log);
        if (rc == CVSRV_RC_Success)
            log.Log(TPMLOG_Info, "End");
        return rc;
    });
}

// Only the last four characters count, so an id ending in 12ab matches another with that ending.
// The registration check, the deletes and CompareAppIds all rest on this test, and a change here
// shifts them together.
bool SameSuffix(const String& a, const String& b) {
    return a.Right(4).Equals(b.Right(4), false);
}

// An account Id goes into request paths: only a plain path segment is taken,
// so an Id from the BMC cannot point a delete or re-create elsewhere.
bool IsPlainSegment(const char* id) {
    // Both dot names consist of allowed characters, so the loop below would pass them, yet in a
    // path they mean the current or the parent level. An empty Id would leave the path of the
    // collection itself.
    if (*id == '\0' || strcmp(id, ".") == 0 || strcmp(id, "..") == 0)
        return false;
    // "12" and "app-1" pass; "1/2" and "1%2F2" do not.
    for (const char* p = id; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr("-._~", *p) == nullptr)
            return false;
    return true;
}

// The parameter check shared by the registration check and the removal.
bool CredentialsComplete(const String& appId, const String& appName, const Credentials& creds,
                         bool needName) {
    if (appId.Length() != 36 || (needName && appName.IsEmpty()))
        return false;
    // With flag set the salt in first is enough; without it both second and third are needed. The
    // owner auth in fourth is not checked, so it may be empty.
    return creds.flag ? !creds.first.IsEmpty() : !creds.second.IsEmpty() && !creds.third.IsEmpty();
}

// The credential login's record of the create and re-create flows.
bool MakeCredentials(const String& appId, const String& appName, const String& salt, const String& user,
                     const String& password, const String& ownerAuth, Credentials& creds) {
    // The salt is required because both callers also hand it to SaveAppToken. An empty ownerAuth
    // passes, which the WithoutOwnerAuth variants rely on.
    if (appId.Length() != 36 || appName.IsEmpty() || salt.IsEmpty() || user.IsEmpty() || password.IsEmpty())
        return false;
    creds.first = salt;
    creds.second = user;
    creds.third = password;
    creds.fourth = ownerAuth;
    return true;
}

String AccountBody(const String& appName, const String& appId) {
    return "{\"HostAppName\":\"" + redfish::JsonEscape(appName.c_str()) + "\",\"HostAppId\":\"" +
           redfish::JsonEscape(appId.c_str()) + "\"}";
}

// Headers and body both have to go, because the token comes back in a header when an account is
// created and in the JSON body when it is re-created. Take out what is needed first.
void WipeResponse(HttpResponse& response) {
    response.headers.WipeEntries();
    response.body.Wipe();
}

// The login of either flow; a null name is the older application-id login.
CVSRV_RC Login(const String& appId, const String* appName, const Credentials& creds,
               redfish::Client& client, const TpmLogContext& log) {
    CVSRV_RC rc = ReadyToUse();
    if (rc != CVSRV_RC_Success) {
        log.Log(TPMLOG_Error, "ReadyToUse failed");
        return rc;
    }
    rc = client.SetServerName(cvsrv::kVnicServerName.c_str());
    if (rc != CVSRV_RC_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "VNIC::RedfishLogin: SetServerName failed, %s (%d)\n",
                    redfish::GetStatusText(rc), rc);
        return rc;
    }
    if (creds.flag) {
        log.Log(TPMLOG_Info, "Login with Salt ownerauth");
        // Here first is the salt and fourth the owner auth. Without a name the overload takes just
        // id and salt, and fourth is not used. On success the caller goes on with this client for
        // its own requests.
        rc = appName ? client.Login(appId, *appName, creds.first, creds.fourth)
                     : client.Login(appId, creds.first);
        if (rc != CVSRV_RC_Success)
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "VNIC::RedfishLogin with salt: Redfish login failed: %s (%d)\n",
                        redfish::GetStatusText(rc), rc);
    } else {
        log.Log(TPMLOG_Info, "Login with Vyr Credentials");
        rc = client.Login(creds.second.c_str(), creds.third.c_str());
        if (rc != CVSRV_RC_Success)
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "VNIC::RedfishLogin with UID and PWD: Redfish login failed: %s (%d)\n",
                        redfish::GetStatusText(rc), rc);
    }
    return rc;
}

// The first account, in Id order, of the id's last four characters (and of
// the name, when one is given).
const AccountMap::value_type* FindAccount(const AccountMap& accounts, const String& appId,
                                          const String* appName) {
    // An empty name counts as no name and matches by id alone. The returned pointer leads into
    // accounts and lasts only while that map keeps the entry.
    for (const auto& entry : accounts)
        if (SameSuffix(entry.second.first, appId) &&
            (appName == nullptr || appName->IsEmpty() || entry.second.second.Equals(*appName, false)))
            return &entry;
    return nullptr;
}

CVSRV_RC DeleteAccount(const String& appId, const String* appName, const AccountMap& accounts,
                       redfish::Client& client, const TpmLogContext& log) {
    const auto* account = FindAccount(accounts, appId, appName);
    // Nothing to delete counts as done, so a removal can be repeated; the caller gets a log line
    // but no failure.
    if (account == nullptr) {
        log.Log(TPMLOG_Error, "AppId not present in Vyr");
        return CVSRV_RC_Success;
    }
    // The Id is put straight after the constant, which therefore has to end in a slash.
    // FetchAndParseAppAccounts lets in only Ids that pass IsPlainSegment.
    String path = kAppAccountsPath + account->first.c_str() + "/";
    HttpResponse response;
    CVSRV_RC rc = client.Transaction("DELETE", path.c_str(), nullptr, nullptr, nullptr, &response);
    if (rc != CVSRV_RC_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "VNIC::FindAndDeleteAppAccountInVYR : hostAppId:%s, ERROR: Delete %s failed: %s (%d)\n",
                    appId.Right(4).c_str(), path.c_str(), redfish::GetStatusText(rc), rc);
        return rc;
    }
    rc = IsValidRedfishResponse(appId, response);
    if (rc != CVSRV_RC_Success)
        log.Log(TPMLOG_Error, "IsValidRedfishResponse failed");
    return rc;
}

// The BMC-side removal; the older form matches by id alone and logs in
// again with a client of its own for the delete.
CVSRV_RC RemoveFromVyr(const String& appId, const String* appName, const Credentials& creds,
                       const TpmLogContext& log) {
    AccountMap accounts;
    redfish::Client client;
    CVSRV_RC rc = appName ? GetAppAccountIdsFromVYR(appId, *appName, creds, client, accounts)
                          : GetAppAccountIdsFromVYRWithCreds(appId, creds, client, accounts);
    if (rc != CVSRV_RC_Success) {
        log.Log(TPMLOG_Error, "GetAppAccountsFromVYR failed");
        return rc;
    }
    // The named form deletes over the same login that read the list.
    if (appName != nullptr)
        return FindAndDeleteAppAccountInVYR(appId, *appName, accounts, client, log);
    redfish::Client second;
    rc = RedfishLoginWithCreds(appId, creds, second);
    if (rc != CVSRV_RC_Success) {
        log.Log(TPMLOG_Error, "RedfishLogin failed");
        return rc;
    }
    return DeleteAccount(appId, nullptr, accounts, second, log);
}

// The BMC side goes first and its failure is only a warning: the local removal is tried all the
// same, and its result alone is returned. Success therefore does not tell that the BMC's account
// is gone; RemoveAppTokenVYR returns that result.
CVSRV_RC RemoveBothSides(const String& appId, const String* appName, const Credentials& creds,
                         const TpmLogContext& log) {
    if (!CredentialsComplete(appId, appName ? *appName : String(), creds, appName != nullptr)) {
        log.Log(TPMLOG_Error, "InvalidParameter");
        return CVSRV_RC_InvalidParameter;
    }
    if ((appName ? RemoveAppTokenVYR(appId, *appName, creds) : RemoveAppTokenVYRWithCreds(appId, creds)) !=
        CVSRV_RC_Success)
        log.Log(TPMLOG_Warning, "RemoveAppTokenVYR failed");
    CVSRV_RC rc = RemoveAppTokenTPM(appId);
    if (rc != CVSRV_RC_Success)
        log.Log(TPMLOG_Error, "RemoveAppTokenTPM failed");
    return rc;
}

} // namespace

CVSRV_RC RedfishLogin(const String& appId, const String& appName, const Credentials& creds,
                      redfish::Client& client) {
    return Logged(appId, "RedfishLogin",
                  [&](const TpmLogContext& log) { return Login(appId, &appName, creds, client, log); });
}

CVSRV_RC RedfishLoginWithCreds(const String& appId, const Credentials& creds, redfish::Client& client) {
    return Logged(appId, "RedfishLoginWithCreds",
                  [&](const TpmLogContext& log) { return Login(appId, nullptr, creds, client, log); });
}

// Adds the BMC's accounts to the map, keyed by account Id, with HostAppId and HostAppName as the
// value. The client must be logged in already. The map is not cleared first, and it stays as it
// was when an error code is returned, since writing starts after the last check that can fail.
CVSRV_RC FetchAndParseAppAccounts(const String& appId, redfish::Client& client, const TpmLogContext& log,
                                  AccountMap& accounts) {
    // In Redfish $expand=. returns the members themselves within the collection, so one GET brings
    // the Ids, app ids and names; without it Members would hold only links.
    String path = kAppAccountsPath + "?$expand=.";
    HttpResponse response;
    CVSRV_RC rc = client.Transaction("GET", path.c_str(), nullptr, nullptr, nullptr, &response);
    if (rc != CVSRV_RC_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "VNIC::FetchAndParseAppAccounts : ERROR: Get %s failed: %s (%d)\n",
                    path.c_str(), redfish::GetStatusText(rc), rc);
        return rc;
    }
    rc = IsValidRedfishResponse(appId, response);
    if (rc != CVSRV_RC_Success) {
        log.Log(TPMLOG_Error, "IsValidRedfishResponse failed");
        return rc;
    }
    JsonDocument doc;
    if (!GetJSON(response, doc)) {
        log.Log(TPMLOG_Error, "GetJSON failed, Invalid JSON");
        return CVSRV_RC_InvalidDataFormat;
    }
    if (!doc.IsObject() || !doc.HasMember("Members") || !doc["Members"].IsArray()) {
        log.Log(TPMLOG_Error, "\"Members\" not found or is not an array in the response.");
        return CVSRV_RC_InvalidData;
    }
    for (const auto& m : doc["Members"].GetArray()) {
        // An entry that lacks one of the three strings is passed over, so one odd account does not
        // hide the others.
        if (!m.IsObject() || !m.HasMember("Id") || !m.HasMember("HostAppId") || !m.HasMember("HostAppName") ||
            !m["Id"].IsString() || !m["HostAppId"].IsString() || !m["HostAppName"].IsString())
            continue;
        const char* id = m["Id"].GetString();
        if (!IsPlainSegment(id)) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "VNIC::FetchAndParseAppAccounts : account Id not usable in a path\n");
            continue;
        }
        // The strings belong to doc, which is gone on return, so the map takes copies. A repeated
        // Id replaces the earlier entry.
        accounts[id] = {String::Copy(m["HostAppId"].GetString()), String::Copy(m["HostAppName"].GetString())};
    }
    return CVSRV_RC_Success;
}

CVSRV_RC FindAndDeleteAppAccountInVYR(const String& appId, const String& appName, const AccountMap& accounts,
                                      redfish::Client& client, const TpmLogContext& log) {
    return DeleteAccount(appId, &appName, accounts, client, log);
}

// On success client stays logged in, so the caller can delete or re-create over the same login.
CVSRV_RC GetAppAccountIdsFromVYR(const String& appId, const String& appName, const Credentials& creds,
                                 redfish::Client& client, AccountMap& accounts) {
    return Logged(appId, "GetAppAccountIdsFromVYR", [&](const TpmLogContext& log) {
        CVSRV_RC rc = RedfishLogin(appId, appName, creds, client);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "RedfishLogin failed");
            return rc;
        }
        return FetchAndParseAppAccounts(appId, client, log, accounts);
    });
}

CVSRV_RC GetAppAccountIdsFromVYRWithCreds(const String& appId, const Credentials& creds,
                                          redfish::Client& client, AccountMap& accounts) {
    return Logged(appId, "GetAppAccountIdsFromVYRWithCreds", [&](const TpmLogContext& log) {
        CVSRV_RC rc = RedfishLoginWithCreds(appId, creds, client);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "RedfishLogin failed");
            return rc;
        }
        return FetchAndParseAppAccounts(appId, client, log, accounts);
    });
}

// Appends to ids without clearing it. The account Ids are dropped and the client ends with the
// call, so the result serves for comparing, not for deleting.
CVSRV_RC GetAppIdsFromVYR(const String& appId, const String& appName, const Credentials& creds,
                          std::vector<cvsrv::StringPair>& ids) {
    return Logged(appId, "GetAppIdsFromVYR", [&](const TpmLogContext& log) {
        redfish::Client client;
        AccountMap accounts;
        CVSRV_RC rc = GetAppAccountIdsFromVYR(appId, appName, creds, client, accounts);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "GetAppAccountsFromVYR failed");
            return rc;
        }
        for (const auto& entry : accounts) {
            cvsrv::StringPair pair;
            // name holds the HostAppId and value the app name; AppIdExistsInVYR and CompareAppIds
            // read them that way round.
            pair.name = entry.second.first;
            pair.value = entry.second.second;
            ids.push_back(std::move(pair));
        }
        return CVSRV_RC_Success;
    });
}

// The name serves only the login; an account with the same last four characters counts whatever
// its name. exists is written once the list has been read, so after a returned error it keeps its
// old value.
CVSRV_RC AppIdExistsInVYR(const String& appId, const String& appName, const Credentials& creds,
                          bool* exists) {
    return Logged(appId, "AppIdExistsInVYR", [&](const TpmLogContext& log) {
        std::vector<cvsrv::StringPair> ids;
        CVSRV_RC rc = GetAppIdsFromVYR(appId, appName, creds, ids);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "GetAppIdsFromVYR failed");
            return rc;
        }
        *exists = false;
        for (const auto& id : ids)
            *exists = *exists || SameSuffix(id.name, appId);
        log.Log(TPMLOG_Info, *exists ? "Success : AppId Present in VYR" : "Success : AppId not Present in VYR");
        return CVSRV_RC_Success;
    });
}

// Being in both places gives true and in neither gives false, while being in only one gives an
// error code that names the place. registered is written in the first two cases only.
CVSRV_RC IsHostAppRegisteredWithTPMAndVyr(const String& appId, const String& appName, const Credentials& creds,
                                          bool* registered) {
    return Logged(appId, "IsHostAppRegisteredWithTPMAndVyr", [&](const TpmLogContext& log) {
        if (!CredentialsComplete(appId, appName, creds, true) || registered == nullptr) {
            log.Log(TPMLOG_Error, "InvalidParameter");
            return CVSRV_RC_InvalidParameter;
        }
        bool inTpm = false, inVyr = false;
        CVSRV_RC rc = AppIdExistsInTPM(appId, &inTpm);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "AppIdExistsInTPM failed");
            return rc;
        }
        rc = AppIdExistsInVYR(appId, appName, creds, &inVyr);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "appIdExistsInVYR failed");
            return rc;
        }
        if (inTpm && !inVyr) {
            log.Log(TPMLOG_Error, "AppId Present in TPM but not in VYR");
            return CVSRV_RC_AppIdPresentInTpm;
        }
        if (inVyr && !inTpm) {
            log.Log(TPMLOG_Error, "AppId Present in Vyr but not in TPM");
            return CVSRV_RC_AppIdPresentInVyr;
        }
        *registered = inTpm;
        // Past the two checks above inTpm equals inVyr, so one flag speaks for both.
        log.Log(TPMLOG_Info, inTpm ? "Success : AppId Present in both VYR and TPM"
                                   : "Success : AppId not Present in both VYR and TPM");
        return CVSRV_RC_Success;
    });
}

// An app id found in both places, or in only one, is refused before the post, so no account is
// created for it. Once the post has been accepted, a failure to get or save the token leads to the
// undo at the end.
CVSRV_RC GenerateAndSaveAppToken(const String& appId, const String& appName, const String& salt,
                                 const String& user, const String& password, const String& ownerAuth) {
    return Logged(appId, "GenerateAndSaveAppToken", [&](const TpmLogContext& log) {
        Credentials creds;
        if (!MakeCredentials(appId, appName, salt, user, password, ownerAuth, creds)) {
            log.Log(TPMLOG_Error, "InvalidParameter");
            return CVSRV_RC_InvalidParameter;
        }
        bool registered = false;
        CVSRV_RC rc = IsHostAppRegisteredWithTPMAndVyr(appId, appName, creds, &registered);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "IsHostAppRegisteredWithTPMAndVyr failed");
            return rc;
        }
        if (registered) {
            log.Log(TPMLOG_Error, "AppId already registered! Cannot Proceed");
            return CVSRV_RC_AppIdAlreadyRegistered;
        }
        // The registration check used a client of its own, so the post needs a login here. It is
        // done before the lock is taken, which keeps the login out of the locked time.
        redfish::Client client;
        rc = RedfishLogin(appId, appName, creds, client);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "RedfishLogin failed");
            return rc;
        }
        // Held from the BMC's answer to the save, so that no rotation saved
        // in between overwrites the new token.
        Vyr::VNIC::VitalFolderLock lock(appId);
        HttpResponse response;
        rc = client.Post(kAppAccountsPath.c_str(), AccountBody(appName, appId).c_str(), &response);
        if (rc != CVSRV_RC_Success) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "VNIC::GenerateAndSaveAppToken :hostAppId:%s Redfish Post failed: %s (%d)\n",
                        appId.Right(4).c_str(), redfish::GetStatusText(rc), rc);
            return rc;
        }
        rc = IsValidRedfishResponse(appId, response);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "IsValidRedfishResponse failed");
            WipeResponse(response);
            return rc;
        }
        // The new token comes in a response header and is taken out before the wipe. A missing
        // header gives an empty token, which goes through the same text check as a present one.
        const String* header = response.headers.Value(cvsrv::kAppTokenHeader.c_str());
        String token = header ? *header : String();
        WipeResponse(response);
        CVSRV_RC saved;
        if (!Vyr::VNIC::IsAppTokenText(token)) {
            log.Log(TPMLOG_Error, "App Token not found in Vyr Reponse");
            saved = CVSRV_RC_NotFound;
        } else {
            saved = SaveAppToken(appId, token, salt, ownerAuth);
            // Only a negative code counts as a failed save; a positive one leads on to
            // CVSRV_RC_Success. The undo below tests the same way, so CVSRV_RC_NotFound has to be
            // negative to reach it.
            if (saved < 0)
                log.Log(TPMLOG_Error, "SaveAppToken failed for TPM, deleting apptoken from Vyr.");
        }
        token.Wipe();
        if (saved < 0) {
            // The BMC's account without a kept token is deleted, so a later
            // create starts clean.
            AccountMap accounts;
            // The delete needs the account's Id, which was not taken from the post's answer, so
            // the list is read again over the same login and with the lock still held. The outcome
            // of the undo is only logged: the caller gets the code in saved.
            if (FetchAndParseAppAccounts(appId, client, log, accounts) == CVSRV_RC_Success)
                FindAndDeleteAppAccountInVYR(appId, appName, accounts, client, log);
            return saved;
        }
        return CVSRV_RC_Success;
    });
}

// Needs an account already on the BMC, found by the id's last four characters and the name; the
// local store is not asked first. Unlike the create flow it has no undo: when the save fails, its
// code is returned and the account is not deleted.
CVSRV_RC ReactivateAppToken(const String& appId, const String& appName, const String& salt, const String& user,
                            const String& password, const String& ownerAuth) {
    return Logged(appId, "ReactivateAppToken", [&](const TpmLogContext& log) {
        Credentials creds;
        if (!MakeCredentials(appId, appName, salt, user, password, ownerAuth, creds)) {
            log.Log(TPMLOG_Error, "InvalidParameter");
            return CVSRV_RC_InvalidParameter;
        }
        redfish::Client client;
        AccountMap accounts;
        CVSRV_RC rc = GetAppAccountIdsFromVYR(appId, appName, creds, client, accounts);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "ReactivateAppToken GetAppAccountsFromVYR failed");
            return rc;
        }
        const auto* account = FindAccount(accounts, appId, &appName);
        if (account == nullptr) {
            log.Log(TPMLOG_Error, "AppId not present in Vyr to regenerate token");
            return CVSRV_RC_AppIdNotPresentInVyr;
        }
        log.Log(TPMLOG_Info, "App account id found");
        String path = String::Formatted("%s%s%s", kAppAccountsPath.c_str(), account->first.c_str(),
                                        cvsrv::kRecreateAccountAction.c_str());
        // Taken before the post and held until the lambda returns, so it spans both the answer and
        // SaveAppToken. Moved below the post, it would let another save come in between.
        Vyr::VNIC::VitalFolderLock lock(appId);
        HttpResponse response;
        rc = client.Post(path.c_str(), AccountBody(appName, appId).c_str(), &response);
        if (rc != CVSRV_RC_Success) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "VNIC::ReactivateAppToken :hostAppId:%s Redfish Post failed: %s (%d)\n",
                        appId.Right(4).c_str(), redfish::GetStatusText(rc), rc);
            return rc;
        }
        rc = IsValidRedfishResponse(appId, response);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "VNIC::ReactivateAppToken IsValidRedfishResponse failed");
            return rc;
        }
        JsonDocument doc;
        // The order matters: the wipe destroys the text to be parsed, and it must also happen when
        // parsing failed, so the result is tested last.
        bool parsed = GetJSON(response, doc);
        WipeResponse(response);
        if (!parsed) {
            log.Log(TPMLOG_Error, "VNIC::ReactivateAppToken GetJSON failed, Invalid JSON");
            return CVSRV_RC_InvalidDataFormat;
        }
        // An "error" object is expected on success as well: Redfish reports an action's messages
        // in that form, and the new token is one of the message arguments.
        if (!doc.IsObject() || !doc.HasMember("error") || !doc["error"].IsObject()) {
            log.Log(TPMLOG_Error, "\"error\" not found in the response.");
            return CVSRV_RC_InvalidData;
        }
        const auto& error = doc["error"];
        if (!error.HasMember("@Message.ExtendedInfo") || !error["@Message.ExtendedInfo"].IsArray()) {
            log.Log(TPMLOG_Error, "\"Message.ExtendedInfo\" not found in the response.");
            return CVSRV_RC_InvalidData;
        }
        String token;
        for (const auto& info : error["@Message.ExtendedInfo"].GetArray()) {
            if (!info.IsObject() || !info.HasMember("MessageArgs") || !info["MessageArgs"].IsArray())
                continue;
            // A string of exactly 32 characters is taken as the token. The search does not stop at
            // the first, so of two such arguments the later wins, and the earlier is wiped before
            // it is replaced.
            for (const auto& arg : info["MessageArgs"].GetArray())
                if (arg.IsString() && arg.GetStringLength() == 32) {
                    token.Wipe();
                    token.Assign(arg.GetString(), 32);
                }
        }
        // Wipe the document's copies of the token.
        for (auto& info : doc["error"]["@Message.ExtendedInfo"].GetArray())
            if (info.IsObject() && info.HasMember("MessageArgs") && info["MessageArgs"].IsArray())
                for (auto& arg : info["MessageArgs"].GetArray())
                    if (arg.IsString())
                        memset(const_cast<char*>(arg.GetString()), 0, arg.GetStringLength());
        if (!Vyr::VNIC::IsAppTokenText(token)) {
            token.Wipe();
            log.Log(TPMLOG_Error, "Reactivated AppToken not found in Vyr Reponse");
            return CVSRV_RC_NotFound;
        }
        // The 32-character token is logged as 28 asterisks and its last four characters, 28 + 4 =
        // 32.
        log.Logf(TPMLOG_Info, "Successfully received reactivated AppToken from Vyr %s%s",
                 std::string(28, '*').c_str(), token.Right(4).c_str());
        rc = SaveAppToken(appId, token, salt, ownerAuth);
        token.Wipe();
        // Stricter than the create flow: a positive code is returned as a failure here too.
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "ReactivateAppToken SaveAppToken failed for recreated app account");
            return rc;
        }
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Recreated appToken saved successfully\n");
        return CVSRV_RC_Success;
    });
}

CVSRV_RC GenerateAndSaveAppTokenWithoutOwnerAuth(const String& appId, const String& appName, const String& salt,
                                                 const String& user, const String& password) {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "GenerateAndSaveAppToken without ownerauth\n");
    return GenerateAndSaveAppToken(appId, appName, salt, user, password, String());
}

CVSRV_RC ReactivateAppTokenWithoutOwnerAuth(const String& appId, const String& appName, const String& salt,
                                            const String& user, const String& password) {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "ReactivateAppToken without ownerauth\n");
    return ReactivateAppToken(appId, appName, salt, user, password, String());
}

// The salt form: flag makes CredentialsComplete and Login look at first, so user and password may
// stay empty. No owner auth is filled in.
CVSRV_RC RemoveAppToken(const String& appId, const String& appName, const String& salt) {
    Credentials creds;
    creds.first = salt;
    creds.flag = 1;
    return RemoveAppToken(appId, appName, creds);
}

CVSRV_RC RemoveAppToken(const String& appId, const String& appName, const Credentials& creds) {
    return Logged(appId, "RemoveAppToken",
                  [&](const TpmLogContext& log) { return RemoveBothSides(appId, &appName, creds, log); });
}

CVSRV_RC RemoveAppTokenWithCreds(const String& appId, const Credentials& creds) {
    return Logged(appId, "RemoveAppTokenWithCreds",
                  [&](const TpmLogContext& log) { return RemoveBothSides(appId, nullptr, creds, log); });
}

// Fills only second and third and leaves flag as Credentials sets it; it has to be zero for the
// user and password to be used.
CVSRV_RC RemoveAppTokenWithVyrCredentials(const String& appId, const String& user, const String& password) {
    Credentials creds;
    creds.second = user;
    creds.third = password;
    return RemoveAppTokenWithCreds(appId, creds);
}

// Returns the BMC's result, so a caller learns here of a failure that RemoveAppToken only logs.
// The parameter check sits in RemoveBothSides, so a direct caller must bring complete credentials.
CVSRV_RC RemoveAppTokenVYR(const String& appId, const String& appName, const Credentials& creds) {
    return Logged(appId, "RemoveAppTokenVYR",
                  [&](const TpmLogContext& log) { return RemoveFromVyr(appId, &appName, creds, log); });
}

CVSRV_RC RemoveAppTokenVYRWithCreds(const String& appId, const Credentials& creds) {
    return Logged(appId, "RemoveAppTokenVYRWithCreds",
                  [&](const TpmLogContext& log) { return RemoveFromVyr(appId, nullptr, creds, log); });
}

// Gives one row for each stored id, then one for each BMC account that no stored id matched. With
// ids ending 1111 and 2222 stored and 2222 and 3333 on the BMC, 1111 gets inTpm and the name NA,
// 2222 gets both flags, and 3333 gets inVyr. Rows are appended, and a lookup that returns an error
// adds none.
CVSRV_RC CompareAppIds(const String& appId, const String& appName, const String& salt,
                       std::vector<AppIdComparison>& entries) {
    return Logged(appId, "CompareAppIds", [&](const TpmLogContext& log) {
        Credentials creds;
        creds.first = salt;
        creds.flag = 1;
        if (!CredentialsComplete(appId, appName, creds, true)) {
            log.Log(TPMLOG_Error, "InvalidParameter");
            return CVSRV_RC_InvalidParameter;
        }
        std::vector<String> stored;
        CVSRV_RC rc = GetAppIdsInTPM(appId, stored);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "GetAppIdsInTPM failed");
            return rc;
        }
        std::vector<cvsrv::StringPair> bmc;
        rc = GetAppIdsFromVYR(appId, appName, creds, bmc);
        if (rc != CVSRV_RC_Success) {
            log.Log(TPMLOG_Error, "GetAppIdsInVYR failed");
            return rc;
        }
        std::vector<bool> matched(bmc.size(), false);
        for (const String& id : stored) {
            AppIdComparison e;
            e.hostAppId = id;
            e.hostAppName = "NA";
            e.inTpm = 1;
            // The first match wins. matched is not consulted here, so two stored ids with the same
            // ending pair with the same BMC entry, while a second BMC entry of that ending stays
            // unmatched and gets its own row below.
            for (size_t i = 0; i < bmc.size(); ++i)
                if (SameSuffix(bmc[i].name, id)) {
                    e.hostAppName = bmc[i].value;
                    e.inVyr = 1;
                    matched[i] = true;
                    break;
                }
            entries.push_back(std::move(e));
        }
        for (size_t i = 0; i < bmc.size(); ++i)
            if (!matched[i]) {
                AppIdComparison e;
                e.hostAppId = bmc[i].name;
                e.hostAppName = bmc[i].value;
                e.inVyr = 1;
                entries.push_back(std::move(e));
            }
        return CVSRV_RC_Success;
    });
}

} // namespace VNIC
