#include "swInstalled.h"

// The inventory comes with the host-OS tables; until then it is empty.
extern "C" {
void init_sw_installed_table(void) {}
void deinit_sw_installed_table(void) {}
}
