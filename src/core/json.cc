/*
 * A JSON reader that walks a byte buffer with a single index, plus writers that append JSON text
 * to a std::string. Each typed read call skips whitespace, checks the next byte and consumes one
 * value. Arrays and objects are read through begin_seq or begin_compound, then Seq::next or Keys,
 * then end_compound, and tagged unions through begin_tagged and end_tagged. The first failure is
 * recorded in error_ with a category, a message, a line and column, and, when track_path is set, a
 * path built from pushed segments. After that, every reading call returns false and the error
 * stays as it is. remaining_depth_ counts open levels: enter takes one and the end calls give it
 * back.
 */
#include "core/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "core/error.h"
#include "core/utf8.h"

namespace olvek::core {

// The order matters. fail_code treats every code up to EofWhileParsingValue as an Eof error and
// the rest as Syntax, and kCodeText is indexed by the code's value, so a new code must go in the
// matching place in both.
enum class JsonReader::Code : uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// A number as the grammar found it: non-negative integers within 64 bits,
// negative ones within 64 signed bits, everything else as a double.
struct JsonReader::Number {
  // Only the field that kind names is set; the other two keep their zero defaults.
  enum Kind : uint8_t { Unsigned, Signed, Float } kind = Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// A scalar value as scan_scalar found it; None where none begins.
struct JsonReader::Scalar {
  // number and text are set only for their own kind. text may view the input itself or scratch_.
  enum Kind : uint8_t { None, Null, True, False, Numeric, Text } kind = None;
  Number number;          // read numbers only
  std::string_view text;  // read strings only
};

namespace {

// One text per Code, in the enum's order.
constexpr const char* kCodeText[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Encodes a code point as one to four UTF-8 bytes; e.g. 0xE9 becomes 0xC3 0xA9. scan_escape never
// passes a surrogate here: a lead alone fails and a pair is combined first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <class Int>
void append_decimal(std::string& out, Int v) {
  // 24 bytes hold the widest 64-bit value: 20 digits for uint64_t, or 19 digits and a minus sign
  // for int64_t.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string decimal(uint64_t v) {
  std::string s;
  append_decimal(s, v);
  return s;
}

// The shortest text that reads back as f, with at least one fractional
// digit ("5.0", "0.0000001", "18446744073709552000.0").
std::string float_text(double f) {
  std::string out = shortest_decimal(f);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string one_of(std::span<const JsonVariant> variants) {
  std::string out;
  // An empty span gives an empty string; read_identifier words that case itself.
  if (variants.size() > 2) out = "one of ";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += variants.size() == 2 ? " or " : ", ";
    out += '`';
    out += variants[i].name;
    out += '`';
  }
  return out;
}

}  // namespace

std::string JsonError::to_string() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (line != 0) {
    out += " at line ";
    append_decimal(out, line);
    out += " column ";
    append_decimal(out, column);
  }
  return out;
}

// Only a pointer and a size are kept, so the input must outlive the reader and every string view
// it hands out.
JsonReader::JsonReader(ByteView input, JsonOptions options)
    : data_(input.data()), size_(input.size()), options_(options) {}

JsonReader::JsonReader(std::string_view input, JsonOptions options) : JsonReader(as_bytes(input), options) {}

// ---- Errors --------------------------------------------------------------------

bool JsonReader::fail(JsonError::Category category, std::string message, Where where) {
  if (failed_) return false;
  failed_ = true;
  error_.category = category;
  error_.message = std::move(message);
  if (where != Where::None) set_position(where == Where::Here ? index_ : std::min(size_, index_ + 1));
  if (options_.track_path) error_.path = format_path();
  return false;
}

bool JsonReader::fail_code(Code code, Where where) {
  // Relies on the enum order: the four EofWhileParsing codes come first.
  auto category = code <= Code::EofWhileParsingValue ? JsonError::Category::Eof : JsonError::Category::Syntax;
  return fail(category, kCodeText[static_cast<size_t>(code)], where);
}

void JsonReader::set_position(size_t index) {
  size_t line_start = 0;
  size_t line = 1;
  for (size_t k = 0; k < index; ++k) {
    if (data_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  error_.line = line;
  error_.column = index - line_start;
}

void JsonReader::fix_position() {
  // Places a data error raised with Where::None (missing field, invalid type) at the index the
  // reader has reached by now.
  if (failed_ && error_.line == 0) set_position(index_);
}

bool JsonReader::fail_custom(std::string message) {
  return fail(JsonError::Category::Data, std::move(message), Where::Here);
}

// Errors about a whole value carry no position when raised; fix_position, as end_compound calls
// it, places them later.
bool JsonReader::fail_missing_field(std::string_view key) {
  return fail(JsonError::Category::Data, "missing field `" + std::string(key) + "`", Where::None);
}

bool JsonReader::fail_duplicate_field(std::string_view key) {
  return fail(JsonError::Category::Data, "duplicate field `" + std::string(key) + "`", Where::None);
}

bool JsonReader::fail_invalid_length(size_t len, std::string_view expecting) {
  return fail(JsonError::Category::Data, "invalid length " + decimal(len) + ", expected " + std::string(expecting),
              Where::None);
}

bool JsonReader::fail_record_length(size_t len, std::string_view expecting, size_t fields) {
  std::string what(expecting);
  // E.g. len 1, expecting "tuple" and fields 3 give "invalid length 1, expected tuple with 3
  // elements".
  what += fields == 1 ? " with 1 element" : " with " + decimal(fields) + " elements";
  return fail_invalid_length(len, what);
}

bool JsonReader::fail_invalid_type(std::string_view what, std::string_view expecting) {
  return fail(JsonError::Category::Data, "invalid type: " + std::string(what) + ", expected " + std::string(expecting),
              Where::None);
}

// ---- Path ------------------------------------------------------------------------

void JsonReader::push_key(std::string_view key) {
  // Segments are kept only when track_path is set, and pop_segment follows the same test, so
  // pushes and pops balance either way.
  if (options_.track_path) path_.push_back({Segment::Key, 0, std::string(key)});
}

void JsonReader::push_unknown() {
  if (options_.track_path) path_.push_back({Segment::Unknown, 0, {}});
}

void JsonReader::push_index(size_t index) {
  if (options_.track_path) path_.push_back({Segment::Index, index, {}});
}

void JsonReader::pop_segment() {
  if (options_.track_path) path_.pop_back();
}

// A path of only Unknown segments gives no path at all. Otherwise keys join with dots, indexes are
// bracketed with no dot before them, and an Unknown key prints as "?"; e.g. Key a, Index 0,
// Unknown gives "a[0].?".
std::string JsonReader::format_path() const {
  bool only_unknown =
      std::all_of(path_.begin(), path_.end(), [](const Segment& s) { return s.kind == Segment::Unknown; });
  if (only_unknown) return {};
  std::string out;
  const char* separator = "";
  for (const Segment& s : path_) {
    if (s.kind == Segment::Index) {
      out += '[';
      append_decimal(out, s.index);
      out += ']';
    } else {
      out += separator;
      out += s.kind == Segment::Key ? std::string_view(s.key) : std::string_view("?");
    }
    separator = ".";
  }
  return out;
}

// ---- Tokens ------------------------------------------------------------------------

int JsonReader::skip_whitespace() {
  // Returns the first non-whitespace byte without consuming it, or -1 at the end, which callers
  // test as c < 0. Only the four JSON whitespace bytes are skipped.
  while (index_ < size_) {
    uint8_t c = data_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return -1;
}

bool JsonReader::finish() {
  if (failed_) return false;
  // Trailing whitespace is accepted; any other byte after the value fails.
  return skip_whitespace() < 0 || fail_code(Code::TrailingCharacters, Where::Peek);
}

bool JsonReader::enter() {
  // The counter drops before the test, so a starting value of N allows N-1 open levels. Each
  // successful enter is given back by end_compound or end_tagged.
  if (--remaining_depth_ == 0) return fail_code(Code::RecursionLimitExceeded, Where::Peek);
  return true;
}

// Matches the rest of a literal whose first letter was consumed. A mismatching byte is consumed
// before failing, so the column names it; e.g. "trux" fails at the x.
bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ == size_) return fail_code(Code::EofWhileParsingValue, Where::Here);
    if (data_[index_++] != static_cast<uint8_t>(expected)) return fail_code(Code::ExpectedSomeIdent, Where::Here);
  }
  return true;
}

bool JsonReader::colon() {
  int c = skip_whitespace();
  if (c == ':') {
    ++index_;
    return true;
  }
  // The end of input where a colon is due counts as an object cut short.
  return fail_code(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon, Where::Peek);
}

// ---- Numbers -------------------------------------------------------------------------

// Scans the text of a number whose sign (if any) was consumed to its end:
// the integer digits, then any fraction and exponent. Where the input ends
// where a digit must come, a number read for its value ends too early and a
// skipped one is an invalid number.
bool JsonReader::scan_number(Scan scan, NumberText& text) {
  const Code at_end = scan == Scan::Read ? Code::EofWhileParsingValue : Code::InvalidNumber;
  if (index_ == size_) return fail_code(at_end, Where::Here);
  const int c = data_[index_++];
  // A leading 0 may not be followed by another digit: "01" is invalid, while "0.5" and "0e3" go
  // on.
  if (c == '0') {
    if (is_digit(peek_or_null())) return fail_code(Code::InvalidNumber, Where::Peek);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) ++index_;
  } else {
    return fail_code(Code::InvalidNumber, Where::Here);
  }
  // parse_number converts the digits up to here as an integer when nothing follows them.
  text.integer_end = index_;
  if (peek_or_null() == '.') {
    ++index_;
    if (!is_digit(peek_or_null())) return fail_code(peek() < 0 ? at_end : Code::InvalidNumber, Where::Peek);
    while (is_digit(peek_or_null())) ++index_;
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++index_;
    bool negative_exponent = false;
    // The sign byte is consumed either way; only '-' makes the exponent negative.
    if (peek_or_null() == '+' || peek_or_null() == '-') negative_exponent = data_[index_++] == '-';
    if (index_ == size_) return fail_code(at_end, Where::Here);
    // A non-digit after e or its sign is consumed so the error stands on it, as in "1e+x".
    if (!is_digit(data_[index_])) {
      ++index_;
      return fail_code(Code::InvalidNumber, Where::Here);
    }
    while (is_digit(peek_or_null())) {
      // The cap at 2^40 keeps int64_t from overflowing on a huge exponent. parse_float only adds
      // it to a digit count bounded by the input's length, so the sign of that sum is still right.
      text.exponent = std::min<int64_t>(text.exponent * 10 + (data_[index_] - '0'), int64_t{1} << 40);
      ++index_;
    }
    if (negative_exponent) text.exponent = -text.exponent;
  }
  return true;
}

// Reads a number whose sign (if any) was consumed.
bool JsonReader::parse_number(bool positive, Number& out) {
  // start steps back over a consumed minus sign, so parse_float converts the signed text. The
  // integer path applies only when nothing follows the integer digits and they fit in uint64_t;
  // "1.0", "1e2" and "18446744073709551616" all go to parse_float.
  const size_t start = positive ? index_ : index_ - 1;
  const size_t digits = index_;
  NumberText text;
  if (!scan_number(Scan::Read, text)) return false;
  uint64_t significand = 0;
  const char* first = reinterpret_cast<const char*>(data_ + digits);
  const char* integer_end = reinterpret_cast<const char*>(data_ + text.integer_end);
  if (text.integer_end != index_ || std::from_chars(first, integer_end, significand).ec != std::errc()) {
    return parse_float(positive, start, text.exponent, out);
  }
  if (positive) {
    out.kind = Number::Unsigned;
    out.u = significand;
  } else if (significand >= 1 && significand <= (uint64_t{1} << 63)) {
    out.kind = Number::Signed;
    out.i = static_cast<int64_t>(0 - significand);
  } else {
    out.kind = Number::Float;
    out.f = -static_cast<double>(significand);
  }
  return true;
}

// The value of the number scanned from `start` up to here, whose exponent
// reads as `exponent`, as a double.
bool JsonReader::parse_float(bool positive, size_t start, int64_t exponent, Number& out) {
  const char* first = reinterpret_cast<const char*>(data_ + start);
  const char* last = reinterpret_cast<const char*>(data_ + index_);
  double value = 0;
  auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large, or so small that it reads as zero: tell them apart by the
    // place of the first significant digit.
    int64_t magnitude = 0;
    bool before_point = true;
    bool significant = false;
    // E.g. "1e400": the 1 before the point gives magnitude 1, and 1 + 400 > 0, so it fails.
    // "0.001e-400": two zeros after the point give -2, the 1 adds nothing, and -402 is not
    // positive, so it reads as zero.
    for (const char* p = positive ? first : first + 1; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        before_point = false;
      } else if (*p != '0' || significant) {
        significant = true;
        if (before_point) ++magnitude;
      } else if (!before_point) {
        --magnitude;
      }
    }
    if (significant && magnitude + exponent > 0) return fail_code(Code::NumberOutOfRange, Where::Here);
    // An underflow keeps its sign: "-1e-400" gives -0.0.
    value = positive ? 0.0 : -0.0;
  }
  out.kind = Number::Float;
  out.f = value;
  return true;
}

// Floats print through float_text, so "1e2" is described as floating point `100.0`.
std::string JsonReader::describe_number(const Number& n) const {
  switch (n.kind) {
    case Number::Unsigned:
      return "integer `" + decimal(n.u) + "`";
    case Number::Signed: {
      std::string s = "integer `";
      append_decimal(s, n.i);
      return s + "`";
    }
    case Number::Float:
      return "floating point `" + float_text(n.f) + "`";
  }
  return {};
}

// Only an Unsigned number at most max is accepted. A negative or too large integer is an invalid
// value, a fraction or exponent an invalid type; e.g. 300 for u8 gives "invalid value: integer
// `300`, expected u8". A non-number goes to peek_invalid_type, which names what it found.
bool JsonReader::read_unsigned(uint64_t& out, uint64_t max, std::string_view expecting) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_code(Code::EofWhileParsingValue, Where::Peek);
  if (c != '-' && !is_digit(c)) return peek_invalid_type(expecting);
  bool positive = c != '-';
  if (!positive) ++index_;
  Number n;
  if (!parse_number(positive, n)) return false;
  if (n.kind == Number::Unsigned && n.u <= max) {
    out = n.u;
    return true;
  }
  std::string message = n.kind == Number::Float ? "invalid type: " : "invalid value: ";
  message += describe_number(n);
  message += ", expected ";
  message += expecting;
  fail(JsonError::Category::Data, std::move(message), Where::Here);
  return false;
}

// ---- Strings -------------------------------------------------------------------------

bool JsonReader::decode_hex_escape(uint16_t& out) {
  // With fewer than four bytes left, the index moves to the end so the error stands at the end of
  // input.
  if (size_ - index_ < 4) {
    index_ = size_;
    return fail_code(Code::EofWhileParsingString, Where::Here);
  }
  uint16_t value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(data_[index_ + k]);
    valid = valid && v >= 0;
    value = static_cast<uint16_t>((value << 4) | (v & 0xF));
  }
  index_ += 4;
  if (!valid) return fail_code(Code::InvalidEscape, Where::Here);
  out = value;
  return true;
}

namespace {

// What a one-letter escape stands for; nothing for any other letter.
std::optional<char> simple_escape(uint8_t letter) {
  switch (letter) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

}  // namespace

// Scans one escape, the backslash consumed. Read, it is decoded into
// scratch_, a surrogate pair whole; skipped, it is checked for form only.
bool JsonReader::scan_escape(Scan scan) {
  if (index_ == size_) return fail_code(Code::EofWhileParsingString, Where::Here);
  const uint8_t letter = data_[index_++];
  if (std::optional<char> plain = simple_escape(letter)) {
    if (scan == Scan::Read) scratch_ += *plain;
    return true;
  }
  // Any letter other than the eight simple ones and u fails, e.g. "\x".
  if (letter != 'u') return fail_code(Code::InvalidEscape, Where::Here);
  uint16_t lead;
  if (!decode_hex_escape(lead)) return false;
  if (scan == Scan::Skip) return true;
  // A value in DC00..DFFF with no lead before it fails with the lone-surrogate code.
  if (lead >= 0xDC00 && lead <= 0xDFFF) return fail_code(Code::LoneLeadingSurrogateInHexEscape, Where::Here);
  if (lead < 0xD800 || lead > 0xDBFF) {
    append_utf8(scratch_, lead);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (index_ == size_) return fail_code(Code::EofWhileParsingString, Where::Here);
    if (data_[index_++] != static_cast<uint8_t>(expected))
      return fail_code(Code::UnexpectedEndOfHexEscape, Where::Here);
  }
  uint16_t trail;
  if (!decode_hex_escape(trail)) return false;
  if (trail < 0xDC00 || trail > 0xDFFF) return fail_code(Code::LoneLeadingSurrogateInHexEscape, Where::Here);
  append_utf8(scratch_, ((static_cast<uint32_t>(lead - 0xD800) << 10) | (trail - 0xDC00)) + 0x10000);
  return true;
}

// Scans the rest of a string whose opening quote was consumed. Read, it is
// decoded and checked as UTF-8 into `out`, a view into the input when the
// string holds no escape, else into scratch_. Skipped, nothing is decoded
// and a control character is reported where it stands rather than after it.
bool JsonReader::scan_str(Scan scan, std::string_view& out) {
  const bool read = scan == Scan::Read;
  if (read) scratch_.clear();
  size_t start = index_;
  bool copied = false;
  for (;;) {
    while (index_ < size_ && data_[index_] != '"' && data_[index_] != '\\' && data_[index_] >= 0x20) ++index_;
    if (index_ == size_) return fail_code(Code::EofWhileParsingString, Where::Here);
    const uint8_t c = data_[index_];
    if (c == '"') {
      if (read) {
        // With no escape, out views the input and lives as long as it. With escapes, out views
        // scratch_, which the next string read clears and overwrites.
        if (copied) scratch_.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
        out = copied ? std::string_view(scratch_)
                     : std::string_view(reinterpret_cast<const char*>(data_ + start), index_ - start);
      }
      ++index_;
      // Only a read string gets the UTF-8 check.
      return !read || is_utf8(out) || fail_code(Code::InvalidUnicodeCodePoint, Where::Here);
    }
    if (c != '\\') {
      if (read) ++index_;
      return fail_code(Code::ControlCharacterWhileParsingString, Where::Here);
    }
    if (read) {
      copied = true;
      // The run before the backslash goes into scratch_ before the escape appends its decoded
      // text, keeping the order.
      scratch_.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
    }
    ++index_;
    if (!scan_escape(scan)) return false;
    start = index_;
  }
}

// read_string relies on the default expecting text.
bool JsonReader::read_str(std::string_view& out, std::string_view expecting) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_code(Code::EofWhileParsingValue, Where::Peek);
  if (c != '"') return peek_invalid_type(expecting);
  ++index_;
  return scan_str(Scan::Read, out);
}

// Copies the view, because it may point into scratch_, which the next string read reuses.
bool JsonReader::read_string(std::string& out) {
  std::string_view view;
  if (!read_str(view)) return false;
  out.assign(view);
  return true;
}

bool JsonReader::read_bool(bool& out) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_code(Code::EofWhileParsingValue, Where::Peek);
  // Only the first letter chooses the value; parse_ident then checks the rest, so "tru" at the end
  // of input fails as EOF and "fals3" fails at the 3.
  if (c != 't' && c != 'f') return peek_invalid_type("a boolean");
  ++index_;
  out = c == 't';
  return parse_ident(out ? "rue" : "alse");
}

bool JsonReader::read_null() {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_code(Code::EofWhileParsingValue, Where::Peek);
  // "unit" is the name the invalid-type message gives, e.g. "invalid type: integer `1`, expected
  // unit".
  if (c != 'n') return peek_invalid_type("unit");
  ++index_;
  return parse_ident("ull");
}

// Scans past the scalar value that begins here (a literal, a number or a
// string), read for its value or skipped. Where no scalar begins, nothing is
// consumed and nothing fails.
bool JsonReader::scan_scalar(Scan scan, Scalar& out) {
  const int c = peek_or_null();
  const auto literal = [&](Scalar::Kind kind, std::string_view rest) {
    ++index_;
    out.kind = kind;
    return parse_ident(rest);
  };
  switch (c) {
    case 'n':
      return literal(Scalar::Null, "ull");
    case 't':
      return literal(Scalar::True, "rue");
    case 'f':
      return literal(Scalar::False, "alse");
    case '"':
      ++index_;
      out.kind = Scalar::Text;
      return scan_str(scan, out.text);
    default:
      break;
  }
  // Brackets and any other byte give None with nothing consumed, and the caller chooses between a
  // container and an error.
  if (c != '-' && !is_digit(c)) {
    out.kind = Scalar::None;
    return true;
  }
  out.kind = Scalar::Numeric;
  const bool positive = c != '-';
  if (!positive) ++index_;
  // A read number is converted; a skipped one is only checked for form, so a skipped "1e400"
  // passes.
  if (scan == Scan::Read) return parse_number(positive, out.number);
  NumberText text;
  return scan_number(Scan::Skip, text);
}

// Names the value that begins here in an invalid-type error (reading it
// when it is a scalar, so the error stands where it ends).
bool JsonReader::peek_invalid_type(std::string_view expecting) {
  // E.g. expecting u8 and finding true gives "invalid type: boolean `true`, expected u8", placed
  // by fix_position at the final e.
  Scalar scalar;
  if (!scan_scalar(Scan::Read, scalar)) return false;
  std::string what;
  switch (scalar.kind) {
    case Scalar::Null:
      what = "null";
      break;
    case Scalar::True:
      what = "boolean `true`";
      break;
    case Scalar::False:
      what = "boolean `false`";
      break;
    case Scalar::Numeric:
      what = describe_number(scalar.number);
      break;
    case Scalar::Text:
      // quote_strings decides whether the string's content appears in the message.
      what = options_.quote_strings ? "string " + debug_quoted(scalar.text) : "string";
      break;
    case Scalar::None:
      // A container is named by its bracket but not read.
      if (peek_or_null() == '[') {
        what = "sequence";
      } else if (peek_or_null() == '{') {
        what = "map";
      } else {
        // A byte that begins no JSON value is a syntax error, not a data one.
        return fail_code(Code::ExpectedSomeValue, Where::Peek);
      }
      break;
  }
  fail_invalid_type(what, expecting);
  fix_position();
  return false;
}

// ---- Skipping --------------------------------------------------------------------------

// Skips one value. Open arrays and objects are kept on a list of their own
// brackets, so nesting costs one byte of heap per level and no stack.
bool JsonReader::skip_value() {
  if (failed_) return false;
  std::string open;
  for (;;) {
    int c = skip_whitespace();
    if (c < 0) return fail_code(Code::EofWhileParsingValue, Where::Peek);
    Scalar scalar;
    if (!scan_scalar(Scan::Skip, scalar)) return false;
    bool opened = false;
    if (scalar.kind == Scalar::None) {
      // scan_scalar found no scalar, so only a bracket may follow here.
      if (c != '[' && c != '{') return fail_code(Code::ExpectedSomeValue, Where::Peek);
      open += static_cast<char>(c);
      ++index_;
      opened = true;
    }
    if (open.empty()) return true;
    // Right after an opening bracket no comma is accepted, so "[,1]" fails as expected value,
    // while "[]" closes at once. A trailing comma as in "[1,]" also fails as expected value,
    // because the loop then looks for an element.
    bool accept_comma = !opened;
    // Close every container that ends here, then stand before the next
    // element (and, in an object, its key and colon).
    for (;;) {
      char frame = open.back();
      c = skip_whitespace();
      if (c == ',' && accept_comma) {
        ++index_;
        break;
      }
      bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
      if (!closes) {
        if (c < 0)
          return fail_code(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject, Where::Peek);
        if (accept_comma)
          return fail_code(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd, Where::Peek);
        // An opening bracket with no close after it: the outer loop reads the first element.
        break;
      }
      ++index_;
      open.pop_back();
      if (open.empty()) return true;
      accept_comma = true;
    }
    // In an object each element is a key and a colon before its value. Keys skipped here get no
    // UTF-8 check.
    if (open.back() == '{') {
      c = skip_whitespace();
      if (c != '"') return fail_code(c < 0 ? Code::EofWhileParsingObject : Code::KeyMustBeAString, Where::Peek);
      ++index_;
      std::string_view key;
      if (!scan_str(Scan::Skip, key) || !colon()) return false;
    }
  }
}

// Looks only at the first non-whitespace byte and consumes nothing, so "nul" still reports Null.
JsonReader::ValueKind JsonReader::peek_kind() {
  switch (skip_whitespace()) {
    case -1:
      return ValueKind::End;
    case 'n':
      return ValueKind::Null;
    case 't':
    case 'f':
      return ValueKind::Bool;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ValueKind::Number;
    case '"':
      return ValueKind::String;
    case '[':
      return ValueKind::Array;
    case '{':
      return ValueKind::Object;
    default:
      return ValueKind::Invalid;
  }
}

// ---- Arrays and objects ----------------------------------------------------------------

bool JsonReader::begin_seq(std::string_view expecting) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_code(Code::EofWhileParsingValue, Where::Peek);
  if (c != '[') return peek_invalid_type(expecting);
  // enter runs before the bracket is consumed, so a depth failure points at the bracket.
  if (!enter()) return false;
  ++index_;
  return true;
}

bool JsonReader::begin_compound(std::string_view expecting, bool accept_array, bool& is_array) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_code(Code::EofWhileParsingValue, Where::Peek);
  // With accept_array, a record may come as an object or an array; is_array tells the caller which
  // end to expect.
  if (c != '{' && !(accept_array && c == '[')) return peek_invalid_type(expecting);
  if (!enter()) return false;
  ++index_;
  is_array = c == '[';
  return true;
}

bool JsonReader::end_seq() {
  int c = skip_whitespace();
  if (c == ']') {
    ++index_;
    return true;
  }
  if (c == ',') {
    ++index_;
    // A comma followed by ] is a trailing comma, a syntax error.
    if (skip_whitespace() == ']') return fail_code(Code::TrailingComma, Where::Peek);
    // A value after the elements the reader wanted: JSON that does not fit
    // (a byte array one too long), as a wrong type or length does.
    return fail(JsonError::Category::Data, kCodeText[static_cast<size_t>(Code::TrailingCharacters)], Where::Peek);
  }
  // Any other byte, e.g. the 2 in "[1 2]" when one element was wanted, is trailing characters; the
  // end of input is an unfinished list.
  return fail_code(c < 0 ? Code::EofWhileParsingList : Code::TrailingCharacters, Where::Peek);
}

bool JsonReader::end_map() {
  int c = skip_whitespace();
  if (c == '}') {
    ++index_;
    return true;
  }
  if (c < 0) return fail_code(Code::EofWhileParsingObject, Where::Peek);
  // Unlike end_seq, any comma here is a trailing-comma syntax error, whatever follows it.
  return fail_code(c == ',' ? Code::TrailingComma : Code::TrailingCharacters, Where::Peek);
}

// The closing bracket is looked for even after a failure inside: a data error
// raised there (a missing field, an invalid length) takes its position after
// the bracket, as the reader's wording has it.
bool JsonReader::end_compound(bool is_array, bool ok) {
  // Gives back the level enter took, whether or not the body succeeded.
  ++remaining_depth_;
  bool closed = is_array ? end_seq() : end_map();
  // After an earlier failure, end_seq and end_map still consume a matching bracket, but fail keeps
  // the first error. fix_position then places a position-less error after that bracket.
  if (ok && closed) return true;
  fix_position();
  return false;
}

// next calls this first, so an element's index stays on the path only while that element is read.
void JsonReader::Seq::close() {
  if (in_element_) r_.pop_segment();
  in_element_ = false;
}

// No comma is wanted before the first element and one is required before each later one. count_
// numbers elements from 0 for the path, so the third element fails under [2]. The closing ] is
// left for end_seq.
bool JsonReader::Seq::next(bool& more) {
  close();
  if (r_.failed_) return false;
  int c = r_.skip_whitespace();
  if (c < 0) return r_.fail_code(Code::EofWhileParsingList, Where::Peek);
  if (c == ']') {
    more = false;
    return true;
  }
  if (count_ > 0) {
    if (c != ',') return r_.fail_code(Code::ExpectedListCommaOrEnd, Where::Peek);
    ++r_.index_;
    c = r_.skip_whitespace();
    if (c == ']') return r_.fail_code(Code::TrailingComma, Where::Peek);
    if (c < 0) return r_.fail_code(Code::EofWhileParsingValue, Where::Peek);
  }
  r_.push_index(count_++);
  in_element_ = true;
  more = true;
  return true;
}

// An Unknown segment stands for the key while it is read, so a failure there shows as "?" on the
// path; it is popped once the key is whole. The closing } is left for end_map.
bool JsonReader::Keys::next(std::string_view& key, bool& more) {
  if (r_.failed_) return false;
  int c = r_.skip_whitespace();
  if (c == '}') {
    more = false;
    return true;
  }
  r_.push_unknown();
  if (c < 0) return r_.fail_code(Code::EofWhileParsingObject, Where::Peek);
  if (first_) {
    first_ = false;
    // A comma before the first key, as in {,"a":1}, fails as key must be a string.
    if (c != '"') return r_.fail_code(Code::KeyMustBeAString, Where::Peek);
  } else {
    if (c != ',') return r_.fail_code(Code::ExpectedObjectCommaOrEnd, Where::Peek);
    ++r_.index_;
    c = r_.skip_whitespace();
    if (c == '}') return r_.fail_code(Code::TrailingComma, Where::Peek);
    if (c < 0) return r_.fail_code(Code::EofWhileParsingValue, Where::Peek);
    if (c != '"') return r_.fail_code(Code::KeyMustBeAString, Where::Peek);
  }
  ++r_.index_;
  // key may view scratch_, so it holds only until the next string is read.
  if (!r_.scan_str(Scan::Read, key)) return false;
  r_.pop_segment();
  more = true;
  return true;
}

// The key is pushed before the colon, so a missing colon is reported under it; value_done must
// follow once the value is read.
bool JsonReader::Keys::value(std::string_view key) {
  r_.push_key(key);
  return r_.colon();
}

void JsonReader::Keys::value_done() { r_.pop_segment(); }

bool JsonReader::Keys::skip(std::string_view key) {
  // skip_value never calls enter, so a skipped value is not bound by the depth limit.
  if (!value(key) || !r_.skip_value()) return false;
  value_done();
  return true;
}

// ---- Tagged unions ---------------------------------------------------------------------

bool JsonReader::read_identifier(std::span<const JsonVariant> variants, size_t& kind) {
  // On a match, kind is the variant's index. On a miss, kind ends at variants.size() and the
  // message lists the names, e.g. "unknown variant `c`, expected `a` or `b`".
  std::string_view name;
  if (!read_str(name, "variant identifier")) return false;
  for (kind = 0; kind < variants.size(); ++kind)
    if (variants[kind].name == name) return true;
  std::string message = "unknown variant `" + std::string(name) + "`, ";
  message += variants.empty() ? "there are no variants" : "expected " + one_of(variants);
  return fail(JsonError::Category::Data, std::move(message), Where::Here);
}

// Two forms are accepted: {"name": value}, which takes a level that end_tagged gives back, and a
// bare "name" string, which only a Unit variant may use. In object form a Unit variant's value
// must be null and is read here; other shapes leave the value to the caller.
bool JsonReader::begin_tagged(std::span<const JsonVariant> variants, size_t& kind, bool& in_object) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_code(Code::EofWhileParsingValue, Where::Peek);
  if (c == '{') {
    if (!enter()) return false;
    ++index_;
    in_object = true;
    if (!read_identifier(variants, kind) || !colon()) return false;
    return variants[kind].shape != JsonVariantShape::Unit || read_null();
  }
  if (c != '"') return fail_code(Code::ExpectedSomeValue, Where::Peek);
  in_object = false;
  if (!read_identifier(variants, kind)) return false;
  switch (variants[kind].shape) {
    case JsonVariantShape::Unit:
      return true;
    case JsonVariantShape::Single:
      return fail_invalid_type("unit variant", "newtype variant");
    case JsonVariantShape::Record:
      return fail_invalid_type("unit variant", "struct variant");
  }
  return false;
}

bool JsonReader::end_tagged() {
  // Gives back the level the object form took. A second key in the object fails as expected value.
  ++remaining_depth_;
  int c = skip_whitespace();
  if (c == '}') {
    ++index_;
    return true;
  }
  return fail_code(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue, Where::Here);
}

// ---- Value readers -----------------------------------------------------------------------

bool json_read(JsonReader& r, uint8_t& out) {
  // The bound passed to read_unsigned keeps each narrowing cast below lossless.
  uint64_t v = 0;
  if (!r.read_unsigned(v, std::numeric_limits<uint8_t>::max(), "u8")) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

bool json_read(JsonReader& r, uint16_t& out) {
  uint64_t v = 0;
  if (!r.read_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16")) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool json_read(JsonReader& r, uint32_t& out) {
  uint64_t v = 0;
  if (!r.read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32")) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool json_read(JsonReader& r, uint64_t& out) {
  return r.read_unsigned(out, std::numeric_limits<uint64_t>::max(), "u64");
}

bool json_read(JsonReader& r, bool& out) { return r.read_bool(out); }

bool json_read(JsonReader& r, std::string& out) { return r.read_string(out); }

// A value written compactly ("," then digits then "," or "]"), taken without
// the general path; anything else is left for it, untouched.
bool JsonReader::next_plain_byte(Seq& seq, uint8_t& value) {
  // Not used when a path is tracked, because this path pushes no index segment, nor after a
  // failure.
  if (options_.track_path || failed_) return false;
  size_t i = index_;
  if (seq.count_ > 0) {
    // No whitespace is accepted: "[1, 2]" falls back at the space to the general path.
    if (i >= size_ || data_[i] != ',') return false;
    ++i;
  }
  if (i >= size_ || !is_digit(data_[i])) return false;
  unsigned v = data_[i] - '0';
  size_t j = i + 1;
  while (v != 0 && j < size_ && j - i < 3 && is_digit(data_[j])) v = v * 10 + (data_[j++] - '0');
  if (j >= size_ || (data_[j] != ',' && data_[j] != ']') || v > 255) return false;
  index_ = j;
  value = static_cast<uint8_t>(v);
  // count_ advances as Seq::next would, so the next element still needs a comma.
  ++seq.count_;
  return true;
}

// more turns false only when Seq::next finds the closing bracket; the compact path never looks for
// the end.
bool JsonReader::next_byte(Seq& seq, uint8_t& value, bool& more) {
  more = true;
  if (next_plain_byte(seq, value)) return true;
  if (!seq.next(more)) return false;
  return !more || json_read(*this, value);
}

bool JsonReader::read_byte_array(std::span<uint8_t> out) {
  // 48 bytes hold the 19-character prefix and any size_t in decimal. Too few elements fail with
  // the count read, e.g. [1,2] for length 3 gives "invalid length 2, expected an array of length
  // 3".
  char buf[48] = "an array of length ";
  size_t prefix = std::strlen(buf);
  auto end = std::to_chars(buf + prefix, buf + sizeof buf, out.size()).ptr;
  std::string_view expecting(buf, static_cast<size_t>(end - buf));
  return read_seq(expecting, [&](Seq& seq) {
    for (size_t i = 0; i < out.size(); ++i) {
      bool more = false;
      if (!next_byte(seq, out[i], more)) return false;
      if (!more) return fail_invalid_length(i, expecting);
    }
    return true;
  });
}

bool JsonReader::read_byte_list(Bytes& list) {
  // Cleared first, so after a failure the list holds the bytes read before the bad one.
  list.clear();
  return read_seq("a sequence", [&](Seq& seq) {
    for (;;) {
      uint8_t value = 0;
      bool more = false;
      if (!next_byte(seq, value, more)) return false;
      if (!more) return true;
      list.push_back(value);
    }
  });
}

// ---- Writers -----------------------------------------------------------------------------

void json_write(std::string& out, uint8_t v) { append_decimal(out, v); }
void json_write(std::string& out, uint16_t v) { append_decimal(out, v); }
void json_write(std::string& out, uint32_t v) { append_decimal(out, v); }
// Rewrites the shortest round-trip scientific text as plain positional digits, with no exponent.
// E.g. 1.5e-07 has digits 15 and point -6, giving 0.00000015; 1.8446744073709552e+19 has 17 digits
// and point 20, giving 18446744073709552000. 0.0 gives "0".
std::string shortest_decimal(double value) {
  char buf[64];
  auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(written.ptr - buf));  // "-1.005e+00"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits ahead of the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

void json_write(std::string& out, uint64_t v) { append_decimal(out, v); }

namespace {

bool must_escape(uint8_t c) { return c < 0x20 || c == '"' || c == '\\'; }

// The position of the first byte from `i` on that a JSON string must escape,
// or s.size(). Strings are mostly hex and names with nothing to escape, so
// eight bytes are tested at a time: in each test the lowest flagged byte is
// a true match (a borrow only flags bytes above it), so the lowest of all
// three is the first byte to escape.
size_t next_to_escape(std::string_view s, size_t i) {
  // Below 0x20 is flagged by subtracting 0x20 from each byte, ~v dropping bytes with the high bit
  // set. XOR with a repeated '"' or '\\' turns matches into zero bytes for zero_bytes. The
  // little-endian load makes the lowest flagged bit the first byte, and countr_zero / 8 is its
  // offset.
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v = load_u64_le(reinterpret_cast<const uint8_t*>(s.data() + i));
    uint64_t hits = ((v - kOnes * 0x20) & ~v & kHighs) | zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\'));
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits)) / 8;
  }
  while (i < s.size() && !must_escape(static_cast<uint8_t>(s[i]))) ++i;
  return i;
}

}  // namespace

void json_write(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = next_to_escape(s, 0); i < s.size(); i = next_to_escape(s, i + 1)) {
    auto c = static_cast<uint8_t>(s[i]);
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void write_json_null(std::string& out) { out += "null"; }

void write_byte_array(std::string& out, ByteView bytes) {
  // Each value with its separator: at most 4 characters.
  size_t at = out.size();
  // Sizes for the worst case, writes through a raw pointer, then trims to what was written; e.g.
  // bytes 7 and 200 write "[7,200]", 7 of the 10 characters reserved.
  out.resize(at + 2 + 4 * bytes.size());
  char* p = out.data() + at;
  *p++ = '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *p++ = ',';
    unsigned v = bytes[i];
    if (v >= 100) {
      *p++ = static_cast<char>('0' + v / 100);
      *p++ = static_cast<char>('0' + v / 10 % 10);
    } else if (v >= 10) {
      *p++ = static_cast<char>('0' + v / 10);
    }
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p++ = ']';
  out.resize(static_cast<size_t>(p - out.data()));
}

// The bytes go out as one quoted string of append_hex's text.
void write_json_hex(std::string& out, ByteView bytes) {
  out += '"';
  append_hex(out, bytes);
  out += '"';
}

void write_json_key(std::string& out, std::string_view key, bool first) {
  // ,"key": in one step: a page of records writes thousands of keys.
  size_t at = out.size();
  // 3 extra characters for the quotes and colon, 4 with the leading comma. The key is copied as it
  // is, without escaping.
  out.resize(at + key.size() + (first ? 3 : 4));
  char* p = out.data() + at;
  if (!first) *p++ = ',';
  *p++ = '"';
  p = std::copy(key.begin(), key.end(), p);
  *p++ = '"';
  *p = ':';
}

// Writes {"name": and leaves the object open for the value and its closing brace.
void begin_variant(std::string& out, std::string_view name) {
  out += '{';
  json_write(out, name);
  out += ':';
}

}  // namespace olvek::core
