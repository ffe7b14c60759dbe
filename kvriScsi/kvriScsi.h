// Entry points of the kvriScsi MIB module.
#pragma once

extern "C" {
void init_kvriScsi(void);
void kvriScsi_deinit(void);
}
