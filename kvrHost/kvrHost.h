// Entry points of the kvrHost MIB module.
#pragma once

extern "C" {
void fillHostOsDistro(void);
void init_kvrHost(void);
void update_mem_info(void);
void kvrHost_deinit(void);
void SendkvrHostGenericTrap(void);
}
