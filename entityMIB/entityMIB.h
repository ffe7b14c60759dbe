// Entry points of the entity MIB module: the server as the one physical
// entity, the host's SNMP agent as the logical one, and the description file
// through which the host's SNMP agent learns about the BMC's agent.
#pragma once

extern "C" {
void init_entityPhysical(void);
void init_entityLogical(void);
void initialize_table_entityPhysical(void);
void initialize_table_entityLogical(void);
// 0, or 1 when the BMC's address could not be read or the file not written.
int update_ent_mib_xml(void);
}
