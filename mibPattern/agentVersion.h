// The agent's version: the daemon logs it and the host-OS module serves it.
#pragma once

namespace zav::mib {
inline constexpr const char* kAgentVersion = "801.99.9.9.87-1";
}
