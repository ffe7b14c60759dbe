// The host application's account steps that qrndv and zavdCli share: the
// application-id login and the account's creation, reactivation and removal.
#pragma once

#include "redfishClient.h"
#include "resultCodes.h"

namespace zav::app {

// The application-id login (the derived token, rotating the stored one) on a
// client whose server is already set.
CVSRV_RC appIdLogin(redfish::Client& client);
CVSRV_RC createAccount(const char* user, const char* password);
CVSRV_RC reactivateAccount(const char* user, const char* password);
CVSRV_RC removeAccount();

} // namespace zav::app
