/*
 * Formats a µOVK amount as OVK text with a chosen number of decimals.
 */
#include "core/amount.h"

#include <cstdio>

namespace olvek::core {

std::string ovk_rounded(uint64_t micro_ovk, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f OVK", decimals, to_ovk(micro_ovk));
  return text;
}

}  // namespace olvek::core
