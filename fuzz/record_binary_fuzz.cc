// The storage forms of Block and Transaction on any bytes. The forms have one
// encoding per record (fixed widths, no padding), so a record decoded from a
// prefix of the input encodes to exactly that prefix; it also survives its
// JSON form.
#include <algorithm>

#include "core/block.h"
#include "core/codec.h"
#include "fuzz/fuzz_check.h"

using namespace olvek;

namespace {

bool is_prefix(const core::Bytes& encoded, core::ByteView input) {
  return encoded.size() <= input.size() && std::equal(encoded.begin(), encoded.end(), input.begin());
}

void check_block(core::ByteView input) {
  core::Result<core::Block> block = core::Block::decode_binary(input);
  if (!block) return;
  fuzz::require(is_prefix(block->encode_binary(), input), "a decoded block encodes to the bytes it came from");
  std::string json;
  block->serialize(json);
  core::Result<core::Block> again = core::Block::deserialize(json);
  fuzz::require(again && *again == *block, "a stored block survives its JSON form", json);
}

void check_transaction(core::ByteView input) {
  core::ByteCursor in(input);
  core::Result<core::Transaction> tx = core::Transaction::decode_binary(in);
  if (!tx) return;
  core::Bytes encoded;
  tx->encode_binary(encoded);
  fuzz::require(encoded.size() == in.position() && is_prefix(encoded, input),
                "a decoded transaction encodes to the bytes it consumed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::ByteView input(data, size);
  check_block(input);
  check_transaction(input);
  return 0;
}
