#include "entityMIB.h"

#include "channel.h"
#include "data_access/entityData.h"
#include "entitySettings.h"
#include "hostFlags.h"
#include "logging.h"
#include "mibPattern.h"
#include "smbios.h"
#include "vnicDefaults.h"

#include <cstdlib>
#include <cstring>

using namespace zav;

namespace {

constexpr u_char kIndex[] = {ASN_INTEGER};
constexpr oid kZeroDotZero[] = {0, 0};

// ---------------------------------------------------------------- physical

constexpr oid kPhysicalOid[] = {1, 3, 6, 1, 2, 1, 47, 1, 1, 1};

struct PhysicalRow {
    mib::RowIndex<1> head;
    char descr[sizeof entity::PhysicalTexts::descr];
    char firmwareRev[sizeof entity::PhysicalTexts::firmwareRev];
    char serial[sizeof entity::PhysicalTexts::serial];
    char mfgName[sizeof entity::PhysicalTexts::mfgName];
    char modelName[sizeof entity::PhysicalTexts::modelName];
    uint8_t mfgDate[8];
    char uris[sizeof entity::PhysicalTexts::uris];
};

constexpr mib::Column kPhysicalColumns[] = {
    mib::index(1),
    mib::text<&PhysicalRow::descr>(2),
    mib::constantOid(3, kZeroDotZero),
    mib::constant(4, 0),
    mib::constant(5, 4),
    mib::constant(6, -1),
    mib::constantText(7, "smbios"),
    mib::constantText(8, ""),
    mib::text<&PhysicalRow::firmwareRev>(9),
    mib::constantText(10, ""),
    mib::text<&PhysicalRow::serial>(11),
    mib::text<&PhysicalRow::mfgName>(12),
    mib::text<&PhysicalRow::modelName>(13),
    mib::constantText(14, ""),
    mib::constantText(15, ""),
    mib::constant(16, 1),
    mib::bytes<&PhysicalRow::mfgDate>(17),
    mib::text<&PhysicalRow::uris>(18),
};

// The SMBIOS records read at start-up, and the texts made from them once.
struct {
    bool haveSystem;
    bool haveBios;
    SmBiosSystemInfo system;
    SmBiosBiosInfo bios;
    bool derived;
    entity::PhysicalTexts texts;
} g_physical;

void netsnmp_arch_entityPhysical_init() {
    logDebug("entity_vmware: netsnmp_arch_entityPhysical_init.\n");
    memset(&g_physical, 0, sizeof g_physical);
    void* records = nullptr;
    int count = 0;
    getSmBiosRecordsByType(1, &records, &count);
    logDebug("entity_vmware:  getSmBiosRecordsByType for SYSTEM_INFORMATION returns pRecord1 0x%p "
             "and recCount %d\n",
             records, count);
    if (records != nullptr && count > 0) {
        g_physical.system = *static_cast<SmBiosSystemInfo*>(records);
        g_physical.haveSystem = true;
    }
    free(records);
    bool biosRead = false;
    if (g_physical.haveSystem) {
        records = nullptr;
        count = 0;
        getSmBiosRecordsByType(0, &records, &count);
        logDebug("entity_vmware:  getSmBiosRecordsByType for BIOS_INFORMATION returns pRecord2 "
                 "0x%p and recCount %d\n",
                 records, count);
        if (records != nullptr && count > 0) {
            g_physical.bios = *static_cast<SmBiosBiosInfo*>(records);
            g_physical.haveBios = biosRead = true;
        }
        free(records);
    }
    if (!biosRead)
        logDebug("entity_vmware:  entityPhysical_container_load. etSmBiosRecordsByType for "
                 "SYSTEM_INFORMATION FAILED!\n");
}

template <size_t N> void copyField(char (&field)[N], const char (&text)[N]) {
    memcpy(field, text, N);
    field[N - 1] = '\0';
}

int entityPhysical_container_load(netsnmp_container* container) {
    logDebug("entity_vmware: entityPhysical_container_load.  container = %p\n",
             static_cast<void*>(container));
    auto* row = mib::createRow<PhysicalRow>({1});
    if (row == nullptr) {
        logDebug("entity_vmware:  entityPhysical_container_load.  createEntry FAILED!\n");
        return -1;
    }
    if (!g_physical.derived) {
        logDebug("entity:  One time get of physical entity mib data...");
        entity::derivePhysical(g_physical.haveSystem ? &g_physical.system : nullptr,
                               g_physical.haveBios ? &g_physical.bios : nullptr,
                               &g_physical.texts);
        g_physical.derived = true;
    }
    const entity::PhysicalTexts& t = g_physical.texts;
    copyField(row->descr, t.descr);
    copyField(row->firmwareRev, t.firmwareRev);
    copyField(row->serial, t.serial);
    copyField(row->mfgName, t.mfgName);
    copyField(row->modelName, t.modelName);
    memcpy(row->mfgDate, t.mfgDate, sizeof row->mfgDate);
    copyField(row->uris, t.uris);
    int loaded = mib::insertRow(container, row) ? 1 : 0;
    logDebug("entity_vmware: loaded %d entityPhysical entries\n", loaded);
    return 0;
}

constexpr mib::TableSpec kPhysicalTable = {
    .name = "entityPhysical",
    .tableOid = kPhysicalOid,
    .index = kIndex,
    .columns = kPhysicalColumns,
    .minColumn = 1,
    .maxColumn = 18,
    .cacheTimeout = entity::kPhysicalCacheSeconds,
    .cacheMode = mib::kCacheRebuild,
    .load = entityPhysical_container_load,
};

// ---------------------------------------------------------------- logical

constexpr oid kLogicalOid[] = {1, 3, 6, 1, 2, 1, 47, 1, 2, 1};
constexpr oid kMib2[] = {1, 3, 6, 1, 2, 1};
constexpr oid kDomainIPv4[] = {1, 3, 6, 1, 2, 1, 100, 1, 1};
constexpr oid kDomainIPv6[] = {1, 3, 6, 1, 2, 1, 100, 1, 2};

struct LogicalRow {
    mib::RowIndex<1> head;
    char descr[sizeof entity::LogicalState::description];
    char community[entity::kTextField];
    char address[entity::kAddressField];
    oid domain[OID_LENGTH(kDomainIPv4)];
    size_t domainLen;
    char contextEngineId[entity::kTextField];
};

constexpr mib::Column kLogicalColumns[] = {
    mib::index(1),
    mib::text<&LogicalRow::descr>(2),
    mib::constantOid(3, kMib2),
    mib::text<&LogicalRow::community>(4),
    mib::text<&LogicalRow::address>(5),
    mib::objectId<&LogicalRow::domain, &LogicalRow::domainLen>(6),
    mib::text<&LogicalRow::contextEngineId>(7),
    mib::constantText(8, ""),
};

entity::LogicalState g_logical;

void netsnmp_arch_entityLogical_init() {
    g_logical = entity::LogicalState{};
}

int entityLogical_container_load(netsnmp_container* container) {
    logDebug("entity_vmware:  entityLogical_container_load.  container = %p\n",
             static_cast<void*>(container));
    entity::pollLogical(&g_logical);
    if (!g_logical.enabled)
        return 0;
    auto* row = mib::createRow<LogicalRow>({1});
    if (row == nullptr) {
        logDebug("entity_vmware:  entityLogical_container_load.  createEntry FAILED!\n");
        return -1;
    }
    copyField(row->descr, g_logical.description);
    copyField(row->community, g_logical.community);
    copyField(row->address, g_logical.address);
    memcpy(row->domain, g_logical.ipv6 ? kDomainIPv6 : kDomainIPv4, sizeof row->domain);
    row->domainLen = OID_LENGTH(kDomainIPv4);
    copyField(row->contextEngineId, g_logical.contextEngineId);
    logDebug("entity_vmware: loading logicalTAddress [ %s ]\n", row->address);
    int loaded = mib::insertRow(container, row) ? 1 : 0;
    logDebug("entity_vmware: loaded %d entityLogical entries\n", loaded);
    return 0;
}

constexpr mib::TableSpec kLogicalTable = {
    .name = "entityLogical",
    .tableOid = kLogicalOid,
    .index = kIndex,
    .columns = kLogicalColumns,
    .minColumn = 1,
    .maxColumn = 8,
    .cacheTimeout = entity::kLogicalCacheSeconds,
    .cacheMode = mib::kCacheRebuild,
    .load = entityLogical_container_load,
};

time_t g_nextDescriptionWrite = 0;

} // namespace

extern "C" {

void initialize_table_entityPhysical(void) {
    mib::registerTable(kPhysicalTable);
}

void initialize_table_entityLogical(void) {
    mib::registerTable(kLogicalTable);
}

void init_entityPhysical(void) {
    netsnmp_arch_entityPhysical_init();
    initialize_table_entityPhysical();
}

void init_entityLogical(void) {
    netsnmp_arch_entityLogical_init();
    initialize_table_entityLogical();
}

int update_ent_mib_xml(void) {
    time_t t = entity::now();
    if (t < g_nextDescriptionWrite)
        return 0;
    g_nextDescriptionWrite = t + entity::kDescriptionSeconds;
    logDebug("entity:  update_ent_mib_xml...");

    char address[128] = {};
    if (g_isVyr7OrAbove) {
        snprintf(address, sizeof address, "%s", cvsrv::kHostVnicDefaultAddress);
    } else {
        char v6[128] = {};
        int v6Enabled = 0, v4Enabled = 0;
        int v6rc = get_Vyr_IPv6(v6, &v6Enabled, &v4Enabled);
        char v4[16] = {};
        if (get_Vyr_IPv4(v4) != 0)
            return 1;
        if (strstr(v4, "0.0.0.0") == nullptr)
            snprintf(address, sizeof address, "%s", v4);
        else if (v6rc != 0)
            return 0;
        else
            snprintf(address, sizeof address, "%s", v6);
    }
    if (!entity::writeDescriptionFile(entity::kDescriptionFile,
                                      entity::descriptionFileText(entity::kBmcCommunity, address))) {
        logInfo("Failed to create file %s\n", entity::kDescriptionFile);
        return 1;
    }
    return 0;
}
}
