// Library strings (narrow and wide) and byte arrays. A string may borrow a text
// it does not own (capacity 0) and takes its own copy when first changed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

namespace cvsrv {

inline constexpr char kEmptyText[1] = {'\0'};
inline constexpr wchar_t kEmptyWideText[1] = {L'\0'};

// Smallest power of two strictly greater than the value; 0xFFFFFFFF from 2^31 on.
uint32_t NextPowerOfTwo(uint32_t value);

namespace detail {

// What both string kinds keep and how they grow: a length, a capacity (0
// while the text is borrowed) and a terminated text, in 16/32/48/64-byte
// buckets and then powers of two (or exactly what was asked for).
template <class Char> class TextBuffer {
  public:
    // Characters past the old length are not initialised; the terminator is written.
    void Reserve(size_t count, bool exact);
    void MakeOwned();
    void SetLength(size_t length);
    void Clear() { SetLength(0); }
    void Assign(const Char* chars, size_t count);

    uint32_t Length() const { return m_length; }
    uint32_t Capacity() const { return m_capacity; }
    bool IsOwned() const { return m_capacity != 0; }
    const Char* c_str() const { return m_data; }
    // Owns the text first; writes up to Length() (or Capacity()) are allowed.
    Char* GetBuffer();

  protected:
    // The longest text a buffer holds, its terminator in a 32-bit byte size.
    static constexpr size_t kMaxLength =
        sizeof(Char) == 1 ? 0xFFFFFFFDu : 0xFFFFFFFCu / sizeof(Char) - 1;

    constexpr TextBuffer(uint32_t length, const Char* data) noexcept
        : m_length(length), m_capacity(0), m_data(data) {}
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { Release(); }

    void Release() noexcept;
    // Takes over the other's text and leaves it empty (this one must be empty).
    void Take(TextBuffer& other) noexcept;
    // Drops this text, then takes over the other's.
    void MoveFrom(TextBuffer& other) noexcept;
    // Copies count characters, which may lie in this text, growing exactly or
    // by buckets; count is not 0.
    void CopyIn(const Char* chars, size_t count, bool exact);
    void Append(const Char* chars, size_t count);
    Char* Buf() { return const_cast<Char*>(m_data); }

    uint32_t m_length;
    uint32_t m_capacity;
    const Char* m_data;
};

extern template class TextBuffer<char>;
extern template class TextBuffer<wchar_t>;

} // namespace detail

class String : public detail::TextBuffer<char> {
  public:
    static constexpr uint32_t npos = 0x7FFFFFFF;

    constexpr String() noexcept : TextBuffer(0, kEmptyText) {}
    // Borrows the text: no copy, no allocation, usable for constant initialisation.
    constexpr String(const char* text) noexcept
        : TextBuffer(text ? static_cast<uint32_t>(std::char_traits<char>::length(text)) : 0,
                     text && *text ? text : kEmptyText) {}
    explicit String(size_t capacity);
    String(const String& other);
    String(const std::string& other);
    String(String&& other) noexcept;

    static String Copy(const char* text);
    static String Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static String FormattedV(const char* format, va_list args)
        __attribute__((format(printf, 1, 0)));

    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    String& operator=(const char* text);

    using TextBuffer::Assign;
    void Assign(const char* text);
    void Assign(const String& other);
    void AssignBytes(const char* bytes, size_t count);
    void Append(const char* bytes, size_t count) { TextBuffer::Append(bytes, count); }
    String& operator+=(const char* text);
    String& operator+=(const String& other);
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    void TrimRight();
    bool GetEnv(const char* name);

    String Substring(size_t start, size_t count) const;
    String Right(size_t count) const;
    // Backwards from min(length - 1, start); npos when none.
    uint32_t FindLastOf(const char* set, size_t start, size_t setLength) const;
    uint32_t FindLastOf(const char* set) const;

    // Text helpers of the HTTP code; positions are npos when nothing is found.
    uint32_t FindChar(char c, size_t start = 0) const;
    uint32_t FindLastChar(char c, size_t start = npos) const;
    uint32_t FindFirstOf(const char* set, size_t start = 0) const;
    uint32_t Find(const char* bytes, size_t count, size_t start) const;
    uint32_t Find(const char* text, size_t start = 0) const;
    bool Equals(const char* text) const;
    // Leading white space, then trailing white space and NULs, removed.
    void Trim();
    void AppendBytes(const void* bytes, size_t count) {
        Append(static_cast<const char*>(bytes), count);
    }
    void AppendChar(char c) { Append(&c, 1); }
    void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AssignRange(const char* first, const char* last) {
        Assign(first, last > first ? static_cast<size_t>(last - first) : 0);
    }
    void Erase(size_t start, size_t count);
    void ReplaceAll(const char* from, const char* to);
    // Takes over the other's text and leaves it empty.
    void Move(String& other) noexcept { *this = std::move(other); other = String(); }
    // Overwrites an owned text with zeros and empties the string (secrets).
    void Wipe() noexcept;

    int Compare(const String& other, bool ignoreCase) const;
    int CompareNoCase(const char* text) const;
    bool Equals(const String& other, bool ignoreCase) const;

    bool IsEmpty() const { return m_length == 0; }
    const char* Data() const { return m_data; }
    char operator[](size_t i) const { return m_data[i]; }
    std::string ToStdString() const { return std::string(m_data, m_length); }
};

String operator+(const String& a, const char* b);
String operator+(const char* a, const String& b);
String operator+(const String& a, const String& b);
bool operator==(const String& a, const String& b);
bool operator<(const String& a, const String& b);

class WString : public detail::TextBuffer<wchar_t> {
  public:
    constexpr WString() noexcept : TextBuffer(0, kEmptyWideText) {}
    constexpr WString(const wchar_t* text) noexcept
        : TextBuffer(text ? static_cast<uint32_t>(std::char_traits<wchar_t>::length(text)) : 0,
                     text && *text ? text : kEmptyWideText) {}
    WString(const WString& other);
    WString(WString&& other) noexcept;
    WString& operator=(const WString& other);
    WString& operator=(WString&& other) noexcept;

    void Append(const wchar_t* chars, size_t count) { TextBuffer::Append(chars, count); }
};

bool operator==(const WString& a, const WString& b);

class ByteArray {
  public:
    ByteArray() noexcept : m_data(nullptr), m_length(0), m_capacity(0) {}
    ByteArray(const void* bytes, size_t count);
    ByteArray(const ByteArray& other);
    ByteArray(ByteArray&& other) noexcept;
    ~ByteArray();
    ByteArray& operator=(const ByteArray& other);
    ByteArray& operator=(ByteArray&& other) noexcept;

    // Grows only when the capacity is below count; new bytes are not initialised.
    void Reserve(uint64_t count, bool exact);
    void SetLength(uint64_t length, bool exact = false);
    void Append(const void* bytes, size_t count);
    void Free() noexcept;

    uint8_t* Data() { return m_data; }
    const uint8_t* Data() const { return m_data; }
    uint64_t Length() const { return m_length; }
    uint64_t Capacity() const { return m_capacity; }
    bool IsEmpty() const { return m_length == 0; }

  private:
    uint8_t* m_data;
    uint64_t m_length;
    uint64_t m_capacity;
};

bool operator==(const ByteArray& a, const ByteArray& b);

// Rotates [first, last) so that middle comes first.
void RotateBytes(uint8_t* first, uint8_t* middle, uint8_t* last);

// A ByteArray used as a raw vector of elements of type T (strings, pairs,
// record pointers). The owner destroys the elements before the array.
template <class T> size_t ElementCount(const ByteArray& a) {
    return a.Length() / sizeof(T);
}
template <class T> T* ElementAt(ByteArray& a, size_t i) {
    return reinterpret_cast<T*>(a.Data()) + i;
}
template <class T> const T* ElementAt(const ByteArray& a, size_t i) {
    return reinterpret_cast<const T*>(a.Data()) + i;
}
template <class T, class... Args> T* AppendElement(ByteArray& a, Args&&... args) {
    uint64_t old = a.Length();
    a.Reserve(old + sizeof(T), false);
    T* slot = new (a.Data() + old) T(std::forward<Args>(args)...);
    a.SetLength(old + sizeof(T));
    return slot;
}
template <class T> void DestroyElements(ByteArray& a) noexcept {
    size_t n = ElementCount<T>(a);
    for (size_t i = 0; i < n; ++i)
        ElementAt<T>(a, i)->~T();
    a.Free();
}

struct StringPair {
    String name;
    String value;
    StringPair() = default;
    StringPair(const String& n, const String& v) : name(n), value(v) {}
    StringPair(const StringPair&) = default;
    StringPair(StringPair&& other) noexcept
        : name(std::move(other.name)), value(std::move(other.value)) {}
    StringPair& operator=(const StringPair&) = default;
    StringPair& operator=(StringPair&& other) noexcept {
        name = std::move(other.name);
        value = std::move(other.value);
        return *this;
    }
};

struct StringTriple {
    String first, second, third;
};

struct StringQuad {
    String first, second, third, fourth;
    uint8_t flag = 0;
};

struct StringWithPair {
    String text;
    StringPair pair;
};

struct StringPairWithFlags {
    String first, second;
    uint16_t flags = 0;
};

struct StringPairWithCode {
    String first, second;
    uint32_t code = 0;
};

// Value of the first entry whose name equals name ignoring case, else "".
String FindStringPairValue(const ByteArray& list, const String& name);

} // namespace cvsrv
