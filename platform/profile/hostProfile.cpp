#include "hostProfile.h"

#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sys/time.h>

namespace zav::platform {
namespace {

constexpr const char* kEnvFile = "/run/testbed/env";

std::string setting(const char* name) {
    if (const char* value = getenv(name); value != nullptr && *value != '\0')
        return value;
    std::ifstream env(kEnvFile);
    std::string line;
    std::string key = std::string(name) + "=";
    while (std::getline(env, line))
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    return {};
}

} // namespace

std::string profileFile(const char* name) {
    std::string profile = setting("ZAV_PROFILE");
    if (profile.empty())
        return {};
    if (profile.find('/') == std::string::npos) {
        std::string testbed = setting("ZAV_TESTBED");
        if (testbed.empty())
            return {};
        profile = testbed + "/esxi/hosts/" + profile;
    }
    return profile + "/" + name;
}

std::map<std::string, std::string> readKeyValues(const std::string& path) {
    std::map<std::string, std::string> out;
    if (path.empty())
        return out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#')
            continue;
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

namespace {
std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
} // namespace

void logCall(const std::vector<std::string>& argv, int rc, bool answered) {
    std::string path = setting("ZAV_CALLS");
    if (path.empty())
        return;
    std::string line = "{\"argv\": [";
    for (size_t i = 0; i < argv.size(); ++i)
        line += (i ? ", " : "") + jsonText(argv[i]);
    timeval tv;
    gettimeofday(&tv, nullptr);
    char tail[160];
    snprintf(tail, sizeof tail, "], \"rc\": %d, \"time\": %ld.%06ld, \"answered\": %s, \"path\": %s}\n",
             rc, static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec),
             answered ? "true" : "false", jsonText(argv.empty() ? "" : argv[0]).c_str());
    line += tail;
    if (FILE* f = fopen(path.c_str(), "a")) {
        fputs(line.c_str(), f);
        fclose(f);
    }
}

} // namespace zav::platform
