// Built-in vNIC addresses: the BMC's vNIC service (tried after the SMBIOS
// record's address) and the host's end of the vNIC link. Settings of ours with
// fixed defaults; a build may override them with -D.
#pragma once

#ifndef CVSRV_BMC_VNIC_DEFAULT_ADDRESS
#define CVSRV_BMC_VNIC_DEFAULT_ADDRESS "169.254.95.118"
#endif
#ifndef CVSRV_HOST_VNIC_DEFAULT_ADDRESS
#define CVSRV_HOST_VNIC_DEFAULT_ADDRESS "169.254.95.120"
#endif
#ifndef CVSRV_BMC_VNIC_DEFAULT_PORT
#define CVSRV_BMC_VNIC_DEFAULT_PORT 443
#endif

namespace cvsrv {

inline constexpr const char* kBmcVnicDefaultAddress = CVSRV_BMC_VNIC_DEFAULT_ADDRESS;
inline constexpr const char* kHostVnicDefaultAddress = CVSRV_HOST_VNIC_DEFAULT_ADDRESS;
inline constexpr unsigned kBmcVnicDefaultPort = CVSRV_BMC_VNIC_DEFAULT_PORT;

} // namespace cvsrv
