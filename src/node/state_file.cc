/*
 * Describes NodeStateFile once as a field table for the generic JSON record code, which both the
 * reader and the writer walk; from_json checks UTF-8 before decoding, save writes through a
 * sibling temporary file, and load folds every failure into an empty optional.
 */
#include "node/state_file.h"

#include <system_error>

#include "core/file.h"
#include "core/json.h"
#include "core/utf8.h"

namespace olvek::node {

namespace {

using core::json_field;

// The table's order is the order written; the two entries marked optional may be absent when read.
constexpr core::JsonField<NodeStateFile> kStateFileFields[] = {
    json_field<&NodeStateFile::chain_height>("chain_height"),
    json_field<&NodeStateFile::best_hash>("best_hash"),
    json_field<&NodeStateFile::peer_count>("peer_count"),
    json_field<&NodeStateFile::inbound_count>("inbound_count"),
    json_field<&NodeStateFile::outbound_count>("outbound_count"),
    json_field<&NodeStateFile::mempool_size>("mempool_size"),
    json_field<&NodeStateFile::total_supply>("total_supply"),
    json_field<&NodeStateFile::uptime_secs>("uptime_secs"),
    json_field<&NodeStateFile::updated_at>("updated_at"),
    json_field<&NodeStateFile::difficulty>("difficulty", /*optional=*/true),
    json_field<&NodeStateFile::pid>("pid", /*optional=*/true),
};
constexpr core::JsonRecord<NodeStateFile> kStateFile{"struct NodeStateFile", kStateFileFields};

}  // namespace

bool json_read(core::JsonReader& r, NodeStateFile& out) { return core::read_record(r, kStateFile, out); }

std::string NodeStateFile::to_json() const {
  std::string out;
  core::write_record(out, kStateFile, *this);
  return out;
}

core::Result<NodeStateFile> NodeStateFile::from_json(std::string_view text) {
  // Checked first, so invalid bytes fail here with this message rather than inside the decoder.
  if (!core::is_utf8(text)) return core::OlvekError::serialization("stream did not contain valid UTF-8");
  return core::decode_record<NodeStateFile>(text);
}

void NodeStateFile::save(const std::filesystem::path& path) const {
  std::error_code ignored;
  // Directory errors are ignored and the result of replace_file is discarded, so save reports
  // nothing.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::filesystem::path temporary = path;
  // Example: "data/node-state.json" is written via "data/node-state.json.tmp" in the same
  // directory.
  temporary += ".tmp";
  (void)core::replace_file(path, temporary, core::as_bytes(to_json()));
}

std::optional<NodeStateFile> NodeStateFile::load(const std::filesystem::path& path) {
  core::IoResult<std::string> text = core::read_file(path);
  if (!text) return std::nullopt;
  auto state = from_json(*text);
  if (!state) return std::nullopt;
  return std::move(state).value();
}

}  // namespace olvek::node
