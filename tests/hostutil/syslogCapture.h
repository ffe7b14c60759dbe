// Reads the syslog lines the sandbox caught (one JSON object per line).
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zavtest {

struct SyslogLine {
    int pri = -1;
    std::string ident;
    long pid = -1;
    std::string msg; // JSON-escaped as caught
};

inline std::vector<SyslogLine> readSyslog() {
    std::vector<SyslogLine> lines;
    const char* path = std::getenv("ZAV_SYSLOG");
    std::ifstream in(path ? path : "/run/testbed/syslog.jsonl");
    std::string text;
    static const std::regex pri(R"re("pri":\s*(\d+))re");
    static const std::regex ident(R"re("ident":\s*"([^"]*)")re");
    static const std::regex pid(R"re("pid":\s*(\d+))re");
    static const std::regex msg(R"re("msg":\s*"((?:[^"\\]|\\.)*)")re");
    while (std::getline(in, text)) {
        SyslogLine line;
        std::smatch m;
        if (std::regex_search(text, m, pri))
            line.pri = std::stoi(m[1]);
        if (std::regex_search(text, m, ident))
            line.ident = m[1];
        if (std::regex_search(text, m, pid))
            line.pid = std::stol(m[1]);
        if (std::regex_search(text, m, msg))
            line.msg = m[1];
        lines.push_back(line);
    }
    return lines;
}

// The first caught line whose message contains needle, waiting up to 3 s.
inline std::optional<SyslogLine>
findSyslog(const std::string& needle, std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    auto until = std::chrono::steady_clock::now() + wait;
    do {
        for (const SyslogLine& line : readSyslog())
            if (line.msg.find(needle) != std::string::npos)
                return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

} // namespace zavtest
