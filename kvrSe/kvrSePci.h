// Entry points of the kvrSe MIB module.
#pragma once

extern "C" {
void init_kvrStdPciTable(void);
void kvrSe_deinit(void);
void check_nvme_status(void);
}
