// The host-OS module's tables: file systems, running software, software
// versions, hrSWInstalledTable and hrSWRunTable.
#pragma once

#include "snmpIncludes.h"

extern "C" {
void initialize_table_kvrHoFileSysTable(void);
void initialize_table_kvrHoSwVerTable(void);
void initialize_table_hrSWInstalledTable(void);
void initialize_table_kvrHoSWRunningTable(void);
void initialize_table_hrSWRunTable(void);

int kvrhost_arch_fsys_container_load(netsnmp_container* container);
int netsnmp_arch_swrun_container_load(netsnmp_container* container);
int netsnmp_arch_hrSWRun_container_load(netsnmp_container* container);
int hrSWInstalled_container_load(netsnmp_container* container);
int swver_table_container_load(netsnmp_container* container);
}
