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

// Lower-case GUID text ("{...}" with braces), first three groups in host byte
// order. The buffer form gives -1 (and "" when size allows) below 37 or 39 bytes.
int GuidToLowerText(const uint8_t guid[16], bool braces, char* buffer, size_t size);
String GuidToLowerString(const uint8_t guid[16], bool braces);
WString GuidToLowerWString(const uint8_t guid[16], bool braces);

wchar_t* WStrToUpper(wchar_t* text);
wchar_t* WStrToLower(wchar_t* text);
// One byte per wide character, keeping only its low eight bits.
ByteArray WStringToBytes(const WString& text);
WString BytesToWString(const ByteArray& bytes);
WString WStringOfZeros(size_t count);

// Upper-case hex digits, no separators.
String BytesToHexText(const ByteArray& bytes);
// The hex text at trace level, in lines short enough for the log's line buffer.
void DebugHexText(const ByteArray& bytes);
// Lines laid out as DebugHexDump's, without the line feed: a ByteArray of String
// elements (destroy with DestroyElements<String>). The address format takes one
// unsigned long long (address + offset); any other format falls back to "%04llX: ".
ByteArray HexDumpToList(const void* bytes, size_t count, const char* addressFormat = nullptr,
                        unsigned long long address = 0);

// Bit i of the words (word i / 32, bit i % 32) is character count - 1 - i.
String BitWordsToText(const uint32_t* words, size_t wordCount);
// The text's last character is bit 0; missing high bits are 0. -1, words
// untouched, for a character other than '0'/'1' or more bits than the words hold.
int TextToBitWords(const char* text, uint32_t* words, size_t wordCount);

} // namespace cvsrv
