// Model texts of the maker's dual-microSD boot device, matched as substrings
// of the model that the device list shows for its boot and log units.
#pragma once

namespace zav::usb {

inline constexpr const char* kQuillonModels[] = {"ZAV DualSD Boot", "ZAV DualSD Gen2"};

} // namespace zav::usb
