// IoError: the error of the node's network and task operations, one kind and
// one short text ("early eof", "peer idle timeout", "Connection reset by peer
// (os error 104)"), and IoResult<T>, a value or an IoError.
//
// This header is included widely; it pulls in no Asio.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace boost::system {
class error_code;
}

namespace olvek::node {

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
  // A Boost.System error: the end of a stream is "early eof", system errors go
  // through from_os, anything else keeps its category's message.
  static IoError from(const boost::system::error_code& ec);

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
class [[nodiscard]] IoResult {
 public:
  IoResult(T value) : v_(std::move(value)) {}
  IoResult(IoError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const IoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, IoError> v_;
};

template <>
class [[nodiscard]] IoResult<void> {
 public:
  IoResult() = default;
  IoResult(IoError error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const IoError& error() const { return error_; }

 private:
  IoError error_;
  bool ok_ = true;
};

}  // namespace olvek::node
