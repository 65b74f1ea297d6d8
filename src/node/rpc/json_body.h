// The JSON body of the two POST routes, from its content type to its record:
// the pure part of the server's input step, free of sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "node/rpc/request.h"

namespace olvek::node::rpc {

enum class BodyRecord : uint8_t { Transaction, Block };

// application/json, or an application/ subtype with the +json suffix, in
// either case; parameters after ';' allowed. Otherwise the route answers 415
// "Expected request with `Content-Type: application/json`" unread.
bool is_json_content_type(std::string_view value);

// Reads the whole body with the strict reader as one record followed only by
// whitespace, into view.body; otherwise the refusal. Malformed JSON, a body
// cut short and trailing characters are 400 "Failed to parse the request body
// as JSON: {reason}"; JSON that does not fit the record (a missing field, a
// wrong type, a value out of range) is 422 "Failed to deserialize the JSON
// body into the target type: {reason}". The reason begins with the path to
// the value at fault and ends with " at line L column C".
std::optional<Response> read_json_body(BodyRecord record, std::string_view body, RequestView& view);

}  // namespace olvek::node::rpc
