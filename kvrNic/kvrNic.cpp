#include "kvrNic.h"

// The module's tables come with its own work; until then it registers
// nothing and its periodic check has nothing to do.
extern "C" {
void init_kvrNic(void) {}
void kvrNic_deinit(void) {}
void check_nic_link_status(void) {}
}
