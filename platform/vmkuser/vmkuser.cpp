// Stand-in for the user-world library on a Linux machine: the version record
// is the host profile's "vmkuser-version.txt" (key=value lines: product,
// version, update, patch, build). The profile is found as the fake host
// commands find it: ZAV_PROFILE (a name under $ZAV_TESTBED/esxi/hosts, or a
// folder path), from the environment or from the test bed's env file.
#include "vmkuser.h"

#include "hostProfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr const char* kRecordFile = "vmkuser-version.txt";

void copyField(char* field, const std::string& value) {
    snprintf(field, VMKUSER_VERSION_TEXT, "%s", value.c_str());
}

} // namespace

extern "C" int VmkuserVersion_GetUniqueSystemVersion(VmkuserVersionInfo* info) {
    if (info == nullptr)
        return -1;
    memset(info, 0, sizeof *info);
    std::string path = zav::platform::profileFile(kRecordFile);
    if (path.empty())
        return -1;
    std::ifstream record(path);
    if (!record)
        return -1;
    bool any = false;
    std::string line;
    while (std::getline(record, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        any = true;
        if (key == "product")
            copyField(info->product, value);
        else if (key == "version")
            copyField(info->productVersion, value);
        else if (key == "update")
            copyField(info->releaseUpdate, value);
        else if (key == "patch")
            copyField(info->releasePatch, value);
        else if (key == "build")
            info->build = atoi(value.c_str());
    }
    if (!any) {
        memset(info, 0, sizeof *info);
        return -1;
    }
    return 0;
}
