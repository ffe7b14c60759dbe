#include "kvriScsi.h"

// The module's tables come with its own work; until then it registers
// nothing. Its back end (data_access/) owns the shutdown.
extern "C" {
void init_kvriScsi(void) {}
}
