// Settings of the entity module: the files and commands it reads and the
// description file it writes for the host's SNMP agent.
#pragma once

// The SNMP community of the BMC's management agent that the description file
// tells the host's SNMP agent about. A build may set another with -D.
#ifndef ZAV_ENT_MIB_COMMUNITY
#define ZAV_ENT_MIB_COMMUNITY "public"
#endif

namespace zav::entity {

inline constexpr const char* kBmcCommunity = ZAV_ENT_MIB_COMMUNITY;

inline constexpr const char* kHostSnmpXml = "/etc/vmware/snmp.xml";
inline constexpr const char* kSnmpGetCommand = "localcli --formatter=xml system snmp get";
inline constexpr const char* kScriptDir = "/opt/zavdv/data";
inline constexpr const char* kDescriptionFile = "/etc/config/ent_mib/zav.xml";

inline constexpr long kLogicalPollSeconds = 120;
inline constexpr long kDescriptionSeconds = 1800;
inline constexpr int kPhysicalCacheSeconds = 1200;
inline constexpr int kLogicalCacheSeconds = 300;

} // namespace zav::entity
