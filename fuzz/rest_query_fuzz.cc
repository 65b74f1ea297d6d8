// The REST API's query and path texts on any bytes. The paging query reads
// as its names and values decode (form decoding: escapes, "+" a blank):
// written again with every byte of them percent-encoded it reads the same, as
// it does with a pair the routes ignore added at its end; what it reads is
// written as a query that reads the same, and a refusal carries the parser's
// prefix. Percent decoding of path segments and queries reads as the plain
// codec does, and the one number rule as the plain reading of its digits.
#include "fuzz/fuzz_check.h"
#include "fuzz/percent_text.h"
#include "node/rpc/records.h"
#include "node/rpc/target_text.h"

using namespace olvek;
using namespace olvek::node::rpc;

namespace {

// The query with each name and value decoded and then encoded whole.
std::string encoded_again(std::string_view query) {
  std::string out;
  for (bool first = true;; first = false) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    size_t eq = pair.find('=');
    out += fuzz::encode_every_byte(fuzz::percent_decoded(pair.substr(0, eq), true));
    if (eq != std::string_view::npos) {
      out += "=" + fuzz::encode_every_byte(fuzz::percent_decoded(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

std::string query_of(const PaginationParams& page) {
  std::string out;
  if (page.limit) out += "limit=" + std::to_string(*page.limit);
  if (page.offset) out += (out.empty() ? "offset=" : "&offset=") + std::to_string(*page.offset);
  return out;
}

void check_pagination(std::string_view query) {
  auto page = parse_pagination(query);
  auto encoded = parse_pagination(encoded_again(query));
  fuzz::require(page.ok() == encoded.ok(), "a query reads as its decoded names and values say");
  if (page.ok()) {
    fuzz::require(*page == *encoded, "a percent-encoded query reads the same numbers");
  } else {
    fuzz::require(page.error() == encoded.error(), "a percent-encoded query is refused alike", page.error());
  }
  auto padded = parse_pagination(std::string(query) + "&page=2");
  fuzz::require(page.ok() == padded.ok() && (!page.ok() || *page == *padded), "a pair the routes ignore is skipped");
  if (!page) {
    fuzz::require(page.error().starts_with("Failed to deserialize query string: "), "a refusal has its prefix",
                  page.error());
    return;
  }
  auto again = parse_pagination(query_of(*page));
  fuzz::require(again && *again == *page, "a page written as a query reads back", query_of(*page));
}

void check_percent_decode(std::string_view text) {
  fuzz::require(percent_decode(text, Plus::Literal) == fuzz::percent_decoded(text, false) &&
                    percent_decode(text, Plus::Blank) == fuzz::percent_decoded(text, true),
                "percent decoding reads as the plain codec");
  std::string every = fuzz::encode_every_byte(text);
  fuzz::require(percent_decode(every, Plus::Literal) == text && percent_decode(every, Plus::Blank) == text,
                "decoding undoes encoding every byte");
}

// The number rule read plainly: one optional "+", then digits; the first
// fault from the left decides.
const char* plain_u64(std::string_view text, uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  if (text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return "invalid digit found in string";
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT64_MAX) return "number too large to fit in target type";
  }
  out = static_cast<uint64_t>(value);
  return nullptr;
}

void check_u64(std::string_view text) {
  uint64_t ours = 0, plain = 0;
  const char* refusal = read_u64(text, ours);
  const char* expected = plain_u64(text, plain);
  fuzz::require((refusal == nullptr) == (expected == nullptr), "a number is read exactly when its text is one",
                std::string(text));
  if (refusal == nullptr) {
    fuzz::require(ours == plain, "a number reads as its digits say", std::string(text));
  } else {
    fuzz::require(std::string_view(refusal) == expected, "a refused number names its first fault", refusal);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text({data, size});
  check_pagination(text);
  check_percent_decode(text);
  check_u64(text);
  return 0;
}
