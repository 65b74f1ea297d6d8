// IoError: the error of file, network and task operations, one kind and one
// short text ("early eof", "peer idle timeout", "Connection reset by peer
// (os error 104)"), and IoResult<T>, a value or an IoError.
//
// This header is included widely; it pulls in nothing heavy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/expected.h"

namespace olvek::core {

struct IoError {
  enum class Kind : uint8_t {
    InvalidData,    // a frame or message the peer sent is not acceptable
    UnexpectedEof,  // the stream ended before a frame was whole
    WriteZero,      // a write accepted no bytes
    BrokenPipe,     // the other end is gone (a closed queue, EPIPE)
    TimedOut,       // a peer or an operation took too long
    Other,          // any other failure the operating system or a library reports
  };

  Kind kind = Kind::Other;
  std::string text;
  int os_code = 0;  // the errno value when the operating system reported the error, else 0

  static IoError invalid_data(std::string text) { return {Kind::InvalidData, std::move(text)}; }
  static IoError unexpected_eof() { return {Kind::UnexpectedEof, "early eof"}; }
  static IoError write_zero() { return {Kind::WriteZero, "write zero"}; }
  static IoError broken_pipe(std::string text) { return {Kind::BrokenPipe, std::move(text)}; }
  static IoError timed_out(std::string text) { return {Kind::TimedOut, std::move(text)}; }
  // An errno value: its kind (EPIPE broken pipe, ETIMEDOUT timed out, else
  // Other) and the text os_error_text gives.
  static IoError from_os(int errno_value);

  bool operator==(const IoError&) const = default;
};

// The display text: the error's text.
inline const std::string& to_string(const IoError& e) { return e.text; }

// The kind's own description: "invalid data", "unexpected end of file",
// "write zero", "broken pipe", "timed out", "other error".
std::string_view kind_name(IoError::Kind kind);

// "{strerror text} (os error N)", e.g. "Address already in use (os error 98)".
std::string os_error_text(int errno_value);

// A value of T or an IoError.
template <class T>
using IoResult = Expected<T, IoError>;

}  // namespace olvek::core
