// The frame reader fed a byte stream in pieces of random sizes. The input's
// first four bytes seed the piece sizes; the rest is the stream. Against a
// plain reading of the stream (a 4-byte big-endian length, then the body),
// the reader returns every whole frame with its body, refuses an announced
// length above the limit as soon as the prefix is whole, and never asks for a
// byte beyond the frame in progress. Each body decodes as Message::deserialize
// decides, and a message framed again decodes to itself.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "node/wire/frame_io.h"

using namespace olvek;

namespace {

struct ExpectedFrame {
  size_t start = 0;   // offset of the prefix in the stream
  size_t length = 0;  // as announced
  bool too_large = false;
};

// The frames whose prefix is whole in the stream, the last possibly refused
// or incomplete.
std::vector<ExpectedFrame> read_plainly(core::ByteView stream) {
  std::vector<ExpectedFrame> frames;
  for (size_t pos = 0; stream.size() - pos >= 4;) {
    const uint8_t* p = stream.data() + pos;
    size_t length = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
    frames.push_back({pos, length, length > node::MAX_MESSAGE_SIZE});
    if (frames.back().too_large) break;
    pos += 4 + length;
    if (pos > stream.size()) break;
  }
  return frames;
}

// Piece sizes from a small generator: mostly short pieces, some long.
struct Pieces {
  uint32_t state;
  size_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    static constexpr size_t kLimits[] = {1, 3, 16, 256, 4096, 1 << 20};
    return 1 + (state >> 8) % kLimits[state % std::size(kLimits)];
  }
};

void check_body(core::ByteView body) {
  node::IoResult<node::Message> decoded = node::decode_body(body);
  core::Result<node::Message> direct = node::Message::deserialize(body);
  fuzz::require(decoded.ok() == direct.ok(), "a body decodes as the message reader decides");
  if (!decoded) return;
  fuzz::require(decoded.value() == direct.value(), "a body decodes to the message the reader reads");
  node::IoResult<node::Frame> frame = node::encode_frame(decoded.value());
  if (!frame) return;  // the written form can exceed the limit
  std::span<const uint8_t> prefix = frame.value().bytes().first(node::Frame::PREFIX_SIZE);
  size_t length = size_t{prefix[0]} << 24 | size_t{prefix[1]} << 16 | size_t{prefix[2]} << 8 | prefix[3];
  fuzz::require(length == frame.value().body().size(), "a frame announces its body's length");
  node::IoResult<node::Message> again = node::decode_body(frame.value().body());
  fuzz::require(again && again.value() == decoded.value(), "a framed message decodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Pieces pieces{core::load_u32_le(data) | 1};
  core::ByteView stream(data + 4, size - 4);
  std::vector<ExpectedFrame> expected = read_plainly(stream);

  node::FrameReader reader;
  size_t pos = 0;
  size_t frame = 0;  // index of the frame in progress
  size_t start = 0;  // where it starts in the stream
  while (pos < stream.size()) {
    bool known = frame < expected.size();  // else the stream ends inside its prefix
    size_t prefix_end = start + 4;
    size_t end = known ? prefix_end + expected[frame].length : prefix_end;
    std::span<uint8_t> space = reader.space();
    fuzz::require(!space.empty(), "the reader always has room for the frame in progress");
    fuzz::require(space.size() <= (pos < prefix_end ? prefix_end : end) - pos,
                  "the reader never asks for bytes beyond the prefix or the frame in progress");
    size_t n = std::min({space.size(), pieces.next(), stream.size() - pos});
    std::copy_n(stream.data() + pos, n, space.data());
    pos += n;
    node::IoResult<bool> whole = reader.commit(n);
    if (!whole) {
      fuzz::require(known && expected[frame].too_large && pos == prefix_end,
                    "only an announced length above the limit is refused, once the prefix is whole");
      fuzz::require(whole.error().kind == node::IoError::Kind::InvalidData &&
                        whole.error().text == "message too large: " + std::to_string(expected[frame].length) + " bytes",
                    "the refusal names the announced length", whole.error().text);
      return 0;
    }
    if (!whole.value()) continue;
    fuzz::require(known && !expected[frame].too_large && pos == end, "a frame is whole exactly at its announced end");
    core::ByteView body = reader.body();
    fuzz::require(body.size() == expected[frame].length &&
                      std::equal(body.begin(), body.end(), stream.begin() + static_cast<ptrdiff_t>(prefix_end)),
                  "a whole frame's body is the bytes after its prefix");
    check_body(body);
    ++frame;
    start = pos;
  }
  fuzz::require(frame == expected.size() || !expected[frame].too_large,
                "a length above the limit is refused once its prefix has arrived");
  return 0;
}
