// Settings of the health-log service's key proof. The message is what the
// BMC's service authenticates; a build may give another one of 64 characters.
#pragma once

#ifndef JOXD_KEY_MESSAGE
#define JOXD_KEY_MESSAGE "ZAV-health-log/joxwrite-key-message/v1:host-agent-feeder-0000001"
#endif

inline constexpr char kJoxKeyMessage[] = JOXD_KEY_MESSAGE;
static_assert(sizeof(kJoxKeyMessage) == 65, "the key message is 64 characters");
