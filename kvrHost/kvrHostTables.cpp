#include "kvrHostTables.h"

#include "data_access/hostOsData.h"
#include "logging.h"
#include "mibPattern.h"
#include "swInstalled.h"

#include <cstdio>
#include <cstring>

using namespace zav;

namespace {

constexpr u_char kIndexTypes[] = {ASN_INTEGER};
constexpr oid kZeroDotZero[] = {0, 0};

void freeRow(void* row) {
    free(row);
}

int setText(netsnmp_variable_list* var, const char* text) {
    snmp_set_var_typed_value(var, ASN_OCTET_STR, text, strlen(text));
    return SNMP_ERR_NOERROR;
}

// Empty texts of some columns answer noSuchInstance.
int setTextOrNone(netsnmp_variable_list* var, const char* text) {
    return text[0] == '\0' ? SNMP_NOSUCHINSTANCE : setText(var, text);
}

int setInt(netsnmp_variable_list* var, long value) {
    snmp_set_var_typed_integer(var, ASN_INTEGER, value);
    return SNMP_ERR_NOERROR;
}

void copyCut(char* field, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

// ---------------------------------------------------------------- file systems

constexpr const char* kFsTable = "kvrHoFileSysTable";
constexpr oid kFsOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 4, 1};

struct FsRow {
    mib::IntIndexRow head;
    char text[255];
    long sizeMb;
    long usedMb;
    long percent;
};

int fsColumn(void* data, unsigned column, netsnmp_variable_list* var) {
    auto* row = static_cast<FsRow*>(data);
    switch (column) {
    case 1:
        return setInt(var, static_cast<long>(row->head.indexValue));
    case 2:
    case 9:
        return setTextOrNone(var, row->text);
    case 3:
        return setInt(var, row->sizeMb);
    case 4:
        return setInt(var, row->usedMb);
    case 5:
        return setInt(var, row->percent);
    case 6:
    case 7:
        return setInt(var, -1);
    case 8:
        return setInt(var, 2);
    default:
        return SNMP_NOSUCHOBJECT;
    }
}

// ---------------------------------------------------------------- running software

constexpr const char* kSwRunTable = "kvrHoSWRunningTable";
constexpr oid kSwRunOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 6, 1};

struct SwRunRow {
    mib::IntIndexRow head;
    char name[64];
    char worldId[32];
};

int swRunColumn(void* data, unsigned column, netsnmp_variable_list* var) {
    auto* row = static_cast<SwRunRow*>(data);
    switch (column) {
    case 1:
        return setInt(var, static_cast<long>(row->head.indexValue));
    case 2:
        return setText(var, row->name);
    case 3:
    case 4:
        return setText(var, "");
    case 5:
    case 11:
        return SNMP_NOSUCHINSTANCE;
    case 6:
    case 8:
    case 9:
    case 10:
    case 13:
    case 15:
        return setInt(var, 1);
    case 7:
    case 12:
        return setInt(var, 2);
    case 14:
        return setTextOrNone(var, row->worldId);
    default:
        return SNMP_NOSUCHOBJECT;
    }
}

constexpr const char* kHrSwRunTable = "hrSWRunTable";
constexpr oid kHrSwRunOid[] = {1, 3, 6, 1, 2, 1, 25, 4, 2};

struct HrSwRunRow {
    mib::IntIndexRow head;
    char name[64];
    char path[128];
    char parameters[128];
};

int hrSwRunColumn(void* data, unsigned column, netsnmp_variable_list* var) {
    auto* row = static_cast<HrSwRunRow*>(data);
    switch (column) {
    case 1:
        return setInt(var, static_cast<long>(row->head.indexValue));
    case 2:
        return setText(var, row->name);
    case 3:
        snmp_set_var_typed_value(var, ASN_OBJECT_ID, kZeroDotZero, sizeof kZeroDotZero);
        return SNMP_ERR_NOERROR;
    case 4:
        return setText(var, row->path);
    case 5:
        return setText(var, row->parameters);
    case 6:
        return setInt(var, 4);
    case 7:
        return setInt(var, 1);
    default:
        return SNMP_NOSUCHOBJECT;
    }
}

// Reads "ps -cCu" and calls add for each world the tables keep. -1 when the
// command cannot be run or its header is not the expected one.
template <class Add>
int readWorlds(const char* who, const char* popenFailure, const char* headerFailure, Add add) {
    FILE* pipe = popen("ps -cCu", "r");
    if (pipe == nullptr) {
        if (strcmp(who, "swrun") == 0)
            logDebug("%s", popenFailure);
        else
            snmp_log(LOG_ERR, "%s", popenFailure);
        return -1;
    }
    char line[1024];
    int column = -1;
    if (fgets(line, sizeof line, pipe) != nullptr)
        column = hostos::psCommandColumn(line);
    if (column < 0) {
        logDebug("%s", headerFailure);
        pclose(pipe);
        return -1;
    }
    int rc = 0;
    while (fgets(line, sizeof line, pipe) != nullptr) {
        hostos::PsLine world;
        if (!hostos::parsePsLine(line, column, &world))
            continue;
        if (!add(world)) {
            rc = -1;
            break;
        }
    }
    pclose(pipe);
    return rc;
}

// ---------------------------------------------------------------- installed software

constexpr const char* kHrSwInstTable = "hrSWInstalledTable";
constexpr oid kHrSwInstOid[] = {1, 3, 6, 1, 2, 1, 25, 6, 3};

struct HrSwInstRow {
    mib::IntIndexRow head;
    char name[128];
    long type;
    uint8_t date[8];
};

int hrSwInstColumn(void* data, unsigned column, netsnmp_variable_list* var) {
    auto* row = static_cast<HrSwInstRow*>(data);
    switch (column) {
    case 1:
        return setInt(var, static_cast<long>(row->head.indexValue));
    case 2:
        return setText(var, row->name);
    case 3:
        snmp_set_var_typed_value(var, ASN_OBJECT_ID, kZeroDotZero, sizeof kZeroDotZero);
        return SNMP_ERR_NOERROR;
    case 4:
        return setInt(var, row->type);
    case 5:
        snmp_set_var_typed_value(var, ASN_OCTET_STR, row->date, sizeof row->date);
        return SNMP_ERR_NOERROR;
    default:
        return SNMP_NOSUCHOBJECT;
    }
}

constexpr const char* kSwVerTable = "kvrHoSwVerTable";
constexpr oid kSwVerOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 7, 2};

struct SwVerRow {
    mib::IntIndexRow head;
    long status;
    long category;
    char name[128];
    char summary[256];
    uint8_t date[8];
    char directory[128];
    char version[128];
};

int swVerColumn(void* data, unsigned column, netsnmp_variable_list* var) {
    auto* row = static_cast<SwVerRow*>(data);
    switch (column) {
    case 1:
        return setInt(var, static_cast<long>(row->head.indexValue));
    case 2:
        return setInt(var, row->status);
    case 3:
        return setInt(var, row->category);
    case 4:
        return setText(var, row->name);
    case 5:
        return setText(var, row->summary);
    case 6:
        snmp_set_var_typed_value(var, ASN_OCTET_STR, row->date, sizeof row->date);
        return SNMP_ERR_NOERROR;
    case 7:
        return setText(var, row->directory);
    case 8:
    case 9:
        return setText(var, row->version);
    default:
        return SNMP_NOSUCHOBJECT;
    }
}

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

// ---------------------------------------------------------------- net-snmp glue

#define ZAV_TABLE_GLUE(id, tableName, load, getter)                                                \
    int id##_cache_load(netsnmp_cache* cache, void*) {                                             \
        return mib::cacheLoad(cache, tableName, load);                                             \
    }                                                                                              \
    void id##_cache_free(netsnmp_cache* cache, void*) {                                            \
        mib::cacheFree(cache, tableName, freeRow);                                                 \
    }                                                                                              \
    int id##_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,                          \
                     netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {        \
        return mib::handleTableGet(reqinfo, requests, tableName, getter);                          \
    }

ZAV_TABLE_GLUE(kvrHoFileSysTable, kFsTable, kvrhost_arch_fsys_container_load, fsColumn)
ZAV_TABLE_GLUE(kvrHoSWRunningTable, kSwRunTable, netsnmp_arch_swrun_container_load, swRunColumn)
ZAV_TABLE_GLUE(hrSWRunTable, kHrSwRunTable, netsnmp_arch_hrSWRun_container_load, hrSwRunColumn)
ZAV_TABLE_GLUE(hrSWInstalledTable, kHrSwInstTable, hrSWInstalled_container_load, hrSwInstColumn)
ZAV_TABLE_GLUE(kvrHoSwVerTable, kSwVerTable, swver_table_container_load, swVerColumn)

void registerOne(const char* name, const oid* tableOid, size_t len, unsigned maxColumn, int timeout,
                 int flags, NetsnmpCacheLoad* load, NetsnmpCacheFree* free,
                 Netsnmp_Node_Handler* handler) {
    mib::TableDef def = {name,    tableOid, len,  kIndexTypes, 1,       1,      maxColumn,
                         timeout, flags,    load, free,        handler, nullptr};
    mib::registerTable(def);
}

} // namespace

extern "C" {

int kvrhost_arch_fsys_container_load(netsnmp_container* container) {
    FILE* pipe = popen("df", "r");
    if (pipe == nullptr) {
        fprintf(stderr, "filesys_table: Unable to popen \n");
        return -1;
    }
    char line[1024];
    int rc = 0;
    long index = 0;
    if (fgets(line, sizeof line, pipe) != nullptr) { // header
        while (fgets(line, sizeof line, pipe) != nullptr) {
            hostos::DfLine fs;
            if (!hostos::parseDfLine(line, &fs))
                continue;
            FsRow* row = mib::createIntIndexRow<FsRow>(index);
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
    pclose(pipe);
    return rc;
}

int netsnmp_arch_swrun_container_load(netsnmp_container* container) {
    long count = 0;
    int rc = readWorlds(
        "swrun", "swrun: Unable to popen\n",
        "swrun: Unexpected contents in popen buffer.  netsnmp_arch_swrun_container_load() "
        "Failed.\n",
        [&](const hostos::PsLine& world) {
            SwRunRow* row = mib::createIntIndexRow<SwRunRow>(count + 1);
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
            HrSwRunRow* row = mib::createIntIndexRow<HrSwRunRow>(static_cast<long>(world.worldId));
            if (row == nullptr) {
                logDebug("hrSWRun: Unable to allocate entry for hrSWRun container");
                return false;
            }
            copyCut(row->name, sizeof row->name, world.worldName);
            copyCut(row->path, sizeof row->path, world.command);
            copyCut(row->parameters, sizeof row->parameters, world.parameters);
            if (CONTAINER_INSERT(container, row) != 0)
                free(row); // a world id seen twice keeps its first row
            else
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
        HrSwInstRow* row = mib::createIntIndexRow<HrSwInstRow>(i + 1);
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
        SwVerRow* row = mib::createIntIndexRow<SwVerRow>(index + 1);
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

    FILE* pipe = popen("localcli system module list", "r");
    if (pipe == nullptr) {
        logDebug("swver: swver_table_container_load: Unable to popen \n");
    } else {
        char line[1024];
        while (fgets(line, sizeof line, pipe) != nullptr) {
            char word[256];
            // A blank line has no first word (an empty one would match every row).
            if (sscanf(line, "%255s", word) != 1)
                continue;
            ModuleMatch match = {word, false};
            CONTAINER_FOR_EACH(container, markLoadedModule, &match);
        }
        pclose(pipe);
    }
    logDebug("kvrHoSwVerTbl: loaded %d kvrHoSwVerTbl entries for ESXi \n", static_cast<int>(index));
    return 0;
}

void initialize_table_kvrHoFileSysTable(void) {
    registerOne(kFsTable, kFsOid, OID_LENGTH(kFsOid), 9, 120, mib::kCacheRebuild,
                kvrHoFileSysTable_cache_load, kvrHoFileSysTable_cache_free,
                kvrHoFileSysTable_handler);
}

void initialize_table_kvrHoSWRunningTable(void) {
    registerOne(kSwRunTable, kSwRunOid, OID_LENGTH(kSwRunOid), 15, 120, mib::kCacheRebuild,
                kvrHoSWRunningTable_cache_load, kvrHoSWRunningTable_cache_free,
                kvrHoSWRunningTable_handler);
}

void initialize_table_hrSWRunTable(void) {
    registerOne(kHrSwRunTable, kHrSwRunOid, OID_LENGTH(kHrSwRunOid), 7, 120, mib::kCacheRebuild,
                hrSWRunTable_cache_load, hrSWRunTable_cache_free, hrSWRunTable_handler);
}

void initialize_table_hrSWInstalledTable(void) {
    registerOne(kHrSwInstTable, kHrSwInstOid, OID_LENGTH(kHrSwInstOid), 5, 15,
                mib::kCacheRebuildPreload, hrSWInstalledTable_cache_load,
                hrSWInstalledTable_cache_free, hrSWInstalledTable_handler);
}

void initialize_table_kvrHoSwVerTable(void) {
    registerOne(kSwVerTable, kSwVerOid, OID_LENGTH(kSwVerOid), 9, 15, mib::kCacheRebuildPreload,
                kvrHoSwVerTable_cache_load, kvrHoSwVerTable_cache_free, kvrHoSwVerTable_handler);
}
}
