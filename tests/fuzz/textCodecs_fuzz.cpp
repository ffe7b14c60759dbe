// Base64 decoding (both forms) and obscured texts, on arbitrary text.
#include "convert.h"
#include "credentials.h"
#include "memory.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t length = 0;
    if (uint8_t* bytes = cvsrv::Base64Decode(text.c_str(), text.size(), &length))
        FreeMem(bytes);
    uint8_t out[64];
    size_t got = 0;
    (void)cvsrv::Base64DecodeTo(out, sizeof out, &got, text.c_str(), text.size());
    (void)cvsrv::Base64DecodeTo(nullptr, 0, &got, text.c_str(), text.size());
    if (char* plain = UnobscureString(text.c_str())) {
        // A text that decodes must encode back to something that decodes the same.
        char* again = ObscureString(plain);
        char* twice = UnobscureString(again);
        if (twice == nullptr || std::strcmp(plain, twice) != 0)
            __builtin_trap();
        FreeUnobscuredString(twice);
        FreeMem(again);
        FreeUnobscuredString(plain);
    }
    return 0;
}
