#include "smbios.h"

// The table reader comes with the host-facts work; until then there is no table.
extern "C" {
void SmBiosInit(void) {}
void SmBiosFree(void) {}
}
