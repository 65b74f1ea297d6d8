// The reader of "node-state.json" on any bytes: a snapshot read is written
// back to text that reads as the same snapshot, and that text has the file's
// form (one compact object, no white space or line feed).
#include "fuzz/fuzz_check.h"
#include "node/state_file.h"

using namespace olvek;
using node::NodeStateFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::Result<NodeStateFile> state = NodeStateFile::from_json(fuzz::as_text({data, size}));
  if (!state) return 0;
  fuzz::require_round_trip(
      *state, [](const NodeStateFile& s) { return s.to_json(); }, NodeStateFile::from_json, "node-state.json");
  std::string text = state->to_json();
  fuzz::require(text.starts_with("{\"chain_height\":") && text.ends_with("}") && text.find('\n') == std::string::npos,
                "the snapshot is one compact object", text);
  return 0;
}
