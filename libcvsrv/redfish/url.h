// URL record and parser, numeric-address tests.
#pragma once

#include "cvsrvString.h"

#include <cstdint>

struct URL {
    cvsrv::String scheme;
    cvsrv::String user;
    cvsrv::String password;
    cvsrv::String host; // name or numeric address, without brackets
    uint32_t port = 0;  // 0: none given
    cvsrv::String path;
    cvsrv::String query;    // with its "?"
    cvsrv::String fragment; // with its "#"

    bool Parse(const char* text);
    // Path and query; "/" for an empty path.
    cvsrv::String GetRequestPath() const;
    cvsrv::String ToString() const;
    static cvsrv::String Encode(const char* text);
    static bool NeedsEncoding(const char* text);
};

bool IsNumericIPv4Address(const char* text);
bool IsNumericIPv6Address(const char* text);
bool IsNumericAddress(const char* text);
