// The host application's account on the BMC, as qrndv and zavdCli both use
// it: its id, its name and the salt given to the token store.
#pragma once

#include <cstring>

// The salt is a setting of the build with a fixed default; both programs
// must be built with the same value, or the stored token cannot be read.
#ifndef ZAV_APP_TOKEN_SALT
#define ZAV_APP_TOKEN_SALT "bMToNpO2MOBKPaSrVMZa2AUsQiwyzGPwAJ6m8D5kF4F3KZ2xWSWDW4RXsyhnvmtT3rAbXHgV"
#endif

namespace zav::app {

inline constexpr const char* kHostAppId = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";
inline constexpr const char* kAppName = "ZAV";
inline constexpr const char* kAppTokenSalt = ZAV_APP_TOKEN_SALT;
static_assert(sizeof(ZAV_APP_TOKEN_SALT) - 1 == 72, "the token-store salt has 72 characters");

} // namespace zav::app
