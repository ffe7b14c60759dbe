// A small table and scalar group that exist only in the tests, so the module
// pattern and the trap path can be driven end to end. Linked into a test build
// of the daemon through --wrap, so the daemon itself carries no test hook.
#include "mibPattern.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace zav;

extern "C" {
void __real_init_entityLogical(void);
void __real_check_usb_device_events(void);
void __wrap_init_entityLogical(void);
void __wrap_check_usb_device_events(void);
}

namespace {

constexpr const char* kRowsFile = "/tmp/testmod/rows";
constexpr const char* kTrapTrigger = "/tmp/testmod/trap";
constexpr oid kTableOid[] = {1, 3, 6, 1, 4, 1, 232, 250, 1};
constexpr oid kGroupOid[] = {1, 3, 6, 1, 4, 1, 232, 250, 2};
constexpr u_char kIndex[] = {ASN_INTEGER};
constexpr size_t kHealthSlot = 99;
constexpr long kTrapNumber = 250001;

struct TestRow {
    mib::RowIndex<1> head;
    char name[32];
    size_t nameLen;
    unsigned long count;
};

int loadRows(netsnmp_container* container) {
    FILE* f = fopen(kRowsFile, "r");
    if (f == nullptr)
        return 0;
    char line[128];
    while (fgets(line, sizeof line, f) != nullptr) {
        long index;
        char name[32];
        unsigned long count;
        if (sscanf(line, "%ld %31s %lu", &index, name, &count) != 3)
            continue;
        TestRow* row = mib::createRow<TestRow>({static_cast<oid>(index)});
        if (row == nullptr)
            break;
        row->nameLen = strlen(name);
        memcpy(row->name, name, row->nameLen);
        row->count = count;
        mib::insertRow(container, row);
    }
    fclose(f);
    return 0;
}

// Column 4 is registered but not declared: it answers noSuchObject.
constexpr mib::Column kColumns[] = {
    mib::text<&TestRow::name, &TestRow::nameLen>(2),
    mib::integer<&TestRow::count>(3, ASN_COUNTER),
};

constexpr mib::TableSpec kTable = {
    .name = "zavTestTable",
    .tableOid = kTableOid,
    .index = kIndex,
    .columns = kColumns,
    .maxColumn = 4,
    .cacheTimeout = 1,
    .cacheMode = mib::kCacheRebuild,
    .load = loadRows,
};

// The same rows in keep mode: a reload updates them in place, and a row
// whose line is gone stays.
constexpr const char* kKeepRowsFile = "/tmp/testmod/keeprows";
constexpr oid kKeepTableOid[] = {1, 3, 6, 1, 4, 1, 232, 250, 3};

int loadKeepRows(netsnmp_container* container) {
    FILE* f = fopen(kKeepRowsFile, "r");
    if (f == nullptr)
        return 0;
    char line[128];
    while (fgets(line, sizeof line, f) != nullptr) {
        long index;
        char name[32];
        unsigned long count;
        if (sscanf(line, "%ld %31s %lu", &index, name, &count) != 3)
            continue;
        const oid key[] = {static_cast<oid>(index)};
        TestRow* row = mib::findRow<TestRow>(container, key, 1);
        bool fresh = row == nullptr;
        if (fresh && (row = mib::createRow<TestRow>(key, 1)) == nullptr)
            break;
        row->nameLen = strlen(name);
        memcpy(row->name, name, row->nameLen);
        row->count = count;
        if (fresh)
            mib::insertRow(container, row);
    }
    fclose(f);
    return 0;
}

constexpr mib::TableSpec kKeepTable = {
    .name = "zavTestKeepTable",
    .tableOid = kKeepTableOid,
    .index = kIndex,
    .columns = kColumns,
    .cacheTimeout = 1,
    .cacheMode = mib::kCacheKeep,
    .load = loadKeepRows,
};

const mib::ScalarGroup g_group = {"zavTestGroup", kGroupOid, OID_LENGTH(kGroupOid), 1, 99, kHealthSlot};

} // namespace

void __wrap_init_entityLogical(void) {
    __real_init_entityLogical();
    mib::registerTable(kTable);
    mib::registerTable(kKeepTable);
    kvrHostMibHealthStatusArray[kHealthSlot] = 2;
    mib::registerScalarGroup(&g_group);
}

void __wrap_check_usb_device_events(void) {
    __real_check_usb_device_events();
    if (unlink(kTrapTrigger) != 0)
        return;
    static const oid kColumnOid[] = {1, 3, 6, 1, 4, 1, 232, 250, 1, 1, 2, 1};
    netsnmp_variable_list* vars = nullptr;
    snmp_varlist_add_variable(&vars, kColumnOid, OID_LENGTH(kColumnOid), ASN_OCTET_STR, "test", 4);
    mib::sendTrap(kTrapNumber, 7, vars, true);
}
