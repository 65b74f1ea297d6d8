// The texts of a request's target as the routes read them: the path and
// query of either target form, percent escapes in a path segment and in the
// query, and the one rule for the numbers in both (the path's index, the
// query's offset and limit).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace olvek::node::rpc {

// The path and query of a request target: an origin-form target
// ("/api/v1/status?x=1") as it is, an absolute-form one
// ("http://127.0.0.1:8082/api/v1/status?x=1", any scheme) without its scheme
// and authority, which HTTP/1.1 servers must accept. An absolute form without
// a path gives an empty path, which, as "/", names no route.
std::string_view path_and_query(std::string_view target);

enum class Plus : uint8_t {
  Literal,  // a path segment: "+" is itself
  Blank,    // application/x-www-form-urlencoded: "+" is a blank
};

// "%" and two hex digits become the byte they name; a "%" without two hex
// digits after it stays as it is. The result need not be UTF-8.
std::string percent_decode(std::string_view text, Plus plus);

// An unsigned 64-bit decimal: digits, after one optional leading "+" (as the
// standard integer parsers allow). Digits are read left to right and the
// first fault is reported: nullptr when read into `out`, else the reason,
// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type".
const char* read_u64(std::string_view text, uint64_t& out);

}  // namespace olvek::node::rpc
