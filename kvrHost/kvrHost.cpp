#include "kvrHost.h"

// The module's tables come with its own work; until then it registers
// nothing and its periodic check has nothing to do.
extern "C" {
void fillHostOsDistro(void) {}
void init_kvrHost(void) {}
void update_mem_info(void) {}
void kvrHost_deinit(void) {}
}
