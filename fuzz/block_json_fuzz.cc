// Block's JSON readers on any bytes. The plain and the path-tracking reader
// agree, and their verdict fits the JSON grammar (as a request body:
// malformed or not fitting); a block read is written back to text that reads
// as the same block, and its storage form decodes to it too.
#include "core/block.h"
#include "fuzz/fuzz_check.h"

using namespace olvek;
using core::Block;

namespace {

std::string json_of(const Block& block) {
  std::string out;
  block.serialize(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::ByteView input(data, size);
  core::Result<Block> plain = Block::deserialize(input);
  fuzz::require_path_agrees(plain, Block::deserialize_with_path(input));
  fuzz::require_body_verdict<Block>(input);
  if (!plain) return 0;
  fuzz::require_round_trip(
      *plain, json_of, [](const std::string& s) { return Block::deserialize(s); }, "block JSON");
  core::Result<Block> stored = Block::decode_binary(plain->encode_binary());
  fuzz::require(stored && *stored == *plain, "the storage form decodes to the same block");
  return 0;
}
