// Fictional adapter model rows for the tests and the test build of the agent,
// keyed to the test host profiles. Linked in place of the product's (empty)
// rows.
#include "pciDb.h"

namespace {

const PnicHwDbEntry kNics[] = {
    {0x8086, 0x1572, 0x1590, 0x00A1, "ZAV", "Z0A1-Z21", "Z0A1-001", "", "", "", 30,
     "ZAV Test Ethernet 4-port 10Gb"},
    {0x14E4, 0x16D7, 0x1590, 0x00B2, "ZAV", "Z0B2-Z21", "Z0B2-001", "", "", "", 30,
     "ZAV Test Ethernet 2-port 25Gb"},
    {0x14E4, 0x16D7, 0x103C, 0x00B3, "ZAV", "Z0B3-Z21", "Z0B3-001", "", "", "", 30,
     "ZAV Test Ethernet 2-port 25Gb v3"},
};

const FcHbaModelEntry kFc[] = {
    {0x00F1ull << 16 | 0x1590, 4, 0, "ZF01", 42, "ZAV Test 32Gb 2-port Fibre Channel HBA"},
    {0x00F2ull << 16 | 0x1590, 4, 0, "ZF02", 43, "ZAV Test Flex 2-port Adapter"},
    {0x00F3ull << 16 | 0x103C, 4, 0, "ZF03", 44, "ZAV Test Converged Network Adapter"},
    {0x00F4ull << 16 | 0x1590, 4, 0, "ZF04", 45, ""},
};

} // namespace

extern "C" {
const PnicHwDbEntry* const pnic_hw_db = kNics;
const int pnic_hw_db_count = sizeof kNics / sizeof kNics[0];
const FcHbaModelEntry* const fcHbaModelTable = kFc;
const int fcHbaModelTable_count = sizeof kFc / sizeof kFc[0];
}
