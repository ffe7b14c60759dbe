/*
 * Declares the PCI slot and function tables, mapping row fields to column numbers, and registers
 * them with the agent. A request is answered from rows that the load functions build out of the
 * PCI back end's start-up copies. The module's start function brings up that back end first, then
 * the two tables, then the NVMe part.
 */
#include "kvrSePci.h"

#include "mibTable.h"
#include "pciData.h"

using namespace zav;
using se::PciFuncRow;
using se::PciSlotRow;

namespace {

constexpr oid kSlotTableOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 13, 1};
constexpr oid kFuncTableOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 13, 2};

// Every index value is declared, so a GET of a walked row answers it.
constexpr u_char kSlotIndex[] = {ASN_INTEGER, ASN_INTEGER, ASN_INTEGER, ASN_INTEGER,
                                 ASN_INTEGER};
// Four parts, matching RowIndex<4> in PciFuncRow; the slot table has the slot number as a fifth.
constexpr u_char kFuncIndex[] = {ASN_INTEGER, ASN_INTEGER, ASN_INTEGER, ASN_INTEGER};

// Column 7 is in range but has no value.
constexpr mib::Column kSlotColumns[] = {
    mib::index(1, 1),
    mib::index(2, 2),
    mib::index(3, 4),
    mib::bytes<&PciSlotRow::ids>(4),
    mib::text<&PciSlotRow::name>(5),
    mib::integer<&PciSlotRow::busWidth>(6),
    mib::integer<&PciSlotRow::empty>(8),
    mib::integer<&PciSlotRow::kind>(9),
    mib::integer<&PciSlotRow::present>(10),
    mib::constant(11, 0),
    mib::constant(12, -1),
    mib::constant(13, 0),
};

// Column 2 carries the segment as well as the bus: segment 1, bus 2 answers 65538.
constexpr mib::Column kFuncColumns[] = {
    mib::index(1, 1),
    mib::index(2, 2),
    mib::index(3, 3),
    mib::bytes<&PciFuncRow::classBytes>(4),
    mib::text<&PciFuncRow::classText>(5),
    mib::integer<&PciFuncRow::deviceId>(6),
    mib::integer<&PciFuncRow::vendorId>(7),
    mib::integer<&PciFuncRow::revision>(8),
    mib::integer<&PciFuncRow::interruptLine>(9),
    mib::integer<&PciFuncRow::capabilities>(10),
};

int kvrSePciSlotTable_cache_load(netsnmp_container* container) {
    return pcislot_container_load(container);
}

int kvrSePciFunctTable_cache_load(netsnmp_container* container) {
    return pcifunc_load(container);
}

// A reload builds the rows from the same start-up copies, so a device added later does not appear
// through it.
constexpr mib::TableSpec kSlotTable = {
    .name = "kvrSePciSlotTable",
    .tableOid = kSlotTableOid,
    .index = kSlotIndex,
    .columns = kSlotColumns,
    .minColumn = 1,
    .maxColumn = 13,
    .cacheTimeout = 1200,
    .cacheMode = mib::kCacheRebuild,
    .load = kvrSePciSlotTable_cache_load,
    .containerName = "PciSlotTable container",
};

// maxColumn equals the highest number in kFuncColumns; raise both when adding a column.
constexpr mib::TableSpec kFuncTable = {
    .name = "kvrSePciFunctTable",
    .tableOid = kFuncTableOid,
    .index = kFuncIndex,
    .columns = kFuncColumns,
    .minColumn = 1,
    .maxColumn = 10,
    .cacheTimeout = 1200,
    .cacheMode = mib::kCacheRebuild,
    .load = kvrSePciFunctTable_cache_load,
    .containerName = "PciFuncTable container",
};

} // namespace

extern "C" {

void initialize_table_kvrSePciSlotTable(void) {
    mib::registerTable(kSlotTable);
}

void initialize_table_kvrSePciFunctTable(void) {
    mib::registerTable(kFuncTable);
}

// The PCI copy has to exist before the NVMe part starts, because that part reads it and gets
// nullptr until then.
void init_kvrStdPciTable(void) {
    netsnmp_arch_pci_init();
    initialize_table_kvrSePciSlotTable();
    initialize_table_kvrSePciFunctTable();
    netsnmp_arch_nvme_init();
    init_kvrSePcieDisk();
}

void kvrSe_deinit(void) {
    netsnmp_arch_pci_deinit();
    netsnmp_arch_nvme_deinit();
}
}
