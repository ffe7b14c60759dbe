// Shared text constants and process-wide objects of the service library. Each
// constant borrows its literal: constant-initialised, never allocating.
#pragma once

#include "cvsrvString.h"
#include "smbiosTable.h"
#include "vnicDefaults.h"

namespace cvsrv {

inline constinit const String kVnicTpmNvAuthName{"CVL_VNICTPM_NVAUTH"};
inline constinit const String kAppTokenBlobHeader{"CVL_VNIC_HDR"};
inline constinit const String kAppTokenBlobTrailer{"CVL_VNIC_TRL"};
inline constinit const String kAppTokenBlobSchemaVersion{"01"};
inline constinit const String kClassVNIC{"VNIC"};
inline constinit const String kClassTPMRequestHandler{"TPMRequestHandler"};
inline constinit const String kClassTPMUtility{"TPMUtility"};
inline constinit const String kClassTPMUtilityNVImpl{"TPMUtilityNVImpl"};
inline constinit const String kClassTPMUtilityCFGImpl{"TPMUtilityCFGImpl"};
inline constinit const String kClassAppTokenFixedBlob{"AppTokenFixedBlob"};
inline constinit const String kClassUTIL{"UTIL"};
inline constinit const String kVnicServerName{"vnic:"};
inline constinit const String kDigestSHA256{"SHA256"};
inline constinit const String kAppTokenDigestType{"None"};
inline constinit const String kAppTokenSignature{""};
inline constinit const String kAppAccountsPath{"/redfish/v1/AccountService/Oem/Cvl/AppAccounts/"};
inline constinit const String kRecreateAccountAction{"/Actions/CvlVyrAppAccount.RecreateAccount/"};
inline constinit const String kSessionsPath{"/redfish/v1/SessionService/Sessions/"};
inline constinit const String kRedfishRoot{"/redfish/v1"};
inline constinit const String kAppTokenHeader{"X-Auth-AppToken"};
inline constinit const String kMemberOem{"Oem"};
inline constinit const String kMemberCvl{"Cvl"};
inline constinit const String kMemberMoniker{"Moniker"};
inline constinit const String kMemberPRODGEN{"PRODGEN"};
inline constinit const String kMemberError{"error"};
inline constinit const String kMemberExtendedInfo{"@Message.ExtendedInfo"};
inline constinit const String kMemberMessageArgs{"MessageArgs"};
inline constinit const String kDefaultVnicAddress{CVSRV_BMC_VNIC_DEFAULT_ADDRESS};
inline constinit const String kVitalFileName{"AppToken.dat"};

// The library's SMBIOS table, read on first lookup and freed at exit.
inline constinit SMBIOS g_smbios;

} // namespace cvsrv
