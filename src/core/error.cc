/*
 * Renders an OlvekError in two forms: a display text for people and a single-line debug form.
 * debug_quoted escapes the embedded texts of the debug form.
 */
#include "core/error.h"

#include <cstdio>

namespace olvek::core {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<uint8_t>(s[i]);
    uint32_t control = 0x100;  // none
    switch (c) {
      case '"':
        out += "\\\"";
        // Each continue skips the generic handling below, including the two-byte control check.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) control = c;
    // U+0080..U+009F, the second block of control characters, in UTF-8.
    const uint8_t next = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next < 0xa0) {
      control = next;
      ++i;
    }
    if (control != 0x100) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", control);
      out += buf;
    } else {
      // Every other byte is copied unchanged, including UTF-8 sequences that are not C1 controls.
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string to_string(const OlvekError& e) {
  using K = OlvekError::Kind;
  switch (e.kind) {
    case K::InvalidSignature:
      return "Invalid signature";
    case K::InvalidDede:
      return "Invalid DeDE proof";
    case K::InsufficientBalance:
      return "Insufficient balance: have " + std::to_string(e.first) + ", need " + std::to_string(e.second);
    case K::InvalidSequence:
      return "Invalid sequence number: expected " + std::to_string(e.first) + ", got " + std::to_string(e.second);
    case K::InvalidTimestamp:
      return "Invalid timestamp: too old or too far in future";
    case K::TransactionTooLarge:
      // The 512 is part of the fixed text; only the size comes from the error.
      return "Transaction too large: " + std::to_string(e.first) + " bytes (max 512)";
    case K::UnknownSender:
      return "Unknown sender: " + e.text;
    case K::Serialization:
      return "Serialization error: " + e.text;
    case K::KeyError:
      return "Key error: " + e.text;
    case K::Validation:
      return "Validation error: " + e.text;
    case K::InvalidBlock:
      return "Invalid block: index or prev_hash mismatch, or hash doesn't meet difficulty";
  }
  // Reached only for a Kind value outside the enumerators, which yields an empty text.
  return {};
}

std::string debug_string(const OlvekError& e) {
  using K = OlvekError::Kind;
  switch (e.kind) {
    case K::InvalidSignature:
      return "InvalidSignature";
    case K::InvalidDede:
      return "InvalidDede";
    case K::InsufficientBalance:
      return "InsufficientBalance { have: " + std::to_string(e.first) + ", need: " + std::to_string(e.second) + " }";
    case K::InvalidSequence:
      return "InvalidSequence { expected: " + std::to_string(e.first) + ", got: " + std::to_string(e.second) + " }";
    case K::InvalidTimestamp:
      return "InvalidTimestamp";
    case K::TransactionTooLarge:
      return "TransactionTooLarge { size: " + std::to_string(e.first) + " }";
    case K::UnknownSender:
      // Only the kinds that carry text go through debug_quoted, so an address containing quotes or
      // newlines still prints on one line.
      return "UnknownSender { address: " + debug_quoted(e.text) + " }";
    case K::Serialization:
      return "Serialization(" + debug_quoted(e.text) + ")";
    case K::KeyError:
      return "KeyError(" + debug_quoted(e.text) + ")";
    case K::Validation:
      return "Validation(" + debug_quoted(e.text) + ")";
    case K::InvalidBlock:
      return "InvalidBlock";
  }
  return {};
}

}  // namespace olvek::core
