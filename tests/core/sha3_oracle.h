// OpenSSL's SHA3-256, the independent oracle our own sponge is checked against.
#pragma once

#include <openssl/evp.h>

#include <stdexcept>

#include "core/bytes.h"

namespace olvek::core {

inline Hash32 openssl_sha3_256(ByteView data) {
  Hash32 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha3_256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("EVP_Digest SHA3-256 failed");
  }
  return out;
}

}  // namespace olvek::core
