// Amounts as people type them: OVK in decimal text, read exactly into µOVK
// (no binary floating point on the way, so "1.005" is 1,005,000 µOVK), and
// µOVK written back as OVK.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace olvek::cli {

// Whether `text` is a number as the command line takes an amount: an
// optional sign, then digits with an optional fraction and an optional
// exponent ("10.5", "1e3", ".5", "2E-1"), or inf, infinity or nan in any
// case; nothing else, not even blanks.
bool is_number_text(std::string_view text);

// The µOVK that `text` names, or why it names no amount that can be sent.
// Refused: what is_number_text refuses ("not a decimal number"); what is not
// finite; zero and below ("-0" too); a non-zero digit past the sixth
// decimal, that is a part of a µOVK (trailing zeros are not digits of the
// value: "1.5000000" is 1,500,000); 2^64 µOVK and more.
core::Expected<uint64_t, std::string> micro_ovk_from_text(std::string_view text);

// µOVK as OVK in plain decimal notation with no trailing zeros: "10.5",
// "1000", "0.000001", "0".
std::string ovk_text(uint64_t micro_ovk);

}  // namespace olvek::cli
