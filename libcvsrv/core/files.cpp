#include "files.h"

#include "convert.h"
#include "debugLog.h"
#include "memory.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cvsrv {

namespace {

struct FileCloser {
    void operator()(FILE* f) const noexcept { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Size of an open file, or -1.
long fileSize(FILE* f) {
    if (fseek(f, 0, SEEK_END) != 0)
        return -1;
    long size = ftell(f);
    if (fseek(f, 0, SEEK_SET) != 0)
        return -1;
    return size;
}

char* trimRight(char* begin, char* end) {
    while (end > begin && isspace(static_cast<unsigned char>(end[-1])))
        *--end = '\0';
    return begin;
}

char* skipSpace(char* p) {
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

} // namespace

// ---- TextFileReader ----

bool TextFileReader::Load(const char* path) {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "cvsrv::TextFileReader::Load() start\n");
    Close();
    bool ok = false;
    FilePtr f(path ? fopen(path, "rb") : nullptr);
    if (f) {
        long size = fileSize(f.get());
        if (size >= 0 && size <= kMaxFileSize) {
            m_buffer = static_cast<char*>(AllocMem(static_cast<size_t>(size) + 1));
            size_t got = fread(m_buffer, 1, static_cast<size_t>(size), f.get());
            m_buffer[got] = '\0';
            m_end = m_buffer + got;
            m_pos = m_buffer;
            ok = true;
        }
    }
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "cvsrv::TextFileReader::Load() end\n");
    return ok;
}

char* TextFileReader::ReadLine() {
    if (m_buffer == nullptr || m_pos >= m_end)
        return nullptr;
    char* line = m_pos;
    char* p = m_pos;
    while (p < m_end && *p != '\n') {
        if (*p == '\r')
            *p = '\0';
        ++p;
    }
    if (p < m_end)
        *p++ = '\0';
    m_pos = p;
    return line;
}

bool TextFileReader::Split(char* line, char** key, char** value, char separator) {
    if (line == nullptr)
        return false;
    line = skipSpace(line);
    if (*line == '\0')
        return false;
    char* sep = strchr(line, separator);
    if (sep == nullptr)
        return false;
    *sep = '\0';
    char* v = skipSpace(sep + 1);
    if (key)
        *key = trimRight(line, sep);
    if (value)
        *value = trimRight(v, v + strlen(v));
    else
        trimRight(v, v + strlen(v));
    return true;
}

void TextFileReader::Close() {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "cvsrv::TextFileReader::Clos() start\n");
    // The file may hold credentials: nothing of it goes back to the heap.
    if (m_buffer != nullptr && m_end > m_buffer)
        WipeBytes(m_buffer, static_cast<size_t>(m_end - m_buffer));
    FreeMem(m_buffer);
    m_buffer = m_end = m_pos = nullptr;
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "cvsrv::TextFileReader::Clos() end\n");
}

// ---- FileData ----

bool FileData::LoadAndAppend(const char* path) {
    FilePtr f(path ? fopen(path, mode ? mode : "rb") : nullptr);
    if (!f)
        return false;
    long size = fileSize(f.get());
    uint64_t old = data.Length();
    if (size < 0 || size > kMaxFileSize || old + static_cast<uint64_t>(size) > kMaxFileSize)
        return false;
    data.SetLength(old + static_cast<uint64_t>(size) + 2, true);
    memset(data.Data() + old, 0, static_cast<size_t>(size) + 2);
    size_t got = fread(data.Data() + old, 1, static_cast<size_t>(size), f.get());
    data.Data()[old + got] = 0;
    data.Data()[old + got + 1] = 0;
    data.SetLength(old + got);
    return true;
}

bool FileData::Load(const char* path) {
    data.SetLength(0);
    return LoadAndAppend(path);
}

// ---- Path ----

namespace Path {

bool FileExists(const char* path) {
    return path && access(path, F_OK) == 0;
}
bool IsAbsolute(const char* path) {
    return path && path[0] == '/';
}

bool Exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool IsRegularFile(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool HasExtension(const String& path) {
    uint32_t i = path.FindLastOf(".:/\\");
    return i != String::npos && path[i] == '.';
}

void SplitPath(const String& path, String& directory, String& fileName) {
    uint32_t i = path.FindLastOf("/");
    if (i == String::npos) {
        directory.Clear();
        fileName = path;
        return;
    }
    String dir = path.Substring(0, i + 1);
    String file = path.Substring(i + 1, path.Length());
    directory = std::move(dir);
    fileName = std::move(file);
}

String GetDirectoryName(const String& path) {
    String d, f;
    SplitPath(path, d, f);
    return d;
}

String GetFileName(const String& path) {
    String d, f;
    SplitPath(path, d, f);
    return f;
}

String GetFileNameWithoutExtension(const String& path) {
    String name = GetFileName(path);
    uint32_t dot = name.FindLastOf(".");
    if (dot == String::npos)
        return name;
    return name.Substring(0, dot);
}

String GetExtension(const String& path) {
    String name = GetFileName(path);
    uint32_t dot = name.FindLastOf(".");
    if (dot == String::npos)
        return String();
    return name.Substring(dot + 1, name.Length());
}

String ChangeExtension(const String& path, const char* extension) {
    String out(path);
    uint32_t i = path.FindLastOf(".:/\\");
    if (i != String::npos && path[i] == '.')
        out = path.Substring(0, i);
    if (extension != nullptr && *extension == '.')
        ++extension;
    if (extension != nullptr && *extension != '\0') {
        out += ".";
        out += extension;
    }
    return out;
}

String Combine(size_t count, const char* const* parts) {
    size_t start = 0;
    for (size_t i = 0; i < count; ++i)
        if (parts[i] != nullptr && parts[i][0] == '/')
            start = i;
    String out;
    for (size_t i = start; i < count; ++i) {
        if (parts[i] == nullptr || parts[i][0] == '\0')
            continue;
        if (out.Length() != 0 && strchr("/\\:", out[out.Length() - 1]) == nullptr)
            out += "/";
        out += parts[i];
    }
    return out;
}

String GetFullPath(const String& path) {
    if (IsAbsolute(path.c_str()))
        return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    const char* parts[] = {cwd, path.c_str()};
    return Combine(2, parts);
}

String Normalize(const String& path) {
    String full = GetFullPath(path);
    std::vector<std::string> segments;
    std::string text = full.ToStdString();
    bool absolute = !text.empty() && text[0] == '/';
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find('/', i);
        if (j == std::string::npos)
            j = text.size();
        std::string seg = text.substr(i, j - i);
        if (seg == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < segments.size(); ++k) {
        if (k != 0)
            out += "/";
        out += segments[k];
    }
    return String(out);
}

} // namespace Path

String GetApplicationPath() {
    return String();
}
String GetApplicationDirectory() {
    return String(".");
}

String GetApplicationFile(const char* name) {
    const char* parts[] = {".", name};
    return Path::Combine(2, parts);
}

ByteArray GetFileList(const String& pattern) {
    ByteArray list;
    String dir, filePattern;
    Path::SplitPath(pattern, dir, filePattern);
    DIR* d = opendir(dir.Length() != 0 ? dir.c_str() : ".");
    if (d == nullptr)
        return list;
    try {
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            if (fnmatch(filePattern.c_str(), e->d_name, FNM_CASEFOLD) != 0)
                continue;
            const char* parts[] = {dir.c_str(), e->d_name};
            AppendElement<String>(list, Path::Combine(2, parts));
        }
    } catch (...) {
        closedir(d);
        DestroyElements<String>(list);
        throw;
    }
    closedir(d);
    return list;
}

String GetFirstFile(const String& pattern) {
    ByteArray list = GetFileList(pattern);
    String first;
    if (ElementCount<String>(list) != 0)
        first = *ElementAt<String>(list, 0);
    DestroyElements<String>(list);
    return first;
}

bool GenerateTempFileName(String& name) {
    char templ[] = "/tmp/cvlXXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0) {
        // No predictable fallback name: nobody created it, anyone could.
        name.Clear();
        return false;
    }
    close(fd);
    name.Assign(templ);
    return true;
}

} // namespace cvsrv
