// The folder of the assistant daemons' AgentX sockets and who may connect.
#pragma once

namespace qrnd {

inline constexpr const char* kSocketDir = "/opt/zavdv/sockets/agentx";

// Makes the socket folder (0700; through a symbolic link its missing target)
// and checks the folder it resolves to: a directory owned by root that
// neither group nor others may write. 0 when usable, else -1.
int prepareSocketDir(const char* dir);

// Only root's processes may speak for the agent daemon. Logs a refusal or
// an unidentified peer at LOG_ERR, each line starting with who.
bool peerIsRoot(int fd, const char* who);

} // namespace qrnd
