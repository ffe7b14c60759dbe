// Entry points of the entityMIB MIB module.
#pragma once

extern "C" {
void init_entityPhysical(void);
void init_entityLogical(void);
void update_ent_mib_xml(void);
}
