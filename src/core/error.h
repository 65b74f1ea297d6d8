// OlvekError: the one error of the chain core's fallible operations, and
// Result<T>, a value or an OlvekError.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include "core/expected.h"

namespace olvek::core {

struct OlvekError {
  // Declared in this order; the order is part of the error's identity.
  enum class Kind : uint8_t {
    InvalidSignature,
    InvalidDede,
    InsufficientBalance,  // have = first, need = second
    InvalidSequence,      // expected = first, got = second
    InvalidTimestamp,
    TransactionTooLarge,  // size = first
    UnknownSender,        // address = text
    Serialization,        // text
    KeyError,             // text
    Validation,           // text
    InvalidBlock,
  };

  Kind kind = Kind::InvalidBlock;
  uint64_t first = 0;
  uint64_t second = 0;
  std::string text;

  static OlvekError of(Kind k, uint64_t a = 0, uint64_t b = 0, std::string t = {}) {
    OlvekError e;
    e.kind = k;
    e.first = a;
    e.second = b;
    e.text = std::move(t);
    return e;
  }
  static OlvekError invalid_signature() { return of(Kind::InvalidSignature); }
  static OlvekError invalid_dede() { return of(Kind::InvalidDede); }
  static OlvekError insufficient_balance(uint64_t have, uint64_t need) {
    return of(Kind::InsufficientBalance, have, need);
  }
  static OlvekError invalid_sequence(uint64_t expected, uint64_t got) {
    return of(Kind::InvalidSequence, expected, got);
  }
  static OlvekError invalid_timestamp() { return of(Kind::InvalidTimestamp); }
  static OlvekError transaction_too_large(uint64_t size) { return of(Kind::TransactionTooLarge, size); }
  static OlvekError unknown_sender(std::string address) { return of(Kind::UnknownSender, 0, 0, std::move(address)); }
  static OlvekError serialization(std::string t) { return of(Kind::Serialization, 0, 0, std::move(t)); }
  static OlvekError key_error(std::string t) { return of(Kind::KeyError, 0, 0, std::move(t)); }
  static OlvekError validation(std::string t) { return of(Kind::Validation, 0, 0, std::move(t)); }
  static OlvekError invalid_block() { return of(Kind::InvalidBlock); }

  bool operator==(const OlvekError&) const = default;
};

// The display text, e.g. "Insufficient balance: have 0, need 15".
std::string to_string(const OlvekError& e);

// The single-line debug form, e.g. "InvalidSequence { expected: 3, got: 7 }"
// or "KeyError(\"private key must be 32 bytes\")".
std::string debug_string(const OlvekError& e);

// A text in double quotes as a derived debug form prints it: quotation mark,
// backslash and control characters escaped ("say \"hi\"\n", "\u{1b}").
std::string debug_quoted(std::string_view s);

// The standard error interface, for callers that throw an OlvekError across a
// task boundary; what() is the display text.
class OlvekException : public std::runtime_error {
 public:
  explicit OlvekException(OlvekError e) : std::runtime_error(to_string(e)), error_(std::move(e)) {}
  const OlvekError& error() const { return error_; }

 private:
  OlvekError error_;
};

// A value of T or an OlvekError.
template <class T>
using Result = Expected<T, OlvekError>;

}  // namespace olvek::core
