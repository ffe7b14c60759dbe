// Plain-function entry points into the service library.
#pragma once

extern "C" {
void setCvsrvDebugLog(const char* prefix, const char* logFile);
// 1 when the BMC is generation 7 or later, else 0; blocks until detection answers.
int DetectVYR_zav_wait(const char* hostAppId);
}
