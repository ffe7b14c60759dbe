// Installed-software inventory.
#pragma once

extern "C" {
void init_sw_installed_table(void);
void deinit_sw_installed_table(void);
}
