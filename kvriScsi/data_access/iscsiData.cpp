#include "iscsiData.h"

#include "hostCommand.h"
#include "iscsiParse.h"
#include "logging.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>

int iScsiInitialized = 0;
uint32_t NumiScsiHost = 0;

namespace zav::iscsi {

namespace {

constexpr const char* kLocalcli = "/sbin/localcli";
constexpr size_t kLineSize = 1024;
// A count from the host sizes the first allocation only up to this; the
// arrays grow with the records actually read.
constexpr size_t kReserveLimit = 1024;

Data g_data;
pthread_mutex_t g_mutex;
pthread_mutexattr_t g_mutexAttr;
bool g_mutexMade = false;

class CommandLines : public LineSource {
  public:
    explicit CommandLines(host::HostCommand& cmd) : m_cmd(cmd) {}
    bool next(char* buf, size_t size) override { return m_cmd.readLine(buf, size); }

  private:
    host::HostCommand& m_cmd;
};

template <class Record> bool reserveRecords(std::vector<Record>& v, long count) {
    try {
        v.reserve(static_cast<size_t>(count) < kReserveLimit ? static_cast<size_t>(count)
                                                             : kReserveLimit);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Count of a listing's "| wc -l" pipeline; false when it cannot be started.
bool listingCount(const char* command, long* count) {
    return host::commandNumber(command, count);
}

// Session and connection listings: a "| grep Adapter | wc -l" count, then
// the list itself, read up to the count.
struct CountedListing {
    const char* countCommand;
    const char* listCommand;
    const char* countFailed;
    const char* listFailed;
    const char* none;
    const char* allocFailed;
};

constexpr CountedListing kSessionListing = {
    "localcli iscsi session list | grep Adapter | wc -l",
    "localcli iscsi session list",
    "iScsiSession: Unable to popen localcli iscsi session list | grep Adapter | wc -l\n",
    "iScsiSession: Unable to popen localcli iscsi session list\n",
    "iscsiSession: No iScsi Sessions found. \n",
    "iscsiSession: Failed allocating memory for iScsiSession Table!\n",
};

constexpr CountedListing kConnectionListing = {
    "localcli iscsi session connection list | grep Adapter | wc -l",
    "localcli iscsi session connection list",
    "iScsiConnection: Unable to popen localcli iscsi session connection list | grep Adapter | "
    "wc -l \n",
    "iScsiConnection: Unable to popen localcli iscsi session connection list\n",
    "iscsiConnection:  No iScsi Connections found. \n",
    "iscsiConnectionn: Failed allocating memory for iScsiConnection Table!\n",
};

// The list's exit status, -1 when it was not run or its records could not
// be allocated (out is then empty).
template <class Record, class Read>
int readCountedList(const CountedListing& l, bool listWhenNone, std::vector<Record>& out, bool* saw,
                    Read read, long* counted = nullptr) {
    long count = 0;
    if (!listingCount(l.countCommand, &count)) {
        logDebug("%s", l.countFailed);
        return -1;
    }
    if (count < 1) {
        logDebug("%s", l.none);
        count = 0;
        if (!listWhenNone)
            return -1;
    }
    if (counted != nullptr)
        *counted = count;
    host::HostCommand list;
    if (!list.startShell(l.listCommand)) {
        logDebug("%s", l.listFailed);
        return -1;
    }
    CommandLines lines(list);
    bool ok = reserveRecords(out, count) && read(lines, static_cast<size_t>(count), saw);
    int status = list.finish();
    if (!ok) {
        out.clear();
        logDebug("%s", l.allocFailed);
        return -1;
    }
    return status;
}

} // namespace

Data& data() {
    return g_data;
}

uint32_t adapterIndexByName(const std::vector<AdapterRecord>& adapters, const char* name) {
    for (const AdapterRecord& a : adapters)
        if (a.index != 0 && strcmp(a.name, name) == 0)
            return a.index;
    return 0;
}

uint32_t sessionIndexFor(const std::vector<SessionRecord>& sessions, const char* adapterName,
                         const char* targetName, const char* isid) {
    for (const SessionRecord& s : sessions)
        if (strcmp(s.adapterName, adapterName) == 0 && strcmp(s.targetName, targetName) == 0 &&
            strcmp(s.isid, isid) == 0)
            return s.sessionNumber;
    return 0;
}

bool adapterDescription(uint32_t index, char out[kTextSize]) {
    if (index < 1 || index > g_data.adapters.size())
        return false;
    const AdapterRecord& a = g_data.adapters[index - 1];
    if (a.index == 0)
        return false;
    copyCut(out, kTextSize, a.description);
    return true;
}

bool readAdapterList(LineSource& list, std::vector<AdapterRecord>& slots) {
    char line[kLineSize];
    if (!list.next(line, sizeof line))
        return false;
    size_t column = descriptionColumn(line);
    list.next(line, sizeof line); // the separator
    bool filled = false;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!list.next(line, sizeof line))
            break;
        AdapterLine entry;
        if (!parseAdapterLine(line, column, &entry))
            continue;
        AdapterRecord& slot = slots[i];
        if (slot.index == 0) {
            slot.index = static_cast<uint32_t>(i + 1);
            copyCut(slot.name, sizeof slot.name, entry.name);
            copyCut(slot.driver, sizeof slot.driver, entry.driver);
            copyCut(slot.description, sizeof slot.description, entry.description);
            filled = true;
        } else {
            logDebug("iscsi:getiScsiHbaData: old entry [hbaIndex %d], updating linkStatus \n",
                     static_cast<int>(slot.index));
        }
        slot.link = strstr(entry.state, "online") != nullptr ? 1 : 0;
    }
    return filled;
}

void readAdapterDetails(LineSource& get, AdapterRecord& adapter) {
    AdapterGetScan scan(adapter.name, adapter.vendor, sizeof adapter.vendor, adapter.driverVersion,
                        sizeof adapter.driverVersion);
    char line[kLineSize];
    while (get.next(line, sizeof line))
        scan.feed(line);
}

void readPortalList(LineSource& list, size_t limit, const std::vector<AdapterRecord>& adapters,
                    std::vector<PortalRecord>& out) {
    char line[kLineSize];
    for (int skip = 0; skip < 2; ++skip)
        if (!list.next(line, sizeof line))
            return;
    while (out.size() < limit && list.next(line, sizeof line)) {
        PortalRecord portal;
        if (!parsePortalLine(line, &portal))
            continue;
        portal.portalNumber = static_cast<uint32_t>(out.size() + 1);
        portal.adapterIndex = adapterIndexByName(adapters, portal.adapterName);
        out.push_back(portal);
    }
}

bool readSessionList(LineSource& list, size_t limit, const std::vector<AdapterRecord>& adapters,
                     std::vector<SessionRecord>& out, bool* sawAdapterLine) {
    SessionListReader reader(limit);
    char line[kLineSize];
    bool ok = true;
    while (ok && list.next(line, sizeof line))
        ok = reader.feed(line);
    for (SessionRecord& s : reader.records())
        s.adapterIndex = adapterIndexByName(adapters, s.adapterName);
    out = std::move(reader.records());
    *sawAdapterLine = reader.sawAdapterLine();
    return ok;
}

bool readConnectionList(LineSource& list, size_t limit, const std::vector<AdapterRecord>& adapters,
                        const std::vector<SessionRecord>& sessions,
                        std::vector<ConnectionRecord>& out, bool* sawAdapterLine) {
    ConnectionListReader reader(limit);
    char line[kLineSize];
    bool ok = true;
    while (ok && list.next(line, sizeof line))
        ok = reader.feed(line);
    for (ConnectionRecord& c : reader.records()) {
        c.adapterIndex = adapterIndexByName(adapters, c.adapterName);
        c.sessionIndex = sessionIndexFor(sessions, c.adapterName, c.targetName, c.isid);
    }
    out = std::move(reader.records());
    *sawAdapterLine = reader.sawAdapterLine();
    return ok;
}

bool sameConnection(const ConnectionKey& held, const ConnectionRecord& listed) {
    return held.connectionId == listed.connectionId &&
           strcmp(held.adapterName, listed.adapterName) == 0 &&
           strcmp(held.targetName, listed.targetName) == 0 && strcmp(held.isid, listed.isid) == 0;
}

std::vector<long> matchConnections(const std::vector<ConnectionKey>& held,
                                   std::vector<ConnectionRecord>& listed) {
    std::vector<long> match(held.size(), -1);
    for (ConnectionRecord& c : listed)
        c.matched = 0;
    for (size_t r = 0; r < held.size(); ++r) {
        for (size_t i = 0; i < listed.size(); ++i) {
            if (listed[i].matched == 0 && sameConnection(held[r], listed[i])) {
                listed[i].matched = 1;
                match[r] = static_cast<long>(i);
                break;
            }
        }
    }
    return match;
}

} // namespace zav::iscsi

using namespace zav;
using namespace zav::iscsi;

extern "C" {

int lock_iscsi_mutex(void) {
    int rc = g_mutexMade ? pthread_mutex_lock(&g_mutex) : EINVAL;
    if (rc != 0)
        logDebug("iscsi: Error locking mutex [%s]\n", strerror(rc));
    return rc;
}

int unlock_iscsi_mutex(void) {
    int rc = g_mutexMade ? pthread_mutex_unlock(&g_mutex) : EINVAL;
    if (rc != 0)
        logDebug("iscsi: Error unlocking mutex [%s]\n", strerror(rc));
    return rc;
}

int getiScsiHbaCount(void) {
    long lines = 0;
    if (!listingCount("localcli iscsi adapter list | wc -l", &lines)) {
        logDebug("iscsihba:getiScsiHbaCount: Unable to popen localcli iscsi adapter list\n");
        return 0;
    }
    long count = lines - 2;
    if (count <= 0) {
        logDebug("iscsihba:getiScsiHbaCount:  No iScsi adapters found. \n");
        return 0;
    }
    return static_cast<int>(count);
}

void getiScsiHbaData(void) {
    host::HostCommand list;
    if (!list.startShell("localcli iscsi adapter list")) {
        logDebug("iscsihba:getiScsiHbaData: Unable to popen localcli iscsi adapter list\n");
        return;
    }
    CommandLines lines(list);
    bool filled = readAdapterList(lines, g_data.adapters);
    list.finish();
    if (!filled)
        return;
    for (AdapterRecord& adapter : g_data.adapters) {
        if (adapter.index == 0)
            continue;
        // The name comes from the host's output: it goes to localcli as one
        // argument, never through a shell.
        const char* argv[] = {kLocalcli, "iscsi", "adapter", "get", "-A", adapter.name, nullptr};
        host::HostCommand get;
        if (!get.startArgv(argv)) {
            logDebug("iScsihba: Unable to popen file localcli iscsi adapter get -A vmhbaXX\n");
            return;
        }
        CommandLines out(get);
        readAdapterDetails(out, adapter);
        get.finish();
    }
}

void getiScsiPortals(void) {
    long lines = 0;
    if (!listingCount("localcli iscsi adapter target portal list | wc -l", &lines)) {
        logDebug("iScsiPortal: Unable to popen localcli iscsi adapter target portal list wc -l\n");
        g_data.portals.clear();
        return;
    }
    g_data.portals.clear();
    long count = lines - 2;
    if (count < 1) {
        logDebug("iscsiPortal:  No iScsi Portals found. \n");
        return;
    }
    host::HostCommand list;
    if (!list.startShell("localcli iscsi adapter target portal list")) {
        logDebug("iScsiPortal: Unable to popen localcli iscsi adapter target portal list\n");
        return;
    }
    if (!reserveRecords(g_data.portals, count)) {
        logDebug("iscsiPortal: Failed allocating memory for iSCSiPortal Table!\n");
        return;
    }
    CommandLines out(list);
    try {
        readPortalList(out, static_cast<size_t>(count), g_data.adapters, g_data.portals);
    } catch (const std::bad_alloc&) {
        g_data.portals.clear();
        logDebug("iscsiPortal: Failed allocating memory for iSCSiPortal Table!\n");
    }
    list.finish();
}

void getiScsiSessions(void) {
    g_data.sessions.clear();
    bool saw = false;
    readCountedList(kSessionListing, false, g_data.sessions, &saw,
                    [](LineSource& out, size_t limit, bool* sawAdapter) {
                        return readSessionList(out, limit, g_data.adapters, g_data.sessions,
                                               sawAdapter);
                    });
}

void getiScsiConnections(void) {
    g_data.connections.clear();
    // Listed also after a count of 0: a clean listing without records is how
    // the loss of the last connection shows. Records after a count of 0 mean
    // the list changed in between: nothing is known then, as when the
    // command fails.
    bool saw = false;
    long count = 0;
    int status = readCountedList(
        kConnectionListing, true, g_data.connections, &saw,
        [](LineSource& out, size_t limit, bool* sawAdapter) {
            return readConnectionList(out, limit, g_data.adapters, g_data.sessions,
                                      g_data.connections, sawAdapter);
        },
        &count);
    g_data.connectionsListed = status == 0 && (count > 0 || !saw);
    if (status != 0)
        g_data.connections.clear();
}

void get_all_iscsi_data(void) {
    time_t now = time(nullptr);
    if (now < g_data.nextRefresh) {
        logDebug("iscsi: get_all_iscsi_data:  curr time still less than timeToRefresh.  "
                 "returning...\n");
        return;
    }
    g_data.nextRefresh = now + kRefreshSeconds;
    getiScsiHbaData();
    getiScsiPortals();
    getiScsiSessions();
    getiScsiConnections();
}

void iScsiInit(void) {
    if (iScsiInitialized) {
        get_all_iscsi_data();
        return;
    }
    if (!g_mutexMade) {
        pthread_mutexattr_init(&g_mutexAttr);
        pthread_mutexattr_settype(&g_mutexAttr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&g_mutex, &g_mutexAttr);
        g_mutexMade = true;
    }
    int count = getiScsiHbaCount();
    if (count >= 1) {
        try {
            g_data.adapters.assign(static_cast<size_t>(count), AdapterRecord{});
        } catch (const std::bad_alloc&) {
            logDebug("iscsihba: Failed allocating memory for iSCSiHba Table!\n");
            g_data.adapters.clear();
        }
    }
    if (g_data.adapters.empty()) {
        logDebug("iscsihba: iScsi Initialize Failed.\n");
        return;
    }
    NumiScsiHost = static_cast<uint32_t>(g_data.adapters.size());
    iScsiInitialized = 1;
    get_all_iscsi_data();
}

void kvriScsi_deinit(void) {
    if (g_mutexMade) {
        pthread_mutex_destroy(&g_mutex);
        pthread_mutexattr_destroy(&g_mutexAttr);
        g_mutexMade = false;
    }
    g_data.adapters.clear();
    NumiScsiHost = 0;
    iScsiInitialized = 0;
    g_data.portals.clear();
    g_data.sessions.clear();
    g_data.connections.clear();
    g_data.connectionsListed = false;
    g_data.nextRefresh = 0;
}
}
