#include "kvrSePci.h"

// The module's tables come with its own work; until then it registers
// nothing and its periodic check has nothing to do.
extern "C" {
void init_kvrStdPciTable(void) {}
void kvrSe_deinit(void) {}
void check_nvme_status(void) {}
}
