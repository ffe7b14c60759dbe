// Files, paths and the text-file reader of the service library ('/' separates).
#pragma once

#include "cvsrvString.h"

#include <cstddef>

namespace cvsrv {

// Both readers refuse files larger than this.
inline constexpr long kMaxFileSize = 0x8000000;

class TextFileReader {
  public:
    TextFileReader() = default;
    ~TextFileReader() { Close(); }
    TextFileReader(const TextFileReader&) = delete;
    TextFileReader& operator=(const TextFileReader&) = delete;

    bool Load(const char* path);
    // The next line, ended at its first CR or LF; null at the end.
    char* ReadLine();
    // Cuts the line at the first separator; key and value point into the line,
    // trimmed of white space at both ends.
    static bool Split(char* line, char** key, char** value, char separator);
    void Close();

  private:
    char* m_buffer = nullptr;
    char* m_end = nullptr;
    char* m_pos = nullptr;
};

struct FileData {
    ByteArray data;
    const char* mode = "rb";
    // The data is followed by two NUL bytes not counted in the length.
    bool Load(const char* path);
    bool LoadAndAppend(const char* path);
};

namespace Path {

bool FileExists(const char* path);
bool IsAbsolute(const char* path);
bool Exists(const char* path);
bool IsRegularFile(const char* path);
bool IsDirectory(const char* path);
bool HasExtension(const String& path);
void SplitPath(const String& path, String& directory, String& fileName);
String GetDirectoryName(const String& path);
String GetFileName(const String& path);
String GetFileNameWithoutExtension(const String& path);
String GetExtension(const String& path);
String ChangeExtension(const String& path, const char* extension);
String Combine(size_t count, const char* const* parts);
String GetFullPath(const String& path);
String Normalize(const String& path);

} // namespace Path

String GetApplicationPath();
String GetApplicationDirectory();
String GetApplicationFile(const char* name);
// Full names of the entries matching the pattern's file part (case folded), as
// a ByteArray of String elements (destroy with DestroyElements<String>).
ByteArray GetFileList(const String& pattern);
String GetFirstFile(const String& pattern);
// Creates a unique file under /tmp and gives its name; false (and an empty
// name) when none could be created.
bool GenerateTempFileName(String& name);

} // namespace cvsrv
