// Where the platform stand-ins find the test bed's host profile: ZAV_PROFILE
// (a name under $ZAV_TESTBED/esxi/hosts, or a folder path), from the
// environment or from the test bed's env file, as the fake host commands do.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zav::platform {

// The path of a file of the profile; empty without a profile.
std::string profileFile(const char* name);
// key=value lines of a file; empty when it cannot be read.
std::map<std::string, std::string> readKeyValues(const std::string& path);
// One line in the test bed's calls log, as the fake host commands write it;
// nothing outside the sandbox.
void logCall(const std::vector<std::string>& argv, int rc, bool answered);

} // namespace zav::platform
