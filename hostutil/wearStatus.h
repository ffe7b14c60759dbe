// Wear status of a disk from the share of its life it has used (percent):
// 2 below 95, 4 from 95 to 97, 5 at 98 and 99, 6 from 100 on.
#pragma once

namespace zav::host {

constexpr long wearStatus(long used) {
    return used < 95 ? 2 : used <= 97 ? 4 : used <= 99 ? 5 : 6;
}

} // namespace zav::host
