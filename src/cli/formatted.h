// printf-style formatting into strings, and the elapsed-time text the
// console lines share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace olvek::cli {

// printf-style formatting into a string of any length.
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...);

// Whole seconds as hours, minutes and seconds, "HH:MM:SS", each at least two
// digits; hours are not wrapped at 24 (360000 s is "100:00:00").
std::string hours_minutes_seconds(uint64_t seconds);

// `piece` `times` times over: the rules of the console's boxes and tables.
std::string repeated(std::string_view piece, size_t times);

}  // namespace olvek::cli
