// Amounts are counted in µOVK; people read and type them in OVK.
#pragma once

#include <cstdint>

namespace olvek::core {

inline constexpr double MICRO_OVK_PER_OVK = 1'000'000.0;

constexpr double to_ovk(uint64_t micro_ovk) { return static_cast<double>(micro_ovk) / MICRO_OVK_PER_OVK; }

}  // namespace olvek::core
