#include "kvrIde.h"

// The module's tables come with its own work; until then it registers
// nothing and its periodic check has nothing to do.
extern "C" {
void init_kvrIde(void) {}
void kvrIde_deinit(void) {}
void check_ide_drv_status(void) {}
}
