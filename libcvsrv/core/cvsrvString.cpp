#include "cvsrvString.h"

#include "memory.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace cvsrv {

uint32_t NextPowerOfTwo(uint32_t value) {
    if (value >= 0x80000000u)
        return 0xFFFFFFFFu;
    if (value == 0)
        return 1;
    return 1u << (32 - __builtin_clz(value));
}

namespace {

// Buffer size in bytes for a request, with the 16/32/48/64 buckets.
uint32_t bucketSize(uint64_t s, bool exact) {
    if (s < 16)
        return 16;
    if (s < 32)
        return 32;
    if (s < 48)
        return 48;
    if (s < 64)
        return 64;
    if (exact)
        return static_cast<uint32_t>(s);
    return NextPowerOfTwo(static_cast<uint32_t>(s));
}

bool pointsInto(const void* p, const void* base, size_t size) {
    std::less_equal<const void*> le;
    std::less<const void*> lt;
    return le(base, p) && lt(p, static_cast<const char*>(base) + size + 1);
}

struct FreeMemDeleter {
    void operator()(void* p) const noexcept { FreeMem(p); }
};

int compareBytes(const char* a, size_t an, const char* b, size_t bn, bool ignoreCase) {
    size_t n = std::min(an, bn);
    int r = 0;
    if (ignoreCase) {
        for (size_t i = 0; i < n && r == 0; ++i)
            r = tolower(static_cast<unsigned char>(a[i])) -
                tolower(static_cast<unsigned char>(b[i]));
    } else if (n != 0) {
        r = memcmp(a, b, n);
    }
    if (r != 0)
        return r;
    return an < bn ? -1 : (an > bn ? 1 : 0);
}

} // namespace

// ---- both string kinds ----

namespace detail {

template <class Char> void TextBuffer<Char>::Release() noexcept {
    if (m_capacity != 0)
        FreeMem(Buf());
    m_length = 0;
    m_capacity = 0;
    if constexpr (sizeof(Char) == 1)
        m_data = kEmptyText;
    else
        m_data = kEmptyWideText;
}

template <class Char> void TextBuffer<Char>::Take(TextBuffer& other) noexcept {
    std::swap(m_length, other.m_length);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_data, other.m_data);
}

template <class Char> void TextBuffer<Char>::MoveFrom(TextBuffer& other) noexcept {
    if (this != &other) {
        Release();
        Take(other);
    }
}

template <class Char> void TextBuffer<Char>::Reserve(size_t count, bool exact) {
    if (count == 0) {
        Release();
        return;
    }
    if (m_capacity >= count)
        return;
    if (count > kMaxLength)
        throw std::bad_alloc();
    uint32_t size = bucketSize((static_cast<uint64_t>(count) + 1) * sizeof(Char), exact);
    // The top bucket must hold whole characters, terminator included.
    size &= ~static_cast<uint32_t>(sizeof(Char) - 1);
    Char* p;
    if (m_capacity == 0) {
        p = static_cast<Char*>(ReallocMem(nullptr, size));
        size_t keep = std::min<size_t>(static_cast<size_t>(m_length) + 1, size / sizeof(Char));
        memcpy(p, m_data, keep * sizeof(Char));
    } else {
        p = static_cast<Char*>(ReallocMem(Buf(), size));
    }
    m_data = p;
    m_capacity = (size - 1) / sizeof(Char);
    if (m_length > m_capacity)
        m_length = m_capacity;
    p[m_capacity] = Char(0);
}

template <class Char> void TextBuffer<Char>::MakeOwned() {
    if (m_capacity == 0 && m_length != 0)
        Reserve(m_length, true);
}

template <class Char> Char* TextBuffer<Char>::GetBuffer() {
    MakeOwned();
    return m_capacity != 0 ? Buf() : nullptr;
}

template <class Char> void TextBuffer<Char>::SetLength(size_t length) {
    if (length == 0) {
        Release();
        return;
    }
    Reserve(length, false);
    MakeOwned();
    m_length = static_cast<uint32_t>(length);
    Buf()[m_length] = Char(0);
}

template <class Char> void TextBuffer<Char>::Assign(const Char* chars, size_t count) {
    if (chars == nullptr || count == 0)
        SetLength(0);
    else
        CopyIn(chars, count, false);
}

template <class Char> void TextBuffer<Char>::CopyIn(const Char* chars, size_t count, bool exact) {
    // The range may lie in our own buffer, which Reserve may move.
    bool inside = m_capacity != 0 && pointsInto(chars, m_data, m_capacity * sizeof(Char));
    size_t offset = inside ? static_cast<size_t>(chars - m_data) : 0;
    if (count > kMaxLength)
        throw std::bad_alloc();
    Reserve(count, exact);
    MakeOwned();
    // Move first: the terminator may fall inside the source range.
    memmove(Buf(), inside ? m_data + offset : chars, count * sizeof(Char));
    m_length = static_cast<uint32_t>(count);
    Buf()[m_length] = Char(0);
}

template <class Char> void TextBuffer<Char>::Append(const Char* chars, size_t count) {
    if (chars == nullptr || count == 0)
        return;
    size_t old = m_length;
    if (count > kMaxLength - old)
        throw std::bad_alloc();
    // Self-append: find the source again after the buffer has moved.
    bool inside =
        pointsInto(chars, m_data, (m_capacity != 0 ? m_capacity : m_length) * sizeof(Char));
    size_t offset = inside ? static_cast<size_t>(chars - m_data) : 0;
    SetLength(old + count);
    memmove(Buf() + old, inside ? m_data + offset : chars, count * sizeof(Char));
}

template class TextBuffer<char>;
template class TextBuffer<wchar_t>;

} // namespace detail

// ---- String ----

String::String(size_t capacity) : String() {
    if (capacity != 0)
        Reserve(capacity, true);
}

String::String(const String& other) : String() {
    if (other.m_length != 0) {
        Reserve(other.m_length, true);
        memcpy(Buf(), other.m_data, other.m_length);
        m_length = other.m_length;
        Buf()[m_length] = '\0';
    }
}

String::String(const std::string& other) : String() {
    Assign(other.data(), other.size());
}

String::String(String&& other) noexcept : String() {
    Take(other);
}

String String::Copy(const char* text) {
    String s;
    if (text != nullptr && *text != '\0') {
        size_t n = strlen(text);
        s.Reserve(n, true);
        memcpy(s.Buf(), text, n);
        s.m_length = static_cast<uint32_t>(n);
        s.Buf()[n] = '\0';
    }
    return s;
}

String& String::operator=(const String& other) {
    Assign(other);
    return *this;
}

String& String::operator=(String&& other) noexcept {
    MoveFrom(other);
    return *this;
}

String& String::operator=(const char* text) {
    Assign(text);
    return *this;
}

void String::Assign(const char* text) {
    Assign(text, text ? strlen(text) : 0);
}

void String::Assign(const String& other) {
    if (this != &other)
        Assign(other.m_data, other.m_length);
}

void String::AssignBytes(const char* bytes, size_t count) {
    if (bytes == nullptr || count == 0 || bytes[0] == '\0')
        Release();
    else
        CopyIn(bytes, count, true);
}

String& String::operator+=(const char* text) {
    Append(text, text ? strlen(text) : 0);
    return *this;
}

String& String::operator+=(const String& other) {
    Append(other.m_data, other.m_length);
    return *this;
}

void String::FormatV(const char* format, va_list args) {
    if (format == nullptr || *format == '\0')
        return;
    // Formatted into a separate buffer first: an argument may be our own text.
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        Assign(small, static_cast<size_t>(n));
        return;
    }
    std::unique_ptr<char, FreeMemDeleter> big(
        static_cast<char*>(AllocMem(static_cast<size_t>(n) + 1)));
    va_copy(copy, args);
    int m = vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, copy);
    va_end(copy);
    if (m < 0)
        return;
    Assign(big.get(), static_cast<size_t>(std::min(m, n)));
}

void String::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

String String::FormattedV(const char* format, va_list args) {
    String s;
    s.FormatV(format, args);
    return s;
}

String String::Formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    String s = FormattedV(format, args);
    va_end(args);
    return s;
}

void String::TrimRight() {
    size_t n = m_length;
    while (n > 0 && (m_data[n - 1] == '\0' || isspace(static_cast<unsigned char>(m_data[n - 1]))))
        --n;
    if (n != m_length)
        SetLength(n);
}

bool String::GetEnv(const char* name) {
    const char* v = name ? getenv(name) : nullptr;
    if (v == nullptr)
        return false;
    Assign(v);
    return true;
}

uint32_t String::FindChar(char c, size_t start) const {
    if (start >= m_length)
        return npos;
    const void* at = memchr(m_data + start, c, m_length - start);
    return at ? static_cast<uint32_t>(static_cast<const char*>(at) - m_data) : npos;
}

uint32_t String::FindLastChar(char c, size_t start) const {
    return FindLastOf(&c, start, 1);
}

uint32_t String::FindFirstOf(const char* set, size_t start) const {
    if (set == nullptr)
        return npos;
    for (size_t i = start; i < m_length; ++i)
        if (m_data[i] != '\0' && strchr(set, m_data[i]) != nullptr)
            return static_cast<uint32_t>(i);
    return npos;
}

uint32_t String::Find(const char* bytes, size_t count, size_t start) const {
    if (bytes == nullptr || count == 0 || start > m_length || count > m_length - start)
        return npos;
    for (size_t i = start; i + count <= m_length; ++i)
        if (memcmp(m_data + i, bytes, count) == 0)
            return static_cast<uint32_t>(i);
    return npos;
}

uint32_t String::Find(const char* text, size_t start) const {
    return Find(text, text ? strlen(text) : 0, start);
}

bool String::Equals(const char* text) const {
    size_t n = text ? strlen(text) : 0;
    return n == m_length && memcmp(m_data, text ? text : "", n) == 0;
}

void String::Trim() {
    size_t lead = 0;
    while (lead < m_length && isspace(static_cast<unsigned char>(m_data[lead])))
        ++lead;
    if (lead != 0)
        Erase(0, lead);
    TrimRight();
}

void String::AppendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    String piece = FormattedV(format, args);
    va_end(args);
    *this += piece;
}

void String::Erase(size_t start, size_t count) {
    if (start >= m_length || count == 0)
        return;
    count = std::min<size_t>(count, m_length - start);
    char* b = GetBuffer();
    memmove(b + start, b + start + count, m_length - start - count);
    SetLength(m_length - count);
}

void String::ReplaceAll(const char* from, const char* to) {
    size_t n = from ? strlen(from) : 0;
    if (n == 0 || Find(from, n, 0) == npos)
        return;
    String out;
    size_t at = 0;
    for (uint32_t hit; (hit = Find(from, n, at)) != npos; at = hit + n) {
        out.Append(m_data + at, hit - at);
        out += to;
    }
    out.Append(m_data + at, m_length - at);
    *this = std::move(out);
}

void String::Wipe() noexcept {
    if (m_capacity != 0)
        explicit_bzero(Buf(), m_length);
    Release();
}

String String::Substring(size_t start, size_t count) const {
    start = std::min<size_t>(start, m_length);
    count = std::min<size_t>(count, m_length - start);
    String s;
    s.Assign(m_data + start, count);
    return s;
}

String String::Right(size_t count) const {
    if (count >= m_length)
        return String(*this);
    return Substring(m_length - count, count);
}

uint32_t String::FindLastOf(const char* set, size_t start, size_t setLength) const {
    if (m_length == 0 || set == nullptr || setLength == 0)
        return npos;
    size_t i = std::min<size_t>(m_length - 1, start);
    for (;;) {
        if (memchr(set, m_data[i], setLength) != nullptr)
            return static_cast<uint32_t>(i);
        if (i == 0)
            return npos;
        --i;
    }
}

uint32_t String::FindLastOf(const char* set) const {
    return FindLastOf(set, 0xFFFFFFFFu, set ? strlen(set) : 0);
}

int String::Compare(const String& other, bool ignoreCase) const {
    return compareBytes(m_data, m_length, other.m_data, other.m_length, ignoreCase);
}

int String::CompareNoCase(const char* text) const {
    if (text == nullptr)
        text = "";
    return compareBytes(m_data, m_length, text, strlen(text), true);
}

bool String::Equals(const String& other, bool ignoreCase) const {
    return Compare(other, ignoreCase) == 0;
}

String operator+(const String& a, const char* b) {
    size_t bn = b ? strlen(b) : 0;
    String r;
    if (a.Length() + bn == 0)
        return r;
    r.Reserve(a.Length() + bn, true);
    r.Assign(a.Data(), a.Length());
    r.Append(b, bn);
    return r;
}

String operator+(const char* a, const String& b) {
    size_t an = a ? strlen(a) : 0;
    String r;
    if (an + b.Length() == 0)
        return r;
    r.Reserve(an + b.Length(), true);
    r.Assign(a, an);
    r.Append(b.Data(), b.Length());
    return r;
}

String operator+(const String& a, const String& b) {
    String r;
    if (a.Length() + b.Length() == 0)
        return r;
    r.Reserve(static_cast<size_t>(a.Length()) + b.Length(), true);
    r.Assign(a.Data(), a.Length());
    r.Append(b.Data(), b.Length());
    return r;
}

bool operator==(const String& a, const String& b) {
    if (a.Length() != b.Length())
        return false;
    return a.Data() == b.Data() || memcmp(a.Data(), b.Data(), a.Length()) == 0;
}

bool operator<(const String& a, const String& b) {
    return a.Compare(b, false) < 0;
}

// ---- WString ----

WString::WString(const WString& other) : WString() {
    if (other.m_length != 0)
        Assign(other.m_data, other.m_length);
}

WString::WString(WString&& other) noexcept : WString() {
    Take(other);
}

WString& WString::operator=(const WString& other) {
    if (this != &other)
        Assign(other.m_data, other.m_length);
    return *this;
}

WString& WString::operator=(WString&& other) noexcept {
    MoveFrom(other);
    return *this;
}

bool operator==(const WString& a, const WString& b) {
    return a.Length() == b.Length() &&
           (a.c_str() == b.c_str() || wmemcmp(a.c_str(), b.c_str(), a.Length()) == 0);
}

// ---- ByteArray ----

ByteArray::ByteArray(const void* bytes, size_t count) : ByteArray() {
    Append(bytes, count);
}

ByteArray::ByteArray(const ByteArray& other) : ByteArray() {
    if (other.m_length != 0)
        Append(other.m_data, other.m_length);
}

ByteArray::ByteArray(ByteArray&& other) noexcept : ByteArray() {
    std::swap(m_data, other.m_data);
    std::swap(m_length, other.m_length);
    std::swap(m_capacity, other.m_capacity);
}

ByteArray::~ByteArray() {
    Free();
}

void ByteArray::Free() noexcept {
    FreeMem(m_data);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}

ByteArray& ByteArray::operator=(const ByteArray& other) {
    if (this != &other) {
        m_length = 0;
        if (other.m_length != 0) {
            Reserve(other.m_length, true);
            memcpy(m_data, other.m_data, other.m_length);
            m_length = other.m_length;
        }
    }
    return *this;
}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept {
    if (this != &other) {
        Free();
        std::swap(m_data, other.m_data);
        std::swap(m_length, other.m_length);
        std::swap(m_capacity, other.m_capacity);
    }
    return *this;
}

void ByteArray::Reserve(uint64_t count, bool exact) {
    if (m_capacity >= count)
        return;
    uint64_t value = count;
    if (!exact) {
        // 64-bit rounding: a u32 step would wrap above 4 GiB.
        value = count >= (uint64_t{1} << 63) ? count : uint64_t{1} << (64 - __builtin_clzll(count));
    }
    uint64_t size = value <= 15   ? 16
                    : value <= 31 ? 32
                    : value <= 47 ? 48
                    : value <= 63 ? 64
                                  : value;
    if (size > SIZE_MAX)
        throw std::bad_alloc();
    m_data = static_cast<uint8_t*>(ReallocMem(m_data, static_cast<size_t>(size)));
    m_capacity = size;
}

void ByteArray::SetLength(uint64_t length, bool exact) {
    Reserve(length, exact);
    m_length = length;
}

void ByteArray::Append(const void* bytes, size_t count) {
    if (bytes == nullptr || count == 0)
        return;
    uint64_t old = m_length;
    if (count > UINT64_MAX - old)
        throw std::bad_alloc();
    bool inside = m_data != nullptr && pointsInto(bytes, m_data, m_capacity);
    size_t offset = inside ? static_cast<size_t>(static_cast<const uint8_t*>(bytes) - m_data) : 0;
    Reserve(old + count, false);
    memmove(m_data + old, inside ? m_data + offset : bytes, count);
    m_length = old + count;
}

bool operator==(const ByteArray& a, const ByteArray& b) {
    return a.Length() == b.Length() &&
           (a.Length() == 0 || memcmp(a.Data(), b.Data(), a.Length()) == 0);
}

void RotateBytes(uint8_t* first, uint8_t* middle, uint8_t* last) {
    if (first == middle || middle == last)
        return;
    size_t left = static_cast<size_t>(middle - first);
    size_t right = static_cast<size_t>(last - middle);
    if (left <= right) {
        std::unique_ptr<uint8_t, FreeMemDeleter> tmp(static_cast<uint8_t*>(AllocMem(left)));
        memcpy(tmp.get(), first, left);
        memmove(first, middle, right);
        memcpy(first + right, tmp.get(), left);
    } else {
        std::unique_ptr<uint8_t, FreeMemDeleter> tmp(static_cast<uint8_t*>(AllocMem(right)));
        memcpy(tmp.get(), middle, right);
        memmove(first + right, first, left);
        memcpy(first, tmp.get(), right);
    }
}

String FindStringPairValue(const ByteArray& list, const String& name) {
    size_t n = ElementCount<StringPair>(list);
    for (size_t i = 0; i < n; ++i) {
        const StringPair* e = ElementAt<StringPair>(list, i);
        if (e->name.Equals(name, true))
            return e->value;
    }
    return String();
}

} // namespace cvsrv
