/*
 * Implements Message's JSON form with tables. kKinds gives each variant alternative its name and
 * shape, and per-kind field tables drive record kinds through core's record helpers. Overloads of
 * read_payload and write_payload pick the record, single-value or unit path by type, and reading
 * emplaces the alternative whose index the tag names. The user agent and the peer list are checked
 * against their bounds as they are read. loggable_text and its UTF-8 helpers escape peer-chosen
 * text for logs.
 */
#include "node/wire/protocol.h"

#include <array>
#include <span>
#include <utility>

#include "core/json.h"

namespace olvek::node {
namespace {

using core::JsonField;
using core::JsonReader;
using core::JsonRecord;
using core::JsonVariant;
using core::JsonVariantShape;

// Entry i must name alternative i of Message::Body and Kind: serialize and kind_name look names up
// by that index, and read_body emplaces by it.
constexpr JsonVariant kKinds[] = {
    {"Hello", JsonVariantShape::Record},       {"GetPeers", JsonVariantShape::Unit},
    {"Peers", JsonVariantShape::Record},       {"Tx", JsonVariantShape::Record},
    {"GetTxHashes", JsonVariantShape::Unit},   {"TxHashes", JsonVariantShape::Record},
    {"GetTxs", JsonVariantShape::Record},      {"Ping", JsonVariantShape::Record},
    {"Pong", JsonVariantShape::Record},        {"GetChainHeight", JsonVariantShape::Unit},
    {"ChainHeight", JsonVariantShape::Single}, {"GetBlocks", JsonVariantShape::Record},
    {"Blocks", JsonVariantShape::Single},      {"NewBlock", JsonVariantShape::Single},
    {"TxAck", JsonVariantShape::Single},       {"GetTxStatus", JsonVariantShape::Record},
    {"TxStatus", JsonVariantShape::Record},
};
static_assert(std::size(kKinds) == std::variant_size_v<Message::Body>);

// ---- Fields with rules of their own ----

bool read_user_agent(JsonReader& r, Message::Hello& hello) {
  // The whole string is read before its length is checked, so the refusal reports the actual size,
  // for example 300 against the bound.
  if (!core::json_read(r, hello.user_agent)) return false;
  if (hello.user_agent.size() <= MAX_USER_AGENT_BYTES) return true;
  return r.fail_invalid_length(hello.user_agent.size(), "a string of at most 256 bytes");
}
static_assert(MAX_USER_AGENT_BYTES == 256, "the refusal's text names the bound");

void write_user_agent(std::string& out, const Message::Hello& hello) { core::json_write(out, hello.user_agent); }

// Past the bound the remaining addresses are only skipped, so that the
// refusal can name the list's length without storing it.
bool read_addrs(JsonReader& r, Message::Peers& peers) {
  peers.addrs.clear();
  return r.read_seq("a sequence", [&](JsonReader::Seq& seq) {
    for (bool more; seq.next(more);) {
      if (!more) {
        // more is false at the closing bracket. The list ends there, and a count past the bound
        // fails only now, after every value has been consumed.
        if (seq.count() <= MAX_PEER_ADDRS) return true;
        return r.fail_invalid_length(seq.count(), "a sequence of at most 1040 socket addresses");
      }
      // An invalid value beyond the bound is therefore never refused as an address; only the
      // length is refused.
      if (seq.count() > MAX_PEER_ADDRS) {
        if (!r.skip_value()) return false;
        continue;
      }
      bool ok = core::read_string_with(r, "socket address", [&](std::string_view text) -> std::string_view {
        auto addr = parse_socket_addr(text);
        if (!addr) return "invalid socket address syntax";
        peers.addrs.push_back(*addr);
        return {};
      });
      if (!ok) return false;
    }
    return false;
  });
}
static_assert(MAX_PEER_ADDRS == 1040, "the refusal's text names the bound");

// Addresses are quoted without JSON escaping: append_socket_addr writes only digits, hex letters
// and the characters . : [ ] %.
void write_addrs(std::string& out, const Message::Peers& peers) {
  out += '[';
  for (size_t i = 0; i < peers.addrs.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    append_socket_addr(out, peers.addrs[i]);
    out += '"';
  }
  out += ']';
}

// ---- Record kinds ----

constexpr JsonField<Message::Hello> kHelloFields[] = {
    core::json_field<&Message::Hello::version>("version"),
    core::json_field<&Message::Hello::listen_port>("listen_port"),
    {"user_agent", read_user_agent, write_user_agent},
};
constexpr JsonField<Message::Peers> kPeersFields[] = {{"addrs", read_addrs, write_addrs}};
constexpr JsonField<Message::Tx> kTxFields[] = {core::json_field<&Message::Tx::tx>("tx")};
constexpr JsonField<Message::TxHashes> kTxHashesFields[] = {core::json_field<&Message::TxHashes::hashes>("hashes")};
constexpr JsonField<Message::GetTxs> kGetTxsFields[] = {core::json_field<&Message::GetTxs::hashes>("hashes")};
constexpr JsonField<Message::Ping> kPingFields[] = {core::json_field<&Message::Ping::nonce>("nonce")};
constexpr JsonField<Message::Pong> kPongFields[] = {core::json_field<&Message::Pong::nonce>("nonce")};
constexpr JsonField<Message::GetBlocks> kGetBlocksFields[] = {
    core::json_field<&Message::GetBlocks::from>("from"),
    core::json_field<&Message::GetBlocks::to>("to"),
};
constexpr JsonField<Message::GetTxStatus> kGetTxStatusFields[] = {
    core::json_field<&Message::GetTxStatus::tx_hash>("tx_hash"),
};
constexpr JsonField<Message::TxStatus> kTxStatusFields[] = {
    core::json_field<&Message::TxStatus::tx_hash>("tx_hash"),
    core::json_field<&Message::TxStatus::acks>("acks"),
    core::json_field<&Message::TxStatus::is_final>("is_final"),
};

// The table of each record kind; none for the other kinds.
template <class T>
constexpr JsonRecord<T> kRecord{};
template <>
constexpr JsonRecord<Message::Hello> kRecord<Message::Hello>{"struct variant Message::Hello", kHelloFields};
template <>
constexpr JsonRecord<Message::Peers> kRecord<Message::Peers>{"struct variant Message::Peers", kPeersFields};
template <>
constexpr JsonRecord<Message::Tx> kRecord<Message::Tx>{"struct variant Message::Tx", kTxFields};
template <>
constexpr JsonRecord<Message::TxHashes> kRecord<Message::TxHashes>{"struct variant Message::TxHashes", kTxHashesFields};
template <>
constexpr JsonRecord<Message::GetTxs> kRecord<Message::GetTxs>{"struct variant Message::GetTxs", kGetTxsFields};
template <>
constexpr JsonRecord<Message::Ping> kRecord<Message::Ping>{"struct variant Message::Ping", kPingFields};
template <>
constexpr JsonRecord<Message::Pong> kRecord<Message::Pong>{"struct variant Message::Pong", kPongFields};
template <>
constexpr JsonRecord<Message::GetBlocks> kRecord<Message::GetBlocks>{"struct variant Message::GetBlocks",
                                                                     kGetBlocksFields};
template <>
constexpr JsonRecord<Message::GetTxStatus> kRecord<Message::GetTxStatus>{"struct variant Message::GetTxStatus",
                                                                         kGetTxStatusFields};
template <>
constexpr JsonRecord<Message::TxStatus> kRecord<Message::TxStatus>{"struct variant Message::TxStatus", kTxStatusFields};

// True only for the kinds specialised above. Unit and single-value kinds keep the empty default
// table and fall to the other overloads.
template <class T>
concept RecordKind = !kRecord<T>.fields.empty();

// ---- Payloads by kind ----

template <RecordKind T>
bool read_payload(JsonReader& r, T& m) {
  return core::read_record(r, kRecord<T>, m);
}
bool read_payload(JsonReader& r, Message::ChainHeight& m) { return core::json_read(r, m.height); }
bool read_payload(JsonReader& r, Message::Blocks& m) { return core::json_read(r, m.blocks); }
bool read_payload(JsonReader& r, Message::NewBlock& m) { return core::json_read(r, m.block); }
bool read_payload(JsonReader& r, Message::TxAck& m) { return core::json_read(r, m.ack); }
// Unit kinds carry nothing to read.
template <class T>
requires std::is_empty_v<T>
bool read_payload(JsonReader&, T&) { return true; }

template <RecordKind T>
void write_payload(std::string& out, const T& m) {
  core::write_record(out, kRecord<T>, m);
}
void write_payload(std::string& out, const Message::ChainHeight& m) { core::json_write(out, m.height); }
void write_payload(std::string& out, const Message::Blocks& m) { core::json_write(out, m.blocks); }
void write_payload(std::string& out, const Message::NewBlock& m) { core::json_write(out, m.block); }
void write_payload(std::string& out, const Message::TxAck& m) { core::json_write(out, m.ack); }

// Makes the body's alternative of the given kind and reads its payload.
template <size_t... I>
bool read_body(JsonReader& r, size_t kind, Message::Body& body, std::index_sequence<I...>) {
  // The fold tries each index in turn. The ", true" makes the matching term true whatever
  // read_payload returned, which stops the fold, while ok keeps the read's result. An out-of-range
  // kind matches nothing, returns false and leaves body untouched.
  bool ok = false;
  (void)((kind == I && (ok = read_payload(r, body.emplace<I>()), true)) || ...);
  return ok;
}

bool read_message(JsonReader& r, Message& m) {
  constexpr auto kinds = std::make_index_sequence<std::size(kKinds)>{};
  size_t kind = 0;
  // kind keeps the index that read_tagged matched, for the unit check below. Calling read_body
  // again for a unit kind only re-emplaces an empty struct, and its read_payload returns true.
  if (!core::read_tagged(r, kKinds, kind, [&](size_t k) { return read_body(r, k, m.body, kinds); })) return false;
  // A unit kind has no payload to read; this makes its alternative.
  if (kKinds[kind].shape == JsonVariantShape::Unit) read_body(r, kind, m.body, kinds);
  return true;
}

// ---- Log-safe text ----

// The code point starting at text[i] and its length in bytes; false when the
// bytes there are no well-formed UTF-8 (overlong forms and surrogates too).
bool decode_utf8(std::string_view text, size_t i, uint32_t& cp, size_t& len) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  // The lead byte sets the length and the smallest code point that length may encode: 110xxxxx
  // gives two bytes from 0x80, 1110xxxx three from 0x800, and 11110xxx four from 0x10000. A
  // continuation byte, or 0xf8 and above, as lead fails.
  uint8_t lead = byte(i);
  uint32_t min = 0;
  if (lead < 0x80) {
    cp = lead, len = 1;
    return true;
  } else if ((lead & 0xe0) == 0xc0) {
    cp = lead & 0x1f, len = 2, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    cp = lead & 0x0f, len = 3, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    cp = lead & 0x07, len = 4, min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut short by the end of the text fails instead of reading past it.
  if (i + len > text.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return false;
    cp = cp << 6 | (byte(i + k) & 0x3f);
  }
  // Example: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9 and passes. The overlong C0 80 gives 0, which is
  // below its minimum 0x80, and fails.
  return cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
}

// Characters that could break a log line or disguise its text.
bool needs_escape(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex_escape(std::string& out, const char* opening, uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += opening;
  char digits[8];
  size_t n = 0;
  do {
    digits[n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += digits[--n];
  out += '}';
}

}  // namespace

void Message::serialize(std::string& out) const {
  std::visit(
      [&](const auto& payload) {
        // The name is looked up by the variant's index, so the order of kKinds must match Body.
        std::string_view name = kKinds[body.index()].name;
        if constexpr (std::is_empty_v<std::decay_t<decltype(payload)>>) {
          core::write_unit_variant(out, name);
        } else {
          // begin_variant opens the one-key object for the name, and the '}' below closes it after
          // the payload.
          core::begin_variant(out, name);
          write_payload(out, payload);
          out += '}';
        }
      },
      body);
}

core::Result<Message> Message::deserialize(core::ByteView json) {
  Message m;
  JsonReader r(json);
  // finish refuses anything but whitespace after the message. Either failure returns the reader's
  // error text as a Serialization error.
  if (!read_message(r, m) || !r.finish()) return core::OlvekError::serialization(r.error().to_string());
  return m;
}

std::string_view kind_name(Message::Kind kind) { return kKinds[static_cast<size_t>(kind)].name; }

std::string loggable_text(std::string_view text, size_t max_chars) {
  std::string out;
  // This is only a hint: a code point takes up to four UTF-8 bytes, and escapes can make the
  // output longer still.
  out.reserve(std::min(text.size(), max_chars * 4));
  // chars counts output units: each decoded code point and each undecodable byte count as one.
  // Example with max_chars 2: the bytes a, 0xff, b give a\x{ff}, and b is dropped.
  for (size_t i = 0, chars = 0; i < text.size() && chars < max_chars; ++chars) {
    uint32_t cp = 0;
    size_t len = 0;
    // An invalid byte is escaped alone and decoding resumes at the next byte, so one bad byte
    // never swallows the valid text after it.
    if (!decode_utf8(text, i, cp, len)) {
      append_hex_escape(out, "\\x{", static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    // Backslash is doubled first, so a literal \x{..} in peer text cannot pass for one of the
    // escapes made here.
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (needs_escape(cp)) {
      append_hex_escape(out, "\\u{", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace olvek::node
