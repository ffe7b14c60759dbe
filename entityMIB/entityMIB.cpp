#include "entityMIB.h"

// The module's tables come with its own work; until then it registers
// nothing and its periodic check has nothing to do.
extern "C" {
void init_entityPhysical(void) {}
void init_entityLogical(void) {}
void update_ent_mib_xml(void) {}
}
