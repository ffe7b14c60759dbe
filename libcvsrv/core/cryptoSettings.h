// Settings of the crypto layer with their fixed defaults.
#pragma once

namespace cvsrv::crypto {

// Issuer of the certificate a BMC carries until the operator installs one, in
// the one-line rendering of certificate names; compared byte for byte.
inline constexpr char kDefaultIssuerText[] =
    "C=US, ST=Texas, L=Houston, O=Zav Systems Company LP, OU=Vyr BMC, "
    "CN=Default Issuer (Do not trust)";

// CA files consulted, when present, before the system's default store.
inline constexpr char kVyrCaFile[] = "/etc/vyr-ca.pem";
inline constexpr char kBmcCaFile[] = "/etc/bmc-ca.pem";

} // namespace cvsrv::crypto
