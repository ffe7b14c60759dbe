/*
 * Loads the vendor libraries named in a configuration file into slots and routes each HBA call to
 * the slot that owns the adapter. HBA_LoadLibrary fills g_slots, then HBA_GetNumberOfAdapters
 * builds g_adapters from the usable slots; lookups by index or name find nothing before that.
 * HBA_OpenAdapter keeps the vendor's handle in the slot and returns one whose upper 16 bits hold
 * the slot index. Later calls decode that index and pass the stored vendor handle on.
 * HBA_FreeLibrary unloads the usable libraries and empties the adapter list.
 */
#include "hbaLoader.h"

#include "logging.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace zav::hba;

// One configured library. A zeroed slot reads as kNeverRegistered with null entry points, which is
// what the null checks before each vendor call rely on. vendorHandle holds the full value from the
// last successful open, since the caller's handle carries only its low 16 bits.
struct LibrarySlot {
    char name[kLibraryNameSize];
    char path[kLibraryPathSize];
    void* handle;
    HBA_ENTRYPOINTS entry;
    int status;
    HBA_HANDLE vendorHandle;
};

// Ties an adapter name to the index in g_slots of the library that reported it.
struct AdapterEntry {
    char name[kHbaAdapterNameSize];
    int slot;
};

LibrarySlot g_slots[kMaxLibraries];
int g_slotCount = 0;
AdapterEntry g_adapters[kMaxAdapters];
// Bounds every lookup in g_adapters. Setting it to 0 is enough to retire the list, as entries past
// the count are not read.
HBA_UINT32 g_adapterCount = 0;
std::string g_configPath = kConfigPath;

// Loads libraries into a root daemon: only a root-owned file that nobody
// else may write counts.
bool trustedFile(const struct stat& st) {
    // A root-owned regular file with mode 0644 passes; 0664 fails on the group write bit, and a
    // directory or device fails whatever its mode.
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Returns a stream the caller must fclose, or null when the file cannot be opened or is refused.
// O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
FILE* openConfig(const char* path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // fstat looks at the descriptor already open, so the file checked is the same one that is read
    // afterwards, even if the path is replaced in between.
    if (fstat(fd, &st) != 0 || !trustedFile(st)) {
        logInfo("fcahc: %s is not a root-owned regular file writable only by root: not read\n",
                path);
        close(fd);
        return nullptr;
    }
    // On success the stream owns fd and fclose closes it; only a failed fdopen leaves fd to be
    // closed here.
    FILE* f = fdopen(fd, "r");
    if (f == nullptr)
        close(fd);
    return f;
}

bool pathChar(char c) {
    // The cast keeps isalnum defined for bytes above 127, which may be negative as plain char.
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '/' || c == '_';
}

// Name and path of one configuration line; false for lines that list nothing.
bool parseLine(const char* line, char* name, char* path) {
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\0')
        return false;
    // A tab anywhere in the line wins over a blank, so a name may contain blanks when a tab ends
    // it. With "my lib\t/usr/lib64/a.so" the name is "my lib"; without the tab it would be "my". A
    // line that starts with its separator has no name and is refused.
    const char* end = strchr(line, '\t');
    if (end == nullptr)
        end = strchr(line, ' ');
    if (end == nullptr || end == line)
        return false;
    size_t nameLength = static_cast<size_t>(end - line);
    // Names longer than 63 characters are cut to leave room for the NUL.
    if (nameLength > kLibraryNameSize - 1)
        nameLength = kLibraryNameSize - 1;
    memcpy(name, line, nameLength);
    name[nameLength] = '\0';
    const char* p = end;
    while (*p == '\t' || *p == ' ')
        ++p;
    size_t pathLength = 0;
    // The path ends at the first character pathChar rejects, which drops the newline, a carriage
    // return or trailing text without a separate trim.
    while (pathChar(p[pathLength]))
        ++pathLength;
    if (pathLength == 0)
        return false;
    if (pathLength > kLibraryPathSize - 1)
        pathLength = kLibraryPathSize - 1;
    memcpy(path, p, pathLength);
    path[pathLength] = '\0';
    return true;
}

// Unlike openConfig this uses stat, which follows symbolic links, so the usual versioned library
// links are accepted and the owner and mode tested are those of the target.
bool trustedLibrary(const char* path) {
    if (path[0] != '/') {
        logInfo("fcahc: HBA library path %s is not absolute: not loaded\n", path);
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0 || !trustedFile(st)) {
        logInfo("fcahc: HBA library %s is not a root-owned file writable only by root: not loaded\n",
                path);
        return false;
    }
    return true;
}

// Sets the slot's status by how far loading gets: kNeverRegistered if the library does not open or
// lacks HBA_RegisterLibrary, kFailed if registration, the version check or its own load function
// fails, else kUsable. Expects a zeroed entry table, so that functions the vendor leaves out stay
// null.
void loadOne(LibrarySlot& s) {
    s.status = kNeverRegistered;
    s.vendorHandle = 0;
    s.handle = dlopen(s.path, RTLD_LAZY | RTLD_LOCAL);
    if (s.handle == nullptr)
        return;
    auto reg = reinterpret_cast<HBARegisterLibraryFunc>(dlsym(s.handle, "HBA_RegisterLibrary"));
    if (reg == nullptr)
        return;
    if (reg(&s.entry) != HBA_STATUS_OK) {
        s.status = kFailed;
        return;
    }
    // The version and load functions are optional: a library without them still becomes usable,
    // but a reported version of 0 rules it out.
    if (s.entry.GetVersionHandler != nullptr && s.entry.GetVersionHandler() == 0) {
        s.status = kFailed;
        return;
    }
    if (s.entry.LoadLibraryHandler != nullptr)
        s.status = s.entry.LoadLibraryHandler() == HBA_STATUS_OK ? kUsable : kFailed;
    else
        s.status = kUsable;
}

// The library slot behind a caller's handle, or the status that refuses it.
HBA_STATUS decode(HBA_HANDLE handle, LibrarySlot** slot) {
    // Handle 0x00020005 gives slot 2; the low 16 bits play no part here. An index of 32 or more is
    // an invalid handle, while an empty, failed or freed slot gives the general error.
    HBA_UINT32 index = handle >> 16;
    if (index >= static_cast<HBA_UINT32>(kMaxLibraries))
        return HBA_STATUS_ERROR_INVALID_HANDLE;
    if (g_slots[index].status != kUsable)
        return HBA_STATUS_ERROR;
    *slot = &g_slots[index];
    return HBA_STATUS_OK;
}

// Decodes, then calls the slot's entry with its stored vendor handle; a
// missing entry point is "not supported", so no caller reads an unfilled
// buffer as data.
#define HBA_DISPATCH(member, ...)                                                                  \
    LibrarySlot* s = nullptr;                                                                      \
    if (HBA_STATUS st = decode(handle, &s); st != HBA_STATUS_OK)                                   \
        return st;                                                                                 \
    if (s->entry.member == nullptr)                                                                \
        return HBA_STATUS_ERROR_NOT_SUPPORTED;                                                     \
    return s->entry.member(s->vendorHandle, ##__VA_ARGS__)

} // namespace

namespace zav::hba {
// A null path restores the default. The new path takes effect at the next HBA_LoadLibrary.
void setConfigPathForTest(const char* path) { g_configPath = path ? path : kConfigPath; }
int libraryStatus(int slot) {
    // -1 marks a slot number out of range, distinct from the 0 of a slot that never registered.
    return slot >= 0 && slot < kMaxLibraries ? g_slots[slot].status : -1;
}
} // namespace zav::hba

extern "C" {

int HBA_LoadLibrary(void) {
    // The file is opened before the tables are touched, so a missing or refused file returns 1 and
    // leaves the slots as they were.
    FILE* f = openConfig(g_configPath.c_str());
    if (f == nullptr)
        return 1;
    // Clearing gives every slot status kNeverRegistered and null entry points, as loadOne and
    // decode need.
    memset(g_slots, 0, sizeof g_slots);
    g_slotCount = 0;
    char line[512];
    bool continuation = false;
    while (g_slotCount < kMaxLibraries && fgets(line, sizeof line, f) != nullptr) {
        // The rest of an over-long line is not a line of its own.
        bool whole = strchr(line, '\n') != nullptr || feof(f);
        // With the 512-byte buffer, a 600-character line arrives in two reads: the first 511
        // characters are parsed, the remainder is skipped, and the flag is clear again for the
        // next line. feof covers a last line without a newline.
        bool skip = continuation;
        continuation = !whole;
        if (skip)
            continue;
        LibrarySlot& s = g_slots[g_slotCount];
        if (!parseLine(line, s.name, s.path)) {
            // parseLine may have written the name before it refused the line, so the slot is
            // cleared for the next candidate.
            s = LibrarySlot{};
            continue;
        }
        if (!trustedLibrary(s.path)) {
            s = LibrarySlot{};
            continue;
        }
        // The slot is taken before the load, so a library that fails to load still keeps its place
        // and status, and counts towards the 32.
        ++g_slotCount;
        loadOne(s);
    }
    fclose(f);
    return 0;
}

HBA_STATUS HBA_FreeLibrary(void) {
    HBA_STATUS last = HBA_STATUS_OK;
    for (int i = 0; i < kMaxLibraries; ++i) {
        LibrarySlot& s = g_slots[i];
        // Only usable slots are freed. Each is then marked kFailed, so a second call finds none
        // and returns HBA_STATUS_OK.
        if (s.status != kUsable)
            continue;
        // The vendor's free function lives inside the library, so it has to run before dlclose.
        if (s.entry.FreeLibraryHandler != nullptr)
            last = s.entry.FreeLibraryHandler();
        if (s.handle != nullptr)
            dlclose(s.handle);
        s.handle = nullptr;
        s.status = kFailed;
    }
    g_adapterCount = 0;
    return last;
}

HBA_UINT32 HBA_GetVersion(void) { return 1; }

HBA_UINT32 HBA_GetNumberOfAdapters(void) {
    // The list is rebuilt from scratch, in slot order: if slot 0 has two adapters and slot 1 has
    // one, index 2 is the adapter of slot 1. Indexes from an earlier call may therefore point to
    // another adapter.
    g_adapterCount = 0;
    for (int i = 0; i < kMaxLibraries; ++i) {
        LibrarySlot& s = g_slots[i];
        if (s.status != kUsable || s.entry.GetNumberOfAdaptersHandler == nullptr)
            continue;
        HBA_UINT32 n = s.entry.GetNumberOfAdaptersHandler();
        if (n < 1 || s.entry.GetAdapterNameHandler == nullptr)
            continue;
        // Adapters past the 64th are left out, and the returned count covers only those stored.
        for (HBA_UINT32 a = 0; a < n && g_adapterCount < static_cast<HBA_UINT32>(kMaxAdapters);
             ++a) {
            // A vendor name may fill the whole buffer without its NUL.
            char name[kHbaAdapterNameSize + 1] = {};
            s.entry.GetAdapterNameHandler(a, name);
            // Forces an end at byte 255, so a name that fills the buffer is cut to 255 characters
            // and fits the entry.
            name[kHbaAdapterNameSize - 1] = '\0';
            AdapterEntry& e = g_adapters[g_adapterCount++];
            size_t len = strnlen(name, sizeof e.name - 1);
            memcpy(e.name, name, len);
            e.name[len] = '\0';
            e.slot = i;
        }
    }
    return g_adapterCount;
}

HBA_STATUS HBA_GetAdapterName(HBA_UINT32 index, char* name) {
    // The index counts across all libraries and is valid only against the latest
    // HBA_GetNumberOfAdapters.
    if (index >= g_adapterCount || name == nullptr)
        return HBA_STATUS_ERROR_ILLEGAL_INDEX;
    snprintf(name, kHbaAdapterNameSize, "%s", g_adapters[index].name);
    return HBA_STATUS_OK;
}

HBA_HANDLE HBA_OpenAdapter(const char* name) {
    if (name == nullptr)
        return 0;
    for (HBA_UINT32 i = 0; i < g_adapterCount; ++i) {
        // The first match decides: when two libraries report the same name, the one in the lower
        // slot is opened, or 0 is returned if that one cannot open it.
        if (strcmp(g_adapters[i].name, name) != 0)
            continue;
        LibrarySlot& s = g_slots[g_adapters[i].slot];
        if (s.status != kUsable || s.entry.OpenAdapterHandler == nullptr)
            return 0;
        char copy[kHbaAdapterNameSize];
        snprintf(copy, sizeof copy, "%s", name);
        HBA_HANDLE vendor = s.entry.OpenAdapterHandler(copy);
        if (vendor == 0)
            return 0;
        // Stored in full because the returned handle cuts it: slot 2 with vendor handle 0x12345
        // returns 0x22345, yet vendor calls still receive 0x12345.
        s.vendorHandle = vendor;
        return static_cast<HBA_HANDLE>(g_adapters[i].slot) << 16 | (vendor & 0xFFFF);
    }
    return 0;
}

void* HBA_GetLibraryPath(HBA_UINT32 index, char* path, HBA_HANDLE* vendorHandle) {
    if (index >= g_adapterCount)
        return nullptr;
    // The returned loader handle still belongs to the slot, so the caller must not dlclose it; it
    // ends with HBA_FreeLibrary. The vendor handle is 0 until an adapter of this library has been
    // opened. Either output pointer may be null.
    const LibrarySlot& s = g_slots[g_adapters[index].slot];
    if (path != nullptr)
        snprintf(path, kLibraryPathSize, "%s", s.path);
    if (vendorHandle != nullptr)
        *vendorHandle = s.vendorHandle;
    return s.handle;
}

void HBA_CloseAdapter(HBA_HANDLE handle) {
    LibrarySlot* s = nullptr;
    // With no status to return, a handle that does not decode or a library without a close
    // function is passed over silently.
    if (decode(handle, &s) == HBA_STATUS_OK && s->entry.CloseAdapterHandler != nullptr)
        s->entry.CloseAdapterHandler(s->vendorHandle);
}

HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* out) {
    HBA_DISPATCH(GetAdapterAttributesHandler, out);
}
HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 port,
                                        HBA_PORTATTRIBUTES* out) {
    HBA_DISPATCH(GetAdapterPortAttributesHandler, port, out);
}
HBA_STATUS HBA_GetPortStatistics(HBA_HANDLE handle, HBA_UINT32 port, HBA_PORTSTATISTICS* out) {
    HBA_DISPATCH(GetPortStatisticsHandler, port, out);
}
HBA_STATUS HBA_GetDiscoveredPortAttributes(HBA_HANDLE handle, HBA_UINT32 port,
                                           HBA_UINT32 discovered, HBA_PORTATTRIBUTES* out) {
    HBA_DISPATCH(GetDiscoveredPortAttributesHandler, port, discovered, out);
}
HBA_STATUS HBA_GetPortAttributesByWWN(HBA_HANDLE handle, HBA_WWN wwn, HBA_PORTATTRIBUTES* out) {
    HBA_DISPATCH(GetPortAttributesByWWNHandler, wwn, out);
}
HBA_STATUS HBA_SendCTPassThru(HBA_HANDLE handle, void* request, HBA_UINT32 requestSize,
                              void* response, HBA_UINT32 responseSize) {
    HBA_DISPATCH(SendCTPassThruHandler, request, requestSize, response, responseSize);
}
HBA_STATUS HBA_RefreshInformation(HBA_HANDLE handle) {
    LibrarySlot* s = nullptr;
    if (HBA_STATUS st = decode(handle, &s); st != HBA_STATUS_OK)
        return st;
    if (s->entry.RefreshInformationHandler == nullptr)
        return HBA_STATUS_ERROR_NOT_SUPPORTED;
    // The entry point's result is not used, so HBA_STATUS_OK means only that the call was passed
    // on. This is why HBA_DISPATCH, which returns the vendor's value, is not used here.
    s->entry.RefreshInformationHandler(s->vendorHandle);
    return HBA_STATUS_OK;
}
HBA_STATUS HBA_ResetStatistics(HBA_HANDLE handle, HBA_UINT32 port) {
    LibrarySlot* s = nullptr;
    if (HBA_STATUS st = decode(handle, &s); st != HBA_STATUS_OK)
        return st;
    if (s->entry.ResetStatisticsHandler == nullptr)
        return HBA_STATUS_ERROR_NOT_SUPPORTED;
    // As in HBA_RefreshInformation, success says that the request reached the library, not that
    // the counters were reset.
    s->entry.ResetStatisticsHandler(s->vendorHandle, port);
    return HBA_STATUS_OK;
}
HBA_STATUS HBA_GetFcpTargetMapping(HBA_HANDLE handle, void* mapping) {
    HBA_DISPATCH(GetFcpTargetMappingHandler, mapping);
}
HBA_STATUS HBA_GetFcpPersistentBinding(HBA_HANDLE handle, void* binding) {
    HBA_DISPATCH(GetFcpPersistentBindingHandler, binding);
}
HBA_STATUS HBA_GetEventBuffer(HBA_HANDLE handle, void* buffer, HBA_UINT32* count) {
    HBA_DISPATCH(GetEventBufferHandler, buffer, count);
}
HBA_STATUS HBA_SetRNIDMgmtInfo(HBA_HANDLE handle, void* info) {
    HBA_DISPATCH(SetRNIDMgmtInfoHandler, info);
}
HBA_STATUS HBA_GetRNIDMgmtInfo(HBA_HANDLE handle, void* info) {
    HBA_DISPATCH(GetRNIDMgmtInfoHandler, info);
}
HBA_STATUS HBA_SendRNID(HBA_HANDLE handle, HBA_WWN wwn, HBA_UINT32 format, void* response,
                        HBA_UINT32* responseSize) {
    HBA_DISPATCH(SendRNIDHandler, wwn, format, response, responseSize);
}
HBA_STATUS HBA_ScsiInquiry(HBA_HANDLE handle, HBA_WWN port, HBA_UINT64 lun, HBA_UINT8 evpd,
                           HBA_UINT32 page, void* response, HBA_UINT32 responseSize, void* sense,
                           HBA_UINT32 senseSize) {
    HBA_DISPATCH(ScsiInquiryHandler, port, lun, evpd, page, response, responseSize, sense,
                 senseSize);
}
HBA_STATUS HBA_ScsiReportLUNs(HBA_HANDLE handle, HBA_WWN port, void* response,
                              HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize) {
    HBA_DISPATCH(ScsiReportLUNsHandler, port, response, responseSize, sense, senseSize);
}
HBA_STATUS HBA_ScsiReadCapacity(HBA_HANDLE handle, HBA_WWN port, HBA_UINT64 lun, void* response,
                                HBA_UINT32 responseSize, void* sense, HBA_UINT32 senseSize) {
    HBA_DISPATCH(ScsiReadCapacityHandler, port, lun, response, responseSize, sense, senseSize);
}

// Takes the loader handle and the full vendor handle, as HBA_GetLibraryPath gives them, not the
// combined handle from HBA_OpenAdapter. The four outputs are written only on success, so callers
// must test for 0 before reading them.
int getMorvikPCIInfo(void* library, HBA_HANDLE vendorHandle, HBA_UINT32* subsystemId,
                     HBA_UINT8* bus, HBA_UINT8* devFunc, HBA_UINT8* segment, char* message) {
    const size_t kMessage = 128;
    snprintf(message, kMessage, "pass");
    auto fn = library ? reinterpret_cast<KVRFCGetAdapterAttributes2Func>(
                            dlsym(library, "KVRFC_GetAdapterAttributes2"))
                      : nullptr;
    // A null library ends here too, with the same -2 and message as a library that lacks the
    // function.
    if (fn == nullptr) {
        snprintf(message, kMessage, "unable to dlsym for KVRFC_GetAdapterAttributes2");
        return -2;
    }
    KVRFC_ADAPTERATTRIBUTES2 result{};
    HBA_STATUS st = fn(vendorHandle, &result);
    if (st != HBA_STATUS_OK) {
        snprintf(message, kMessage,
                 "fail to read adapter attribs, adapterHandle 0x%x, retStatus 0x%x", vendorHandle,
                 st);
        return -3;
    }
    *subsystemId = result.SubsystemId;
    *bus = result.Bus;
    *devFunc = result.DevFunc;
    *segment = result.Segment;
    return 0;
}
}
