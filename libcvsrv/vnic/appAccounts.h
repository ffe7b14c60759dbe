// The BMC's host application accounts: create one and keep the token it
// issues in the token store, re-create the token, delete the account with the
// stored token, and compare the two sides. Accounts and stored tokens match
// by the last four characters of the host application id.
#pragma once

#include "cvsrvString.h"
#include "redfishClient.h"
#include "resultCodes.h"
#include "tpmLog.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace VNIC {

// Login credentials: first = salt, second = BMC user, third = BMC password,
// fourth = TPM owner authorisation; flag set: the application-id login.
using Credentials = cvsrv::StringQuad;
// Account "Id" -> (HostAppId, HostAppName), in Id order.
using AccountMap = std::map<std::string, std::pair<cvsrv::String, cvsrv::String>>;

struct AppIdComparison {
    cvsrv::String hostAppId;
    cvsrv::String hostAppName; // "NA" when the BMC has no account of the id
    uint8_t inTpm = 0;
    uint8_t inVyr = 0;
};

// Called by the suite's programs.
CVSRV_RC GenerateAndSaveAppTokenWithoutOwnerAuth(const cvsrv::String& appId, const cvsrv::String& appName,
                                                 const cvsrv::String& salt, const cvsrv::String& user,
                                                 const cvsrv::String& password);
CVSRV_RC ReactivateAppTokenWithoutOwnerAuth(const cvsrv::String& appId, const cvsrv::String& appName,
                                            const cvsrv::String& salt, const cvsrv::String& user,
                                            const cvsrv::String& password);
CVSRV_RC RemoveAppToken(const cvsrv::String& appId, const cvsrv::String& appName,
                        const cvsrv::String& salt);

CVSRV_RC GenerateAndSaveAppToken(const cvsrv::String& appId, const cvsrv::String& appName,
                                 const cvsrv::String& salt, const cvsrv::String& user,
                                 const cvsrv::String& password, const cvsrv::String& ownerAuth);
CVSRV_RC ReactivateAppToken(const cvsrv::String& appId, const cvsrv::String& appName,
                            const cvsrv::String& salt, const cvsrv::String& user,
                            const cvsrv::String& password, const cvsrv::String& ownerAuth);
CVSRV_RC RemoveAppToken(const cvsrv::String& appId, const cvsrv::String& appName, const Credentials& creds);
CVSRV_RC RemoveAppTokenVYR(const cvsrv::String& appId, const cvsrv::String& appName, const Credentials& creds);
CVSRV_RC IsHostAppRegisteredWithTPMAndVyr(const cvsrv::String& appId, const cvsrv::String& appName,
                                          const Credentials& creds, bool* registered);
CVSRV_RC AppIdExistsInVYR(const cvsrv::String& appId, const cvsrv::String& appName,
                          const Credentials& creds, bool* exists);
CVSRV_RC GetAppIdsFromVYR(const cvsrv::String& appId, const cvsrv::String& appName,
                          const Credentials& creds, std::vector<cvsrv::StringPair>& ids);
CVSRV_RC GetAppAccountIdsFromVYR(const cvsrv::String& appId, const cvsrv::String& appName,
                                 const Credentials& creds, redfish::Client& client, AccountMap& accounts);
CVSRV_RC RedfishLogin(const cvsrv::String& appId, const cvsrv::String& appName, const Credentials& creds,
                      redfish::Client& client);
CVSRV_RC FetchAndParseAppAccounts(const cvsrv::String& appId, redfish::Client& client,
                                  const TpmLogContext& log, AccountMap& accounts);
CVSRV_RC FindAndDeleteAppAccountInVYR(const cvsrv::String& appId, const cvsrv::String& appName,
                                      const AccountMap& accounts, redfish::Client& client,
                                      const TpmLogContext& log);

// Not called by the suite: the same flows without the application name.
CVSRV_RC CompareAppIds(const cvsrv::String& appId, const cvsrv::String& appName,
                       const cvsrv::String& salt, std::vector<AppIdComparison>& entries);
CVSRV_RC RemoveAppTokenWithVyrCredentials(const cvsrv::String& appId, const cvsrv::String& user,
                                          const cvsrv::String& password);
CVSRV_RC RemoveAppTokenWithCreds(const cvsrv::String& appId, const Credentials& creds);
CVSRV_RC RemoveAppTokenVYRWithCreds(const cvsrv::String& appId, const Credentials& creds);
CVSRV_RC GetAppAccountIdsFromVYRWithCreds(const cvsrv::String& appId, const Credentials& creds,
                                          redfish::Client& client, AccountMap& accounts);
CVSRV_RC RedfishLoginWithCreds(const cvsrv::String& appId, const Credentials& creds,
                               redfish::Client& client);

} // namespace VNIC
