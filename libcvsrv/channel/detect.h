// BMC generation detection: by the BMC's PCI ids in the host's PCI list, by
// the BMC's own status over the KLIX channel, else by the vNIC.
#pragma once

#include "cvsrvString.h"
#include "resultCodes.h"
#include "tpmLog.h"

#include <cstdint>
#include <vector>

inline constexpr uint32_t VYR_GEN_NotDetected = 0;
inline constexpr uint32_t VYR_GEN_Below7 = 100;
inline constexpr uint32_t VYR_GEN_Above7 = 101;

CVSRV_RC DetectVYR(const cvsrv::String& hostAppId, uint32_t* generation, uint32_t* securityState);

int DetectVYRUsingPCID(const TpmLogContext& log, const cvsrv::String& hostAppId,
                       uint32_t* generation);
int readPCIDsFromVMWare(const TpmLogContext& log, const std::vector<cvsrv::String>& set1,
                        const std::vector<cvsrv::String>& set2,
                        const std::vector<cvsrv::String>& set3, uint32_t* generation);
// The code that a PCI listing's lines give (101, 7, 100 or 0).
uint32_t MatchPciListing(const char* listing, size_t length);
// VEN_xxxx&DEV_xxxx&SUBSYS_yyyyxxxx form.
uint32_t MatchDeviceText(const char* text);
int DetectVYRUsingDRAX(const cvsrv::String& hostAppId, uint32_t* generation);
CVSRV_RC DetectVYRUsingVNIC(const cvsrv::String& hostAppId, uint32_t* generation);
