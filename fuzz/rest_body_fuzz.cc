// The REST server's input step for the two POST routes, on any bytes: the
// content-type check and the JSON body reader. The input's first byte picks
// the route's record, the bytes up to the first line feed are the
// Content-Type value, the rest is the body.
//
// The content type is judged by its media type alone: letter case, blanks
// around it and parameters after ";" change nothing. A body is taken exactly
// when the record's reader takes it, as that record; a refusal is 400 for
// malformed JSON and 422 for JSON that does not fit, each with its prefix
// and the reader's reason.
#include "core/block.h"
#include "core/transaction.h"
#include "fuzz/fuzz_check.h"
#include "node/rpc/json_body.h"

using namespace olvek;
using namespace olvek::node::rpc;

namespace {

void check_content_type(std::string_view value) {
  bool json = is_json_content_type(value);
  std::string upper(value);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  fuzz::require(is_json_content_type(upper) == json, "a content type's letter case changes nothing", upper);
  std::string spaced = " \t" + std::string(value.substr(0, value.find(';'))) + "\t ; charset=utf-8";
  fuzz::require(is_json_content_type(spaced) == json, "blanks and parameters change nothing", spaced);
}

template <class Record>
void check_body(BodyRecord kind, std::string_view body) {
  RequestView view;
  std::optional<Response> refusal = read_json_body(kind, body, view);
  core::Result<Record> direct = Record::deserialize_with_path(core::as_bytes(body));
  fuzz::require(refusal.has_value() != direct.ok(), "a body is taken exactly when the record's reader takes it");
  if (!refusal) {
    auto* record = std::get_if<Record>(&view.body);
    fuzz::require(record != nullptr && *record == *direct, "a body taken is the record the reader reads");
    return;
  }
  const std::string malformed = "Failed to parse the request body as JSON: ";
  const std::string unfit = "Failed to deserialize the JSON body into the target type: ";
  const std::string& text = refusal->body;
  bool as_400 = refusal->status == 400 && text == malformed + direct.error().text;
  bool as_422 = refusal->status == 422 && text == unfit + direct.error().text;
  fuzz::require(as_400 || as_422, "a refusal is 400 or 422 with its prefix and the reader's reason", text);
  fuzz::require(refusal->content_type == TEXT_PLAIN, "a refusal is plain text", refusal->content_type);
  fuzz::JsonSyntax syntax = fuzz::JsonGrammar(body).check();
  fuzz::require(!(as_400 && syntax.well_formed && !syntax.beyond_reader), "well-formed JSON is not answered 400", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::as_text({data + 1, size - 1});
  size_t line = rest.find('\n');
  check_content_type(rest.substr(0, line));
  std::string_view body = line == std::string_view::npos ? std::string_view() : rest.substr(line + 1);
  if (data[0] % 2 == 0) {
    check_body<core::Transaction>(BodyRecord::Transaction, body);
  } else {
    check_body<core::Block>(BodyRecord::Block, body);
  }
  return 0;
}
