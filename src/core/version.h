// The version of this build. It is stated once, in project() of the top-level
// CMakeLists.txt, which passes it to every target as OLVEK_VERSION.
#pragma once

#include <string_view>

namespace olvek::core {

inline constexpr std::string_view VERSION = OLVEK_VERSION;

}  // namespace olvek::core
