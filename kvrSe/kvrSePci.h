// Entry points of the kvrSe MIB module.
#pragma once

extern "C" {
void init_kvrStdPciTable(void);
void kvrSe_deinit(void);
void check_nvme_status(void);
// The PCI slot and function tables.
void initialize_table_kvrSePciSlotTable(void);
void initialize_table_kvrSePciFunctTable(void);
// The module's PCI copy: taken once from the PCI device database, freed.
void netsnmp_arch_pci_init(void);
void netsnmp_arch_pci_deinit(void);
// The NVMe disk part.
void netsnmp_arch_nvme_init(void);
void netsnmp_arch_nvme_deinit(void);
void init_kvrSePcieDisk(void);
void init_kvrSePcieDiskScalar(void);
}
