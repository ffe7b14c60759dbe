#include "kvrSeUsb.h"

// The module's tables come with its own work; until then it registers
// nothing and its periodic check has nothing to do.
extern "C" {
void initialize_table_kvrSeUSBPortTable(void) {}
void netsnmp_arch_usb_init(void) {}
void check_usb_device_events(void) {}
}
