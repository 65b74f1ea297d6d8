// The JSON form of Block: the compact writer and the three readers. The
// transaction list is the one field that may be absent (an empty list).
#include "core/block.h"
#include "core/json.h"

namespace olvek::core {
namespace {

constexpr JsonField<Block> kBlockFields[] = {
    json_field<&Block::index>("index"),         json_field<&Block::prev_hash>("prev_hash"),
    json_field<&Block::timestamp>("timestamp"), json_field<&Block::miner>("miner"),
    json_field<&Block::nonce>("nonce"),         json_field<&Block::hash>("hash"),
    json_field<&Block::reward>("reward"),       json_field<&Block::transactions>("transactions", /*optional=*/true),
};

constexpr JsonRecord<Block> kBlock{"struct Block", kBlockFields};

}  // namespace

bool json_read(JsonReader& r, Block& block) { return read_record(r, kBlock, block); }

void json_write(std::string& out, const Block& block) { write_record(out, kBlock, block); }

void Block::serialize(std::string& out) const { json_write(out, *this); }

Result<Block> Block::deserialize(ByteView json) { return decode_record<Block>(json); }

Result<Block> Block::deserialize(std::string_view json) { return decode_record<Block>(json); }

Result<Block> Block::deserialize_with_path(ByteView json) { return decode_record<Block>(json, {.track_path = true}); }

}  // namespace olvek::core
