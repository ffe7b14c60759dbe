// Base64, GUID text, case conversion and small conversions of the service
// library. Returned plain texts and buffers come from AllocMem: free them with FreeMem.
#pragma once

#include "cvsrvString.h"

#include <cstddef>
#include <cstdint>

namespace cvsrv {

// Standard alphabet, '=' padding, no line breaks, after the optional prefix;
// null for 0 bytes.
char* Base64Encode(const void* bytes, size_t count, const char* prefix = nullptr);
// 0, or -1 (malformed text; or no/too small buffer, with the needed size in
// *length). The whole text is checked before a byte is written.
int Base64DecodeTo(uint8_t* out, size_t outSize, size_t* length, const char* text,
                   size_t textLength);
// Null when malformed or empty.
uint8_t* Base64Decode(const char* text, size_t textLength, size_t* length);

// 36 upper-case characters; the first three groups in host byte order.
void GuidToString(const uint8_t guid[16], String& target);

char* StrToUpper(char* text);
char* StrToLower(char* text);
// Always 0; a text without digits gives 0.
int StringToUInt(const String& text, uint32_t& value);
ByteArray StringToBytes(const String& text);
String BytesToString(const ByteArray& bytes);
// A line feed after every 64 characters, never at the end.
void InsertLineBreaks64(ByteArray& text);
// Zeroes memory in a way the compiler keeps.
void WipeBytes(void* bytes, size_t count);
char* DuplicateText(const char* text);

} // namespace cvsrv
