// The one strict JSON reader and compact writer of every Olvek record.
//
// Reading is one pass over the input: a record's fields are filled directly
// from the text, with no document tree. Errors are worded in the system's
// fixed forms ("missing field `fee` at line 1 column 412") and carry the
// position at which reading stopped, and optionally the path of the value
// ("transactions[2].signature[5]: ...").
//
// Describing a record
// -------------------
// A record is described once, by a table of fields. The table drives the
// object form, the array form (the field values in table order), the
// duplicate and missing checks and the writer:
//
//   constexpr JsonField<Ping> kPingFields[] = {
//       json_field<&Ping::nonce>("nonce"),
//   };
//   constexpr JsonRecord<Ping> kPing{"struct variant Message::Ping", kPingFields};
//
//   bool json_read(JsonReader& r, Ping& p) { return read_record(r, kPing, p); }
//   void json_write(std::string& out, const Ping& p) { write_record(out, kPing, p); }
//
// json_field<&R::member> reads and writes the member with the json_read /
// json_write overload of its type: the unsigned integers (uint8_t, uint16_t,
// uint32_t, uint64_t: plain digits within the width), bool, std::string,
// std::array<uint8_t, N> (exactly N byte values), std::vector<T> of any
// readable T (Bytes included), and every record type that declares its own
// json_read / json_write in its namespace, so records nest and lists of
// records compose. A field whose type needs a special rule gets a hand-written
// reader: JsonField{"key", my_reader, my_writer}. A namespace that declares
// its own json_read / json_write overloads hides these for its unqualified
// calls: add `using core::json_read; using core::json_write;` there.
//
// Reading a document
// ------------------
//   Result<Transaction> tx = decode_record<Transaction>(bytes);
//
// decode_record reads one value with json_read and then requires that only
// whitespace (space, tab, line feed, carriage return) follows; a failure is
// the reader's first error as a serialization error. json_decode does the
// same into a value of the caller's, giving the JsonError itself:
//
//   Transaction tx;
//   JsonError error;
//   if (!json_decode(bytes, tx, error)) ... error.to_string() ...
//
// For a reader that needs more control, use JsonReader directly:
//
//   JsonReader r(bytes);
//   if (!json_read(r, tx) || !r.finish()) ... r.error() ...
//
// Conventions of every reading function here
// ------------------------------------------
// - It reads exactly one JSON value (skipping whitespace before it) and
//   returns true, or returns false with JsonReader::error() set. After the
//   first failure every later call fails too; the first error is kept.
// - Integers: plain digits only. "-1" in a u8 is "invalid value: integer `-1`,
//   expected u8"; "256" likewise; "5.0" or "5e0" is "invalid type: floating
//   point `5.0`, expected u8"; a string is "invalid type: string \"5\", ...".
// - Positions: a data error (wrong type, value, length, missing or duplicate
//   field, or a failure raised with fail_custom) takes the position at which
//   the innermost value being read ends (an array or object found in place of
//   a scalar: where it begins); a syntax error takes the position of the
//   offending byte. Line and column are 1-based and the column counts the
//   bytes of the line up to and including that byte.
// - Nesting: arrays, objects and tagged unions may nest 127 deep in what is
//   read ("recursion limit exceeded" beyond). Values under keys that name no
//   field are skipped without recursion, to any depth.
// - Strings are validated UTF-8 with every JSON escape, \u surrogate pairs
//   included; a lone surrogate is refused. Skipped strings are checked for
//   escapes and control characters but not for UTF-8.
//
// The writers append compact JSON (no whitespace) to a std::string. Keys in
// record tables are written as they stand: they must need no escaping.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace olvek::core {

// A reader failure. to_string() is the text every caller shows.
struct JsonError {
  // Syntax: malformed JSON. Eof: the input ended early. Data: well-formed JSON
  // that does not fit the record (the REST API answers 422 for these only).
  enum class Category : uint8_t { Syntax, Eof, Data };

  Category category = Category::Syntax;
  std::string message;  // e.g. "missing field `fee`"
  size_t line = 0;      // 1-based; 0 when the error has no position
  size_t column = 0;
  std::string path;  // with path tracking: "transactions[2].signature[5]"; else empty

  // "{path}: {message} at line {line} column {column}"; the path part only
  // when the path is not empty, the position part only when line is not 0.
  std::string to_string() const;
};

struct JsonOptions {
  // Keep the path of the value being read (object keys, list positions) and
  // put it into the error. Costs a little; meant for request bodies.
  bool track_path = false;
  // Quote a string found where another type was expected ("invalid type:
  // string \"abc\", expected u64"). Off for secrets: "invalid type: string,
  // expected ...".
  bool quote_strings = true;
};

// Describes a tagged-union kind for read_tagged.
enum class JsonVariantShape : uint8_t {
  Unit,    // written "Name"; also read as {"Name":null}
  Single,  // {"Name":value}
  Record,  // {"Name":{fields...}} or {"Name":[values...]}
};

struct JsonVariant {
  std::string_view name;
  JsonVariantShape shape;
};

class JsonReader {
 public:
  explicit JsonReader(ByteView input, JsonOptions options = {});
  explicit JsonReader(std::string_view input, JsonOptions options = {});
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }

  // Requires that only whitespace remains: "trailing characters" otherwise.
  bool finish();

  // ---- Whole values --------------------------------------------------------

  // A non-negative integer up to max; `expecting` names the width ("u8").
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expecting);
  bool read_bool(bool& out);
  // A string; `expecting` names what was expected when the value is no
  // string ("a string", "socket address"). The view stays valid until the
  // next read.
  bool read_str(std::string_view& out, std::string_view expecting = "a string");
  bool read_string(std::string& out);
  // The literal null, expected as "unit".
  bool read_null();
  // Skips one well-formed value of any kind and depth, without recursion.
  bool skip_value();
  // An array of byte values (integers 0 to 255): exactly out.size() of them
  // ("an array of length N"), or any number into list ("a sequence"). The
  // same rules as reading each value with json_read, with a fast path for the
  // compact form.
  bool read_byte_array(std::span<uint8_t> out);
  bool read_byte_list(Bytes& list);

  enum class ValueKind : uint8_t { End, Null, Bool, Number, String, Array, Object, Invalid };
  // Skips whitespace and tells what kind of value begins there (End at the
  // end of the input). Reads nothing; for lenient readers.
  ValueKind peek_kind();

  // ---- Arrays --------------------------------------------------------------
  // A hand-written array reader:
  //
  //   r.read_seq("a sequence", [&](JsonReader::Seq& seq) {
  //     for (bool more; seq.next(more);) {
  //       if (!more) return true;
  //       if (!json_read(r, out.emplace_back())) return false;
  //     }
  //     return false;
  //   });

  // The elements of an array being read by read_seq.
  class Seq {
   public:
    // Whether another element follows; its value is then read by the caller.
    // False with the error set on malformed input ("expected `,` or `]`").
    bool next(bool& more);
    size_t count() const { return count_; }  // elements announced so far

   private:
    friend class JsonReader;
    explicit Seq(JsonReader& r) : r_(r) {}
    void close();  // takes the last element off the path
    JsonReader& r_;
    size_t count_ = 0;
    bool in_element_ = false;
  };

  // Reads an array: visit(Seq&) -> bool reads the elements it wants. Any
  // other value is "invalid type: ..., expected {expecting}". Elements left
  // unread are refused as "trailing characters".
  template <class Visit>
  bool read_seq(std::string_view expecting, Visit&& visit) {
    if (!begin_seq(expecting)) return false;
    Seq seq(*this);
    bool ok = visit(seq);
    if (ok) seq.close();
    return end_compound(true, ok);
  }

  // ---- Objects -------------------------------------------------------------
  // read_record and read_map cover records and maps; these pieces are for a
  // reader that must look at each key itself:
  //
  //   bool is_array;
  //   if (!r.begin_compound("a map", false, is_array)) return false;
  //   auto keys = r.keys();
  //   std::string_view key;
  //   bool ok = true;
  //   for (bool more; ok && (ok = keys.next(key, more)) && more;) {
  //     if (key != "sequence") { ok = keys.skip(key); continue; }
  //     ok = keys.value(key) && json_read(r, sequence);
  //     if (ok) keys.value_done();
  //   }
  //   return r.end_compound(false, ok);

  // The members of an object being read (read_map, read_record).
  class Keys {
   public:
    // Reads the next key; more is false at "}". The view stays valid until
    // the next read.
    bool next(std::string_view& key, bool& more);
    // Reads the ":" before the key's value (and puts the key on the path);
    // the caller then reads the value and calls value_done().
    bool value(std::string_view key);
    void value_done();
    // value(key), skip_value(), value_done().
    bool skip(std::string_view key);

   private:
    friend class JsonReader;
    explicit Keys(JsonReader& r) : r_(r) {}
    JsonReader& r_;
    bool first_ = true;
  };

  // Opens an object, or with accept_array also an array; anything else is
  // "invalid type: ..., expected {expecting}". is_array tells which opened.
  bool begin_compound(std::string_view expecting, bool accept_array, bool& is_array);
  // Closes what begin_compound opened. ok: whether reading its contents
  // succeeded; a data error raised inside takes its position here.
  bool end_compound(bool is_array, bool ok);
  Keys keys() { return Keys(*this); }
  Seq elements() { return Seq(*this); }
  // For a record in array form: takes the last element off the path.
  void end_elements(Seq& seq) { seq.close(); }

  // ---- Tagged unions ---------------------------------------------------------

  // Reads the kind of a tagged union ("Name" or {"Name": ...) and leaves the
  // reader at its payload; see read_tagged, which is what callers use.
  bool begin_tagged(std::span<const JsonVariant> variants, size_t& kind, bool& in_object);
  bool end_tagged();

  // ---- Errors ----------------------------------------------------------------
  // Each returns false, so a reader can `return r.fail_...(...)`. Only the
  // first error counts. All are data errors with the current path.

  // Positioned where reading stands, just after the last value read (e.g. a
  // converter's "invalid socket address syntax" after the string).
  bool fail_custom(std::string message);
  // These take their position when the enclosing array or object closes
  // (end_compound: after its "]" or "}", or after the whitespace that follows
  // a duplicate key), as the reader's wording has it; raised outside any
  // array or object they have none.
  bool fail_missing_field(std::string_view key);
  bool fail_duplicate_field(std::string_view key);
  // "invalid length {len}, expected {expecting}".
  bool fail_invalid_length(size_t len, std::string_view expecting);
  // For the array form of a record: "... {expecting} with {n} element(s)".
  bool fail_record_length(size_t len, std::string_view expecting, size_t fields);
  // "invalid type: {what}, expected {expecting}", e.g. what = "unit variant".
  bool fail_invalid_type(std::string_view what, std::string_view expecting);

 private:
  enum class Code : uint8_t;
  enum class Where : uint8_t { None, Here, Peek };
  // Whether a string or number is read for its value or skipped (under an
  // unknown key), which checks its form only.
  enum class Scan : uint8_t { Read, Skip };
  struct Number;
  struct Scalar;
  // Where a number's parts end, as scan_number found them.
  struct NumberText {
    size_t integer_end = 0;  // after the integer digits
    int64_t exponent = 0;    // as written, capped far beyond any double's
  };
  struct Segment {
    enum Kind : uint8_t { Key, Index, Unknown } kind;
    size_t index;
    std::string key;
  };

  int peek() const { return index_ < size_ ? data_[index_] : -1; }
  int peek_or_null() const { return index_ < size_ ? data_[index_] : 0; }
  int skip_whitespace();
  bool fail(JsonError::Category category, std::string message, Where where);
  bool fail_code(Code code, Where where);
  void fix_position();
  void set_position(size_t index);
  bool enter();
  bool begin_seq(std::string_view expecting);
  bool end_seq();
  bool end_map();
  bool peek_invalid_type(std::string_view expecting);
  bool parse_ident(std::string_view rest);
  bool scan_scalar(Scan scan, Scalar& out);
  bool scan_number(Scan scan, NumberText& text);
  bool parse_number(bool positive, Number& out);
  bool parse_float(bool positive, size_t start, int64_t exponent, Number& out);
  bool scan_str(Scan scan, std::string_view& out);
  bool scan_escape(Scan scan);
  bool decode_hex_escape(uint16_t& out);
  bool read_identifier(std::span<const JsonVariant> variants, size_t& kind);
  bool next_byte(Seq& seq, uint8_t& value, bool& more);
  bool next_plain_byte(Seq& seq, uint8_t& value);
  bool colon();
  std::string describe_number(const Number& n) const;

  void push_key(std::string_view key);
  void push_unknown();
  void push_index(size_t index);
  void pop_segment();
  std::string format_path() const;

  const uint8_t* data_;
  size_t size_;
  size_t index_ = 0;
  int remaining_depth_ = 128;
  bool failed_ = false;
  JsonOptions options_;
  JsonError error_;
  std::string scratch_;
  std::vector<Segment> path_;
};

// ---- Reading values --------------------------------------------------------

bool json_read(JsonReader& r, uint8_t& out);
bool json_read(JsonReader& r, uint16_t& out);
bool json_read(JsonReader& r, uint32_t& out);
bool json_read(JsonReader& r, uint64_t& out);
bool json_read(JsonReader& r, bool& out);
bool json_read(JsonReader& r, std::string& out);

// Exactly N byte values: fewer is "invalid length 31, expected an array of
// length 32", more is "trailing characters".
template <size_t N>
bool json_read(JsonReader& r, std::array<uint8_t, N>& out) {
  return r.read_byte_array(out);
}

// Any number of byte values; the list is cleared first.
inline bool json_read(JsonReader& r, Bytes& out) { return r.read_byte_list(out); }

// Any number of elements, none included; expected as "a sequence". The list
// is cleared first.
template <class T>
bool json_read(JsonReader& r, std::vector<T>& out) {
  out.clear();
  return r.read_seq("a sequence", [&](JsonReader::Seq& seq) {
    for (bool more; seq.next(more);) {
      if (!more) return true;
      out.emplace_back();
      if (!json_read(r, out.back())) return false;
    }
    return false;
  });
}

// An object with keys of any text (expected as "a map"); entry(key) reads
// each key's value (the key view is valid until that value is read). A
// repeated key is handed to entry again.
template <class Entry>
bool read_map(JsonReader& r, Entry&& entry) {
  bool is_array = false;
  if (!r.begin_compound("a map", false, is_array)) return false;
  auto keys = r.keys();
  bool ok = false;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!keys.next(key, more)) break;
    if (!more) {
      ok = true;
      break;
    }
    std::string owned(key);
    if (!keys.value(owned) || !entry(std::string_view(owned))) break;
    keys.value_done();
  }
  return r.end_compound(false, ok);
}

// A string handed to convert(std::string_view) -> std::string_view, which
// returns an empty view on success or the failure's text ("invalid socket
// address syntax"), raised as a data error at the end of the string. A value
// that is no string is expected as `expecting` ("socket address"):
//
//   read_string_with(r, "socket address", [&](std::string_view text) -> std::string_view {
//     auto addr = parse_socket_addr(text);
//     if (!addr) return "invalid socket address syntax";
//     out.push_back(*addr);
//     return {};
//   });
template <class Convert>
bool read_string_with(JsonReader& r, std::string_view expecting, Convert&& convert) {
  std::string_view text;
  if (!r.read_str(text, expecting)) return false;
  std::string_view failure = convert(text);
  return failure.empty() || r.fail_custom(std::string(failure));
}

// A tagged union: a unit kind as "Name" or {"Name":null}, every other kind as
// {"Name":payload} with nothing after the payload but "}". kind is set to the
// index into variants; read_payload(kind) -> bool reads the payload of a
// Single or Record kind. Errors: "unknown variant `X`, expected one of `A`,
// `B`, ..." (names in table order), "invalid type: unit variant, expected
// struct variant" for a bare name of a non-unit kind (this one has no
// position, as the reader's wording has none there).
template <class ReadPayload>
bool read_tagged(JsonReader& r, std::span<const JsonVariant> variants, size_t& kind, ReadPayload&& read_payload) {
  bool in_object = false;
  if (!r.begin_tagged(variants, kind, in_object)) return false;
  if (!in_object) return true;
  if (variants[kind].shape != JsonVariantShape::Unit && !read_payload(kind)) return false;
  return r.end_tagged();
}

// ---- Writing values --------------------------------------------------------

// A finite number in positional notation, never with an exponent, with the
// fewest digits that read back as the same number: "10.5", "10", "1000" for
// 1e3, "0.0000005", "-0".
std::string shortest_decimal(double value);

void json_write(std::string& out, uint8_t v);
void json_write(std::string& out, uint16_t v);
void json_write(std::string& out, uint32_t v);
void json_write(std::string& out, uint64_t v);
template <std::same_as<bool> B>
void json_write(std::string& out, B v) {
  out += v ? "true" : "false";
}
// A JSON string: quotation mark, backslash and control characters escaped
// (\b \f \n \r \t, others as \u00XX), every other byte as it stands.
void json_write(std::string& out, std::string_view s);
inline void json_write(std::string& out, const std::string& s) { json_write(out, std::string_view(s)); }
inline void json_write(std::string& out, const char* s) { json_write(out, std::string_view(s)); }
void write_json_null(std::string& out);

// "[" the byte values in decimal separated by "," "]".
void write_byte_array(std::string& out, ByteView bytes);
inline void json_write(std::string& out, const Bytes& bytes) { write_byte_array(out, bytes); }
template <size_t N>
void json_write(std::string& out, const std::array<uint8_t, N>& bytes) {
  write_byte_array(out, bytes);
}

// The bytes as a string of lower-case hex digits ("\"00ff\"").
void write_json_hex(std::string& out, ByteView bytes);

template <class T>
void json_write(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    json_write(out, list[i]);
  }
  out += ']';
}

// ,"key": (no comma before the first key of an object).
void write_json_key(std::string& out, std::string_view key, bool first);

// A unit kind of a tagged union: "Name".
inline void write_unit_variant(std::string& out, std::string_view name) { json_write(out, name); }
// {"Name": ; the caller writes the payload and then "}".
void begin_variant(std::string& out, std::string_view name);

// ---- Records -----------------------------------------------------------------

template <class R>
struct JsonField {
  std::string_view key;
  bool (*read)(JsonReader&, R&);
  void (*write)(std::string&, const R&);
  // May be absent from the object, or missing at the end of the array form;
  // the member then keeps the value it had (a block's transaction list).
  bool optional = false;
};

template <class R>
struct JsonRecord {
  // What the reader names as expected: "struct Transaction". The array form's
  // invalid length adds " with 12 elements".
  std::string_view expecting;
  std::span<const JsonField<R>> fields;  // at most 64
};

namespace json_detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Record = C;
};
}  // namespace json_detail

// The field of member M under the given key, read and written with the
// json_read / json_write overloads of the member's type.
template <auto M>
constexpr JsonField<typename json_detail::MemberOf<decltype(M)>::Record> json_field(std::string_view key,
                                                                                    bool optional = false) {
  using R = typename json_detail::MemberOf<decltype(M)>::Record;
  return {key, [](JsonReader& r, R& rec) { return json_read(r, rec.*M); },
          [](std::string& out, const R& rec) { json_write(out, rec.*M); }, optional};
}

// Reads a record in object form (keys in any order, unknown keys skipped,
// "duplicate field `k`" on a repeated key before its value is read, "missing
// field `k`" for the first absent field in table order) or in array form (the
// values in table order; "invalid length n, expected {expecting} with N
// elements" when it ends early, "trailing characters" for a surplus value).
// Fields are read straight into `out`; on failure `out` holds a partial
// record that the caller drops.
template <class R>
bool read_record(JsonReader& r, const JsonRecord<R>& record, R& out) {
  const auto& fields = record.fields;
  bool is_array = false;
  if (!r.begin_compound(record.expecting, true, is_array)) return false;
  bool ok = true;
  if (is_array) {
    auto seq = r.elements();
    for (size_t i = 0; ok && i < fields.size(); ++i) {
      bool more = false;
      ok = seq.next(more);
      if (ok && !more) {
        for (size_t j = i; ok && j < fields.size(); ++j)
          if (!fields[j].optional) ok = r.fail_record_length(j, record.expecting, fields.size());
        break;
      }
      ok = ok && fields[i].read(r, out);
    }
    if (ok) r.end_elements(seq);
  } else {
    uint64_t seen = 0;
    auto keys = r.keys();
    for (bool more; ok;) {
      std::string_view key;
      ok = keys.next(key, more);
      if (!ok || !more) break;
      size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) {
        ok = keys.skip(key);
        continue;
      }
      if (seen & (uint64_t{1} << i)) {
        ok = r.fail_duplicate_field(fields[i].key);
        break;
      }
      seen |= uint64_t{1} << i;
      ok = keys.value(fields[i].key) && fields[i].read(r, out);
      if (ok) keys.value_done();
    }
    for (size_t i = 0; ok && i < fields.size(); ++i)
      if (!(seen & (uint64_t{1} << i)) && !fields[i].optional) ok = r.fail_missing_field(fields[i].key);
  }
  return r.end_compound(is_array, ok);
}

// {"key":value,...} with every field in table order.
template <class R>
void write_record(std::string& out, const JsonRecord<R>& record, const R& rec) {
  out += '{';
  for (size_t i = 0; i < record.fields.size(); ++i) {
    write_json_key(out, record.fields[i].key, i == 0);
    record.fields[i].write(out, rec);
  }
  out += '}';
}

// ---- Documents ---------------------------------------------------------------

// Reads a whole document holding one T (json_read), with only whitespace
// around it. On failure `error` is set and `out` holds a partial value.
template <class T>
bool json_decode(ByteView input, T& out, JsonError& error, JsonOptions options = {}) {
  JsonReader r(input, options);
  if (json_read(r, out) && r.finish()) return true;
  error = r.error();
  return false;
}

template <class T>
bool json_decode(std::string_view input, T& out, JsonError& error, JsonOptions options = {}) {
  return json_decode(as_bytes(input), out, error, options);
}

// The same as a Result: the value, or the reader's first error as
// OlvekError::serialization.
template <class T>
Result<T> decode_record(ByteView input, JsonOptions options = {}) {
  T out{};
  JsonError error;
  if (!json_decode(input, out, error, options)) return OlvekError::serialization(error.to_string());
  return out;
}

template <class T>
Result<T> decode_record(std::string_view input, JsonOptions options = {}) {
  return decode_record<T>(as_bytes(input), options);
}

}  // namespace olvek::core
