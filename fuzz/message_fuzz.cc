// The peer Message reader on any bytes: a message read is written back to
// text that reads as the same message, within the bounds the reader sets on
// what a peer may make us keep. And the log-safe form of peer text: it hides
// nothing (escapes undone give back the text, up to the code point bound) and
// lets no control or direction-changing character through.
#include "core/utf8.h"
#include "fuzz/fuzz_check.h"
#include "node/wire/protocol.h"

using namespace olvek;
using node::Message;

namespace {

// Bound passed to loggable_text, and the most characters check_loggable lets the log form hold; a
// code point and an escape each count as one.
constexpr size_t kLogChars = 48;

std::string json_of(const Message& m) {
  std::string out;
  m.serialize(out);
  return out;
}

core::Result<Message> read_text(const std::string& text) { return Message::deserialize(core::as_bytes(text)); }

// True for C0 controls, DEL and C1 controls, the line and paragraph separators, and the bidi
// embeddings, overrides and isolates: the characters the log form must not show as they stand.
bool needs_escape(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Standard UTF-8 encoding in one to four bytes; for example 0x202E becomes E2 80 AE.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The text behind loggable_text's output, and how many characters (code
// points or escaped bytes) the output holds.
std::string undo_escapes(std::string_view shown, size_t& chars) {
  std::string out;
  chars = 0;
  // chars grows once per shown character, whether it is a literal code point or a whole escape.
  for (size_t i = 0; i < shown.size(); ++chars) {
    auto byte = static_cast<uint8_t>(shown[i]);
    if (byte != '\\') {
      // The length comes from the lead byte alone; continuation bytes are not checked here,
      // because check_loggable has already required the shown form to be UTF-8.
      size_t len = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
      // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
      // four. So E2 80 AE gives 0x2, then 0x80, then 0x202E, which needs_escape rejects.
      uint32_t cp = len == 1 ? byte : byte & (0x7f >> len);
      for (size_t k = 1; k < len && i + k < shown.size(); ++k) cp = cp << 6 | (shown[i + k] & 0x3f);
      fuzz::require(!needs_escape(cp), "no control or direction character is shown as it stands", shown);
      out.append(shown.substr(i, len));
      i += len;
      continue;
    }
    // A lone backslash at the end is not an escape and fails the check.
    fuzz::require(i + 1 < shown.size(), "a backslash in the log form starts an escape", shown);
    char kind = shown[i + 1];
    if (kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') {
      out += kind == '\\' ? '\\' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t';
      i += 2;
      continue;
    }
    fuzz::require((kind == 'u' || kind == 'x') && i + 2 < shown.size() && shown[i + 2] == '{',
                  "escapes are \\\\, \\n, \\r, \\t, \\u{..} and \\x{..}", shown);
    size_t close = shown.find('}', i + 3);
    // Between the braces there must be one to six hex digits.
    fuzz::require(close != std::string_view::npos && close > i + 3 && close - i - 3 <= 6, "an escape closes", shown);
    uint32_t value = 0;
    for (size_t k = i + 3; k < close; ++k) {
      int digit = core::hex_value(shown[k]);
      fuzz::require(digit >= 0, "an escape holds hex digits", shown);
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    if (kind == 'x') {
      fuzz::require(value >= 0x80, "only bytes that are not UTF-8 are escaped as \\x{..}", shown);
      out += static_cast<char>(value);
    } else {
      // Escaping a character that needs no escape is refused, so the log form hides nothing it
      // could show.
      fuzz::require(needs_escape(value), "only characters that need it are escaped as \\u{..}", shown);
      append_utf8(out, value);
    }
    i = close + 1;
  }
  return out;
}

void check_loggable(std::string_view text) {
  std::string shown = node::loggable_text(text, kLogChars);
  fuzz::require(core::is_utf8(shown), "the log form is UTF-8", shown);
  size_t chars = 0;
  std::string behind = undo_escapes(shown, chars);
  // The unescaped text must be a prefix of the input, so nothing is altered, only cut.
  fuzz::require(text.starts_with(behind), "the log form shows the text's beginning", shown);
  fuzz::require(chars <= kLogChars, "the log form holds at most the characters asked for", shown);
  // The text may be cut only when exactly kLogChars characters were shown.
  fuzz::require(behind.size() == text.size() || chars == kLogChars, "the log form is cut only at the bound", shown);
}

void check_bounds(const Message& m) {
  // Only Hello and Peers bodies carry peer-sized data that is bounded here.
  if (auto* hello = std::get_if<Message::Hello>(&m.body)) {
    fuzz::require(hello->user_agent.size() <= node::MAX_USER_AGENT_BYTES, "a user agent is bounded");
    check_loggable(hello->user_agent);
  }
  if (auto* peers = std::get_if<Message::Peers>(&m.body)) {
    fuzz::require(peers->addrs.size() <= node::MAX_PEER_ADDRS, "a Peers list is bounded");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::ByteView input(data, size);
  // The log form is checked on the raw input whether or not it parses.
  check_loggable(fuzz::as_text(input));
  core::Result<Message> message = Message::deserialize(input);
  if (!message) return 0;
  // Any input the reader takes must also be well-formed to the fuzzer's own JSON grammar.
  fuzz::require(fuzz::JsonGrammar(fuzz::as_text(input)).check().well_formed, "only well-formed JSON is a message");
  check_bounds(*message);
  // The message is serialized and read again, and the result must equal the message.
  fuzz::require_round_trip(*message, json_of, read_text, "message JSON");
  return 0;
}
