#include "appAccountSteps.h"

#include "appAccount.h"

namespace zav::app {

// The service library has no application-id login, account creation,
// reactivation or removal yet: until it does these answer "not supported",
// so a stored token never opens a session and the tool's account commands
// report that code.

CVSRV_RC appIdLogin(redfish::Client& /*client*/) {
    return CVSRV_RC_NotSupported;
}

CVSRV_RC createAccount(const char* /*user*/, const char* /*password*/) {
    return CVSRV_RC_NotSupported;
}

CVSRV_RC reactivateAccount(const char* /*user*/, const char* /*password*/) {
    return CVSRV_RC_NotSupported;
}

CVSRV_RC removeAccount() {
    return CVSRV_RC_NotSupported;
}

} // namespace zav::app
