// Entry points of the kvrIde MIB module.
#pragma once

extern "C" {
void init_kvrIde(void);
void kvrIde_deinit(void);
void check_ide_drv_status(void);
}
