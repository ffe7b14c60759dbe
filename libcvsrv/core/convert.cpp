#include "convert.h"

#include "debugLog.h"
#include "memory.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace cvsrv {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sixBits(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

constexpr const char* kDefaultAddressFormat = "%04llX: ";
constexpr size_t kHexTextBytesPerLine = 256;

// Exactly one integer conversion taking an unsigned long long ("%%" aside), with
// a width of at most two digits, so a caller's format cannot read a missing
// argument or blow up a line.
bool isAddressFormat(const char* format) {
    if (format == nullptr)
        return false;
    int conversions = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        ++p;
        while (*p && strchr("-+ #0", *p))
            ++p;
        for (int digits = 0; isdigit(static_cast<unsigned char>(*p)); ++p)
            if (++digits > 2)
                return false;
        if (p[0] != 'l' || p[1] != 'l' || !p[2] || !strchr("diouxX", p[2]))
            return false;
        p += 2;
        ++conversions;
    }
    return conversions == 1;
}

void formatGuid(const uint8_t guid[16], bool braces, char out[39]) {
    uint32_t d1;
    uint16_t d2, d3;
    memcpy(&d1, guid, 4);
    memcpy(&d2, guid + 4, 2);
    memcpy(&d3, guid + 6, 2);
    snprintf(out, 39, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s", braces ? "{" : "", d1,
             d2, d3, guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15],
             braces ? "}" : "");
}

} // namespace

char* Base64Encode(const void* bytes, size_t count, const char* prefix) {
    if (bytes == nullptr || count == 0)
        return nullptr;
    size_t prefixLen = prefix ? strlen(prefix) : 0;
    size_t groups = count / 3 + (count % 3 != 0);
    char* out = static_cast<char*>(AllocMem(prefixLen + 4 * groups + 2));
    memcpy(out, prefix ? prefix : "", prefixLen);
    char* w = out + prefixLen;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        *w++ = kAlphabet[(v >> 18) & 63];
        *w++ = kAlphabet[(v >> 12) & 63];
        *w++ = kAlphabet[(v >> 6) & 63];
        *w++ = kAlphabet[v & 63];
    }
    if (count - i == 1) {
        uint32_t v = uint32_t{p[i]} << 16;
        *w++ = kAlphabet[(v >> 18) & 63];
        *w++ = kAlphabet[(v >> 12) & 63];
        *w++ = '=';
        *w++ = '=';
    } else if (count - i == 2) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
        *w++ = kAlphabet[(v >> 18) & 63];
        *w++ = kAlphabet[(v >> 12) & 63];
        *w++ = kAlphabet[(v >> 6) & 63];
        *w++ = '=';
    }
    *w = '\0';
    return out;
}

int Base64DecodeTo(uint8_t* out, size_t outSize, size_t* length, const char* text,
                   size_t textLength) {
    if (length != nullptr)
        *length = 0;
    if (text == nullptr)
        textLength = 0;
    // Pass 1: validate and count.
    size_t significant = 0, pads = 0;
    bool afterBlank = false;
    for (size_t i = 0; i < textLength; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ') {
            afterBlank = true;
            continue;
        }
        if (c == '\n') {
            afterBlank = false;
            continue;
        }
        if (c == '\r' && i + 1 < textLength && text[i + 1] == '\n') {
            afterBlank = false;
            ++i;
            continue;
        }
        if (afterBlank)
            return -1;
        if (c == '=') {
            if (++pads == 3)
                return -1;
            ++significant;
            continue;
        }
        if (sixBits(c) < 0 || pads != 0)
            return -1;
        ++significant;
    }
    if (significant == 0)
        return 0;
    size_t computed = 6 * (significant / 8) + (6 * (significant % 8) + 7) / 8;
    size_t needed = computed > pads ? computed - pads : 0;
    if (out == nullptr || outSize < needed) {
        if (length != nullptr)
            *length = needed;
        return -1;
    }
    // Pass 2: decode whole quartets; an incomplete last one is dropped.
    size_t written = 0;
    uint32_t group = 0;
    int inGroup = 0, groupPads = 0;
    for (size_t i = 0; i < textLength; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\n' || c == '\r')
            continue;
        int v = 0;
        if (c == '=')
            ++groupPads;
        else
            v = sixBits(c);
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++inGroup == 4) {
            int n = 3 - groupPads;
            for (int k = 0; k < n && written < outSize; ++k)
                out[written++] = static_cast<uint8_t>(group >> (16 - 8 * k));
            group = 0;
            inGroup = 0;
            groupPads = 0;
        }
    }
    if (length != nullptr)
        *length = written;
    return 0;
}

uint8_t* Base64Decode(const char* text, size_t textLength, size_t* length) {
    size_t needed = 0;
    if (length != nullptr)
        *length = 0;
    if (Base64DecodeTo(nullptr, 0, &needed, text, textLength) == 0 || needed == 0)
        return nullptr; // nothing significant
    uint8_t* out = static_cast<uint8_t*>(AllocMem(needed));
    size_t got = 0;
    if (Base64DecodeTo(out, needed, &got, text, textLength) != 0 || got == 0) {
        FreeMem(out);
        return nullptr;
    }
    if (length != nullptr)
        *length = got;
    return out;
}

void GuidToString(const uint8_t guid[16], String& target) {
    target.Clear();
    uint32_t d1;
    uint16_t d2, d3;
    memcpy(&d1, guid, 4);
    memcpy(&d2, guid + 4, 2);
    memcpy(&d3, guid + 6, 2);
    target.Format("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, guid[8], guid[9],
                  guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
}

char* StrToUpper(char* text) {
    for (char* p = text; p && *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return text;
}

char* StrToLower(char* text) {
    for (char* p = text; p && *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

int StringToUInt(const String& text, uint32_t& value) {
    value = static_cast<uint32_t>(strtol(text.c_str(), nullptr, 10));
    return 0;
}

ByteArray StringToBytes(const String& text) {
    return ByteArray(text.Data(), text.Length());
}

String BytesToString(const ByteArray& bytes) {
    String s;
    s.Assign(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
    return s;
}

void InsertLineBreaks64(ByteArray& text) {
    for (uint64_t pos = 64; pos < text.Length(); pos += 65) {
        uint64_t old = text.Length();
        text.SetLength(old + 1);
        uint8_t* d = text.Data();
        memmove(d + pos + 1, d + pos, old - pos);
        d[pos] = '\n';
    }
}

void WipeBytes(void* bytes, size_t count) {
    if (bytes != nullptr)
        explicit_bzero(bytes, count);
}

char* DuplicateText(const char* text) {
    if (text == nullptr)
        text = "";
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(AllocMem(n));
    memcpy(copy, text, n);
    return copy;
}

int GuidToLowerText(const uint8_t guid[16], bool braces, char* buffer, size_t size) {
    size_t needed = braces ? 39 : 37;
    if (buffer == nullptr || size < needed) {
        if (buffer != nullptr && size > 0)
            buffer[0] = '\0';
        return -1;
    }
    formatGuid(guid, braces, buffer);
    return 0;
}

String GuidToLowerString(const uint8_t guid[16], bool braces) {
    char text[39];
    formatGuid(guid, braces, text);
    return String::Copy(text);
}

WString GuidToLowerWString(const uint8_t guid[16], bool braces) {
    char text[39];
    formatGuid(guid, braces, text);
    wchar_t wide[39];
    size_t n = strlen(text);
    for (size_t i = 0; i < n; ++i)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    WString w;
    w.Assign(wide, n);
    return w;
}

wchar_t* WStrToUpper(wchar_t* text) {
    for (wchar_t* p = text; p && *p; ++p)
        *p = static_cast<wchar_t>(towupper(static_cast<wint_t>(*p)));
    return text;
}

wchar_t* WStrToLower(wchar_t* text) {
    for (wchar_t* p = text; p && *p; ++p)
        *p = static_cast<wchar_t>(towlower(static_cast<wint_t>(*p)));
    return text;
}

ByteArray WStringToBytes(const WString& text) {
    ByteArray bytes;
    uint32_t n = text.Length();
    if (n == 0)
        return bytes;
    bytes.SetLength(n, true);
    const wchar_t* w = text.c_str();
    for (uint32_t i = 0; i < n; ++i)
        bytes.Data()[i] = static_cast<uint8_t>(w[i]);
    return bytes;
}

WString BytesToWString(const ByteArray& bytes) {
    WString w;
    uint64_t n = bytes.Length();
    if (n == 0)
        return w;
    w.SetLength(n);
    wchar_t* out = w.GetBuffer();
    for (uint64_t i = 0; i < n; ++i)
        out[i] = static_cast<wchar_t>(bytes.Data()[i]);
    return w;
}

WString WStringOfZeros(size_t count) {
    WString w;
    if (count == 0)
        return w;
    w.SetLength(count);
    wchar_t* out = w.GetBuffer();
    for (size_t i = 0; i < count; ++i)
        out[i] = L'0';
    return w;
}

String BytesToHexText(const ByteArray& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    String text;
    uint64_t n = bytes.Length();
    if (n == 0)
        return text;
    text.SetLength(2 * n);
    char* out = text.GetBuffer();
    for (uint64_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes.Data()[i] >> 4];
        out[2 * i + 1] = kDigits[bytes.Data()[i] & 15];
    }
    return text;
}

void DebugHexText(const ByteArray& bytes) {
    if (!DebugIsEnabled(CVSRV_DEBUG_TRACE))
        return;
    // The log cuts a line at 1023 characters: long texts go out in pieces.
    for (uint64_t off = 0; off < bytes.Length(); off += kHexTextBytesPerLine) {
        uint64_t n = bytes.Length() - off;
        if (n > kHexTextBytesPerLine)
            n = kHexTextBytesPerLine;
        String piece = BytesToHexText(ByteArray(bytes.Data() + off, n));
        DebugPrint("%s\n", piece.c_str());
    }
}

ByteArray HexDumpToList(const void* bytes, size_t count, const char* addressFormat,
                        unsigned long long address) {
    ByteArray list;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    if (p == nullptr)
        return list;
    const char* format = isAddressFormat(addressFormat) ? addressFormat : kDefaultAddressFormat;
    try {
        for (size_t off = 0; off < count; off += 16) {
            char line[160];
            int n = snprintf(line, 64, format, address + off);
            if (n < 0)
                n = 0;
            if (n > 63)
                n = 63; // cut like snprintf did
            AppendHexDumpRow(line, sizeof line, n, p, count, off);
            AppendElement<String>(list, String::Copy(line));
        }
    } catch (...) {
        DestroyElements<String>(list);
        throw;
    }
    return list;
}

String BitWordsToText(const uint32_t* words, size_t wordCount) {
    String text;
    if (words == nullptr || wordCount == 0)
        return text;
    size_t bits = 32 * wordCount;
    text.SetLength(bits);
    char* out = text.GetBuffer();
    for (size_t i = 0; i < bits; ++i)
        out[bits - 1 - i] = (words[i / 32] >> (i % 32)) & 1 ? '1' : '0';
    return text;
}

int TextToBitWords(const char* text, uint32_t* words, size_t wordCount) {
    if (text == nullptr || (words == nullptr && wordCount != 0))
        return -1;
    size_t bits = strlen(text);
    if (bits > 32 * wordCount || strspn(text, "01") != bits)
        return -1;
    for (size_t w = 0; w < wordCount; ++w)
        words[w] = 0;
    for (size_t i = 0; i < bits; ++i)
        if (text[bits - 1 - i] == '1')
            words[i / 32] |= uint32_t{1} << (i % 32);
    return 0;
}

} // namespace cvsrv
