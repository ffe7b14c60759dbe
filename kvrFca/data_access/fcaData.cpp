/*
 * Keeps a table with an entry for each Fibre Channel port, filled through the HBA API, and turns
 * it into SNMP rows with a status and a condition. kvrFca_init must run first: it loads the HBA
 * library, counts the ports and allocates the table, whose size then stays fixed until
 * kvrFca_backend_free. Each container load refreshes the table, corrects port states from the
 * operating system's link list, then fills the rows and sends a trap for a changed status. The
 * highest condition found goes into the host's status arrays. An error-checking mutex covers a
 * load from the refresh to the status arrays, while init and free do not take it.
 */
#include "fcaData.h"

#include "hbaLoader.h"
#include "hostCommand.h"
#include "logging.h"
#include "mibPattern.h"
#include "pciDb.h"
#include "smbios.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

namespace {

using namespace zav::fca;

// Holds g_entryCount entries allocated in kvrFca_init, and stays null when no adapter was found.
// The row with index n belongs to entry n - 1.
FCHBA_ENTRY* g_table = nullptr;
int g_adapterCount = 0;
int g_entryCount = 0;
// Is 1 from kvrFca_init until the first load has gone through its rows. During that time load()
// records the state each port started with.
int g_firstLoad = 0;
bool g_mutexReady = false;
netsnmp_container* g_container = nullptr;
// Error-checking: a load re-entered through a trap's event pass gets EDEADLK
// and gives up instead of hanging the agent.
pthread_mutex_t g_mutex;


// A vendor text of a fixed field, which may lack its NUL.
template <size_t N, size_t M> void copyField(char (&to)[N], const char (&from)[M]) {
    // strnlen stops at the end of the source field, so a text that fills it without a NUL is not
    // read past. A longer text is cut to N - 1 characters.
    size_t n = strnlen(from, M);
    if (n > N - 1)
        n = N - 1;
    memcpy(to, from, n);
    to[n] = '\0';
}

// Gives 16 lower-case hex digits without separators, the form check_OS_FC_link searches. Each
// snprintf writes two digits and a NUL, and the next pair overwrites that NUL; the last one ends
// the text at position 16.
void wwnText(char (&text)[17], const uint8_t* wwn) {
    for (int i = 0; i < 8; ++i)
        snprintf(text + 2 * i, 3, "%02x", wwn[i]);
}

// Returns 0 with an open handle that the caller must close, or -1 with nothing to close.
int openAdapter(uint32_t index, uint32_t* handle, char* name, size_t nameSize) {
    char full[zav::hba::kHbaAdapterNameSize];
    if (HBA_GetAdapterName(index, full) != HBA_STATUS_OK) {
        logDebug("fcahc: HBA_GetAdapterName() Failed\n");
        return -1;
    }
    // The caller's copy may be cut to its own size, while the adapter is opened with the full
    // name.
    size_t n = strnlen(full, nameSize - 1);
    memcpy(name, full, n);
    name[n] = '\0';
    *handle = HBA_OpenAdapter(full);
    if (*handle == 0) {
        logDebug("fcahc: HBA_OpenAdapter() %s Failed()\n", full);
        return -1;
    }
    return 0;
}

// Reads what the ports of one adapter share. On failure it returns before the first copy, so the
// entry keeps what it held.
int getFcHbaData(FCHBA_ENTRY* e) {
    HBA_ADAPTERATTRIBUTES a;
    memset(&a, 0, sizeof a);
    if (HBA_GetAdapterAttributes(e->hbaHandle, &a) != HBA_STATUS_OK) {
        logDebug("fcahc: HBA_GetAdapterAttributes() Failed\n");
        return -1;
    }
    logDebug("fcahc: HBA_GetAdapterAttributes() Completed Successfully!\n");
    copyField(e->manufacturer, a.Manufacturer);
    copyField(e->serialNumber, a.SerialNumber);
    copyField(e->model, a.Model);
    copyField(e->modelDescription, a.ModelDescription);
    copyField(e->nodeSymbolicName, a.NodeSymbolicName);
    copyField(e->hardwareVersion, a.HardwareVersion);
    copyField(e->driverVersion, a.DriverVersion);
    copyField(e->optionROMVersion, a.OptionROMVersion);
    copyField(e->firmwareVersion, a.FirmwareVersion);
    copyField(e->driverName, a.DriverName);
    // The other texts, among them model and driver name, stay as the library gave them.
    for (char* t : {e->manufacturer, e->serialNumber, e->modelDescription, e->hardwareVersion,
                    e->optionROMVersion, e->firmwareVersion})
        normaliseText(t);
    memcpy(e->nodeWWN, a.NodeWWN.wwn, 8);
    wwnText(e->nodeWWNText, e->nodeWWN);
    e->numberOfPorts = a.NumberOfPorts;
    return 0;
}

// Returns 1 only when the port attributes cannot be read. Failing statistics still give 0, and the
// counters keep their former values.
int getFcPortData(FCHBA_ENTRY* e) {
    HBA_PORTATTRIBUTES p;
    memset(&p, 0, sizeof p);
    if (HBA_GetAdapterPortAttributes(e->hbaHandle, e->portIndex, &p) != HBA_STATUS_OK) {
        logDebug("fcahc: HBA_GetAdapterPortAttributes() Failed!\n");
        return 1;
    }
    memcpy(e->portWWN, p.PortWWN.wwn, 8);
    wwnText(e->portWWNText, e->portWWN);
    e->portFcId = p.PortFcId;
    e->portType = p.PortType;
    e->portState = p.PortState;
    memcpy(e->fabricName, p.FabricName.wwn, 8);
    copyField(e->portSymbolicName, p.PortSymbolicName);
    copyField(e->osDeviceName, p.OSDeviceName);
    e->portSupportedSpeed = p.PortSupportedSpeed;
    e->portSpeed = p.PortSpeed;
    e->portMaxFrameSize = p.PortMaxFrameSize;
    memcpy(e->supportedFc4Types, p.PortSupportedFc4Types.bits, 32);
    memcpy(e->activeFc4Types, p.PortActiveFc4Types.bits, 32);
    logDebug("fcahc: HBA_GetAdapterPortAttributes() PortState is [%d]\n",
             static_cast<int>(e->portState));
    HBA_PORTSTATISTICS s;
    memset(&s, 0, sizeof s);
    if (HBA_GetPortStatistics(e->hbaHandle, e->portIndex, &s) != HBA_STATUS_OK) {
        logDebug("fcahc: HBA_GetPortStatistics() Failed!\n");
    } else {
        logDebug("fcahc: HBA_GetPortStatistics() Completed Successfully!\n");
        // The statistics are walked as an array of 14 values starting at SecondsSinceLastReset,
        // which relies on these members lying one after another in the structure. A counter of -1
        // is one the adapter does not support, and it leaves the stored value alone.
        const HBA_INT64* counter = &s.SecondsSinceLastReset;
        for (int i = 0; i < 14; ++i)
            if (counter[i] != -1)
                e->counters[i] = counter[i];
    }
    return 0;
}

// Asks the vendor library for the PCI address, then looks up the slot for it. A failed request
// leaves pciDataRead at 0, so the next refresh tries again.
void getFcaPciInfo(FCHBA_ENTRY* e) {
    char path[zav::hba::kLibraryPathSize] = {};
    HBA_HANDLE vendor = 0;
    void* library = HBA_GetLibraryPath(e->adapterIndex, path, &vendor);
    logDebug("fcahc: librarypath from HBA_GetLibraryPath() is %s\n", path);
    logDebug("fcahc: hba_Handle SNIA HBAAPI() is 0x%x  ;  vendor-specific handle is 0x%x\n",
             e->hbaHandle, vendor);
    logDebug("fcahc: Calling getMorvikPCIInfo...\n");
    HBA_UINT32 subsystem = 0;
    HBA_UINT8 bus = 0, devFunc = 0, segment = 0;
    char message[128];
    if (getMorvikPCIInfo(library, vendor, &subsystem, &bus, &devFunc, &segment, message) != 0) {
        logDebug("fcahc: morvik access failed: %s", message);
        return;
    }
    logDebug("fcahc: morvik access success: %s", message);
    e->pciDataRead = 1;
    // A segment of 255 is stored as 0, so that the slot lookup, the firmware lookup and the
    // address text all use segment 0.
    e->segment = segment == 255 ? 0 : segment;
    e->bus = bus;
    e->devFunc = devFunc;
    e->subsystemId = subsystem;
    uint32_t slot = 0;
    // devFunc packs the device in its upper five bits and the function in the lower three: 0x0A is
    // device 1, function 2. When the lookup fails the slot number stays as it was.
    if (getPciSlotNumber(e->segment, e->bus, e->devFunc >> 3, e->devFunc & 7, &slot) == 0)
        e->slotNumber = slot;
    logDebug("fcahc: Slotnum is [%d]\n", static_cast<int>(e->slotNumber));
    logDebug("fcahc: KVRFC SubsystemID is [0x%08X]\n", e->subsystemId);
}

// The address is read once per entry; after a success the later refreshes skip the vendor call.
void getPciSlotNum(FCHBA_ENTRY* e) {
    if (!e->pciDataRead)
        getFcaPciInfo(e);
}

void dumpEntry(const FCHBA_ENTRY& e) {
    logDebug("fcahc: ===============================\n");
    logDebug("fcahc: Subystem ID:        0x%08X\n", e.subsystemId);
    logDebug("fcahc: Adapter Name:       %s\n", e.adapterName);
    logDebug("fcahc: Node WWN:           %s\n", e.nodeWWNText);
    logDebug("fcahc: Port WWN:           %s\n", e.portWWNText);
    logDebug("fcahc: Port State:         %u\n", e.portState);
    logDebug("fcahc: Slot Number:        %u\n", e.slotNumber);
}

// Gives consecutive entries to the ports of each adapter, in the order the HBA library numbers
// them. An adapter that cannot be opened or read still takes one entry, the same share kvrFca_init
// counts for such an adapter.
void updateFcHbaTable() {
    if (g_table == nullptr || g_entryCount == 0)
        return;
    int next = 0;
    for (int a = 0; a < g_adapterCount && next < g_entryCount; ++a) {
        FCHBA_ENTRY* e = &g_table[next];
        e->adapterIndex = static_cast<uint32_t>(a);
        if (openAdapter(e->adapterIndex, &e->hbaHandle, e->adapterName, sizeof e->adapterName) !=
            0) {
            logDebug("fcahc:updateFcHbaTable:  openAdapter() for FcaEntry %d Failed!\n", next);
            ++next;
            continue;
        }
        logDebug("fcahc:update:  getFcHbaData()...\n");
        if (getFcHbaData(e) != 0) {
            logDebug("fcahc:update:  getFcHbaData() for FcaEntry %d Failed!\n", next);
            HBA_CloseAdapter(e->hbaHandle);
            ++next;
            continue;
        }
        getPciSlotNum(e);
        // A non-empty version from SMBIOS replaces the one the HBA library reported. It is looked
        // up by the PCI address, so getPciSlotNum has to come before.
        if (const char* fw = SmbGetFwVersion(static_cast<uint16_t>(e->segment),
                                             static_cast<uint8_t>(e->bus),
                                             static_cast<uint8_t>(e->devFunc >> 3), 0);
            fw != nullptr && fw[0] != '\0')
            snprintf(e->firmwareVersion, sizeof e->firmwareVersion, "%s", fw);
        logDebug("fcahc:update:  Adapter [%d] has [%d] ports...\n", a,
                 static_cast<int>(e->numberOfPorts));
        // Kept apart because e moves on to other entries in the port loop, and the adapter must be
        // closed once after it.
        const uint32_t handle = e->hbaHandle;
        // The second bound protects the table when an adapter reports more ports now than it did
        // in kvrFca_init, since the table does not grow.
        for (uint32_t p = 0; p < e->numberOfPorts && next < g_entryCount; ++p) {
            e = &g_table[next];
            e->portIndex = p;
            if (g_firstLoad)
                e->initialPortState = kPortStateNone;
            logDebug("fcahc:update:  getFcPortData()...\n");
            if (getFcPortData(e) != 0)
                logDebug("fcahc:update: getFcPortData() for FcaEntry %d PortIndex %d Failed!\n",
                         next, static_cast<int>(p));
            dumpEntry(*e);
            ++next;
            // The next port starts as a copy of this one; only as far as the
            // table reaches, and keeping what that port itself remembers.
            if (p + 1 < e->numberOfPorts && next < g_entryCount) {
                // The copy carries the adapter's data to the next port, whose own data
                // getFcPortData then writes over it. Without saving initialPortState, the second
                // port would take over the start-up state of the first.
                uint32_t remembered = g_table[next].initialPortState;
                g_table[next] = *e;
                g_table[next].initialPortState = remembered;
            }
        }
        HBA_CloseAdapter(handle);
    }
}

// Fills the row from the entry, then inserts a new row or reports a changed status on an old one.
// Returns the row's condition, or -1 when the insert fails, which cannot raise the overall
// condition.
long load(netsnmp_container* container, FcaRow* row, FCHBA_ENTRY& e, long entryNumber,
          bool created) {
    char modelName[135];
    int converged = 0;
    // The converged mark is set but not cleared here, so once given it stays with the entry.
    row->model = getFcHbaModel(e.subsystemId, modelName, &converged);
    if (converged)
        e.converged = 1;
    snprintf(e.modelDescription, sizeof e.modelDescription, "%s", modelName);
    row->slot = static_cast<long>(e.slotNumber);
    snprintf(row->nodeWwn, sizeof row->nodeWwn, "%s", e.nodeWWNText);
    snprintf(row->serial, sizeof row->serial, "%s", e.serialNumber);
    snprintf(row->slotText, sizeof row->slotText, "Slot %d", static_cast<int>(e.slotNumber));
    snprintf(row->portWwn, sizeof row->portWwn, "%s", e.portWWNText);
    snprintf(row->firmware, sizeof row->firmware, "%s", e.firmwareVersion);
    snprintf(row->optionRom, sizeof row->optionRom, "%s", e.optionROMVersion);
    // Segment 0, bus 0x3b and devFunc 0x01 give "0000:3b:00.1".
    snprintf(row->pciAddress, sizeof row->pciAddress, "%04x:%02x:%02x.%1x", e.segment, e.bus,
             e.devFunc >> 3, e.devFunc & 7);

    // A port down since start-up counts as unknown until it has once been online.
    uint32_t state = e.portState;
    // For example, a port that is down (6) at the first load is reported as unknown, status 1 and
    // condition 1, which does not raise the overall 2. Once online it gives status 2 and condition
    // 2, and the start-up state becomes online. If it then goes down, state 6 passes through as
    // status 7 and condition 3.
    if (g_firstLoad) {
        e.initialPortState = e.portState;
        if (state == HBA_PORTSTATE_LINKDOWN)
            state = HBA_PORTSTATE_UNKNOWN;
    } else {
        if (e.portState == HBA_PORTSTATE_ONLINE)
            e.initialPortState = HBA_PORTSTATE_ONLINE;
        if (e.initialPortState == HBA_PORTSTATE_LINKDOWN)
            state = HBA_PORTSTATE_UNKNOWN;
    }
    logDebug("fcahc:  FC PortState Before Translating to Controller Status and Condition  is  "
             "[%d]\n",
             static_cast<int>(state));
    row->status = portStateToStatus(state);
    row->condition = statusToCondition(row->status);
    logDebug("fcahc:  FC PortState is  [%d], FcaHostCntlrStatus is  [%d], FcaHostCntlrCondition "
             "is  [%d]\n",
             static_cast<int>(state), static_cast<int>(row->status),
             static_cast<int>(row->condition));
    // A new row takes its current status as the previous one, so the first sight of a port sends
    // no trap.
    if (created) {
        if (zav::mib::insertRow(container, row)) {
            logDebug("fcahc:container:load:  container inserted\n");
            row->previousStatus = row->status;
        } else {
            return -1;
        }
    } else if (row->status != row->previousStatus) {
        logDebug("fcahc:container:load:  FCA StatusChg Detected.\n");
        DEBUGMSGTL(("fcahc", "SENDING FCA STATUS CHANGE TRAP...\n"));
        // The trap goes out while the load still holds the mutex. previousStatus is updated
        // afterwards, so later loads stay quiet until the status changes again.
        send_fca_trap(row, row->condition);
        row->previousStatus = row->status;
    }
    (void)entryNumber;
    return row->condition;
}

} // namespace

namespace zav::fca {

// The cases are the HBA API's port state numbers: 1 unknown, 2 online, 3 to 5 offline, bypassed
// and diagnostics, 6 link down, 7 error. Loopback (8) and values outside the list give 0, which
// statusToCondition turns into 4.
long portStateToStatus(uint32_t state) {
    switch (state) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 3:
    case 4:
    case 5:
        return 5;
    case 6:
        return 7;
    case 7:
        return 3;
    default:
        return 0;
    }
}

// The loader keeps the highest condition, so the order of these numbers matters. Statuses 0 and 3
// both end as 4 and outrank the 3 given for offline and link down.
long statusToCondition(long status) {
    switch (status) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 5:
    case 7:
        return 3;
    default:
        return 4;
    }
}

// Cuts trailing characters outside '!' to '}', which includes spaces, control characters and '~',
// then shrinks runs of spaces to one. "KV  12  " becomes "KV 12"; leading spaces shrink to a
// single one but do not vanish.
void normaliseText(char* text) {
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] < '!' || text[n - 1] > '}'))
        text[--n] = '\0';
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == ' ' && out > 0 && text[out - 1] == ' ')
            continue;
        // The text is rewritten in place, which works because out is never ahead of i.
        text[out++] = text[i];
    }
    text[out] = '\0';
}

// The table stays owned by this module, and the pointer is valid until kvrFca_backend_free. It is
// null with a count of 0 when there are no entries.
FCHBA_ENTRY* entries(int* count) {
    if (count != nullptr)
        *count = g_entryCount;
    return g_table;
}

// The pointer is just kept for container(); kvrFca_backend_free forgets it without freeing the
// container.
void setContainer(netsnmp_container* c) { g_container = c; }
netsnmp_container* container() { return g_container; }

} // namespace zav::fca

extern "C" {

// Returns -1 when the library cannot be loaded or the table cannot be allocated, and 0 otherwise,
// even with no adapter. It drops the old table pointer without freeing it, so kvrFca_backend_free
// must come before a second call.
int kvrFca_init(void) {
    g_table = nullptr;
    g_adapterCount = g_entryCount = 0;
    g_firstLoad = 1;
    // Initialising a mutex that is already initialised is undefined, so a repeated call keeps the
    // existing one.
    if (!g_mutexReady) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&g_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        g_mutexReady = true;
    }
    logDebug("fcahc:kvrFca_init:  Calling HBA_LoadLibrary()...\n");
    if (HBA_LoadLibrary() != 0) {
        logDebug("fcahc:init:  HBA_LoadLibrary() Failed!.\n");
        return -1;
    }
    logDebug("fcahc:init:  HBA_LoadLibrary() SUCCESS!\n");
    int adapters = static_cast<int>(HBA_GetNumberOfAdapters());
    // Starts with one entry per adapter, and the loop adds the ports beyond the first. Two
    // adapters with 1 and 2 ports give 2 + 0 + 1 = 3 entries.
    int entryCount = adapters;
    if (adapters > 0)
        logDebug("fcahc:init:  Found [%d] FCA Entries!\n", adapters);
    else
        logDebug("fcahc:init:  No FCA Entries Found!\n");
    for (int a = 0; a < adapters; ++a) {
        FCHBA_ENTRY probe;
        memset(&probe, 0, sizeof probe);
        if (openAdapter(static_cast<uint32_t>(a), &probe.hbaHandle, probe.adapterName,
                        sizeof probe.adapterName) != 0) {
            logDebug("fcahc:updateTable:  openAdapter() for FcaEntry %d Failed!\n", a);
            continue;
        }
        if (getFcHbaData(&probe) != 0)
            logDebug("fcahc:initTable:  getFcHbaData() for FcaEntry %d Failed!\n", a);
        else if (probe.numberOfPorts > 1)
            entryCount += static_cast<int>(probe.numberOfPorts) - 1;
        HBA_CloseAdapter(probe.hbaHandle);
    }
    logDebug("fcahc:init:  Total Adapters Found = [%d], Final Total FCA Entries Found = [%d].\n",
             adapters, entryCount);
    g_adapterCount = adapters;
    if (entryCount >= 1) {
        logDebug("fcahc:init:  Allocate Global FCHBA Table... \n");
        // calloc matters here: a zero pciDataRead requests the first PCI read, and an empty driver
        // name keeps an unfilled entry from matching in check_OS_FC_link.
        g_table = static_cast<FCHBA_ENTRY*>(calloc(static_cast<size_t>(entryCount),
                                                    sizeof(FCHBA_ENTRY)));
        if (g_table == nullptr) {
            logDebug("fcahc:init:  Failed to allocate mem for FCHBA Table!\n");
            return -1;
        }
        logDebug("fcahc:init:  Successful allocating mem for FCHBA Table!\n");
        g_entryCount = entryCount;
    }
    return 0;
}

// No load may be running at this point, since the table is freed and the mutex destroyed without
// taking the lock. Afterwards a load returns -1 because g_mutexReady is false.
void kvrFca_backend_free(void) {
    logDebug("fcahc:kvrFca_deinit:  HBA_FreeLibrary()...\n");
    HBA_FreeLibrary();
    if (g_table != nullptr) {
        logDebug("fcahc:  kvrFca_deinit():  Freeing global FCHbaTbl...\n");
        free(g_table);
        g_table = nullptr;
    }
    g_adapterCount = g_entryCount = 0;
    g_firstLoad = 0;
    g_container = nullptr;
    if (g_mutexReady) {
        pthread_mutex_destroy(&g_mutex);
        g_mutexReady = false;
    }
}

// Compares the operating system's list of FC links with the table and adjusts port states. A
// refresh that reads the port attributes overwrites these corrections, so this has to run after
// updateFcHbaTable in every load.
void check_OS_FC_link(void) {
    zav::host::HostCommand pipe;
    if (!pipe.startShell(kLinkCommand)) {
        logDebug("fcahc: check_OS_FC_link Unable to popen \n");
        return;
    }
    char line[512];
    while (pipe.readLine(line, sizeof line)) {
        char name[128] = {}, driver[128] = {}, link[128] = {}, uid[256] = {};
        // The widths leave room for the NUL in each buffer. Lines with fewer than four columns are
        // skipped.
        if (sscanf(line, "%127s %127s %127s %255s", name, driver, link, uid) < 4)
            continue;
        const char* colon = strchr(uid, ':');
        // A UID without its port WWN, or an entry without a driver name, matches nothing.
        if (colon == nullptr || colon[1] == '\0')
            continue;
        const char* wwn = colon + 1;
        for (int i = 0; i < g_entryCount; ++i) {
            FCHBA_ENTRY& e = g_table[i];
            // The entry's driver name must occur in the driver column and the listed port WWN in
            // the entry's hex text. strstr respects case, so the listed WWN matches only in lower
            // case and without separators.
            if (e.driverName[0] == '\0' || strstr(driver, e.driverName) == nullptr ||
                strstr(e.portWWNText, wwn) == nullptr)
                continue;
            logDebug("fcahc: check_OS_FC_link: Found matching WWN in OSFCLink output!\n");
            // The search runs in "link-up" for the column's text, so "link-up" counts as up and
            // "link-down" does not.
            bool linkUp = strstr("link-up", link) != nullptr;
            // An online port without a link becomes link down. Other states from 1 to 8 stay as
            // the adapter reported them, and a value outside that range, such as the 0 of an
            // unread entry, is replaced by what the system says.
            if (e.portState == HBA_PORTSTATE_ONLINE && !linkUp)
                e.portState = HBA_PORTSTATE_LINKDOWN;
            else if (e.portState < 1 || e.portState > 8)
                e.portState = linkUp ? HBA_PORTSTATE_ONLINE : HBA_PORTSTATE_LINKDOWN;
            // A line changes at most one entry, the first that matches.
            break;
        }
    }
}

int netsnmp_arch_fcahc_container_load(netsnmp_container* container) {
    logDebug("fcahc:container:load:  Container=%p\n", static_cast<void*>(container));
    logDebug("fcahc:  netsnmp_arch_fcahc_container_load()..\n");
    // Starts at 2, so rows with condition 1 leave the result alone. Rows with conditions 1, 2 and
    // 3 give 3.
    long overall = 2;
    if (!g_mutexReady || pthread_mutex_lock(&g_mutex) != 0) {
        logDebug("fcahc:  lock_fca_mutex() returned ERROR.\n");
        return -1;
    }
    if (g_adapterCount > 0)
        updateFcHbaTable();
    check_OS_FC_link();
    if (g_table == nullptr) {
        pthread_mutex_unlock(&g_mutex);
        return -1;
    }
    for (int n = 1; n <= g_entryCount; ++n) {
        logDebug("fca:container:load:  looking for FCHBA =%d\n", n);
        // An existing row is used again because its previousStatus is what the change check in
        // load() compares with.
        FcaRow* row = zav::mib::findRow<FcaRow>(container, {static_cast<oid>(n)});
        logDebug("fca:container:load:  Old entry=%p\n", static_cast<void*>(row));
        bool created = false;
        if (row != nullptr) {
            logDebug("fca:container:load: Re-Use old entry\n");
        } else {
            logDebug("fca:container:load:  Create new entry\n");
            row = zav::mib::createRow<FcaRow>({static_cast<oid>(n)});
            if (row == nullptr)
                continue;
            created = true;
        }
        long condition = load(container, row, g_table[n - 1], n, created);
        if (condition > overall)
            overall = condition;
        logDebug("fcahc: FcaCondition = %d\n", static_cast<int>(overall));
    }
    // Cleared after the loop, so that every row of the first load is treated as start-up.
    g_firstLoad = 0;
    kvrHostMibHealthStatusArray[13] = static_cast<unsigned char>(overall);
    kvrHostMibStatusArray[65] = static_cast<unsigned char>(overall);
    pthread_mutex_unlock(&g_mutex);
    logDebug("fcahc:container:load: Loaded a total of %d kvrFcaHost Entries.  entryCount is %d.\n",
             static_cast<int>(CONTAINER_SIZE(container)), g_entryCount);
    return 0;
}

// The first argument must point to an FcaRow whose index is set, because the entry number for the
// varbinds is read from it.
void send_fca_trap(const void* r, long condition) {
    const auto* row = static_cast<const FcaRow*>(r);
    const oid n = row->head.value[0];
    // The 0 before the last number is the place of the column. column(4) for entry 3 makes the
    // name end in 1.1.4.3.
    oid name[] = {1, 3, 6, 1, 4, 1, 232, 16, 2, 7, 1, 1, 0, n};
    const size_t len = sizeof name / sizeof name[0];
    netsnmp_variable_list* vars = nullptr;
    auto column = [&](oid c) {
        // One array serves for all varbinds, which works because net-snmp copies the name when a
        // variable is added.
        name[len - 2] = c;
        return name;
    };
    snmp_varlist_add_variable(&vars, column(11), len, ASN_OCTET_STR, row->slotText,
                              strlen(row->slotText));
    // ASN_INTEGER values are passed as long, so the index is converted before its address is
    // taken.
    long entry = static_cast<long>(n);
    snmp_varlist_add_variable(&vars, column(1), len, ASN_INTEGER, &entry, sizeof entry);
    snmp_varlist_add_variable(&vars, column(4), len, ASN_INTEGER, &row->status, sizeof row->status);
    snmp_varlist_add_variable(&vars, column(3), len, ASN_INTEGER, &row->model, sizeof row->model);
    snmp_varlist_add_variable(&vars, column(10), len, ASN_OCTET_STR, row->serial,
                              strlen(row->serial));
    snmp_varlist_add_variable(&vars, column(6), len, ASN_OCTET_STR, row->nodeWwn,
                              strlen(row->nodeWwn));
    snmp_varlist_add_variable(&vars, column(12), len, ASN_OCTET_STR, row->portWwn,
                              strlen(row->portWwn));
    logDebug("fcahc: Free varbind list...\n");
    // The condition is limited to its low three bits and multiplied by 4, so 2, 3 and 4 are sent
    // as 8, 12 and 16.
    zav::mib::sendTrap(16028, (condition & 7) * 4, vars, true);
    logDebug("fcahc: Done freeing varbind list...\n");
}
}
