#include "node/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/json.h"

namespace olvek::node {

namespace {

using core::json_field;

constexpr core::JsonField<NodeStateFile> kFields[] = {
    json_field<&NodeStateFile::chain_height>("chain_height"),
    json_field<&NodeStateFile::best_hash>("best_hash"),
    json_field<&NodeStateFile::peer_count>("peer_count"),
    json_field<&NodeStateFile::inbound_count>("inbound_count"),
    json_field<&NodeStateFile::outbound_count>("outbound_count"),
    json_field<&NodeStateFile::mempool_size>("mempool_size"),
    json_field<&NodeStateFile::total_supply>("total_supply"),
    json_field<&NodeStateFile::uptime_secs>("uptime_secs"),
    json_field<&NodeStateFile::updated_at>("updated_at"),
};
constexpr core::JsonRecord<NodeStateFile> kRecord{"struct NodeStateFile", kFields};

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t lead = byte(i);
    size_t extra = 0;
    uint32_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (size_t k = 2; k <= extra; ++k)
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

bool json_read(core::JsonReader& r, NodeStateFile& out) { return core::read_record(r, kRecord, out); }

std::string NodeStateFile::to_json() const {
  std::string out;
  core::write_record(out, kRecord, *this);
  return out;
}

core::Result<NodeStateFile> NodeStateFile::from_json(std::string_view text) {
  if (!is_utf8(text)) return core::OlvekError::serialization("stream did not contain valid UTF-8");
  NodeStateFile state;
  core::JsonError error;
  if (!core::json_decode(text, state, error)) return core::OlvekError::serialization(error.to_string());
  return state;
}

void NodeStateFile::save(const std::filesystem::path& path) const {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  bool written = write_all(fd, to_json());
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

std::optional<NodeStateFile> NodeStateFile::load(const std::filesystem::path& path) {
  std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  auto state = from_json(*text);
  if (!state) return std::nullopt;
  return std::move(state).value();
}

}  // namespace olvek::node
