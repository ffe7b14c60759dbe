// Container loads of the four iSCSI tables, each under the module lock, after
// the throttled refresh. The connection load also tells which connections
// came up or went and sends the traps.
#include "iscsiData.h"
#include "iscsiParse.h"
#include "kvriScsiRows.h"
#include "logging.h"
#include "mibPattern.h"

#include <cstring>

using namespace zav;
using namespace zav::iscsi;

namespace {

constexpr size_t kConnectionHealthSlot = 10;
constexpr int kTrapUp = 169001;
constexpr int kTrapGone = 169002;

// Baseline of the connection table: its first load fills it without traps;
// every later load reports each change.
bool g_connectionsBaselined = false;

// Lock and refresh; false (with its line logged) when there is nothing to
// load or the lock is held.
enum class Start { Go, NotInitialised, Locked };

Start startLoad(const char* table) {
    if (!iScsiInitialized) {
        logDebug("iscsi: %s:container:load: iScsiInitialized Not Set.  Nothing to do.\n", table);
        return Start::NotInitialised;
    }
    if (lock_iscsi_mutex() != 0) {
        logDebug("iscsi: %s:container:load: lock_iscsi_mutex() returned ERROR.\n", table);
        return Start::Locked;
    }
    get_all_iscsi_data();
    return Start::Go;
}

int endLoad(const char* table, size_t rows) {
    unlock_iscsi_mutex();
    logDebug("iscsi: %s:container:load: %d rows loaded\n", table, static_cast<int>(rows));
    return 0;
}

// Inserts a new row; a row whose index is taken is dropped and logged.
bool insertNew(netsnmp_container* container, void* row, const char* table) {
    if (row == nullptr) {
        logDebug("iscsi: %s:container:load: Unable to allocate a row\n", table);
        return false;
    }
    if (!mib::insertRow(container, row)) {
        logDebug("iscsi: %s:container:load: row index already taken, record left out\n", table);
        return false;
    }
    return true;
}

// The row of that index, or a new one inserted; nullptr when none can be.
template <class Row>
Row* reuseOrInsert(netsnmp_container* container, std::initializer_list<oid> index,
                   const char* table) {
    auto* row = mib::findRow<Row>(container, index);
    if (row != nullptr) {
        logDebug("iscsi:container:load: Re-Use old entry\n");
        return row;
    }
    row = mib::createRow<Row>(index);
    return insertNew(container, row, table) ? row : nullptr;
}

void fillConnection(ConnectionRow& row, const ConnectionRecord& c) {
    copyCut(row.adapterName, sizeof row.adapterName, c.adapterName);
    copyCut(row.targetName, sizeof row.targetName, c.targetName);
    copyCut(row.isid, sizeof row.isid, c.isid);
    row.connectionId = c.connectionId;
    row.state = c.state;
    row.localAddressType = c.localAddressType;
    copyCut(row.localAddress, sizeof row.localAddress, c.localAddress);
    row.remoteAddressType = c.remoteAddressType;
    copyCut(row.remoteAddress, sizeof row.remoteAddress, c.remoteAddress);
    row.maxRecvDataSegment = c.maxRecvDataSegment;
    row.maxTransmitDataSegment = c.maxTransmitDataSegment;
    row.headerDigest = c.headerDigest;
    row.dataDigest = c.dataDigest;
    row.ifMarker = c.ifMarker;
    row.ofMarker = c.ofMarker;
}

ConnectionRow* newConnectionRow(const ConnectionRecord& c) {
    auto* row = mib::createRow<ConnectionRow>(
        {c.adapterIndex, c.targetIndex, c.sessionIndex, c.connectionNumber});
    if (row != nullptr)
        fillConnection(*row, c);
    return row;
}

void trapWithAdapter(int trap, uint32_t adapterIndex) {
    char description[kTextSize] = "";
    adapterDescription(adapterIndex, description);
    kvrHostMibHealthStatusArray[kConnectionHealthSlot] = trap == kTrapUp ? 2 : 4;
    send_iscsi_trap(trap, description);
}

} // namespace

namespace zav::iscsi {
void resetConnectionBaseline() {
    g_connectionsBaselined = false;
}
} // namespace zav::iscsi

extern "C" {

int iscsiInstance_container_load(netsnmp_container* container) {
    const char* table = "iscsiInstance";
    Start start = startLoad(table);
    if (start != Start::Go)
        return start == Start::Locked ? -1 : 0;
    size_t rows = 0;
    for (const AdapterRecord& a : data().adapters) {
        if (a.index == 0) // a slot the list never filled
            continue;
        auto* row = reuseOrInsert<InstanceRow>(container, {a.index}, table);
        if (row == nullptr)
            continue;
        copyCut(row->description, sizeof row->description, a.description);
        copyCut(row->vendor, sizeof row->vendor, a.vendor);
        ++rows;
    }
    return endLoad(table, rows);
}

int iscsiPortal_container_load(netsnmp_container* container) {
    const char* table = "iscsiPortal";
    Start start = startLoad(table);
    if (start != Start::Go)
        return start == Start::Locked ? -1 : 0;
    size_t rows = 0;
    for (const PortalRecord& p : data().portals) {
        auto* row = reuseOrInsert<PortalRow>(container, {p.adapterIndex, p.portalNumber}, table);
        if (row == nullptr)
            continue;
        row->addressType = p.addressType;
        copyCut(row->address, sizeof row->address, p.address);
        ++rows;
    }
    return endLoad(table, rows);
}

int iscsiSession_container_load(netsnmp_container* container) {
    const char* table = "iscsiSession";
    Start start = startLoad(table);
    if (start != Start::Go)
        return start == Start::Locked ? -1 : 0;
    size_t rows = 0;
    for (SessionRecord& s : data().sessions) {
        auto* row = mib::createRow<SessionRow>({s.adapterIndex, s.targetIndex, s.sessionNumber});
        if (row != nullptr) {
            copyCut(row->adapterName, sizeof row->adapterName, s.adapterName);
            copyCut(row->targetName, sizeof row->targetName, s.targetName);
            copyCut(row->isid, sizeof row->isid, s.isid);
            row->tsih = s.tsih;
            row->initialR2T = s.initialR2T;
            row->immediateData = s.immediateData;
            row->maxOutstandingR2T = s.maxOutstandingR2T;
            row->maxBurstLength = s.maxBurstLength;
            row->dataSequenceInOrder = s.dataSequenceInOrder;
            row->dataPduInOrder = s.dataPduInOrder;
            row->errorRecoveryLevel = s.errorRecoveryLevel;
        }
        s.inContainer = insertNew(container, row, table) ? 1 : 0;
        rows += s.inContainer;
    }
    return endLoad(table, rows);
}

int iscsiConnection_container_load(netsnmp_container* container) {
    const char* table = "iscsiConnection";
    Start start = startLoad(table);
    if (start != Start::Go)
        return start == Start::Locked ? -1 : 0;
    std::vector<ConnectionRecord>& listed = data().connections;
    // A listing that failed tells nothing: the rows stay as they are.
    if (!data().connectionsListed) {
        unlock_iscsi_mutex();
        return 0;
    }
    if (!g_connectionsBaselined) {
        g_connectionsBaselined = true;
        size_t rows = 0;
        for (const ConnectionRecord& c : listed)
            rows += insertNew(container, newConnectionRow(c), table);
        return endLoad(table, rows);
    }

    // Sort first, change afterwards: every trap runs an event pass, and the
    // container must not change under a walk of it.
    std::vector<ConnectionRow*> held;
    mib::forEachRow<ConnectionRow>(container, [&](ConnectionRow& row) { held.push_back(&row); });
    std::vector<ConnectionKey> keys;
    keys.reserve(held.size());
    for (const ConnectionRow* row : held)
        keys.push_back({row->adapterName, row->targetName, row->isid, row->connectionId});
    std::vector<long> match = matchConnections(keys, listed);

    for (size_t r = 0; r < held.size(); ++r) {
        if (match[r] >= 0) {
            logDebug("iscsi:container:load: Entries matched. Re-Use old Container entry\n");
            fillConnection(*held[r], listed[static_cast<size_t>(match[r])]);
        }
    }
    for (size_t r = 0; r < held.size(); ++r) {
        if (match[r] >= 0)
            continue;
        uint32_t adapterIndex = static_cast<uint32_t>(held[r]->head.value[0]);
        CONTAINER_REMOVE(container, held[r]);
        free(held[r]);
        trapWithAdapter(kTrapGone, adapterIndex);
    }
    for (const ConnectionRecord& c : listed) {
        if (c.matched != 0)
            continue;
        if (insertNew(container, newConnectionRow(c), table))
            trapWithAdapter(kTrapUp, c.adapterIndex);
    }
    return endLoad(table, CONTAINER_SIZE(container));
}
}
