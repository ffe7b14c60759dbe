// A Redfish session of the simulated BMC, made by an independent client
// (Python's own HTTPS), for the websocket channel's token.
#pragma once

#include <cstdio>
#include <string>

namespace zavtest {

inline std::string vnicSessionToken() {
    const char* script =
        "import http.client,json,ssl\n"
        "c=http.client.HTTPSConnection('169.254.95.118',443,"
        "context=ssl._create_unverified_context(),timeout=10)\n"
        "c.request('POST','/redfish/v1/SessionService/Sessions',"
        "json.dumps({'UserName':'admin','Password':'password'}),"
        "{'Content-Type':'application/json'})\n"
        "print(c.getresponse().getheader('X-Auth-Token') or '')\n";
    std::string cmd = std::string("/usr/bin/python3 -c \"") + script + "\"";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "";
    char line[256] = {0};
    if (fgets(line, sizeof line, p) == nullptr)
        line[0] = '\0';
    pclose(p);
    std::string token(line);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
        token.pop_back();
    return token;
}

} // namespace zavtest
