#include "kvrHostTables.h"

#include "data_access/hostOsData.h"
#include "hostCommand.h"
#include "logging.h"
#include "mibPattern.h"
#include "swInstalled.h"

#include <cstdio>
#include <cstring>

using namespace zav;

namespace {

constexpr u_char kIndexTypes[] = {ASN_INTEGER};
constexpr oid kZeroDotZero[] = {0, 0};
constexpr unsigned kNone = mib::kEmptyNoSuchInstance;

void copyCut(char* field, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

// ---------------------------------------------------------------- file systems

constexpr oid kFsOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 4, 1};

struct FsRow {
    mib::RowIndex<1> head;
    char text[255];
    long sizeMb;
    long usedMb;
    long percent;
};

constexpr mib::Column kFsColumns[] = {
    mib::index(1),
    mib::text<&FsRow::text>(2, kNone),
    mib::integer<&FsRow::sizeMb>(3),
    mib::integer<&FsRow::usedMb>(4),
    mib::integer<&FsRow::percent>(5),
    mib::constant(6, -1),
    mib::constant(7, -1),
    mib::constant(8, 2),
    mib::text<&FsRow::text>(9, kNone),
};

// ---------------------------------------------------------------- running software

constexpr oid kSwRunOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 6, 1};

struct SwRunRow {
    mib::RowIndex<1> head;
    char name[64];
    char worldId[32];
};

constexpr mib::Column kSwRunColumns[] = {
    mib::index(1),
    mib::text<&SwRunRow::name>(2),
    mib::constantText(3, ""),
    mib::constantText(4, ""),
    mib::noSuchInstance(5),
    mib::constant(6, 1),
    mib::constant(7, 2),
    mib::constant(8, 1),
    mib::constant(9, 1),
    mib::constant(10, 1),
    mib::noSuchInstance(11),
    mib::constant(12, 2),
    mib::constant(13, 1),
    mib::text<&SwRunRow::worldId>(14, kNone),
    mib::constant(15, 1),
};

constexpr oid kHrSwRunOid[] = {1, 3, 6, 1, 2, 1, 25, 4, 2};

struct HrSwRunRow {
    mib::RowIndex<1> head;
    char name[64];
    char path[128];
    char parameters[128];
};

constexpr mib::Column kHrSwRunColumns[] = {
    mib::index(1),
    mib::text<&HrSwRunRow::name>(2),
    mib::constantOid(3, kZeroDotZero),
    mib::text<&HrSwRunRow::path>(4),
    mib::text<&HrSwRunRow::parameters>(5),
    mib::constant(6, 4),
    mib::constant(7, 1),
};

// Reads "ps -cCu" and calls add for each world the tables keep. -1 when the
// command cannot be run or its header is not the expected one.
template <class Add>
int readWorlds(const char* who, const char* popenFailure, const char* headerFailure, Add add) {
    host::HostCommand ps;
    if (!ps.startShell("ps -cCu")) {
        if (strcmp(who, "swrun") == 0)
            logDebug("%s", popenFailure);
        else
            snmp_log(LOG_ERR, "%s", popenFailure);
        return -1;
    }
    char line[1024];
    int column = -1;
    if (ps.readLine(line, sizeof line))
        column = hostos::psCommandColumn(line);
    if (column < 0) {
        logDebug("%s", headerFailure);
        return -1;
    }
    int rc = 0;
    while (ps.readLine(line, sizeof line)) {
        hostos::PsLine world;
        if (!hostos::parsePsLine(line, column, &world))
            continue;
        if (!add(world)) {
            rc = -1;
            break;
        }
    }
    return rc;
}

// ---------------------------------------------------------------- installed software

constexpr oid kHrSwInstOid[] = {1, 3, 6, 1, 2, 1, 25, 6, 3};

struct HrSwInstRow {
    mib::RowIndex<1> head;
    char name[128];
    long type;
    uint8_t date[8];
};

constexpr mib::Column kHrSwInstColumns[] = {
    mib::index(1),
    mib::text<&HrSwInstRow::name>(2),
    mib::constantOid(3, kZeroDotZero),
    mib::integer<&HrSwInstRow::type>(4),
    mib::bytes<&HrSwInstRow::date>(5),
};

constexpr oid kSwVerOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 7, 2};

struct SwVerRow {
    mib::RowIndex<1> head;
    long status;
    long category;
    char name[128];
    char summary[256];
    uint8_t date[8];
    char directory[128];
    char version[128];
};

constexpr mib::Column kSwVerColumns[] = {
    mib::index(1),
    mib::integer<&SwVerRow::status>(2),
    mib::integer<&SwVerRow::category>(3),
    mib::text<&SwVerRow::name>(4),
    mib::text<&SwVerRow::summary>(5),
    mib::bytes<&SwVerRow::date>(6),
    mib::text<&SwVerRow::directory>(7),
    mib::text<&SwVerRow::version>(8),
    mib::text<&SwVerRow::version>(9),
};

struct ModuleMatch {
    const char* word;
    bool done;
};

void markLoadedModule(void* data, void* context) {
    auto* row = static_cast<SwVerRow*>(data);
    auto* match = static_cast<ModuleMatch*>(context);
    if (match->done || strstr(row->name, match->word) == nullptr)
        return;
    row->status = 2;
    row->category = 2;
    match->done = true;
}

// ---------------------------------------------------------------- tables

constexpr mib::TableSpec kFsTable = {
    .name = "kvrHoFileSysTable",
    .tableOid = kFsOid,
    .index = kIndexTypes,
    .columns = kFsColumns,
    .cacheTimeout = 120,
    .cacheMode = mib::kCacheRebuild,
    .load = kvrhost_arch_fsys_container_load,
};
constexpr mib::TableSpec kSwRunTable = {
    .name = "kvrHoSWRunningTable",
    .tableOid = kSwRunOid,
    .index = kIndexTypes,
    .columns = kSwRunColumns,
    .cacheTimeout = 120,
    .cacheMode = mib::kCacheRebuild,
    .load = netsnmp_arch_swrun_container_load,
};
constexpr mib::TableSpec kHrSwRunTable = {
    .name = "hrSWRunTable",
    .tableOid = kHrSwRunOid,
    .index = kIndexTypes,
    .columns = kHrSwRunColumns,
    .cacheTimeout = 120,
    .cacheMode = mib::kCacheRebuild,
    .load = netsnmp_arch_hrSWRun_container_load,
};
constexpr mib::TableSpec kHrSwInstTable = {
    .name = "hrSWInstalledTable",
    .tableOid = kHrSwInstOid,
    .index = kIndexTypes,
    .columns = kHrSwInstColumns,
    .cacheTimeout = 15,
    .cacheMode = mib::kCacheRebuildPreload,
    .load = hrSWInstalled_container_load,
};
constexpr mib::TableSpec kSwVerTable = {
    .name = "kvrHoSwVerTable",
    .tableOid = kSwVerOid,
    .index = kIndexTypes,
    .columns = kSwVerColumns,
    .cacheTimeout = 15,
    .cacheMode = mib::kCacheRebuildPreload,
    .load = swver_table_container_load,
};

} // namespace

extern "C" {

int kvrhost_arch_fsys_container_load(netsnmp_container* container) {
    host::HostCommand df;
    if (!df.startShell("df")) {
        fprintf(stderr, "filesys_table: Unable to popen \n");
        return -1;
    }
    char line[1024];
    int rc = 0;
    long index = 0;
    if (df.readLine(line, sizeof line)) { // header
        while (df.readLine(line, sizeof line)) {
            hostos::DfLine fs;
            if (!hostos::parseDfLine(line, &fs))
                continue;
            FsRow* row = mib::createRow<FsRow>({static_cast<oid>(index)});
            if (row == nullptr) {
                fprintf(stderr, "Unable to allocate an entry for filesys table !!\n");
                rc = -1;
                break;
            }
            ++index;
            char text[sizeof fs.name + sizeof fs.mount + 8];
            snprintf(text, sizeof text, "%s on %s", fs.name, fs.mount);
            copyCut(row->text, sizeof row->text, text);
            row->sizeMb = static_cast<long>(fs.sizeBytes / 1048576);
            row->usedMb = static_cast<long>(fs.usedBytes / 1024 / 1024);
            size_t plen = strlen(fs.percent);
            if (plen > 0)
                fs.percent[plen - 1] = '\0';
            row->percent = atol(fs.percent);
            CONTAINER_INSERT(container, row);
        }
    }
    return rc;
}

int netsnmp_arch_swrun_container_load(netsnmp_container* container) {
    long count = 0;
    int rc = readWorlds(
        "swrun", "swrun: Unable to popen\n",
        "swrun: Unexpected contents in popen buffer.  netsnmp_arch_swrun_container_load() "
        "Failed.\n",
        [&](const hostos::PsLine& world) {
            SwRunRow* row = mib::createRow<SwRunRow>({static_cast<oid>(count + 1)});
            if (row == nullptr) {
                logDebug("swrun: Unable to allocate entry for hrSWRun container");
                return false;
            }
            ++count;
            copyCut(row->name, sizeof row->name, world.worldName);
            snprintf(row->worldId, sizeof row->worldId, "%lu", world.worldId);
            CONTAINER_INSERT(container, row);
            return true;
        });
    if (rc == 0)
        logDebug("swrun: loaded %d sw running entries into the container\n",
                 static_cast<int>(count));
    return rc;
}

int netsnmp_arch_hrSWRun_container_load(netsnmp_container* container) {
    int count = 0;
    int rc = readWorlds(
        "hrSWRun", "hrSWRun_container: Unable to popen\n",
        "hrSWRun: Unexpected contents in popen buffer.  netsnmp_arch_hrSWRun_container_load() "
        "Failed.\n",
        [&](const hostos::PsLine& world) {
            HrSwRunRow* row = mib::createRow<HrSwRunRow>({static_cast<oid>(world.worldId)});
            if (row == nullptr) {
                logDebug("hrSWRun: Unable to allocate entry for hrSWRun container");
                return false;
            }
            copyCut(row->name, sizeof row->name, world.worldName);
            copyCut(row->path, sizeof row->path, world.command);
            copyCut(row->parameters, sizeof row->parameters, world.parameters);
            if (mib::insertRow(container, row)) // a world id seen twice keeps its first row
                ++count;
            return true;
        });
    if (rc == 0)
        logDebug("hrswrun: loaded %d sw running entries into the container\n", count);
    return rc;
}

int hrSWInstalled_container_load(netsnmp_container* container) {
    if (lock_swtbl_mutex() != 0) {
        logDebug("hrSWInst: lock_swtbl_mutex() returned ERROR.\n");
        return 0;
    }
    uint32_t count = 0;
    sw_installed_entry* entries = get_software_installed_table(&count);
    uint32_t loaded = 0;
    for (uint32_t i = 0; entries != nullptr && i < count; ++i) {
        const sw_installed_entry& sw = entries[i];
        HrSwInstRow* row = mib::createRow<HrSwInstRow>({i + 1});
        if (row == nullptr)
            break;
        char first[128];
        copyCut(first, sizeof first, sw.name);
        first[strcspn(first, " \t")] = '\0';
        copyCut(row->name, sizeof row->name, first);
        row->type = hostos::installedType(sw.vendor, sw.name);
        hostos::releaseDateToDateAndTime(sw.releaseDate, row->date);
        CONTAINER_INSERT(container, row);
        ++loaded;
    }
    unlock_swtbl_mutex();
    logDebug("hrSWInst: loaded %d hrSWInstalled entries for ESXi \n", static_cast<int>(loaded));
    return 0;
}

int swver_table_container_load(netsnmp_container* container) {
    if (lock_swtbl_mutex() != 0) {
        logDebug("kvrHoSwVerTbl: lock_swtbl_mutex() returned ERROR.\n");
        return 0;
    }
    uint32_t count = 0;
    sw_installed_entry* entries = get_software_installed_table(&count);
    if (entries != nullptr)
        logDebug("kvrHoSwVerTbl: Get SW Installed Table successful! swcount is [%d]\n",
                 static_cast<int>(count));
    long index = 0;
    for (uint32_t i = 0; entries != nullptr && i < count; ++i) {
        const sw_installed_entry& sw = entries[i];
        if (hostos::swVerExcluded(sw.name))
            continue;
        SwVerRow* row = mib::createRow<SwVerRow>({static_cast<oid>(index + 1)});
        if (row == nullptr)
            break;
        ++index;
        copyCut(row->name, sizeof row->name, sw.name);
        logDebug("kvrHoSwVerTblswver: Name[%s], length[%d] \n", row->name,
                 static_cast<int>(strlen(row->name)));
        copyCut(row->summary, sizeof row->summary, sw.summary[0] ? sw.summary : sw.description);
        copyCut(row->version, sizeof row->version, sw.version);
        logDebug("kvrHoSwVerTbl: version is [%s]\n", row->version);
        logDebug("kvrHoSwVerTbl: releaseDate is [%s]\n", sw.releaseDate);
        hostos::releaseDateToDateAndTime(sw.releaseDate, row->date);
        hostos::SwVerClass c = hostos::swVerClassify(sw.vendor, sw.name);
        row->status = c.status;
        row->category = c.category;
        copyCut(row->directory, sizeof row->directory, c.directory);
        CONTAINER_INSERT(container, row);
    }
    unlock_swtbl_mutex();

    host::HostCommand modules;
    if (!modules.startShell("localcli system module list")) {
        logDebug("swver: swver_table_container_load: Unable to popen \n");
    } else {
        char line[1024];
        while (modules.readLine(line, sizeof line)) {
            char word[256];
            // A blank line has no first word (an empty one would match every row).
            if (sscanf(line, "%255s", word) != 1)
                continue;
            ModuleMatch match = {word, false};
            CONTAINER_FOR_EACH(container, markLoadedModule, &match);
        }
        modules.finish();
    }
    logDebug("kvrHoSwVerTbl: loaded %d kvrHoSwVerTbl entries for ESXi \n", static_cast<int>(index));
    return 0;
}

void initialize_table_kvrHoFileSysTable(void) {
    mib::registerTable(kFsTable);
}

void initialize_table_kvrHoSWRunningTable(void) {
    mib::registerTable(kSwRunTable);
}

void initialize_table_hrSWRunTable(void) {
    mib::registerTable(kHrSwRunTable);
}

void initialize_table_hrSWInstalledTable(void) {
    mib::registerTable(kHrSwInstTable);
}

void initialize_table_kvrHoSwVerTable(void) {
    mib::registerTable(kSwVerTable);
}
}
