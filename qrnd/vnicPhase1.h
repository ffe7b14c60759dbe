// qrndv's first phase on generation 7 and later: wait for the vNIC, open a
// Redfish session (by the host application's token, or with the user name
// and password zavdCli passes through the request FIFO), and hand the
// session on.
#pragma once

#include "redfishClient.h"
#include "zavCliPipe.h"

namespace qrnd {

// The steps phase 1 takes outside itself; tests replace them.
struct Phase1Ops {
    CVSRV_RC (*readyToUse)();
    CVSRV_RC (*appIdExists)(bool* exists);
    // SetServerName("vnic:") (later calls fail harmlessly) and the
    // application-id login.
    CVSRV_RC (*appIdLogin)(redfish::Client& client);
    // SetServerName(the default vNIC address) and the credential login.
    CVSRV_RC (*credentialLogin)(redfish::Client& client, const char* user, const char* password);
    CVSRV_RC (*createAccount)(const char* user, const char* password);
    bool (*waitForRequest)(_ZAV_MESSAGE_PACKET* packet);
    void (*reply)(long pid, int32_t status, int32_t detail);
};

// The real steps.
const Phase1Ops& realPhase1Ops();

// Login inputs kept for the daemon's life (the relay children log in again
// with them). The password is held obscured.
struct LoginInputs {
    bool appTokenExists = false;
    ZavSecret user;
    char* obscuredPassword = nullptr;
    long clientPid = -1;
    // How phase 1 opened its session; the relay children log in alike.
    bool sessionByAppId = false;
    void forgetCredentials();
    void keepCredentials(const ZavSecret& user, const ZavSecret& password);
};
LoginInputs& loginInputs();

// Runs phase 1 until the client holds a session. False only when the
// request FIFO cannot be made or watched (the caller stops the agent).
bool runPhase1(const Phase1Ops& ops, redfish::Client& client);

// The end of phase 1: the session token becomes the process's (the
// websocket presents it), joxdv gets it, and the session outlives the client.
void handOverSession(redfish::Client& client);

// Before a relay child replaces another (generation 7 and later): the
// session of the child before is logged out (never phase 1's, which joxdv
// holds) and a new one opened the way phase 1 did; its token becomes the
// process's. False when the login failed.
bool renewSessionForChild(int restart);

} // namespace qrnd

// Phase 1 with the real steps; on failure tells the agent daemon to stop and
// exits with status 0.
void qrnd_phase1(void);
