// The agent daemon as a process: start-up, run loop and stop.
#pragma once

#include "agentVersion.h"

extern "C" {
extern volatile int g_keepRunning;
extern unsigned g_agentxTimeoutSec;
extern unsigned g_agentxPingIntervalSec;

void SignalHandler(int signum);
int checkZavdRestartRequest(void);
int checkZavShutdownRequest(void);
int qrnd_rev_connect(void);
void initMibModules(void);
void deinitMibModules(void);
int runAgentLoop(void);
}

namespace zav::agent {

inline constexpr const char* kName = "zavd";
inline constexpr const char* kVersion = mib::kAgentVersion;
inline constexpr const char* kHostAppId = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";
inline constexpr const char* kMasterSocket = "/opt/zavdv/sockets/agentx/bmc";
inline constexpr const char* kReverseSocket = "/opt/zavdv/sockets/agentx/qrnd";
inline constexpr const char* kDriverPresent = "/vmfs/devices/cvvyr-d0ccb0";
inline constexpr const char* kSnmpStateDir = "/opt/zavdv/tmp/net-snmp";
inline constexpr const char* kCvsrvLogFile = "/scratch/log/zav_libcvsrv.debug.log";

} // namespace zav::agent
