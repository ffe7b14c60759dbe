/*
 * Obtains the daemon's first Redfish session and later renews sessions for relay child restarts.
 * runPhase1 waits for the virtual NIC, then moves between application-id login, waiting for a
 * client request and credential login until one login succeeds or the wait fails. How it succeeded
 * is kept in loginInputs, and renewSessionForChild repeats that same way, so phase 1 must be over
 * before any renewal. handOverSession publishes the first token in g_vnicAuthToken, which renewals
 * then point at their own copies.
 */
#include "vnicPhase1.h"

#include "appAccount.h"
#include "appAccountSteps.h"
#include "credentials.h"
#include "logging.h"
#include "hostFlags.h"
#include "markers.h"
#include "memory.h"
#include "pause.h"
#include "resultCodes.h"
#include "tokenStore.h"
#include "vnic.h"
#include "vnicDefaults.h"
#include "vnicWs.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace qrnd {

namespace {

constexpr int kAppLoginAttempts = 60;
constexpr unsigned kAppLoginGapMs = 15000;

const char* kVnicHint =
    "Unable to access Vyr using virtual NIC. Please ensure virtual NIC is enabled in Vyr. Ensure "
    "that virtual NIC in the host OS is  configured properly. Refer to documentation for more "
    "information.";
const char* kExpiredHint = "App token has expired. Please use this command to reactivate: "
                           "appaccount reactivate -u <vyr_username> -p <vyr_password>.\n";

// Blocks until the NIC is ready and never gives up. The pauses grow from 10 to 60 seconds over six
// failures and then start again at 10.
void waitForVnic(const Phase1Ops& ops) {
    logInfo("Checking for virtual NIC (VNIC) status...\n");
    for (int failures = 0;; ++failures) {
        CVSRV_RC rc = ops.readyToUse();
        if (rc == CVSRV_RC_Success)
            break;
        int seconds = 10 * (failures % 6 + 1);
        logInfo("ReadyToUse: return code: %d  message: %s \n", rc, GetResultCodeText(rc));
        logInfo("%s", kVnicHint);
        logInfo("Retrying for vnic status in %d seconds\n", seconds);
        zavPauseMs(static_cast<unsigned>(seconds) * 1000);
    }
    logInfo("Ready To Use Success");
}

// Up to 60 application-id logins 15 s apart; the last result.
CVSRV_RC appIdLogins(const Phase1Ops& ops, redfish::Client& client) {
    CVSRV_RC rc = CVSRV_RC_GeneralFailure;
    for (int attempt = 1; attempt <= kAppLoginAttempts; ++attempt) {
        rc = ops.appIdLogin(client);
        logInfo("Redfish login with AppID (attempt %d/60): return code: %d message: %s \n", attempt,
                rc, GetResultCodeText(rc));
        // An inactive account ends the loop at once, because the user has to reactivate it and the
        // caller handles that case. Other failures are retried, for about 15 minutes of pauses in
        // all.
        if (rc == CVSRV_RC_Success || rc == CVSRV_RC_InactiveAppAccount)
            return rc;
        logInfo("Redfish login failed on attempt %d/60. Waiting for 15 seconds to retry... \n",
                attempt);
        zavPauseMs(kAppLoginGapMs);
    }
    logInfo("Unable to login using the App Id.");
    return rc;
}

// The request being served: one reply, with its final outcome.
struct Request {
    bool held = false;
    long pid = -1;
    uint16_t code = 0;
    bool accountCreated = false;
    ZavSecret user;
    ZavSecret password;

    // Without a held request, as in the login tried at startup, nothing is sent. The request is
    // dropped either way, so a second answer has no effect and the credentials are gone
    // afterwards.
    void answer(const Phase1Ops& ops, int32_t status, int32_t detail) {
        if (held)
            ops.reply(pid, status, detail);
        drop();
    }
    void drop() {
        held = false;
        pid = -1;
        code = 0;
        accountCreated = false;
        user.wipe();
        password.wipe();
        // Cleared together with the request, so the shared inputs do not keep the pid of a client
        // that has been answered.
        loginInputs().clientPid = -1;
    }
};

} // namespace

void LoginInputs::forgetCredentials() {
    user.wipe();
    FreeUnobscuredString(obscuredPassword);
    obscuredPassword = nullptr;
}

// The old values are wiped before the new ones are copied, so newUser must not be the stored user
// itself. The password is held only in obscured form.
void LoginInputs::keepCredentials(const ZavSecret& newUser, const ZavSecret& password) {
    forgetCredentials();
    user.assign(newUser.c_str(), newUser.size());
    obscuredPassword = ObscureString(password.c_str());
}

// One instance for the process, created at the first call; phase 1 and the later renewals share
// it.
LoginInputs& loginInputs() {
    static LoginInputs inputs;
    return inputs;
}

bool runPhase1(const Phase1Ops& ops, redfish::Client& client) {
    LoginInputs& inputs = loginInputs();
    waitForVnic(ops);

    bool exists = false;
    CVSRV_RC rc = ops.appIdExists(&exists);
    logInfo("AppIdExistsInTPM: return code: %d message: %s AppidPresent: %d\n", rc,
            GetResultCodeText(rc), exists ? 1 : 0);
    // A failed query counts as no token, whatever it left in exists.
    inputs.appTokenExists = rc == CVSRV_RC_Success && exists;

    // AppIdLogin is the first step when a token exists, and is entered again after an account has
    // been created. WaitForTool takes a new request and picks a login for it. CredentialLogin ends
    // the phase on success and goes back to waiting on refusal.
    enum class Step { AppIdLogin, WaitForTool, CredentialLogin };
    Step next = inputs.appTokenExists ? Step::AppIdLogin : Step::WaitForTool;
    bool tokenExpired = false;
    Request request;
    ZavMessage packet = newMessagePacket();

    for (;;) {
        switch (next) {
        case Step::AppIdLogin:
            rc = appIdLogins(ops, client);
            if (rc == CVSRV_RC_Success) {
                inputs.sessionByAppId = true;
                request.answer(ops, 0, 0);
                return true;
            }
            if (rc == CVSRV_RC_InactiveAppAccount) {
                logInfo("%s", kExpiredHint);
                request.answer(ops, 0, 0);
                tokenExpired = true;
                next = Step::WaitForTool;
            } else {
                // A request is held here only when it has just created the account, so its user
                // and password are still at hand for a plain login. At startup there are none, and
                // the tool has to supply them.
                next = request.held ? Step::CredentialLogin : Step::WaitForTool;
            }
            break;

        case Step::WaitForTool:
            // False ends the phase without a session, and qrnd_phase1 then shuts the daemon down.
            if (!ops.waitForRequest(packet.get()))
                return false;
            // Dropping first wipes what the previous request left. It also resets the shared
            // clientPid, so it has to come before the new pid is stored.
            request.drop();
            request.held = true;
            request.pid = static_cast<long>(packet->clientPID);
            request.code = packet->header.messageCode;
            inputs.clientPid = request.pid;
            getLoginInfo(packet.get(), &request.user, &request.password);
            // The login data has been taken out by now, and the packet is used again for the next
            // request, so its payload is cleared here.
            explicit_bzero(packet->payload, packet->header.payloadSize);
            // tokenExpired is not cleared again, so from then on each request first tries the
            // application id, whatever its message code, and falls back to its credentials.
            if (tokenExpired) {
                client.Reset();
                rc = ops.appIdLogin(client);
                logInfo("Redfish login with AppID: return code: %d message: %s \n", rc,
                        GetResultCodeText(rc));
                if (rc == CVSRV_RC_Success) {
                    logInfo("App ID login successful after reactivation.");
                    inputs.sessionByAppId = true;
                    request.answer(ops, 0, createAppAccountDetail(request.code, false));
                    return true;
                }
                logInfo("Unable to login using the App Id after reactivation.");
                request.accountCreated = true;
                next = Step::CredentialLogin;
            } else if (request.code == ZAV_MSG_CREATE_APP_ACCOUNT) {
                rc = ops.createAccount(request.user.c_str(), request.password.c_str());
                if (rc == CVSRV_RC_Success) {
                    inputs.appTokenExists = true;
                    request.accountCreated = true;
                    next = Step::AppIdLogin;
                } else {
                    logInfo("GenerateAndSaveAppToken failed : return code: %d message: %s \n", rc,
                            GetResultCodeText(rc));
                    // A failed creation does not fail the request. The same credentials are tried
                    // for a plain login, and the reply's detail is then built with accountCreated
                    // still false.
                    logInfo("Switching to no app token method...\n");
                    next = Step::CredentialLogin;
                }
            } else {
                next = Step::CredentialLogin;
            }
            break;

        case Step::CredentialLogin:
            rc = ops.credentialLogin(client, request.user.c_str(), request.password.c_str());
            logInfo("Redfish login with username and password: return code: %d message: %s \n", rc,
                    GetResultCodeText(rc));
            if (rc != CVSRV_RC_Success) {
                logInfo("Unable to login using the Vyr username and password");
                inputs.forgetCredentials();
                // The client gets -1 with the login's result code, and the loop waits for another
                // request rather than ending the phase.
                request.answer(ops, -1, rc);
                next = Step::WaitForTool;
                break;
            }
            // This must come before answer, which wipes the request's user and password. The kept
            // copy is what later renewals log in with.
            inputs.keepCredentials(request.user, request.password);
            inputs.sessionByAppId = false;
            request.answer(ops, 0, createAppAccountDetail(request.code, request.accountCreated));
            return true;
        }
    }
}

// Phase 1's session, joxdv's for the daemon's whole life; kept here as well
// as in g_vnicAuthToken, which relay-child renewals point elsewhere.
char* g_handedOverToken = nullptr;

void handOverSession(redfish::Client& client) {
    const cvsrv::String& token = client.SessionToken();
    // The process's session token for its whole life: the websocket and
    // every relay child read it.
    char* copy = strdup(token.c_str());
    g_handedOverToken = copy;
    // Both globals point at one buffer. A renewal repoints g_vnicAuthToken and frees only
    // g_childTokenCopy, so this buffer stays valid for g_handedOverToken.
    g_vnicAuthToken = copy;
    send_token(copy);
    client.KeepSessionOnDestruction();
}

namespace {

// The session of the current relay child (empty while the children still
// use phase 1's).
cvsrv::String g_childToken;
cvsrv::String g_childLocation;
// The heap string behind g_vnicAuthToken after a renewal. It is owned here and released once a
// newer one has replaced it.
char* g_childTokenCopy = nullptr;

// Picks the server name that matches the kind of login phase 1 ended with, for both the logout and
// the new login.
const char* sessionServer() {
    return loginInputs().sessionByAppId ? "vnic:" : cvsrv::kBmcVnicDefaultAddress;
}

} // namespace

// Ends the previous child's session, logs in again and publishes the new token in g_vnicAuthToken.
// False means that no new token was published. The restart number is used for log lines only.
bool renewSessionForChild(int restart) {
    LoginInputs& inputs = loginInputs();
    // Empty at the first renewal, so the session from phase 1 is not logged out: it stays in use
    // outside the relay children.
    if (!g_childToken.IsEmpty()) {
        logQrndDebug("[qrnd] logging out old session before creating new one for child restart "
                     "#%d.\n",
                     restart);
        redfish::Client old;
        old.SetServerName(sessionServer());
        old.UseAuthToken(g_childToken.c_str(),
                         g_childLocation.IsEmpty() ? nullptr : g_childLocation.c_str());
        old.Logout();
        // Cleared before the new login is tried, so that if it fails the next call does not log
        // the same session out again.
        g_childToken.Wipe();
        g_childLocation = cvsrv::String();
    }
    logQrndDebug("[qrnd] generating new session token for child restart #%d.\n", restart);
    redfish::Client fresh;
    fresh.SetServerName(sessionServer());
    CVSRV_RC rc;
    if (inputs.sessionByAppId) {
        rc = zav::app::appIdLogin(fresh);
        logQrndDebug("redfish login using app id: return code: %d message: %s \n", rc,
                     GetResultCodeText(rc));
    } else {
        // The password is in plain text only around the login call and is released right after it.
        // A null result is sent as an empty password.
        char* password = UnobscureString(inputs.obscuredPassword);
        rc = fresh.Login(inputs.user.c_str(), password ? password : "");
        FreeUnobscuredString(password);
        logQrndDebug("redfish login using vyr creds: return code: %d message: %s \n", rc,
                     GetResultCodeText(rc));
    }
    if (rc != CVSRV_RC_Success) {
        logQrndDebug("Failed to create session token for child. \n");
        return false;
    }
    char* copy = strdup(fresh.SessionToken().c_str());
    if (copy == nullptr) {
        logQrndDebug("Failed to allocate memory for child session token.\n");
        return false;
    }
    // The next renewal logs this session out.
    g_childToken = cvsrv::String::Copy(fresh.SessionToken().c_str());
    g_childLocation = cvsrv::String::Copy(fresh.SessionLocation().c_str());
    // fresh is destroyed on return, but the child still needs its session, which stays open until
    // the next renewal logs it out.
    fresh.KeepSessionOnDestruction();
    // Repointed before the old copy is freed, so the global does not refer to released memory. The
    // old token is overwritten first, so it does not linger in the heap.
    g_vnicAuthToken = copy;
    if (g_childTokenCopy != nullptr) {
        explicit_bzero(g_childTokenCopy, strlen(g_childTokenCopy));
        free(g_childTokenCopy);
    }
    g_childTokenCopy = copy;
    return true;
}

namespace {

CVSRV_RC realReadyToUse() {
    return VNIC::ReadyToUse();
}

CVSRV_RC realAppIdExists(bool* exists) {
    return VNIC::AppIdExistsInTPM(zav::app::kHostAppId, exists);
}

CVSRV_RC realAppIdLogin(redfish::Client& client) {
    // A refused credential login before left the client on the plain
    // address, where every application-id login is refused: start it anew
    // (it holds no session then).
    if (!client.VnicMode() && client.SessionToken().IsEmpty())
        client.Reset();
    client.SetServerName("vnic:");
    return zav::app::appIdLogin(client);
}

CVSRV_RC realCredentialLogin(redfish::Client& client, const char* user, const char* password) {
    client.SetServerName(cvsrv::kBmcVnicDefaultAddress);
    return client.Login(user, password);
}

CVSRV_RC realCreateAccount(const char* user, const char* password) {
    return zav::app::createAccount(user, password);
}

bool realWaitForRequest(_ZAV_MESSAGE_PACKET* packet) {
    return waitForZAVCliData(kZavRequestFifo, packet);
}

} // namespace

const Phase1Ops& realPhase1Ops() {
    // The functions are matched to the members of Phase1Ops by position, so their order must
    // follow its declaration.
    static const Phase1Ops ops{realReadyToUse,      realAppIdExists,   realAppIdLogin,
                               realCredentialLogin, realCreateAccount, realWaitForRequest,
                               sendClientResponse};
    return ops;
}

} // namespace qrnd

void qrnd_phase1(void) {
    // Lives as long as the daemon: its session is the one handed to joxdv.
    static redfish::Client client;
    if (!qrnd::runPhase1(qrnd::realPhase1Ops(), client)) {
        // The marker is created before exit because exit does not return. The handover below is
        // therefore reached only with a logged-in client.
        zav::marker::create(zav::marker::kZavShutdown);
        exit(0);
    }
    qrnd::handOverSession(client);
}
