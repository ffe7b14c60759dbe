// PCI device database.
#pragma once

extern "C" {
// Negative on failure.
int PciCommonInit(void);
void PciCommonFree(void);
}
