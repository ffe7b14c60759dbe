#include "cvsrvEntry.h"

// The service library's debug log and the BMC generation detection are not
// part of this build yet: the log stays off and detection reports a BMC
// below generation 7, so the programs take the channel-device path.

extern "C" {

void setCvsrvDebugLog(const char* /*prefix*/, const char* /*logFile*/) {}

int DetectVYR_zav_wait(const char* /*hostAppId*/) {
    return 0;
}
}
