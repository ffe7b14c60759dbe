#include "appAccountSteps.h"

#include "appAccount.h"
#include "appAccounts.h"

namespace zav::app {

// The built-in id, name and salt go to the service library as borrowed
// texts; user and password are the caller's, wiped by the caller.

CVSRV_RC appIdLogin(redfish::Client& client) {
    return client.Login(kHostAppId, kAppName, kAppTokenSalt);
}

CVSRV_RC createAccount(const char* user, const char* password) {
    return VNIC::GenerateAndSaveAppTokenWithoutOwnerAuth(kHostAppId, kAppName, kAppTokenSalt, user,
                                                         password);
}

CVSRV_RC reactivateAccount(const char* user, const char* password) {
    return VNIC::ReactivateAppTokenWithoutOwnerAuth(kHostAppId, kAppName, kAppTokenSalt, user,
                                                    password);
}

CVSRV_RC removeAccount() {
    return VNIC::RemoveAppToken(kHostAppId, kAppName, kAppTokenSalt);
}

} // namespace zav::app
