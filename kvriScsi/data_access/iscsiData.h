// The iSCSI back end: the four record arrays read from localcli, refreshed at
// most every 120 s, the module's error-checking mutex and the relations
// between records.
#pragma once

#include "iscsiRecords.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

extern "C" {
extern int iScsiInitialized;
extern uint32_t NumiScsiHost;

void iScsiInit(void);
void kvriScsi_deinit(void);
void get_all_iscsi_data(void);
int lock_iscsi_mutex(void);
int unlock_iscsi_mutex(void);
int getiScsiHbaCount(void);
void getiScsiHbaData(void);
void getiScsiPortals(void);
void getiScsiSessions(void);
void getiScsiConnections(void);
}

namespace zav::iscsi {

inline constexpr time_t kRefreshSeconds = 120;

// One line of input at a time, without its line feed; false at the end.
class LineSource {
  public:
    virtual ~LineSource() = default;
    virtual bool next(char* buf, size_t size) = 0;
};

struct Data {
    std::vector<AdapterRecord> adapters; // NumiScsiHost slots
    std::vector<PortalRecord> portals;
    std::vector<SessionRecord> sessions;
    std::vector<ConnectionRecord> connections;
    // True when the last connection listing ran to a clean exit, so an
    // empty array means that no connection is left (not that the command
    // failed).
    bool connectionsListed = false;
    time_t nextRefresh = 0;
};

Data& data();

// Relations, by equal names: the adapter's 1-based index, 0 for none; a
// connection's session is the one with the same adapter, target and ISID.
uint32_t adapterIndexByName(const std::vector<AdapterRecord>& adapters, const char* name);
uint32_t sessionIndexFor(const std::vector<SessionRecord>& sessions, const char* adapterName,
                         const char* targetName, const char* isid);

// Description of the adapter with this 1-based index; false (out untouched)
// for an index that no filled slot has.
bool adapterDescription(uint32_t index, char out[kTextSize]);

// The readers behind the refresh, over any line source.
// Fills empty slots from the adapter list and sets every listed slot's link
// flag; true when a slot was filled in this pass.
bool readAdapterList(LineSource& list, std::vector<AdapterRecord>& slots);
void readAdapterDetails(LineSource& get, AdapterRecord& adapter);
// Portal lines after the two header lines, at most limit records.
void readPortalList(LineSource& list, size_t limit, const std::vector<AdapterRecord>& adapters,
                    std::vector<PortalRecord>& out);
// Session and connection lists; false when a record could not be allocated.
bool readSessionList(LineSource& list, size_t limit, const std::vector<AdapterRecord>& adapters,
                     std::vector<SessionRecord>& out, bool* sawAdapterLine);
bool readConnectionList(LineSource& list, size_t limit, const std::vector<AdapterRecord>& adapters,
                        const std::vector<SessionRecord>& sessions,
                        std::vector<ConnectionRecord>& out, bool* sawAdapterLine);

// What tells one connection from another.
struct ConnectionKey {
    const char* adapterName;
    const char* targetName;
    const char* isid;
    uint32_t connectionId;
};

bool sameConnection(const ConnectionKey& held, const ConnectionRecord& listed);

// Change detection of the connection table: for every held connection the
// listed record it matches (marking that record), or -1 when it is gone.
// Listed records left unmarked are new.
std::vector<long> matchConnections(const std::vector<ConnectionKey>& held,
                                   std::vector<ConnectionRecord>& listed);

} // namespace zav::iscsi
