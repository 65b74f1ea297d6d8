// ByteCursor: the bounds-checked reader under the storage forms. Every read
// either consumes exactly its bytes or fails and consumes nothing.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/bytes.h"

namespace olvek::core {

class ByteCursor {
 public:
  explicit ByteCursor(ByteView input) : input_(input) {}

  size_t remaining() const { return input_.size() - pos_; }
  size_t position() const { return pos_; }

  bool read_u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = input_[pos_++];
    return true;
  }
  bool read_u32(uint32_t& out) {
    if (remaining() < 4) return false;
    out = load_u32_le(input_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool read_u64(uint64_t& out) {
    if (remaining() < 8) return false;
    out = load_u64_le(input_.data() + pos_);
    pos_ += 8;
    return true;
  }
  template <size_t N>
  bool read_array(std::array<uint8_t, N>& out) {
    if (remaining() < N) return false;
    std::memcpy(out.data(), input_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  // Appends n bytes to out; fails without reading when fewer remain.
  bool read_bytes(size_t n, Bytes& out) {
    if (remaining() < n) return false;
    out.insert(out.end(), input_.begin() + pos_, input_.begin() + pos_ + n);
    pos_ += n;
    return true;
  }

 private:
  ByteView input_;
  size_t pos_ = 0;
};

}  // namespace olvek::core
