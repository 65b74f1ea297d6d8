// The pool's replies on any bytes, and what the pool client makes of them. A
// work or share reply read is written back to text that reads as the same
// record. The texts of work that travel on unchanged reach the pool as they
// came: a share built from the work reads, on the pool's side, with the same
// previous-hash text. A key or hash text taken as 32 bytes is 64 hex digits
// of them. Any text as the payout address stays one query value of the work
// URL and decodes back to itself.
#include "cli/pool_protocol.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/percent_text.h"

using namespace olvek;
using namespace olvek::cli;

namespace {

template <class R>
std::string written(const R& record) {
  std::string out;
  json_write(out, record);
  return out;
}

template <class R>
core::Result<R> as_result(const core::Expected<R, std::string>& read) {
  if (!read) return core::OlvekError::serialization(read.error());
  return read.value();
}

void check_hex_key(const std::string& text) {
  std::optional<core::Hash32> bytes = core::hash32_from_hex(text);
  if (!bytes) return;
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  fuzz::require(core::to_hex(*bytes) == lower, "a text taken as 32 bytes is their 64 hex digits", text);
}

void check_work(std::string_view body) {
  auto work = read_work(body);
  if (!work) return;
  fuzz::require_round_trip(
      work.value(), written<WorkResp>, [](const std::string& s) { return as_result(read_work(s)); }, "WorkResp");
  check_hex_key(work->prev_hash);
  check_hex_key(work->pool_pubkey);

  ShareMsg share{"ovk1", work->pool_pubkey, "default", 7, work->block_index, work->timestamp, work->prev_hash};
  ShareMsg at_pool;
  core::JsonError error;
  fuzz::require(core::json_decode(written(share), at_pool, error) && at_pool == share,
                "a share reaches the pool with the work's texts as received", written(share));
}

void check_share_reply(std::string_view body) {
  auto reply = read_share_reply(body);
  if (!reply) return;
  fuzz::require_round_trip(
      reply.value(), written<ShareResp>, [](const std::string& s) { return as_result(read_share_reply(s)); },
      "ShareResp");
}

void check_work_url(std::string_view address) {
  const std::string pool = "http://127.0.0.1:3333";
  std::string url = work_url(pool, address);
  const std::string head = pool + "/pool/work?address=";
  fuzz::require(url.starts_with(head), "the work URL starts with the pool's and its path", url);
  std::string_view value = std::string_view(url).substr(head.size());
  fuzz::require(value.find_first_of("&#?=+ /") == std::string_view::npos, "the address is one query value", url);
  fuzz::require(value.find_first_not_of("%0123456789ABCDEFabcdefghijklmnopqrstuvwxyzGHIJKLMNOPQRSTUVWXYZ-._~") ==
                    std::string_view::npos,
                "the address is written in unreserved characters and escapes", url);
  fuzz::require(fuzz::percent_decoded(value, false) == address, "the address decodes back from the URL", url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text({data, size});
  check_work(text);
  check_share_reply(text);
  check_work_url(text);
  return 0;
}
