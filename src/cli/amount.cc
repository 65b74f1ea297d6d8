#include "cli/amount.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace olvek::cli {

namespace {

constexpr int64_t kDecimals = 6;  // 1 µOVK = 0.000001 OVK
// An exponent beyond this moves every digit a text can hold out of range,
// so larger ones are held at it.
constexpr int64_t kExponentCap = 1'000'000'000;
constexpr uint64_t kMicroOvkPerOvk = 1'000'000;

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  return std::equal(text.begin(), text.end(), word.begin(), word.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// inf, infinity or nan in any case, after an optional sign.
bool is_non_finite_word(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity") ||
         equals_ignoring_case(text, "nan");
}

// A number as its significant digits: value = 0.digits × 10^point, negative
// when signed so. `digits` has no leading or trailing zero; it is empty for 0.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t point = 0;
};

size_t take_digits(std::string_view text, size_t at, std::string* into) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (into) into->push_back(text[at]);
    ++at;
  }
  return at;
}

// The digits of a decimal literal; nothing for any other text.
std::optional<Decimal> read_decimal(std::string_view text) {
  Decimal number;
  size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) number.negative = text[at++] == '-';
  at = take_digits(text, at, &number.digits);
  number.point = static_cast<int64_t>(number.digits.size());
  if (at < text.size() && text[at] == '.') at = take_digits(text, at + 1, &number.digits);
  if (number.digits.empty()) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    bool negative_exponent = false;
    if (++at < text.size() && (text[at] == '+' || text[at] == '-')) negative_exponent = text[at++] == '-';
    const size_t start = at;
    int64_t exponent = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      exponent = std::min(kExponentCap, exponent * 10 + (text[at] - '0'));
    }
    if (at == start) return std::nullopt;
    number.point += negative_exponent ? -exponent : exponent;
  }
  if (at != text.size()) return std::nullopt;
  const size_t first = number.digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{.negative = number.negative, .digits = {}, .point = 0};
  number.point -= static_cast<int64_t>(first);
  number.digits.erase(0, first);
  number.digits.erase(number.digits.find_last_not_of('0') + 1);
  return number;
}

}  // namespace

bool is_number_text(std::string_view text) { return is_non_finite_word(text) || read_decimal(text).has_value(); }

core::Expected<uint64_t, std::string> micro_ovk_from_text(std::string_view text) {
  if (is_non_finite_word(text)) return std::string("not a finite number");
  const std::optional<Decimal> number = read_decimal(text);
  if (!number) return std::string("not a decimal number");
  if (number->negative || number->digits.empty()) return std::string("must be more than 0 OVK");
  // µOVK = digits × 10^shift; a negative shift leaves a part of a µOVK.
  const int64_t shift = number->point + kDecimals - static_cast<int64_t>(number->digits.size());
  if (shift < 0) return std::string("more than six decimals: the smallest unit is 0.000001 OVK (1 \u00b5OVK)");
  const std::string too_large = "too large: the count of \u00b5OVK must be below 2^64 (18446744073709.551616 OVK)";
  if (static_cast<int64_t>(number->digits.size()) + shift > 20) return too_large;
  uint64_t micro = 0;
  const std::string whole = number->digits + std::string(static_cast<size_t>(shift), '0');
  for (char digit : whole) {
    const uint64_t value = static_cast<uint64_t>(digit - '0');
    if (micro > (UINT64_MAX - value) / 10) return too_large;
    micro = micro * 10 + value;
  }
  return micro;
}

std::string ovk_text(uint64_t micro_ovk) {
  std::string text = std::to_string(micro_ovk / kMicroOvkPerOvk);
  std::string fraction = std::to_string(micro_ovk % kMicroOvkPerOvk);
  fraction.insert(0, static_cast<size_t>(kDecimals) - fraction.size(), '0');
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fraction.empty() ? text : text + "." + fraction;
}

}  // namespace olvek::cli
