// qrndv's AgentX relay: the agent daemon's master socket on one side, the
// BMC link on the other, one forked relay child per agent connection.
#pragma once

#include "agentxSocket.h"

#include <cstdint>

namespace qrnd {

inline constexpr const char* kAgentSocket = "/opt/zavdv/sockets/agentx/bmc";
inline constexpr const char* kHelloCounterFile = "/opt/zavdv/tmp/qrnd.txt";
inline constexpr int kRefusedHelloLimit = 7;
inline constexpr int kListenBacklog = 5;
inline constexpr const char* kVyrAlert =
    "Unable to communicate to Vyr.  Please manually reset Vyr.  After it completes, please "
    "restart ZAV.\n";

// The refused-hello counter file, "%d \n", rewritten whole.
int writeHelloCounter(const char* path, int count);
// 0 and the count when the file holds one; -1 (count untouched) otherwise.
int readHelloCounter(const char* path, int* count);
// Appends a date line and the alert text.
int appendHelloAlert(const char* path, const char* alert);

} // namespace qrnd

extern "C" {

extern int g_childRunning;

// The relay phase: listens, forks relay children; never returns.
[[noreturn]] void qrnd_forward(void);
// 1 done, 0 end of stream from the agent, -1 failure.
int proxy_socket(int agentFd, int linkFd);
// 1 sent, 0 nothing to pass, -1 the send to the agent failed.
int proxy_bmc(int linkFd, int agentFd);
// 0 written, -1 failed (errno says why).
int bmc_send(int linkFd, const uint8_t* pdu, int length);
}
