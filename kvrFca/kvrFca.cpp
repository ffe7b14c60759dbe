#include "kvrFca.h"

// The module's tables come with its own work; until then it registers
// nothing and its periodic check has nothing to do.
extern "C" {
void init_kvrFibreArray(void) {}
void kvrFca_deinit(void) {}
void check_FcaHostCntlr_status(void) {}
}
