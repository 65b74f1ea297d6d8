/*
 * Exercises the core JSON reader and writer through json_decode for whole documents, json_write
 * and the write_* helpers for output, and JsonReader driven by hand through read_record,
 * read_tagged, read_map, read_seq and read_string_with. Probe and Span describe themselves through
 * constexpr field tables wrapped in a JsonRecord, and the json_read and json_write overloads
 * beside them route those types into the record reader and writer. Most checks render the
 * resulting JsonError with to_string and compare whole strings, so message wording, category and
 * the reported line and column are all pinned. error_of and read_kind fold success into a fixed
 * string so each case fits in one EXPECT_EQ.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace olvek::core {
namespace {

using core::json_read;
using core::json_write;

// A record with one field of every kind the readers support.
struct Probe {
  // Each integer width has its own field so the u8, u16, u32 and u64 range checks can be provoked
  // one at a time.
  uint8_t small = 0;
  uint16_t port = 0;
  uint32_t steps = 0;
  uint64_t big = 0;
  bool flag = false;
  std::string text;
  // Fixed length of two: a short array is refused as invalid length, a long one as trailing
  // characters at the first surplus element.
  std::array<uint8_t, 2> pair{};
  // The only optional field in kProbeFields, so it may be absent in both object and positional
  // forms and then stays empty, which compares equal to an explicit [].
  Bytes list;
  // Defaulted equality lets the accept and round-trip tests compare whole records against one
  // expected value.
  bool operator==(const Probe&) const = default;
};

// Field order here is the order of the positional array form and of write_record output, and the
// first required field absent from an object is the one named in the missing field error, which is
// why {} reports small.
constexpr JsonField<Probe> kProbeFields[] = {
    json_field<&Probe::small>("small"), json_field<&Probe::port>("port"),
    json_field<&Probe::steps>("steps"), json_field<&Probe::big>("big"),
    json_field<&Probe::flag>("flag"),   json_field<&Probe::text>("text"),
    json_field<&Probe::pair>("pair"),   json_field<&Probe::list>("list", /*optional=*/true),
};
// The name is what type errors quote after "expected", and positional length errors add the field
// count to it, giving "struct Probe with 8 elements" (the optional list is counted).
constexpr JsonRecord<Probe> kProbe{"struct Probe", kProbeFields};

// Reading and writing share kProbe, so renaming or reordering a field changes both directions
// together.
bool json_read(JsonReader& r, Probe& p) { return read_record(r, kProbe, p); }
void json_write(std::string& out, const Probe& p) { write_record(out, kProbe, p); }

// Nests without bound in the text; only the depth limit stops it.
struct Tree {
  // Tree has no field table; it reads as a bare array whose elements are Trees again, so each [
  // costs one more level of reader recursion.
  std::vector<Tree> kids;
};
// Delegates to the vector reader, which calls back into this overload per element; 127 nested
// levels pass and the 128th trips the recursion limit.
bool json_read(JsonReader& r, Tree& t) { return json_read(r, t.kids); }

// Decodes text into a fresh T and returns either the literal "accepted" or the rendered error, so
// outcome and message are checked together; options carries flags such as track_path and
// quote_strings that change the text.
template <class T>
std::string error_of(std::string_view text, JsonOptions options = {}) {
  T value{};
  JsonError error;
  if (json_decode(text, value, error, options)) return "accepted";
  return error.to_string();
}

// A complete Probe in object form, 74 characters long, without list; later cases embed it, so it
// shifts columns, e.g. " x" after it fails at column 76.
const char kFull[] = R"({"small":1,"port":2,"steps":3,"big":4,"flag":true,"text":"t","pair":[1,2]})";

TEST(JsonReaderTest, RefusalsCarryTheFixedTextsAndPositions) {
  struct Row {
    std::string input;
    std::string expected;
  };
  // Cases run through object syntax at each position, numbers against each width, escapes and
  // UTF-8, the fixed array, duplicate and missing fields, the positional form, and values under
  // unknown keys, which are still checked for syntax, escapes and control characters but not for
  // numeric range or raw UTF-8 bytes (1e999 and \xff pass there).
  const std::vector<Row> rows = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct Probe at line 1 column 5"},
      {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected struct Probe at line 1 column 8"},
      {"null", "invalid type: null, expected struct Probe at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Probe at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"small\"", "EOF while parsing an object at line 1 column 8"},
      {"{\"small\" 1}", "expected `:` at line 1 column 10"},
      {"{\"small\":", "EOF while parsing a value at line 1 column 9"},
      {"{\"small\":1", "EOF while parsing an object at line 1 column 10"},
      {"{\"small\":1 \"big\":2}", "expected `,` or `}` at line 1 column 12"},
      {"{\"small\":1,}", "trailing comma at line 1 column 12"},
      {"{\"small\":1,", "EOF while parsing a value at line 1 column 11"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"small\":1,2:3}", "key must be a string at line 1 column 12"},
      {"{\"small\":256}", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"{\"small\":-1}", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {"{\"small\":5.0}", "invalid type: floating point `5.0`, expected u8 at line 1 column 12"},
      {"{\"small\":5e0}", "invalid type: floating point `5.0`, expected u8 at line 1 column 12"},
      {"{\"small\":25E-1}", "invalid type: floating point `2.5`, expected u8 at line 1 column 14"},
      {"{\"small\":\"5\"}", "invalid type: string \"5\", expected u8 at line 1 column 12"},
      {"{\"small\":01}", "invalid number at line 1 column 11"},
      {"{\"small\":-}", "invalid number at line 1 column 11"},
      {"{\"small\":-", "EOF while parsing a value at line 1 column 10"},
      {"{\"small\":1.}", "invalid number at line 1 column 12"},
      {"{\"small\":1.", "EOF while parsing a value at line 1 column 11"},
      {"{\"small\":1e}", "invalid number at line 1 column 12"},
      {"{\"small\":1e", "EOF while parsing a value at line 1 column 11"},
      {"{\"port\":65536}", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {"{\"steps\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"{\"big\":18446744073709551616}",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 27"},
      {"{\"big\":-9223372036854775809}",
       "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 27"},
      {"{\"big\":-9223372036854775808}",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 27"},
      {"{\"big\":-0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {"{\"big\":0.0000001}", "invalid type: floating point `0.0000001`, expected u64 at line 1 column 16"},
      {"{\"big\":1e400}", "number out of range at line 1 column 12"},
      {"{\"big\":[]}", "invalid type: sequence, expected u64 at line 1 column 7"},
      {"{\"flag\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"{\"flag\":fals", "EOF while parsing a value at line 1 column 12"},
      {"{\"text\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"text\":{}}", "invalid type: map, expected a string at line 1 column 8"},
      {"{\"text\":\"a\\q\"}", "invalid escape at line 1 column 12"},
      {"{\"text\":\"\\u12\"}", "invalid escape at line 1 column 15"},
      {"{\"text\":\"\\u12", "EOF while parsing a string at line 1 column 13"},
      {"{\"text\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"text\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"text\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 16"},
      {"{\"text\":\"\\uD800\"}", "unexpected end of hex escape at line 1 column 16"},
      {"{\"text\":\"a\x01"
       "\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"text\":\"ab", "EOF while parsing a string at line 1 column 11"},
      {"{\"text\":\"\xff"
       "\"}",
       "invalid unicode code point at line 1 column 11"},
      {"{\"text\":\"\xed"
       "\xa0"
       "\x80"
       "\"}",
       "invalid unicode code point at line 1 column 13"},
      {"{\"text\":\"\xc0"
       "\xaf"
       "\"}",
       "invalid unicode code point at line 1 column 12"},
      {"{\"te\xff"
       "xt\":1}",
       "invalid unicode code point at line 1 column 8"},
      {"{\"pair\":[1]}", "invalid length 1, expected an array of length 2 at line 1 column 11"},
      {"{\"pair\":[1,2,3]}", "trailing characters at line 1 column 14"},
      {"{\"pair\":[1,2,]}", "trailing comma at line 1 column 14"},
      {"{\"pair\":[1 2]}", "expected `,` or `]` at line 1 column 12"},
      {"{\"pair\":[1,", "EOF while parsing a value at line 1 column 11"},
      {"{\"pair\":[1", "EOF while parsing a list at line 1 column 10"},
      {"{\"pair\":[1,]}", "trailing comma at line 1 column 12"},
      {"{\"pair\":\"ab\"}", "invalid type: string \"ab\", expected an array of length 2 at line 1 column 12"},
      {"{\"pair\":{}}", "invalid type: map, expected an array of length 2 at line 1 column 8"},
      {"{\"pair\":[1,256]}", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"{\"list\":[1,,2]}", "expected value at line 1 column 12"},
      {"{\"list\":\"x\"}", "invalid type: string \"x\", expected a sequence at line 1 column 11"},
      {"{\"small\":1,\"small\":2}", "duplicate field `small` at line 1 column 18"},
      {"{\"small\":1,\"small\" :2}", "duplicate field `small` at line 1 column 19"},
      {"{\"small\":1,\"small\":1}", "duplicate field `small` at line 1 column 18"},
      {"{}", "missing field `small` at line 1 column 2"},
      {"{\"port\":1,\"zzz\":2}", "missing field `small` at line 1 column 18"},
      {"{\"Small\":1}", "missing field `small` at line 1 column 11"},
      {"{\"small\":1,\"port\":2,\"steps\":3,\"big\":4,\"flag\":true,\"pair\":[1,2]}",
       "missing field `text` at line 1 column 63"},
      {"[1,2,3]", "invalid length 3, expected struct Probe with 8 elements at line 1 column 7"},
      {"[]", "invalid length 0, expected struct Probe with 8 elements at line 1 column 2"},
      {"[1,2,3,4,true,\"t\",[1,2],[],9]", "trailing characters at line 1 column 28"},
      {"[1,2,3,4,true,\"t\",[1,2],[],]", "trailing comma at line 1 column 28"},
      {"{\"small\":1,\"port\":2,\"steps\":3,\"big\":4,\"flag\":true,\"text\":\"t\",\"pair\":[1,2]} x",
       "trailing characters at line 1 column 76"},
      {"[[[[", "invalid type: sequence, expected u8 at line 1 column 1"},
      {"{\"zzz\":[1,{\"a\":[]},\"x\"],\"small\":256}", "invalid value: integer `256`, expected u8 at line 1 column 35"},
      {"{\"zzz\":1e999,\"zzz\":-0.5E+3,\"small\":256}",
       "invalid value: integer `256`, expected u8 at line 1 column 38"},
      {"{\"zzz\":\"\xff"
       "\\u12ab\",\"small\":256}",
       "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {"{\"zzz\":[1,]}", "expected value at line 1 column 11"},
      {"{\"zzz\":[,1]}", "expected value at line 1 column 9"},
      {"{\"zzz\":{\"a\" 1}}", "expected `:` at line 1 column 13"},
      {"{\"zzz\":{1:2}}", "key must be a string at line 1 column 9"},
      {"{\"zzz\":{,}}", "key must be a string at line 1 column 9"},
      {"{\"zzz\":[1 2]}", "expected `,` or `]` at line 1 column 11"},
      {"{\"zzz\":[1}]}", "expected `,` or `]` at line 1 column 10"},
      {"{\"zzz\":{\"a\":1 \"b\":2}}", "expected `,` or `}` at line 1 column 15"},
      {"{\"zzz\":[", "EOF while parsing a list at line 1 column 8"},
      {"{\"zzz\":{\"a\":1", "EOF while parsing an object at line 1 column 13"},
      {"{\"zzz\":{\"a\"", "EOF while parsing an object at line 1 column 11"},
      {"{\"zzz\":-}", "invalid number at line 1 column 9"},
      {"{\"zzz\":1.}", "invalid number at line 1 column 10"},
      {"{\"zzz\":1.e5}", "invalid number at line 1 column 10"},
      {"{\"zzz\":01}", "invalid number at line 1 column 9"},
      {"{\"zzz\":\"\x01"
       "\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"zzz\":\"\\q\"}", "invalid escape at line 1 column 10"},
      {"{\"zzz\":tru}", "expected ident at line 1 column 11"},
      {"{\"zzz\":}", "expected value at line 1 column 8"},
      {"{\n\"small\":\n256}", "invalid value: integer `256`, expected u8 at line 3 column 3"},
      {"{\n  \"small\" : 1,\n  \"small\"\n  : 2}", "duplicate field `small` at line 4 column 2"},
      {"{\"text\":\"ab\n", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  // One EXPECT per row, with the input streamed into the failure message, so every mismatching row
  // is reported, not just the first.
  for (const Row& row : rows) EXPECT_EQ(error_of<Probe>(row.input), row.expected) << row.input;
}

TEST(JsonReaderTest, ReadsBothFormsInAnyKeyOrderAndSkipsUnknownKeys) {
  // Aggregate order matches Probe's members; list is empty because most inputs omit it and one
  // gives [].
  Probe expected{1, 2, 3, 4, true, "t", {1, 2}, {}};
  // Covers both forms, list omitted and present, reversed key order, all four JSON whitespace
  // characters around tokens, and unknown keys with nested values, brackets inside strings, an
  // empty key and a repeated unknown key, which unlike a repeated field is not refused.
  const std::vector<std::string> accepted = {
      kFull,
      R"([1,2,3,4,true,"t",[1,2]])",
      R"([1,2,3,4,true,"t",[1,2],[]])",
      R"({"pair":[1,2],"text":"t","flag":true,"big":4,"steps":3,"port":2,"small":1})",
      " \n\t\r{ \"small\" :\n1 , \"port\":2,\"steps\":3,\"big\":4,\"flag\":true,\"text\":\"t\",\"pair\":[ 1 ,\r\n2 ] "
      "}\n ",
      R"({"x":{"a":[1,{"b":null}],"c":"}"},"small":1,"x":[true,false,-1.5e-3,"\"]"],"port":2,)"
      R"("steps":3,"big":4,"flag":true,"text":"t","pair":[1,2],"":0})",
  };
  for (const std::string& text : accepted) {
    Probe p;
    JsonError error;
    // ASSERT stops at the first rejected text, since comparing a half-read record would only add
    // noise.
    ASSERT_TRUE(json_decode(text, p, error)) << text << ": " << error.to_string();
    EXPECT_EQ(p, expected) << text;
  }
}

TEST(JsonReaderTest, IntegersAcceptEveryValueOfTheirWidth) {
  Probe p;
  JsonError error;
  // Every field at the top of its range (255, 65535, 2^32−1, 2^64−1) and list elements of one, two
  // and three digits, so no boundary value is refused and none is clipped.
  ASSERT_TRUE(json_decode(R"({"small":255,"port":65535,"steps":4294967295,"big":18446744073709551615,"flag":false,)"
                          R"("text":"","pair":[0,255],"list":[0,9,10,99,100,255]})",
                          p, error))
      << error.to_string();
  EXPECT_EQ(p.small, 255);
  EXPECT_EQ(p.port, 65535);
  EXPECT_EQ(p.steps, 4294967295u);
  EXPECT_EQ(p.big, 18446744073709551615ull);
  EXPECT_EQ(p.list, (Bytes{0, 9, 10, 99, 100, 255}));
}

// Each case is decoded, written back with json_write and decoded again; only the decoded text must
// survive, so \/ need not be written as an escape.
TEST(JsonReaderTest, StringEscapesAndUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\"raw \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "raw \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("")", ""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    JsonError error;
    ASSERT_TRUE(json_decode(text, out, error)) << text << ": " << error.to_string();
    EXPECT_EQ(out, expected) << text;
    std::string written;
    json_write(written, out);
    std::string back;
    ASSERT_TRUE(json_decode(written, back, error)) << written;
    EXPECT_EQ(back, expected);
  }
}

// The writer tests several bytes at once: every ASCII byte, at every place
// of a string longer than two such steps, among plain and multi-byte
// neighbours, is written as its own escape or as itself.
TEST(JsonWriterTest, EscapesEveryByteWhereverItStands) {
  auto escaped = [](char c) -> std::string {
    static const std::map<char, std::string> named = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
                                                      {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};
    if (auto it = named.find(c); it != named.end()) return it->second;
    if (static_cast<unsigned char>(c) >= 0x20) return std::string(1, c);
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
  };
  // One filler is a single byte and the other a two-byte UTF-8 character, so multi-byte neighbours
  // are not split or escaped.
  for (std::string_view filler : {"a", "\xc3\xa9"}) {
    // Seventeen filler units surround the probed byte, and place 0 to 16 puts it before, between
    // and after them.
    for (size_t place = 0; place < 17; ++place) {
      for (int c = 0; c < 0x80; ++c) {
        std::string before, after;
        for (size_t i = 0; i < place; ++i) before += filler;
        for (size_t i = place; i < 17; ++i) after += filler;
        std::string out;
        // The std::string keeps byte 0 with its length, and passing a string_view selects the
        // writer overload that takes it.
        json_write(out, std::string_view(before + static_cast<char>(c) + after));
        // ASSERT ends the run at the first wrong output instead of reporting up to 2 × 17 × 128 =
        // 4352 failures.
        ASSERT_EQ(out, "\"" + before + escaped(static_cast<char>(c)) + after + "\"")
            << "byte " << c << " after " << place << " of " << filler;
      }
    }
  }
}

TEST(JsonWriterTest, WritesCompactJson) {
  std::string out;
  // 0x7f and the UTF-8 bytes of é are written unchanged; only bytes below 0x20 and the two
  // specials are escaped.
  json_write(out, std::string_view("q\" b\\ \b\f\n\r\t \x01\x1f \x7f \xc3\xa9"));
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9\"");

  out.clear();
  // Byte arrays become JSON arrays of decimal numbers, and an empty one becomes [].
  write_byte_array(out, Bytes{0, 9, 10, 99, 100, 255});
  write_byte_array(out, Bytes{});
  // Hex output is one JSON string with two lowercase digits per byte.
  write_json_hex(out, Bytes{0x00, 0xab, 0xff});
  json_write(out, true);
  write_json_null(out);
  // The helpers append without separators, so the expected text is their outputs run together.
  EXPECT_EQ(out, "[0,9,10,99,100,255][]\"00abff\"truenull");

  out.clear();
  // Maximum integers, a quote inside text and a present list, so the writer must emit the optional
  // field and escape the quote.
  Probe p{255, 65535, 4294967295u, 18446744073709551615ull, false, "x\"y", {0, 7}, {1}};
  json_write(out, p);
  EXPECT_EQ(out, R"({"small":255,"port":65535,"steps":4294967295,"big":18446744073709551615,"flag":false,)"
                 R"("text":"x\"y","pair":[0,7],"list":[1]})");
  Probe back;
  JsonError error;
  // Decoding the written text must give back the same record.
  ASSERT_TRUE(json_decode(out, back, error)) << error.to_string();
  EXPECT_EQ(back, p);
}

TEST(JsonReaderTest, DeepNestingNeverExhaustsTheStack) {
  // 1 << 20 = 1,048,576 opening brackets, far deeper than any recursive descent could survive.
  const std::string mib(1 << 20, '[');
  // Under a key that names no field: skipped without recursion, to any depth.
  std::string skipped = "{\"zzz\":" + mib;
  // The error lands at EOF, column equal to the input length, which shows the skipper walked the
  // whole run of brackets.
  EXPECT_EQ(error_of<Probe>(skipped), "EOF while parsing a list at line 1 column " + std::to_string(skipped.size()));
  // 200,000 levels opened and closed, then a bad field; the error sits at size − 1 because only
  // the final } follows the 256.
  std::string balanced = "{\"zzz\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"small\":256}";
  EXPECT_EQ(error_of<Probe>(balanced),
            "invalid value: integer `256`, expected u8 at line 1 column " + std::to_string(balanced.size() - 1));
  // Nested objects take the same path as nested arrays when skipped: 100,000 levels still end at
  // EOF, not at a recursion limit.
  std::string objects = "{\"zzz\":";
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of<Probe>(objects), "EOF while parsing a value at line 1 column " + std::to_string(objects.size()));

  // As records: the first field is no array.
  EXPECT_EQ(error_of<Probe>(mib), "invalid type: sequence, expected u8 at line 1 column 1");
  // A type that nests in itself stops at the depth limit.
  EXPECT_EQ(error_of<Tree>(mib), "recursion limit exceeded at line 1 column 128");
  // 127 levels pass, and together with column 128 above this puts the limit exactly at the 128th
  // level.
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(error_of<Tree>(deep_ok), "accepted");
}

TEST(JsonReaderTest, ErrorCategories) {
  // Syntax means malformed text, Eof means the text ran out, Data means well-formed JSON that does
  // not fit the type; "trailing characters" is Syntax after the whole document but Data for a
  // surplus array element.
  const std::vector<std::pair<std::string, JsonError::Category>> cases = {
      {"{\"small\":1 x", JsonError::Category::Syntax},
      {kFull + std::string("x"), JsonError::Category::Syntax},
      {"{\"small\":", JsonError::Category::Eof},
      {"{\"small\":\"a", JsonError::Category::Eof},
      {"{}", JsonError::Category::Data},
      {"{\"small\":256}", JsonError::Category::Data},
      {"[1]", JsonError::Category::Data},
      // A surplus element is JSON that does not fit; a comma before "]" is malformed.
      {R"({"pair":[1,2,3]})", JsonError::Category::Data},
      {R"([1,2,3,4,true,"t",[1,2],[],5])", JsonError::Category::Data},
      {R"({"pair":[1,2,]})", JsonError::Category::Syntax},
      {R"({"pair":[1,2 3]})", JsonError::Category::Syntax},
  };
  for (const auto& [text, category] : cases) {
    Probe p;
    JsonError error;
    ASSERT_FALSE(json_decode(text, p, error)) << text;
    EXPECT_EQ(error.category, category) << text;
  }
}

TEST(JsonReaderTest, PathTracking) {
  // Paths use zero-based indexes and field names, "?" when the failure falls between fields before
  // a key is known, and no prefix for errors at the top level or after the top value; [1].pair[1]
  // fails at column 90, the last digit of 300.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[" + std::string(kFull) + "," + R"({"pair":[1,300]}])",
       "[1].pair[1]: invalid value: integer `300`, expected u8 at line 1 column 90"},
      {"[" + std::string(kFull) + R"(,{"small":1}])", "[1]: missing field `port` at line 1 column 87"},
      {R"([{"small":1,"pair":[1]}])", "[0].pair: invalid length 1, expected an array of length 2 at line 1 column 22"},
      {R"([{"small":1,"pair":[1,2,3]}])", "[0].pair: trailing characters at line 1 column 25"},
      {R"([{"zzz":[1,}])", "[0].zzz: expected value at line 1 column 12"},
      {R"([{"small":1 x}])", "[0].?: expected `,` or `}` at line 1 column 13"},
      {R"([[1,2,-3]])", "[0][2]: invalid value: integer `-3`, expected u32 at line 1 column 8"},
      {R"([] x)", "trailing characters at line 1 column 4"},
      {R"(7)", "invalid type: integer `7`, expected a sequence at line 1 column 1"},
  };
  // track_path is set through a designated initializer, leaving the other options at their
  // defaults.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(error_of<std::vector<Probe>>(text, {.track_path = true}), expected) << text;
  // Without tracking the same error has no path.
  EXPECT_EQ(error_of<std::vector<Probe>>(R"([[1,2,-3]])"),
            "invalid value: integer `-3`, expected u32 at line 1 column 8");
  // At the top-level record no element or key has been entered yet, so the same syntax error
  // carries no path prefix.
  EXPECT_EQ(error_of<Probe>(R"({"small":1 x})", {.track_path = true}), "expected `,` or `}` at line 1 column 12");
}

TEST(JsonReaderTest, RedactedStrings) {
  // With quote_strings off the string content is dropped from the message, while the column still
  // points at the closing quote.
  EXPECT_EQ(error_of<Probe>(R"("secret")", {.quote_strings = false}),
            "invalid type: string, expected struct Probe at line 1 column 8");
}

// A tagged union read with read_tagged.
struct Kind {
  size_t kind = 0;
  uint64_t height = 0;
  std::array<uint8_t, 2> span{};
};
// Payload of the Span variant, read as an object or as a two-element positional array.
struct Span {
  uint64_t from = 0;
  uint64_t to = 0;
};
constexpr JsonField<Span> kSpanFields[] = {json_field<&Span::from>("from"), json_field<&Span::to>("to")};
// The name appears in type and length errors about this payload, e.g. "struct variant Kind::Span
// with 2 elements".
constexpr JsonRecord<Span> kSpan{"struct variant Kind::Span", kSpanFields};
// Array index is the kind value read_tagged returns; Unit takes no payload, Single one value read
// by the callback, Record a record payload.
constexpr JsonVariant kKinds[] = {
    {"Idle", JsonVariantShape::Unit},
    {"Height", JsonVariantShape::Single},
    {"Span", JsonVariantShape::Record},
};

// Runs read_tagged with a callback that reads the payload for the chosen index, then checks
// nothing follows; unit variants never reach read_record, since {"Idle":null} succeeds and a
// record read would refuse null.
std::string read_kind(std::string_view text, std::span<const JsonVariant> variants = kKinds) {
  JsonReader r(text);
  size_t kind = 0;
  uint64_t height = 0;
  Span span;
  bool ok = read_tagged(r, variants, kind,
                        [&](size_t k) { return k == 1 ? json_read(r, height) : read_record(r, kSpan, span); });
  // Some refusals, such as a bare name for a variant that needs a payload, render without any line
  // and column.
  if (!ok || !r.finish()) return r.error().to_string();
  // Fields the chosen variant did not set stay 0, so every success prints the same four parts.
  return std::string(variants[kind].name) + " " + std::to_string(height) + " " + std::to_string(span.from) + "-" +
         std::to_string(span.to);
}

TEST(JsonReaderTest, TaggedUnions) {
  // Names alone select unit variants, single-key objects select any variant, and the key must be
  // one of the given names; a second key after the payload, an empty object or a bracketed name is
  // refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Idle")", "Idle 0 0-0"},
      {R"( {"Idle" : null} )", "Idle 0 0-0"},
      {R"({"Height":1200})", "Height 1200 0-0"},
      {R"({"Span":{"to":5,"from":1}})", "Span 0 1-5"},
      {R"({"Span":[1,5]})", "Span 0 1-5"},
      {R"(["Idle"])", "expected value at line 1 column 1"},
      {R"("Height")", "invalid type: unit variant, expected newtype variant"},
      {R"("Span")", "invalid type: unit variant, expected struct variant"},
      {R"("idle")", "unknown variant `idle`, expected one of `Idle`, `Height`, `Span` at line 1 column 6"},
      {R"({"Height":1,"Span":{}})", "expected value at line 1 column 11"},
      {R"({"Height":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Idle":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"Height":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {R"({"Span":{"from":1}})", "missing field `to` at line 1 column 18"},
      {R"({"Span":[]})", "invalid length 0, expected struct variant Kind::Span with 2 elements at line 1 column 10"},
      {R"({"Span":5})", "invalid type: integer `5`, expected struct variant Kind::Span at line 1 column 9"},
      {R"({5:1})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"("Idle" "Idle")", "trailing characters at line 1 column 8"},
      {R"(7)", "expected value at line 1 column 1"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_kind(text), expected) << text;
  // The list of expected names comes from the span passed in: two names are joined with "or", one
  // stands alone.
  EXPECT_EQ(read_kind(R"("Nope")", std::span(kKinds, 2)),
            "unknown variant `Nope`, expected `Idle` or `Height` at line 1 column 6");
  EXPECT_EQ(read_kind(R"("Nope")", std::span(kKinds, 1)), "unknown variant `Nope`, expected `Idle` at line 1 column 6");

  std::string out;
  // A unit variant is written as its bare quoted name.
  write_unit_variant(out, "Idle");
  // begin_variant writes {"Height": and leaves the payload and the closing brace to the caller.
  begin_variant(out, "Height");
  json_write(out, uint64_t{7});
  out += '}';
  EXPECT_EQ(out, R"("Idle"{"Height":7})");
}

TEST(JsonReaderTest, MapsAndConvertedStrings) {
  std::map<std::string, uint64_t> map;
  // read_map calls the callback once per key with escapes already decoded; a repeated key calls it
  // again, so map[] lets the later value overwrite the earlier.
  auto read_entries = [&](std::string_view text) {
    map.clear();
    JsonReader r(text);
    bool ok = read_map(r, [&](std::string_view key) { return json_read(r, map[std::string(key)]); }) && r.finish();
    return ok ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(read_entries(R"({"a":1,"b\u0041":2,"a":3})"), "ok");
  EXPECT_EQ(map, (std::map<std::string, uint64_t>{{"a", 3}, {"bA", 2}}));
  EXPECT_EQ(read_entries("{}"), "ok");
  // Refused before any character is consumed, hence column 0.
  EXPECT_EQ(read_entries("[1]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(read_entries(R"({"a":1,"b":-2})"), "invalid value: integer `-2`, expected u64 at line 1 column 13");

  auto read_ports = [](std::string_view text) {
    JsonReader r(text);
    std::vector<uint16_t> ports;
    // The Seq callback drives elements itself: next fails on malformed separators and sets more to
    // false at the closing bracket, where returning true ends the sequence successfully.
    bool ok = r.read_seq("a sequence", [&](JsonReader::Seq& seq) {
      for (bool more; seq.next(more);) {
        if (!more) return true;
        // The converter returns an empty view on success or an error text, which is reported at
        // the end of the string, column 20 for "bad"; a non-string value is refused with the name
        // given here.
        bool converted = read_string_with(r, "socket address", [&](std::string_view s) -> std::string_view {
          if (s.substr(0, 10) != "127.0.0.4:") return "invalid socket address syntax";
          ports.push_back(static_cast<uint16_t>(std::stoi(std::string(s.substr(10)))));
          return {};
        });
        if (!converted) return false;
      }
      // Reached only when next failed, so false passes its error up.
      return false;
    });
    return ok && r.finish() ? std::to_string(ports.size()) : r.error().to_string();
  };
  EXPECT_EQ(read_ports(R"(["127.0.0.4:5", "127.0.0.4:6"])"), "2");
  EXPECT_EQ(read_ports(R"(["127.0.0.4:5","bad" ,"x"])"), "invalid socket address syntax at line 1 column 20");
  EXPECT_EQ(read_ports(R"(["127.0.0.4:5",5])"),
            "invalid type: integer `5`, expected socket address at line 1 column 16");
}

TEST(JsonReaderTest, PeekKindAndSkip) {
  // The trailing 5 after the array lets the test watch the reader move from one top-level value to
  // the next.
  JsonReader r(std::string_view(R"( [1,{"a":"b"}] 5 )"));
  // peek_kind only looks at the next value's first character and consumes nothing.
  EXPECT_EQ(r.peek_kind(), JsonReader::ValueKind::Array);
  // Skips the whole array, nested object included, leaving the reader at the 5.
  EXPECT_TRUE(r.skip_value());
  EXPECT_EQ(r.peek_kind(), JsonReader::ValueKind::Number);
  uint64_t v = 0;
  EXPECT_TRUE(json_read(r, v));
  EXPECT_EQ(v, 5u);
  // End after the last value, with trailing whitespace already skipped, so finish succeeds.
  EXPECT_EQ(r.peek_kind(), JsonReader::ValueKind::End);
  EXPECT_TRUE(r.finish());
}

}  // namespace
}  // namespace olvek::core
