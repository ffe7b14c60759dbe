#include "pciDb.h"

// The PCI database comes with the PCI tables; until then it is empty.
extern "C" {
int PciCommonInit(void) {
    return 0;
}
void PciCommonFree(void) {}
}
