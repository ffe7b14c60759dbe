#include "kvriScsi.h"

// The module's tables come with its own work; until then it registers
// nothing and its periodic check has nothing to do.
extern "C" {
void init_kvriScsi(void) {}
void kvriScsi_deinit(void) {}
}
