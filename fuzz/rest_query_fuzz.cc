// The REST API's paging query on any bytes. It reads as its names and values
// decode (form decoding: escapes, "+" a blank): written again with every byte
// of them percent-encoded it reads the same, as it does with a pair the
// routes ignore added at its end. What it reads is written as a query that
// reads the same, and a refusal carries the parser's prefix.
#include "fuzz/fuzz_check.h"
#include "fuzz/percent_text.h"
#include "node/rpc/records.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_pagination(fuzz::as_text({data, size}));
  return 0;
}
