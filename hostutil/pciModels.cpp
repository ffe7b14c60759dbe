// The maker's adapter model rows. The product ships none: network adapters
// then keep their SMBIOS or id-file names and every Fibre Channel adapter is
// the generic model.
#include "pciDb.h"

extern "C" {
const PnicHwDbEntry* const pnic_hw_db = nullptr;
const int pnic_hw_db_count = 0;
const FcHbaModelEntry* const fcHbaModelTable = nullptr;
const int fcHbaModelTable_count = 0;
}
