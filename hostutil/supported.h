// Whether this server is one the suite supports.
#pragma once

namespace zav::supported {
inline constexpr const char* kStatusCache = "/opt/zavdv/tmp/vyrstatus";
}

extern "C" {
// 1 supported, 0 not supported.
int checkSystemSupported(void);
// Older test by the BMC's PCI ids in the host's PCI list; 1 when present.
int system_is_supported(int generation);
}
