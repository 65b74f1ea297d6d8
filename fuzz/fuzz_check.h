// What the fuzz targets check beyond "no crash", and how a failed check is
// reported: the property and the values involved on standard error, then
// abort(), which libFuzzer records as a crash together with the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/json.h"
#include "fuzz/json_syntax.h"

namespace olvek::fuzz {

// Fails the run unless ok; detail (texts, encodings) helps to read the finding.
inline void require(bool ok, std::string_view property, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "\nproperty failed: %.*s\n", static_cast<int>(property.size()), property.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view as_text(core::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A record written by encode(value) -> std::string reads back by
// decode(text) -> Result<T> as the same record, and writing that record
// again gives the same text: the writer's form is canonical.
template <class T, class Encode, class Decode>
void require_round_trip(const T& value, Encode&& encode, Decode&& decode, std::string_view what) {
  std::string text = encode(value);
  auto again = decode(text);
  if (!again) {
    require(false, std::string(what) + ": the written form reads back", text + "\n" + core::to_string(again.error()));
  }
  require(*again == value, std::string(what) + ": the written form reads back as the same record", text);
  require(encode(*again) == text, std::string(what) + ": writing is canonical", text);
}

// The path-tracking reader decides as the plain one does, and its error is
// the plain error with the path of the value in front: "{path}: {text}".
template <class T>
void require_path_agrees(const core::Result<T>& plain, const core::Result<T>& tracked) {
  require(plain.ok() == tracked.ok(), "the path-tracking reader accepts what the plain reader accepts");
  if (plain.ok()) {
    require(*plain == *tracked, "both readers read the same record");
    return;
  }
  const std::string& p = plain.error().text;
  const std::string& t = tracked.error().text;
  bool same = t == p;
  bool prefixed = t.size() > p.size() + 2 && t.ends_with(": " + p);
  require(same || prefixed, "the tracked error is the plain error behind a path", "plain:   " + p + "\ntracked: " + t);
}

// The strict reader's verdict on a document against the plain grammar: it
// accepts nothing malformed, and it never calls well-formed input malformed
// (the REST API answers 400 for malformed bodies, 422 for those that do not
// fit the record), except where its own bounds decide.
inline void require_json_verdict(std::string_view input, bool accepted, const core::JsonError& error) {
  JsonSyntax syntax = JsonGrammar(input).check();
  if (accepted) {
    require(syntax.well_formed, "the reader accepts only well-formed JSON");
    return;
  }
  bool called_malformed = error.category != core::JsonError::Category::Data;
  require(!(called_malformed && syntax.well_formed && !syntax.beyond_reader),
          "well-formed JSON is not refused as malformed", error.to_string());
}

// Reads a document as the REST API reads a request body and judges the verdict.
template <class T>
void require_body_verdict(core::ByteView input) {
  T value;
  core::JsonError error;
  bool accepted = core::json_decode(input, value, error, {.track_path = true});
  require_json_verdict(as_text(input), accepted, error);
}

}  // namespace olvek::fuzz
