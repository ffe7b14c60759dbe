// Product names of the embedded software-RAID SATA controller (vendor
// 0x103C, device 0x193F) in the PCI slot table, by its subsystem id.
#pragma once

namespace zav::se {
inline constexpr const char kEmbeddedRaidName00E4[] = "Embedded Software RAID SATA Controller";
inline constexpr const char kEmbeddedRaidNameOther[] = "Embedded Software RAID Controller";
} // namespace zav::se
