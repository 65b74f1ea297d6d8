// NodeStateFile: the snapshot of a running node's figures that `node start`
// writes as "node-state.json" when it starts, every 30 seconds and when it
// stops, and that `status`, in another process, reads. The file is advisory:
// saving is best effort and loading turns every problem into nothing.
//
// File form: one compact JSON object with the eleven members below, in this
// order, numbers as unsigned decimal integers, best_hash a string, no white
// space and no line feed. The difficulty and the writer's process id came
// last and may be absent, as in the snapshots of earlier nodes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace olvek::node {

struct NodeStateFile {
  uint64_t chain_height = 0;
  std::string best_hash;  // 64 lower-case hex digits
  uint64_t peer_count = 0;
  uint64_t inbound_count = 0;
  uint64_t outbound_count = 0;
  uint64_t mempool_size = 0;
  uint64_t total_supply = 0;  // µOVK
  uint64_t uptime_secs = 0;
  uint64_t updated_at = 0;  // seconds since the Unix epoch
  uint32_t difficulty = 0;  // the chain's current difficulty; 0 when the snapshot lacks it
  // The process that wrote it, which holds the chain store while it runs, so
  // a reader can tell this run's snapshot from an earlier run's; 0 when the
  // snapshot lacks it.
  uint64_t pid = 0;

  bool operator==(const NodeStateFile&) const = default;

  std::string to_json() const;
  // The strict reader: the object with all nine first members exactly once
  // and the difficulty and pid at most once (others skipped), or the array of
  // the values in order; only white space after it. Serialization with the
  // reader's text otherwise.
  static core::Result<NodeStateFile> from_json(std::string_view text);

  // Creates missing parent directories and replaces the file through
  // "{path}.tmp" (core/file.h: replace_file), so a reader never meets a
  // half-written snapshot. Every failure is ignored and leaves the old file
  // in place.
  void save(const std::filesystem::path& path) const;
  // Nothing when the file is missing, unreadable, not UTF-8 or not accepted by
  // from_json.
  static std::optional<NodeStateFile> load(const std::filesystem::path& path);
};

}  // namespace olvek::node
