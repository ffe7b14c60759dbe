// The kvrSe module's start and stop, and its private copy of the PCI device
// table, which the NVMe part reads and writes VMkernel names into.
#include "kvrSePci.h"

#include "logging.h"
#include "nvmeData.h"
#include "pciDb.h"

#include <cstdlib>

namespace {

PciDeviceInfo* g_pciTbl = nullptr;
int g_pciCount = 0;
bool g_pciInitialised = false;

} // namespace

extern "C" {

void netsnmp_arch_pci_init(void) {
    if (g_pciInitialised)
        return;
    g_pciInitialised = true;
    int n = getPciDeviceCount(0);
    PciDeviceInfo* tbl = n > 0 ? static_cast<PciDeviceInfo*>(calloc(n, sizeof(PciDeviceInfo)))
                               : nullptr;
    if (tbl != nullptr && getPciDeviceInfo(tbl, n, 0) != 0) {
        free(tbl);
        tbl = nullptr;
    }
    logDebug("pci_vmware: PciCommon returns pciTbl %p and %d pci devices.\n",
             static_cast<void*>(tbl), n);
    if (tbl != nullptr && n > 0) {
        g_pciTbl = tbl;
        g_pciCount = n;
    } else {
        free(tbl);
    }
}

void netsnmp_arch_pci_deinit(void) {
    if (!g_pciInitialised)
        return;
    free(g_pciTbl);
    g_pciTbl = nullptr;
    g_pciCount = 0;
    g_pciInitialised = false;
}

PciDeviceInfo* kvrSe_pci_copy(int* count) {
    *count = g_pciCount;
    return g_pciTbl;
}

void init_kvrStdPciTable(void) {
    netsnmp_arch_pci_init();
    netsnmp_arch_nvme_init();
    init_kvrSePcieDisk();
}

void kvrSe_deinit(void) {
    netsnmp_arch_pci_deinit();
    netsnmp_arch_nvme_deinit();
}
}
