/*
 * Helpers that read a request target: path_and_query drops a scheme and authority, percent_decode
 * undoes escapes, and read_u64 gives path and query numbers the same parse and error texts.
 */
#include "node/rpc/target_text.h"

#include "core/bytes.h"

namespace olvek::node::rpc {

namespace {

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || !letter(text[0])) return false;
  for (char c : text) {
    if (!letter(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string_view path_and_query(std::string_view target) {
  size_t scheme_end = target.find("://");
  // A target that starts with "/" is origin-form even if "://" appears later, say in the query;
  // text before "://" that is no scheme also leaves the target unchanged.
  if (target.starts_with('/') || scheme_end == std::string_view::npos || !is_scheme(target.substr(0, scheme_end))) {
    return target;
  }
  std::string_view after_scheme = target.substr(scheme_end + 3);
  size_t authority_end = after_scheme.find_first_of("/?#");
  return authority_end == std::string_view::npos ? std::string_view{} : after_scheme.substr(authority_end);
}

std::string percent_decode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int hi = 0, lo = 0;
    if (c == '+' && plus == Plus::Blank) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && (hi = core::hex_value(text[i + 1])) >= 0 &&
               (lo = core::hex_value(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const char* read_u64(std::string_view text, uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty()) return "invalid digit found in string";
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    auto digit = static_cast<uint64_t>(c - '0');
    // The check runs before the multiply, since value*10+digit overflows exactly when value
    // exceeds (UINT64_MAX-digit)/10; "18446744073709551616" fails on its last digit.
    if (value > (UINT64_MAX - digit) / 10) return "number too large to fit in target type";
    value = value * 10 + digit;
  }
  out = value;
  return nullptr;
}

}  // namespace olvek::node::rpc
