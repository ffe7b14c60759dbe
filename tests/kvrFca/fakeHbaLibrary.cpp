// A vendor Fibre Channel HBA library for the test bed, built in variants
// from this one source. It re-reads its state file on every call, so a test
// can change the adapters while the agent runs, and appends each call to a
// calls log:
//   /tmp/fakehba/<FAKEHBA_NAME>.state   key=value lines (below)
//   /tmp/fakehba/<FAKEHBA_NAME>.calls   "Call vendorHandle [arg]"
// State keys: adapters=N; hold=SECONDS (port calls wait that long);
// a<i>.{name,manufacturer,serial,model,modeldesc,node,symname,hw,
// driverversion,optionrom,firmware,driver,vendorid,ports,handle};
// a<i>.p<j>.{wwn,node,fcid,type,state,cos,symname,osdev,supported,speed,
// maxframe,fabric,discovered,stats}; a<i>.ext.{subsys,bus,devfn,segment}.
// WWNs are 16 hex digits; stats is 15 comma-separated numbers. Texts longer
// than their field fill it without a NUL, as a careless vendor might.
#include "hbaapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

// Variants leave some handlers unregistered.
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"

#ifndef FAKEHBA_NAME
#define FAKEHBA_NAME "fakehba"
#endif

namespace {

// Answers the HBA-API calls from a text file of keys. The adapter and port calls load the file
// into a map, turn the handle into an adapter index, build a key prefix such as "a0.p1." and
// convert the values into the caller's structure. No adapter state is kept between calls, so a
// handle works whether or not it was opened. The loader gets the functions through the table
// HBA_RegisterLibrary fills, while the extension is exported under its own name; compile-time
// macros choose which of these steps fail or are absent.
const std::string kDir = "/tmp/fakehba/";

// A missing file gives an empty map, which reads as no adapters. Lines split at the first '=', so
// a value may contain more of them; lines without one are skipped, and the last of several equal
// keys wins. Blanks are not trimmed.
std::map<std::string, std::string> state() {
    std::map<std::string, std::string> m;
    FILE* f = fopen((kDir + FAKEHBA_NAME ".state").c_str(), "r");
    if (f == nullptr)
        return m;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        // strcspn returns the full length when there is no line end, so a last line without a
        // newline stays whole.
        line[strcspn(line, "\r\n")] = '\0';
        char* eq = strchr(line, '=');
        if (eq == nullptr)
            continue;
        *eq = '\0';
        m[line] = eq + 1;
    }
    fclose(f);
    return m;
}

// The file is opened and closed for each entry, so a test can read it while the library is still
// loaded. An empty argument leaves a blank at the end of the line, and tests compare with it, as
// in "LoadLibrary 0 ".
void logCall(const char* call, HBA_HANDLE h, const std::string& arg = "") {
    FILE* f = fopen((kDir + FAKEHBA_NAME ".calls").c_str(), "a");
    if (f == nullptr)
        return;
    fprintf(f, "%s %u %s\n", call, h, arg.c_str());
    fclose(f);
}

// The fallback is for absent keys only; "key=" yields an empty string.
std::string get(const std::map<std::string, std::string>& m, const std::string& key,
                const char* fallback = "") {
    auto it = m.find(key);
    return it == m.end() ? fallback : it->second;
}

// Base 0 accepts 0x21 as hex and reads a leading zero as octal, so 010 is 8. A value that is
// present but has no digits gives 0, not the fallback.
unsigned long number(const std::map<std::string, std::string>& m, const std::string& key,
                     unsigned long fallback = 0) {
    auto it = m.find(key);
    return it == m.end() ? fallback : strtoul(it->second.c_str(), nullptr, 0);
}

// The field is cleared first, so a short value is NUL-padded. A value of size characters or more
// fills the field with no NUL, and readers must bound their reads by the field size.
void text(char* field, size_t size, const std::string& value) {
    memset(field, 0, size);
    memcpy(field, value.data(), value.size() < size ? value.size() : size);
}

// "2100001b32a1b2c3" becomes the bytes 21 00 00 1b 32 a1 b2 c3. Missing digits leave zero bytes,
// and an odd last digit is dropped: "210" sets only the first byte.
void wwn(HBA_WWN* out, const std::string& hex) {
    memset(out, 0, sizeof *out);
    for (size_t i = 0; i < 8 && 2 * i + 1 < hex.size(); ++i)
        out->wwn[i] = static_cast<HBA_UINT8>(strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
}

// Adapter index of a vendor handle: handles are index + 1 unless the state
// says otherwise.
int adapterOf(const std::map<std::string, std::string>& m, HBA_HANDLE h) {
    // With a1.handle=77, handle 77 gives index 1 and handle 2 gives -1, since the explicit value
    // replaces the default. If two adapters share a handle, the lower index wins.
    unsigned long n = number(m, "adapters");
    for (unsigned long i = 0; i < n; ++i)
        if (number(m, "a" + std::to_string(i) + ".handle", i + 1) == h)
            return static_cast<int>(i);
    return -1;
}

// The loader test expects a library that reports version 0 to end up as failed.
HBA_UINT32 GetVersion() {
#ifdef FAKEHBA_VERSION_ZERO
    return 0;
#else
    return 2;
#endif
}
// Logged before the result is chosen, so the variant that fails still shows it was called.
HBA_STATUS LoadLibrary() {
    logCall("LoadLibrary", 0);
#ifdef FAKEHBA_LOAD_FAILS
    return HBA_STATUS_ERROR;
#else
    return HBA_STATUS_OK;
#endif
}
HBA_STATUS FreeLibrary() {
    logCall("FreeLibrary", 0);
    return HBA_STATUS_OK;
}
HBA_UINT32 GetNumberOfAdapters() { return static_cast<HBA_UINT32>(number(state(), "adapters")); }
// The caller's buffer must hold 256 bytes, all of which are written. A name of 256 characters or
// more arrives without a NUL.
HBA_STATUS GetAdapterName(HBA_UINT32 index, char* name) {
    auto m = state();
    if (index >= number(m, "adapters"))
        return HBA_STATUS_ERROR_ILLEGAL_INDEX;
    text(name, 256, get(m, "a" + std::to_string(index) + ".name"));
    return HBA_STATUS_OK;
}
// The first adapter with this name wins. The result 0 means not found, but an adapter configured
// with handle=0 returns the same value, so a caller cannot tell them apart.
HBA_HANDLE OpenAdapter(char* name) {
    auto m = state();
    unsigned long n = number(m, "adapters");
    for (unsigned long i = 0; i < n; ++i) {
        std::string a = "a" + std::to_string(i);
        if (get(m, a + ".name") == name) {
            HBA_HANDLE h = static_cast<HBA_HANDLE>(number(m, a + ".handle", i + 1));
            logCall("OpenAdapter", h, name);
            return h;
        }
    }
    logCall("OpenAdapter", 0, name);
    return 0;
}
void CloseAdapter(HBA_HANDLE h) { logCall("CloseAdapter", h); }
// The call is logged before the handle is checked, so a test can see which vendor handle arrived
// even when it is refused.
HBA_STATUS GetAdapterAttributes(HBA_HANDLE h, HBA_ADAPTERATTRIBUTES* out) {
    auto m = state();
    logCall("GetAdapterAttributes", h);
    int i = adapterOf(m, h);
    if (i < 0)
        return HBA_STATUS_ERROR_INVALID_HANDLE;
    std::string a = "a" + std::to_string(i) + ".";
    memset(out, 0, sizeof *out);
    text(out->Manufacturer, sizeof out->Manufacturer, get(m, a + "manufacturer"));
    text(out->SerialNumber, sizeof out->SerialNumber, get(m, a + "serial"));
    text(out->Model, sizeof out->Model, get(m, a + "model"));
    text(out->ModelDescription, sizeof out->ModelDescription, get(m, a + "modeldesc"));
    wwn(&out->NodeWWN, get(m, a + "node"));
    text(out->NodeSymbolicName, sizeof out->NodeSymbolicName, get(m, a + "symname"));
    text(out->HardwareVersion, sizeof out->HardwareVersion, get(m, a + "hw"));
    text(out->DriverVersion, sizeof out->DriverVersion, get(m, a + "driverversion"));
    text(out->OptionROMVersion, sizeof out->OptionROMVersion, get(m, a + "optionrom"));
    text(out->FirmwareVersion, sizeof out->FirmwareVersion, get(m, a + "firmware"));
    out->VendorSpecificID = static_cast<HBA_UINT32>(number(m, a + "vendorid"));
    // An adapter without a ports key reports one port.
    out->NumberOfPorts = static_cast<HBA_UINT32>(number(m, a + "ports", 1));
    text(out->DriverName, sizeof out->DriverName, get(m, a + "driver"));
    return HBA_STATUS_OK;
}
// Blocks the calling thread for whole seconds; an absent or zero key returns at once.
void hold(const std::map<std::string, std::string>& m) {
    if (unsigned long s = number(m, "hold"))
        sleep(static_cast<unsigned>(s));
}
HBA_STATUS GetAdapterPortAttributes(HBA_HANDLE h, HBA_UINT32 port, HBA_PORTATTRIBUTES* out) {
    auto m = state();
    logCall("GetAdapterPortAttributes", h, std::to_string(port));
    // Waits after logging, so the entry is already visible while the call hangs.
    hold(m);
    int i = adapterOf(m, h);
    std::string p = "a" + std::to_string(i) + ".p" + std::to_string(port) + ".";
    // A port exists when it has a wwn key; the adapter's ports count is not consulted. An unknown
    // handle gets the same status as an unknown port.
    if (i < 0 || m.count(p + "wwn") == 0)
        return HBA_STATUS_ERROR_ILLEGAL_INDEX;
    memset(out, 0, sizeof *out);
    // Without its own node name the port takes the adapter's. The inner string is a temporary that
    // lives until the end of this statement, long enough for the pointer passed as fallback.
    wwn(&out->NodeWWN, get(m, p + "node", get(m, "a" + std::to_string(i) + ".node").c_str()));
    wwn(&out->PortWWN, get(m, p + "wwn"));
    out->PortFcId = static_cast<HBA_UINT32>(number(m, p + "fcid"));
    out->PortType = static_cast<HBA_PORTTYPE>(number(m, p + "type", 5));
    out->PortState = static_cast<HBA_PORTSTATE>(number(m, p + "state", HBA_PORTSTATE_ONLINE));
    out->PortSupportedClassofService = static_cast<HBA_COS>(number(m, p + "cos", 8));
    text(out->PortSymbolicName, sizeof out->PortSymbolicName, get(m, p + "symname"));
    text(out->OSDeviceName, sizeof out->OSDeviceName, get(m, p + "osdev"));
    out->PortSupportedSpeed = static_cast<HBA_PORTSPEED>(number(m, p + "supported"));
    out->PortSpeed = static_cast<HBA_PORTSPEED>(number(m, p + "speed"));
    out->PortMaxFrameSize = static_cast<HBA_UINT32>(number(m, p + "maxframe", 2048));
    wwn(&out->FabricName, get(m, p + "fabric"));
    out->NumberofDiscoveredPorts = static_cast<HBA_UINT32>(number(m, p + "discovered"));
    return HBA_STATUS_OK;
}
HBA_STATUS GetPortStatistics(HBA_HANDLE h, HBA_UINT32 port, HBA_PORTSTATISTICS* out) {
    auto m = state();
    logCall("GetPortStatistics", h, std::to_string(port));
    hold(m);
    int i = adapterOf(m, h);
    std::string key = "a" + std::to_string(i) + ".p" + std::to_string(port) + ".stats";
    // A port without a stats key reports statistics as unsupported, whatever its other keys say.
    if (i < 0 || m.count(key) == 0)
        return HBA_STATUS_ERROR_NOT_SUPPORTED;
    // The structure is walked as 15 consecutive HBA_INT64 values from its first counter, so the
    // numbers in the state file follow the order of its members.
    HBA_INT64* f = &out->SecondsSinceLastReset;
    std::string s = m[key];
    for (int k = 0; k < 15; ++k) {
        // strtoll stops at the comma. "5,0x10" gives 5 and 16, and the other 13 counters become 0
        // because the string has run out.
        f[k] = strtoll(s.c_str(), nullptr, 0);
        size_t comma = s.find(',');
        s = comma == std::string::npos ? "" : s.substr(comma + 1);
    }
    return HBA_STATUS_OK;
}
// The state is read afresh by the calls that need it, so there is nothing to refresh beyond
// leaving a log entry.
void RefreshInformation(HBA_HANDLE h) { logCall("RefreshInformation", h); }

} // namespace

extern "C" {

#ifndef FAKEHBA_NO_REGISTER
// Default visibility keeps the symbol findable by name at run time. The table is cleared first, so
// a handler that is not set below is null, which is how the loader can tell it is absent.
__attribute__((visibility("default"))) HBA_STATUS HBA_RegisterLibrary(HBA_ENTRYPOINTS* e) {
    memset(e, 0, sizeof *e);
    e->GetVersionHandler = GetVersion;
    e->LoadLibraryHandler = LoadLibrary;
    e->FreeLibraryHandler = FreeLibrary;
    e->GetNumberOfAdaptersHandler = GetNumberOfAdapters;
    e->GetAdapterNameHandler = GetAdapterName;
    e->OpenAdapterHandler = OpenAdapter;
    e->CloseAdapterHandler = CloseAdapter;
#ifndef FAKEHBA_MISSING_ENTRIES
    // Without these three an adapter can still be listed and opened, but its attributes and
    // statistics cannot be read.
    e->GetAdapterAttributesHandler = GetAdapterAttributes;
    e->GetAdapterPortAttributesHandler = GetAdapterPortAttributes;
    e->GetPortStatisticsHandler = GetPortStatistics;
#endif
    e->RefreshInformationHandler = RefreshInformation;
#ifdef FAKEHBA_REGISTER_FAILS
    return HBA_STATUS_ERROR;
#else
    return HBA_STATUS_OK;
#endif
}
#endif

#ifndef FAKEHBA_NO_EXTENSION
// Reads the PCI location from the "a0.ext." keys, while the standard attributes come from the
// plain "a0." keys.
__attribute__((visibility("default"))) HBA_STATUS
KVRFC_GetAdapterAttributes2(HBA_HANDLE h, KVRFC_ADAPTERATTRIBUTES2* out) {
    auto m = state();
    logCall("KVRFC_GetAdapterAttributes2", h);
#ifdef FAKEHBA_EXTENSION_FAILS
    return HBA_STATUS_ERROR;
#else
    int i = adapterOf(m, h);
    if (i < 0)
        return HBA_STATUS_ERROR_INVALID_HANDLE;
    // Goes through the ordinary call, so one extension call adds two entries to the log. The
    // handle was checked just above.
    GetAdapterAttributes(h, &out->Attributes);
    std::string a = "a" + std::to_string(i) + ".ext.";
    out->SubsystemId = static_cast<HBA_UINT32>(number(m, a + "subsys"));
    out->Bus = static_cast<HBA_UINT8>(number(m, a + "bus"));
    out->DevFunc = static_cast<HBA_UINT8>(number(m, a + "devfn"));
    out->Segment = static_cast<HBA_UINT8>(number(m, a + "segment"));
    return HBA_STATUS_OK;
#endif
}
#endif
}
