// Transaction's JSON readers on any bytes. The plain and the path-tracking
// reader agree, and their verdict fits the JSON grammar (as a request body:
// malformed or not fitting); a transaction read is written back to text that
// reads as the same transaction, and its storage form decodes to it too.
#include "core/codec.h"
#include "core/transaction.h"
#include "fuzz/fuzz_check.h"

using namespace olvek;
using core::Transaction;

namespace {

std::string json_of(const Transaction& tx) {
  std::string out;
  tx.serialize(out);
  return out;
}

core::Result<Transaction> binary_round(const Transaction& tx) {
  core::Bytes bytes;
  tx.encode_binary(bytes);
  core::ByteCursor in(bytes);
  core::Result<Transaction> decoded = Transaction::decode_binary(in);
  fuzz::require(!decoded || in.remaining() == 0, "the storage form is read to its end");
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::ByteView input(data, size);
  core::Result<Transaction> plain = Transaction::deserialize(input);
  fuzz::require_path_agrees(plain, Transaction::deserialize_with_path(input));
  fuzz::require_body_verdict<Transaction>(input);
  if (!plain) return 0;
  fuzz::require_round_trip(
      *plain, json_of, [](const std::string& s) { return Transaction::deserialize(s); }, "transaction JSON");
  core::Result<Transaction> stored = binary_round(*plain);
  fuzz::require(stored && *stored == *plain, "the storage form decodes to the same transaction");
  return 0;
}
