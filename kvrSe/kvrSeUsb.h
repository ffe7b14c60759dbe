// Entry points of the kvrSe MIB module.
#pragma once

extern "C" {
void initialize_table_kvrSeUSBPortTable(void);
void netsnmp_arch_usb_init(void);
void check_usb_device_events(void);
}
