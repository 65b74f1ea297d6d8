/*
 * Decides whether a content type names JSON and decodes a POST body into a transaction or block
 * record. Decoding failures are split into 400 for unparsable JSON and 422 for JSON that does not
 * fit the record.
 */
#include "node/rpc/json_body.h"

#include <utility>

#include "core/json.h"

namespace olvek::node::rpc {

namespace {

// Only ASCII letters are folded, so bytes outside A–Z compare unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <class Record>
std::optional<Response> read_as(std::string_view body, RequestView& view) {
  Record record;
  core::JsonError error;
  // The record is moved into the view only on success. On failure the error's category selects the
  // status.
  if (core::json_decode(body, record, error, {.track_path = true})) {
    view.body = std::move(record);
    return std::nullopt;
  }
  if (error.category == core::JsonError::Category::Data) {
    return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
  }
  return text_response(400, "Failed to parse the request body as JSON: " + error.to_string());
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // For example, " Application/Problem+JSON ; charset=utf-8" trims to "Application/Problem+JSON",
  // whose subtype ends in "+JSON" and is accepted.
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view kApplication = "application/";
  // The strict size test refuses a bare "application/" with an empty subtype.
  if (type.size() <= kApplication.size() || !iequals(type.substr(0, kApplication.size()), kApplication)) return false;
  std::string_view subtype = type.substr(kApplication.size());
  // The length-over-5 test refuses "application/+json", whose subtype is only the suffix.
  return iequals(subtype, "json") || (subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json"));
}

std::optional<Response> read_json_body(BodyRecord record, std::string_view body, RequestView& view) {
  return record == BodyRecord::Transaction ? read_as<core::Transaction>(body, view) : read_as<core::Block>(body, view);
}

}  // namespace olvek::node::rpc
