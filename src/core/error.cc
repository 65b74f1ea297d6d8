#include "core/error.h"

#include <cstdio>

namespace olvek::core {

namespace {

// A text as a derived debug form quotes it.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string to_string(const OlvekError& e) {
  using K = OlvekError::Kind;
  switch (e.kind) {
    case K::InvalidSignature: return "Invalid signature";
    case K::InvalidDede: return "Invalid DeDE proof";
    case K::InsufficientBalance:
      return "Insufficient balance: have " + std::to_string(e.first) + ", need " + std::to_string(e.second);
    case K::InvalidSequence:
      return "Invalid sequence number: expected " + std::to_string(e.first) + ", got " +
             std::to_string(e.second);
    case K::InvalidTimestamp: return "Invalid timestamp: too old or too far in future";
    case K::TransactionTooLarge: return "Transaction too large: " + std::to_string(e.first) + " bytes (max 512)";
    case K::UnknownSender: return "Unknown sender: " + e.text;
    case K::Serialization: return "Serialization error: " + e.text;
    case K::KeyError: return "Key error: " + e.text;
    case K::Validation: return "Validation error: " + e.text;
    case K::InvalidBlock:
      return "Invalid block: index or prev_hash mismatch, or hash doesn't meet difficulty";
  }
  return {};
}

std::string debug_string(const OlvekError& e) {
  using K = OlvekError::Kind;
  switch (e.kind) {
    case K::InvalidSignature: return "InvalidSignature";
    case K::InvalidDede: return "InvalidDede";
    case K::InsufficientBalance:
      return "InsufficientBalance { have: " + std::to_string(e.first) + ", need: " + std::to_string(e.second) + " }";
    case K::InvalidSequence:
      return "InvalidSequence { expected: " + std::to_string(e.first) + ", got: " + std::to_string(e.second) +
             " }";
    case K::InvalidTimestamp: return "InvalidTimestamp";
    case K::TransactionTooLarge: return "TransactionTooLarge { size: " + std::to_string(e.first) + " }";
    case K::UnknownSender: return "UnknownSender { address: " + quoted(e.text) + " }";
    case K::Serialization: return "Serialization(" + quoted(e.text) + ")";
    case K::KeyError: return "KeyError(" + quoted(e.text) + ")";
    case K::Validation: return "Validation(" + quoted(e.text) + ")";
    case K::InvalidBlock: return "InvalidBlock";
  }
  return {};
}

}  // namespace olvek::core
