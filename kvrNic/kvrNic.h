// Entry points of the kvrNic MIB module.
#pragma once

extern "C" {
void init_kvrNic(void);
int kvrNic_deinit(void);
void check_nic_link_status(void);
}
