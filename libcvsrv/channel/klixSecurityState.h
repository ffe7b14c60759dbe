// Module state of KlixSecurity shared by its files.
#pragma once

#include <cstdint>

namespace klixsec {

extern uint32_t s_SecurityDisabled;
extern uint32_t s_Generation;
extern uint32_t s_PackedVersion;
extern uint32_t s_SecurityState;

} // namespace klixsec
