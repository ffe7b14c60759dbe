// Entry points of the kvrFca MIB module.
#pragma once

extern "C" {
void init_kvrFibreArray(void);
void kvrFca_deinit(void);
void check_FcaHostCntlr_status(void);
}
