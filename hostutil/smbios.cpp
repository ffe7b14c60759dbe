/*
 * Loads an SMBIOS image into one heap buffer and answers questions about the structures in it.
 * initFromPath finds the entry point and sets the table's bounds; SmbNextRecord then walks the
 * table, SmbFindRecord picks the nth structure of a type, and the lookups by PCI location or disk
 * serial build on those two. getSmBiosRecordsByType instead copies the structures of one type into
 * an array of plain records through kConverters. Initialisation must come first, since the walk
 * finds nothing without it, and SmBiosFree invalidates structure and text pointers into the
 * buffer.
 */
#include "smbios.h"

#include "hostFacts.h"
#include "logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

bool g_initialised = false;
// Owns the image; g_tableStart and g_tableEnd point into it, so all three are set and cleared
// together.
uint8_t* g_image = nullptr;
const uint8_t* g_tableStart = nullptr;
const uint8_t* g_tableEnd = nullptr; // the smaller of the declared end and the bytes read
// Length as declared by the entry point, which may be more than was read; walks are bounded by
// g_tableEnd instead.
uint16_t g_tableLength = 0;
// Exists only between a successful initFromPath and SmBiosFree.
pthread_mutex_t g_mutex;

// SmbRecordString answers a missing string with this text, SmbGetString with the empty one, so
// converted records and direct lookups differ there.
const char kUndefined[] = "Undefined";
const char kEmpty[] = "";

const uint8_t* bytesOf(const SmBiosHeader* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

// Fields are read only where the structure's own formatted area covers them.
uint8_t u8At(const SmBiosHeader* s, size_t off) {
    return off < s->length ? bytesOf(s)[off] : 0;
}

uint16_t u16At(const SmBiosHeader* s, size_t off) {
    if (off + 2 > s->length)
        return 0;
    // Little-endian, put together byte by byte so that off need not be aligned: bytes 34 12 give
    // 0x1234.
    return static_cast<uint16_t>(bytesOf(s)[off] | bytesOf(s)[off + 1] << 8);
}

uint32_t u32At(const SmBiosHeader* s, size_t off) {
    if (off + 4 > s->length)
        return 0;
    const uint8_t* b = bytesOf(s) + off;
    // The top byte is widened before its shift, because 0x80 or more shifted by 24 would not fit a
    // signed int.
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// Lookup comparisons: a field past the structure's formatted area matches
// nothing (a short record must not pass for one whose fields are zero).
bool u8Is(const SmBiosHeader* s, size_t off, uint8_t value) {
    return off < s->length && bytesOf(s)[off] == value;
}

bool u16Is(const SmBiosHeader* s, size_t off, uint16_t value) {
    return off + 2 <= s->length && u16At(s, off) == value;
}

// Start of the structure after s, or the table's end. A structure whose
// header or formatted area is not inside the table ends the walk.
const uint8_t* successor(const uint8_t* p) {
    // Starts at the string set, just past the formatted area, and looks for the two zero bytes
    // that end it. With p[1] = 8 and the strings "A" and "B", the bytes from offset 8 are A 0 B 0
    // 0: q stops at 11 and the next structure starts at 13. Without strings the two zeros come at
    // once.
    const uint8_t* q = p + p[1];
    while (q + 1 < g_tableEnd && !(q[0] == 0 && q[1] == 0))
        ++q;
    return q + 1 < g_tableEnd ? q + 2 : g_tableEnd;
}

bool validAt(const uint8_t* p) {
    // The order matters: the length byte p[1] may be read only once the four header bytes are
    // known to lie in the table. A length under 4 would not even cover the header, so it ends the
    // walk.
    return p + 4 <= g_tableEnd && p[1] >= 4 && p + p[1] <= g_tableEnd;
}

// The string of that number, zero-terminated inside the table, or nullptr.
const char* stringOf(const SmBiosHeader* s, int number) {
    // String numbers count from 1; 0 is how a structure says it has no such string, and also what
    // u8At gives for a field that is not there.
    if (number <= 0)
        return nullptr;
    const uint8_t* p = bytesOf(s) + s->length;
    if (p < g_tableEnd && *p == 0)
        return nullptr; // empty string set
    for (int i = 1; p < g_tableEnd; ++i) {
        // The search for the terminator is bounded by the table's end, so a string cut off by a
        // short read counts as missing.
        const uint8_t* end = static_cast<const uint8_t*>(memchr(p, 0, g_tableEnd - p));
        if (end == nullptr)
            return nullptr;
        if (i == number)
            return reinterpret_cast<const char*>(p);
        p = end + 1;
        // An empty string here is the second zero of the closing pair, so the number asked for is
        // higher than the strings present.
        if (p >= g_tableEnd || *p == 0)
            return nullptr;
    }
    return nullptr;
}

void copyText(char* field, size_t size, const char* text) {
    snprintf(field, size, "%s", text);
}

const char* recordString(const SmBiosHeader* s, size_t off) {
    // A field outside the formatted area reads as string number 0 and so becomes "Undefined".
    return SmbRecordString(s, s->length, u8At(s, off));
}

void header(SmBiosHeader* out, const SmBiosHeader* s) {
    *out = *s;
}

void convertBios(const SmBiosHeader* s, void* out) {
    // The converters write into zeroed array elements, so a field they skip stays zero or empty.
    auto* r = static_cast<SmBiosBiosInfo*>(out);
    header(&r->hdr, s);
    copyText(r->vendor, sizeof r->vendor, recordString(s, 4));
    copyText(r->version, sizeof r->version, recordString(s, 5));
    copyText(r->releaseDate, sizeof r->releaseDate, recordString(s, 8));
    if (uint16_t segment = u16At(s, 6); segment != 0)
        r->addressSegment = segment;
    // The byte counts 64 kB blocks less one: 0x0F gives 16 * 64 = 1024. The largest, 0xFF, gives
    // 16384 and still fits 16 bits.
    r->romSize = static_cast<uint16_t>((u8At(s, 9) + 1) * 64);
    for (size_t i = 0; i < 8; ++i)
        r->characteristics[i] = u8At(s, 10 + i);
    if (s->length >= 21) {
        r->extension[0] = u8At(s, 18);
        r->extension[1] = u8At(s, 19);
    }
}

void uuidText(const SmBiosHeader* s, char* out, size_t size) {
    uint32_t timeLow = u32At(s, 8);
    uint16_t timeMid = u16At(s, 12);
    uint16_t timeHigh = u16At(s, 14);
    // The three leading fields were read as little-endian. A third field with all the bits of
    // 0xD011 but not all those of 0x11D0 is taken as stored in the opposite byte order, and then
    // all three are swapped together: 0xD411 passes the test and is printed as 11d4. The remaining
    // eight bytes are printed in stored order either way.
    if (timeHigh != 0 && (timeHigh & 0x11D0) != 0x11D0 && (timeHigh & 0xD011) == 0xD011) {
        timeLow = __builtin_bswap32(timeLow);
        timeMid = __builtin_bswap16(timeMid);
        timeHigh = __builtin_bswap16(timeHigh);
    }
    snprintf(out, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", timeLow, timeMid,
             timeHigh, u8At(s, 16), u8At(s, 17), u8At(s, 18), u8At(s, 19), u8At(s, 20), u8At(s, 21),
             u8At(s, 22), u8At(s, 23));
}

void convertSystem(const SmBiosHeader* s, void* out) {
    auto* r = static_cast<SmBiosSystemInfo*>(out);
    header(&r->hdr, s);
    // Shorter records keep their header only. The later length tests add the UUID and wake-up type
    // from 25 bytes and the SKU and family from 27; below 27 the SKU is "." and the family stays
    // empty.
    if (s->length < 8)
        return;
    copyText(r->manufacturer, sizeof r->manufacturer, recordString(s, 4));
    copyText(r->productName, sizeof r->productName, recordString(s, 5));
    copyText(r->version, sizeof r->version, recordString(s, 6));
    copyText(r->serialNumber, sizeof r->serialNumber, recordString(s, 7));
    if (s->length >= 25) {
        uuidText(s, r->uuid, sizeof r->uuid);
        r->wakeUpType = u8At(s, 24);
    }
    if (s->length >= 27) {
        copyText(r->sku, sizeof r->sku, recordString(s, 25));
        copyText(r->family, sizeof r->family, recordString(s, 26));
    } else {
        copyText(r->sku, sizeof r->sku, ".");
    }
}

void convertSlot(const SmBiosHeader* s, void* out) {
    auto* r = static_cast<SmBiosSystemSlot*>(out);
    header(&r->hdr, s);
    copyText(r->designation, sizeof r->designation, recordString(s, 4));
    r->slotType = u8At(s, 5);
    r->dataBusWidth = u8At(s, 6);
    r->currentUsage = u8At(s, 7);
    r->slotLength = u8At(s, 8);
    r->slotId = u16At(s, 9);
    r->characteristics1 = u8At(s, 11);
    r->characteristics2 = u8At(s, 12);
    // The readers still check each field, so a record of 14 to 16 bytes gives 0 for location
    // fields it does not fully cover, which cannot be told from a real 0 in the result.
    if (s->length >= 14) {
        r->segmentGroup = u16At(s, 13);
        r->bus = u8At(s, 15);
        r->devFunc = u8At(s, 16);
    }
}

void convertServerId(const SmBiosHeader* s, void* out) {
    auto* r = static_cast<SmBiosServerSystemId*>(out);
    header(&r->hdr, s);
    if (s->length == 5)
        copyText(r->serverSystemId, sizeof r->serverSystemId, recordString(s, 4));
}

void convertEnclosure(const SmBiosHeader* s, void* out) {
    auto* r = static_cast<SmBiosEnclosureInfo*>(out);
    header(&r->hdr, s);
    if (s->length < 11)
        return;
    copyText(r->rackName, sizeof r->rackName, recordString(s, 4));
    copyText(r->enclosureName, sizeof r->enclosureName, recordString(s, 5));
    copyText(r->enclosureModel, sizeof r->enclosureModel, recordString(s, 6));
    // The bay number is stored as text. A missing string arrives as "Undefined", which atoi turns
    // into 0.
    r->bayNumber = static_cast<uint8_t>(atoi(recordString(s, 7)));
    r->totalBays = u8At(s, 8);
    r->usedBays = u8At(s, 9);
    copyText(r->serialNumber, sizeof r->serialNumber, recordString(s, 10));
}

void convertGbx(const SmBiosHeader* s, void* out) {
    auto* r = static_cast<SmBiosGbxTable*>(out);
    header(&r->hdr, s);
    r->tableVersion = u8At(s, 4);
    // Six bytes precede the 16-byte entries and an incomplete last entry is dropped: a length of
    // 45 gives 39 / 16 = 2 entries. At most four are kept.
    size_t count = s->length >= 6 ? (s->length - 6) / 16 : 0;
    if (count > 4)
        count = 4;
    r->entryCount = static_cast<uint8_t>(count);
    for (size_t e = 0; e < count; ++e)
        memcpy(r->entries[e], bytesOf(s) + 6 + e * 16, 16);
}

// Ties a structure type to its output record. size is both the allocation unit and the array
// stride, so it must be the size of the record that convert casts its void pointer to.
struct Converter {
    int type;
    size_t size;
    void (*convert)(const SmBiosHeader*, void*);
};

constexpr Converter kConverters[] = {
    {0, sizeof(SmBiosBiosInfo), convertBios},
    {1, sizeof(SmBiosSystemInfo), convertSystem},
    {9, sizeof(SmBiosSystemSlot), convertSlot},
    {195, sizeof(SmBiosServerSystemId), convertServerId},
    {204, sizeof(SmBiosEnclosureInfo), convertEnclosure},
    {222, sizeof(SmBiosGbxTable), convertGbx},
};

// Follows a link between structures: off is where this type stores the handle of the structure it
// refers to. The first match in table order wins.
const SmBiosHeader* findByHandleAt(int type, size_t off, uint16_t handle) {
    const SmBiosHeader* s = nullptr;
    for (int n = 0; SmbFindRecord(type, n, &s); ++n)
        if (u16Is(s, off, handle))
            return s;
    return nullptr;
}

// The type 9 or type 41 structure of a PCI location, or nullptr.
const SmBiosHeader* slotOrOnboard(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function) {
    // A slot is matched by segment and bus alone, so any device and function on that bus resolves
    // to it. Only when no slot has the bus is the exact onboard device sought.
    const SmBiosHeader* s = SmbFindSlotRecord(segment, bus);
    if (s == nullptr)
        s = SmbFindOnboardDevice(segment, bus, device, function);
    return s;
}

// Field offsets of the type 203 structure.
constexpr size_t kCorrHandle = offsetof(DEVICE_CORRELATION, relatedHandle);
// Used with u8At and the match helpers rather than through a DEVICE_CORRELATION pointer, because a
// record can be shorter than that struct.
constexpr size_t kCorrPort = offsetof(DEVICE_CORRELATION, nicPortNumber);
constexpr size_t kCorrName = offsetof(DEVICE_CORRELATION, productNameString);
constexpr size_t kCorrLocation = offsetof(DEVICE_CORRELATION, locationString);
constexpr size_t kCorrPartNumber = offsetof(DEVICE_CORRELATION, partNumberString);

bool correlationMatches(const SmBiosHeader* s, uint16_t segment, uint8_t bus, uint8_t devFunc) {
    return u16Is(s, offsetof(DEVICE_CORRELATION, segmentGroup), segment) &&
           u8Is(s, offsetof(DEVICE_CORRELATION, bus), bus) &&
           u8Is(s, offsetof(DEVICE_CORRELATION, devFunc), devFunc);
}

// Step 3 of the name and part-number lookups: the first type 203 structure
// that names the PCI location itself.
const char* correlationText(const char* fn, const char* what, size_t textOff, uint16_t segment,
                            uint8_t bus, uint8_t device, uint8_t function, bool logLength) {
    const SmBiosHeader* first = nullptr;
    if (!SmbFindRecord(203, 0, &first))
        return nullptr;
    if (logLength)
        logDebug("smbios: %s: Type 203 record length is [%d].\n", fn, first->length);
    // The first record's length decides for the whole table whether locations are looked up;
    // shorter records end before the full layout.
    if (first->length < sizeof(DEVICE_CORRELATION)) {
        logDebug("smbios: %s: PCI Info not yet implemented in Type 203.  Return NULL for %s.\n", fn,
                 what);
        return nullptr;
    }
    logDebug("smbios: %s: Using Type 203 record (DEVICE CORRELATION) to find %s...\n", fn, what);
    uint8_t devFunc = static_cast<uint8_t>(device * 8 + function);
    const SmBiosHeader* s = nullptr;
    // A match whose string is missing returns the empty text, while no match at all returns
    // nullptr.
    for (int n = 0; SmbFindRecord(203, n, &s); ++n)
        if (correlationMatches(s, segment, bus, devFunc))
            return SmbGetString(s, u8At(s, textOff));
    return nullptr;
}

// A disk's type 242 structure by its serial number. An empty serial
// matches nothing: every record would begin with it.
const SmBiosHeader* driveRecord(const char* fn, const char* serial, size_t minLength) {
    if (serial == nullptr || serial[0] == '\0')
        return nullptr;
    size_t n = strlen(serial);
    const SmBiosHeader* s = nullptr;
    for (int i = 0; SmbFindRecord(242, i, &s); ++i) {
        // A record shorter than the caller's minimum ends the search, not just this step.
        if (s->length < minLength)
            return nullptr;
        char tmpSerial[64] = {0};
        // Keeps at most 63 characters, so a longer serial can never match.
        copyText(tmpSerial, sizeof tmpSerial, SmbGetString(s, u8At(s, 39)));
        trimToAlnum(tmpSerial, strlen(tmpSerial));
        bool logIt = strcmp(fn, "SmbGetHdLoc") == 0;
        if (logIt)
            logDebug("smbios: %s strncmp, tmpSerial=%s, SerialNo=%s\n", fn, tmpSerial, serial);
        // Compares only as many characters as the caller gave, so "ABC" also matches a record with
        // "ABC123". Only the record's side goes through trimToAlnum; the caller's serial is used
        // as it stands.
        if (strncmp(tmpSerial, serial, n) == 0)
            return s;
        if (logIt)
            logDebug("smbios: %s strncmp fail, tmpSerial=%s, SerialNo=%s\n", fn, tmpSerial, serial);
    }
    return nullptr;
}

} // namespace

namespace zav::smbios {

int initFromPath(const char* path) {
    // A second call keeps the loaded image, whatever path it names; SmBiosFree must come before
    // another can be loaded.
    if (g_initialised)
        return 0;
    int fd = open(path, O_RDONLY | O_SYNC | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint8_t* image = static_cast<uint8_t*>(calloc(1, kImageSize));
    if (image == nullptr) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    // A read may return less than asked, so it is repeated until the image is full or the input
    // ends. An error other than an interruption also stops it, and the bytes read so far are still
    // used.
    while (got < kImageSize) {
        ssize_t n = read(fd, image + got, kImageSize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);

    // The entry point's fields up to the table length must be among the bytes read.
    size_t anchor = 0;
    bool found = false;
    for (; anchor + 24 <= got; anchor += 4) {
        if (memcmp(image + anchor, "_SM_", 4) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        free(image);
        return -1;
    }
    // The table is taken to follow the entry point directly, whose own length is its byte 5. With
    // the anchor at 0, a length of 31 and table length bytes 34 12, the table runs from 31 to 31 +
    // 4660 = 4691.
    size_t start = anchor + image[anchor + 5];
    g_tableLength = static_cast<uint16_t>(image[anchor + 22] | image[anchor + 23] << 8);
    size_t end = start + g_tableLength;
    // Both bounds are cut to the bytes read. A start beyond them leaves an empty table, and
    // initialisation still succeeds.
    if (start > got)
        start = got;
    if (end > got)
        end = got;
    g_image = image;
    g_tableStart = image + start;
    g_tableEnd = image + end;
    logDebug("smbios: SmBiosInit: SmBiosTableLength is [%d]\n", g_tableLength);
    g_initialised = true;
    pthread_mutex_init(&g_mutex, nullptr);
    return 0;
}

} // namespace zav::smbios

extern "C" {

int SmBiosInit(void) {
    return zav::smbios::initFromPath(zav::smbios::kDevicePath);
}

void SmBiosFree(void) {
    // Makes a second call harmless: the mutex must be destroyed once per initialisation.
    if (!g_initialised)
        return;
    free(g_image);
    g_image = nullptr;
    g_tableStart = g_tableEnd = nullptr;
    g_tableLength = 0;
    pthread_mutex_destroy(&g_mutex);
    g_initialised = false;
}

// Moves the cursor to the next structure; a cursor of nullptr starts at the first. At the end, or
// at a malformed structure, it returns 0 and leaves the cursor on the last one. A non-null cursor
// must come from the currently loaded table.
int SmbNextRecord(const SmBiosHeader** cursor) {
    if (!g_initialised || cursor == nullptr)
        return 0;
    const uint8_t* next =
        *cursor == nullptr ? g_tableStart : successor(reinterpret_cast<const uint8_t*>(*cursor));
    if (!validAt(next))
        return 0;
    *cursor = reinterpret_cast<const SmBiosHeader*>(next);
    return 1;
}

// n counts from 0 among structures of this type only. Each call walks from the table's start, so a
// loop over n repeats the earlier steps. On failure found is left untouched.
int SmbFindRecord(int type, int n, const SmBiosHeader** found) {
    const SmBiosHeader* s = nullptr;
    int seen = 0;
    while (SmbNextRecord(&s)) {
        if (s->type == type && seen++ == n) {
            if (found != nullptr)
                *found = s;
            return 1;
        }
    }
    return 0;
}

const char* SmbGetString(const SmBiosHeader* record, int number) {
    // Unlike SmbRecordString, this never returns "Undefined" and leaves the text's bytes
    // unchanged. The result points into the image or at a constant, so the caller must not free
    // it.
    if (record == nullptr || number == 0)
        return kEmpty;
    const char* text = stringOf(record, number);
    return text ? text : kEmpty;
}

const char* SmbRecordString(const SmBiosHeader* record, int length, int number) {
    (void)length; // the record's own length is where its string set starts
    if (record == nullptr)
        return kUndefined;
    char* text = const_cast<char*>(stringOf(record, number));
    if (text == nullptr)
        return kUndefined;
    // Replaces bytes outside printable ASCII in the image itself, so later readers of the same
    // string see the dots too. Bytes above 0x7F are caught whether char is signed (below 0x20) or
    // unsigned (above 0x7E).
    for (char* c = text; *c != '\0'; ++c)
        if (*c < 0x20 || *c > 0x7E)
            *c = '.';
    return text;
}

int getSmBiosRecordsByType(int type, void** records, int* count) {
    // The outputs are cleared before the first check, so they hold nullptr and 0 after a failure.
    if (records != nullptr)
        *records = nullptr;
    if (count != nullptr)
        *count = 0;
    if (!g_initialised || records == nullptr)
        return -1;
    const Converter* conv = nullptr;
    for (const Converter& c : kConverters)
        if (c.type == type)
            conv = &c;
    if (conv == nullptr)
        return -1;
    // The converters can alter the shared image through SmbRecordString, so counting and filling
    // run under one lock.
    pthread_mutex_lock(&g_mutex);
    int n = 0;
    for (const SmBiosHeader* s = nullptr; SmbNextRecord(&s);)
        n += s->type == type;
    // No structure of the type is reported as -1, just like a failed allocation. On success the
    // array belongs to the caller and stays valid after SmBiosFree.
    uint8_t* array = n > 0 ? static_cast<uint8_t*>(calloc(n, conv->size)) : nullptr;
    if (array == nullptr) {
        pthread_mutex_unlock(&g_mutex);
        return -1;
    }
    int i = 0;
    for (const SmBiosHeader* s = nullptr; SmbNextRecord(&s) && i < n;)
        if (s->type == type)
            conv->convert(s, array + conv->size * i++);
    pthread_mutex_unlock(&g_mutex);
    *records = array;
    if (count != nullptr)
        *count = n;
    return 0;
}

const SmBiosHeader* SmbFindSlotRecord(uint16_t segmentGroup, uint8_t bus) {
    const SmBiosHeader* s = nullptr;
    // A slot record too short to hold segment and bus is passed over, even when both sought values
    // are 0.
    for (int n = 0; SmbFindRecord(9, n, &s); ++n)
        if (u16Is(s, 13, segmentGroup) && u8Is(s, 15, bus))
            return s;
    return nullptr;
}

const SmBiosHeader* SmbFindOnboardDevice(uint16_t segmentGroup, uint8_t bus, uint8_t device,
                                         uint8_t function) {
    // Device 3, function 2 gives 3 << 3 | 2 = 0x1A. The mask keeps a function above 7 out of the
    // device bits.
    uint8_t devFunc = static_cast<uint8_t>(device << 3 | (function & 7));
    const SmBiosHeader* s = nullptr;
    for (int n = 0; SmbFindRecord(41, n, &s); ++n)
        if (u16Is(s, 7, segmentGroup) && u8Is(s, 9, bus) && u8Is(s, 10, devFunc))
            return s;
    return nullptr;
}

char* SmbGetPciLocation(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function) {
    const SmBiosHeader* s = slotOrOnboard(segment, bus, device, function);
    // A handle of 0 counts as no link to follow.
    if (s == nullptr || s->handle == 0)
        return nullptr;
    const SmBiosHeader* corr = findByHandleAt(203, kCorrHandle, s->handle);
    if (corr == nullptr)
        return nullptr;
    // A copy the caller must free, unlike the texts returned by the other lookups here.
    char* location = strdup(SmbGetString(corr, u8At(corr, kCorrLocation)));
    if (location != nullptr)
        logDebug("smbios_vmw: %s : pci location from smbios is [%s].\n", "SmbGetPciLocation",
                 location);
    return location;
}

const char* SmbGetPartNumber(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function) {
    const SmBiosHeader* s = slotOrOnboard(segment, bus, device, function);
    // With a usable handle only the handle link is tried; the search by location in
    // correlationText is for devices without one.
    if (s != nullptr && s->handle != 0) {
        const SmBiosHeader* corr = nullptr;
        for (int n = 0; SmbFindRecord(203, n, &corr); ++n) {
            if (corr->length < offsetof(DEVICE_CORRELATION, segmentGroup))
                return nullptr;
            if (u16Is(corr, kCorrHandle, s->handle))
                return SmbGetString(corr, u8At(corr, kCorrPartNumber));
        }
        return nullptr;
    }
    return correlationText("SmbGetPartNumber", "Part Number", kCorrPartNumber, segment, bus, device,
                           function, true);
}

const char* SmbGetPciName(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function) {
    const SmBiosHeader* s = slotOrOnboard(segment, bus, device, function);
    if (s != nullptr && s->handle != 0) {
        const SmBiosHeader* corr = findByHandleAt(203, kCorrHandle, s->handle);
        // A linked record without a name string gives the empty text; nullptr means that no record
        // is linked.
        return corr ? SmbGetString(corr, u8At(corr, kCorrName)) : nullptr;
    }
    return correlationText("SmbGetPciName", "PCI name", kCorrName, segment, bus, device, function,
                           false);
}

const char* SmbGetFwVersion(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function) {
    const SmBiosHeader* s = slotOrOnboard(segment, bus, device, function);
    if (s == nullptr || s->handle == 0)
        return nullptr;
    const SmBiosHeader* corr = findByHandleAt(203, kCorrHandle, s->handle);
    if (corr == nullptr)
        return nullptr;
    // A second link: the type 240 structure refers to the type 203 structure's handle, not to the
    // slot's.
    const SmBiosHeader* fw = findByHandleAt(240, 4, corr->handle);
    return fw ? SmbGetString(fw, u8At(fw, 10)) : nullptr;
}

int SmbGetNicPortNum(uint8_t segment, uint8_t bus, uint8_t devFunc) {
    logDebug("smbios: SmbGetNicPortNum: for PCI segment [0x%x] bus [0x%x] devfunc [0x%x]...\n",
             segment, bus, devFunc);
    const SmBiosHeader* first = nullptr;
    // Without any type 203 structure the answer is 0, even if type 233 structures exist.
    if (!SmbFindRecord(203, 0, &first))
        return 0;
    logDebug("smbios: SmbGetNicPortNum: Using Type 233 record (NIC_INFO)...\n");
    const SmBiosHeader* s = nullptr;
    for (int n = 0; SmbFindRecord(233, n, &s); ++n) {
        // A matching record with port 0 is skipped, so the type 203 structures can still supply
        // the number.
        if (u16Is(s, 4, segment) && u8Is(s, 6, bus) && u8Is(s, 7, devFunc) && u8At(s, 40) != 0) {
            logDebug("smbios: SmbGetNicPortNum: NIC FOUND in Type 233 record (NIC_INFO)...\n");
            return u8At(s, 40);
        }
    }
    logDebug("smbios: SmbGetNicPortNum: NIC NOT FOUND in Type 233 record (NIC_INFO)!\n");
    if (first->length < sizeof(DEVICE_CORRELATION))
        return 0;
    logDebug("smbios: SmbGetNicPortNum: Using Type 203 record (DEVICE CORRELATION)...\n");
    for (int n = 0; SmbFindRecord(203, n, &s); ++n) {
        if (correlationMatches(s, segment, bus, devFunc)) {
            logDebug("smbios: SmbGetNicPortNum: NIC FOUND in Type 203 record (DEVICE "
                     "CORRELATION)...\n");
            return u8At(s, kCorrPort);
        }
    }
    return 0;
}

const char* SmbGetHdModel(const char* serialNumber) {
    // The minimum of 42 bytes covers the model's string number at offset 40.
    const SmBiosHeader* s = driveRecord("SmbGetHdModel", serialNumber, 42);
    return s ? SmbGetString(s, u8At(s, 40)) : nullptr;
}

const char* SmbGetHdLoc(const char* serialNumber) {
    // No minimum length here: a record that ends before offset 42 yields the empty text through
    // u8At.
    const SmBiosHeader* s = driveRecord("SmbGetHdLoc", serialNumber, 0);
    return s ? SmbGetString(s, u8At(s, 42)) : nullptr;
}

void SmbPrintBiosInfo(const SmBiosBiosInfo* r) {
    printf("BIOS Information (type %d, handle 0x%04x)\n", r->hdr.type, r->hdr.handle);
    printf("  Vendor: %s\n  Version: %s\n  Release Date: %s\n", r->vendor, r->version,
           r->releaseDate);
    // A real-mode segment becomes an address when multiplied by 16: 0xF000 prints as 0xf0000.
    printf("  Address: 0x%05x\n  ROM Size: %u kB\n", r->addressSegment << 4, r->romSize);
}

void SmbPrintSystemInfo(const SmBiosSystemInfo* r) {
    printf("System Information (type %d, handle 0x%04x)\n", r->hdr.type, r->hdr.handle);
    printf("  Manufacturer: %s\n  Product Name: %s\n  Version: %s\n  Serial Number: %s\n",
           r->manufacturer, r->productName, r->version, r->serialNumber);
    printf("  UUID: %s\n  Wake-up Type: %u\n  SKU Number: %s\n  Family: %s\n", r->uuid,
           r->wakeUpType, r->sku, r->family);
}

void SmbPrintSystemSlot(const SmBiosSystemSlot* r) {
    printf("System Slot (type %d, handle 0x%04x)\n", r->hdr.type, r->hdr.handle);
    printf("  Designation: %s\n  Type: %u\n  Bus Width: %u\n  Usage: %u\n  Length: %u\n",
           r->designation, r->slotType, r->dataBusWidth, r->currentUsage, r->slotLength);
    // Splits devFunc back into device and function: 0x1A prints as 03.2.
    printf("  ID: %u\n  Bus Address: %04x:%02x:%02x.%x\n", r->slotId, r->segmentGroup, r->bus,
           r->devFunc >> 3, r->devFunc & 7);
}

void SmbPrintServerSystemId(const SmBiosServerSystemId* r) {
    printf("Server System ID (type %d, handle 0x%04x): %s\n", r->hdr.type, r->hdr.handle,
           r->serverSystemId);
}

void SmbPrintEnclosureInfo(const SmBiosEnclosureInfo* r) {
    printf("Enclosure (type %d, handle 0x%04x)\n", r->hdr.type, r->hdr.handle);
    printf("  Rack: %s\n  Enclosure: %s\n  Model: %s\n  Bay: %u of %u (%u used)\n  Serial: %s\n",
           r->rackName, r->enclosureName, r->enclosureModel, r->bayNumber, r->totalBays,
           r->usedBays, r->serialNumber);
}

void SmbPrintGbxTable(const SmBiosGbxTable* r) {
    printf("Connector table (type %d, handle 0x%04x) version %u, %u entries\n", r->hdr.type,
           r->hdr.handle, r->tableVersion, r->entryCount);
    // Trusts entryCount, which convertGbx limits to 4; a record filled by other means must keep it
    // within the rows of entries.
    for (unsigned e = 0; e < r->entryCount; ++e) {
        printf(" ");
        for (unsigned b = 0; b < 16; ++b)
            printf(" %02x", r->entries[e][b]);
        printf("\n");
    }
}
}
