// Amounts are counted in µOVK; people read and type them in OVK.
#pragma once

#include <cstdint>
#include <string>

namespace olvek::core {

inline constexpr double MICRO_OVK_PER_OVK = 1'000'000.0;

constexpr double to_ovk(uint64_t micro_ovk) { return static_cast<double>(micro_ovk) / MICRO_OVK_PER_OVK; }

// The amount in OVK with `decimals` places and its unit, as the node's lines
// and screens show it: "15.85 OVK".
std::string ovk_rounded(uint64_t micro_ovk, int decimals = 2);

}  // namespace olvek::core
