/*
 * Tests how WalletFile reads and writes its JSON text. The pretty form round-trips, and the reader
 * takes either an object holding private_key_hex or a one-element array. Refusals carry the
 * reader's own texts with line and column, and no refusal quotes the key. Every case goes through
 * refusal, which folds success and failure into one string so both compare with a single
 * EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wallet.h"

namespace olvek::core {
namespace {

const std::string kKey = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Success comes back as "accepted: " plus the key, so a wrongly accepted input shows up as a
// mismatch instead of a missing error; on failure the error kind must also be Serialization.
std::string refusal(std::string_view text) {
  auto file = WalletFile::from_json(text);
  if (file.ok()) return "accepted: " + file->private_key_hex;
  EXPECT_EQ(file.error().kind, OlvekError::Kind::Serialization);
  return file.error().text;
}

TEST(WalletFileTest, PrettyFormRoundTrips) {
  WalletFile file{kKey};
  std::string pretty = file.to_pretty_json();
  EXPECT_EQ(pretty, "{\n  \"private_key_hex\": \"" + kKey + "\"\n}");
  auto back = WalletFile::from_json(pretty);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->private_key_hex, kKey);
}

TEST(WalletFileTest, ReaderAcceptsTheObjectAndTheArrayForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"private_key_hex":"abc"})", "abc"},
      {R"( ["abc"] )", "abc"},
      {R"({"other":[1,{"x":2}],"private_key_hex":" ABC\n","other":null})", " ABC\n"},
      {"{\"private_key_hex\":\"a\\u0062c\"}\n", "abc"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(refusal(text), "accepted: " + key) << text;
}

TEST(WalletFileTest, RefusalsUseTheReaderTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "invalid length 0, expected struct WalletFile with 1 element at line 1 column 2"},
      {"{}", "missing field `private_key_hex` at line 1 column 2"},
      {R"({"private_key_hex":"a","private_key_hex":"a"})", "duplicate field `private_key_hex` at line 1 column 40"},
      {R"({"private_key_hex":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {"7", "invalid type: integer `7`, expected struct WalletFile at line 1 column 1"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"({"private_key_hex":"a"} x)", "trailing characters at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

TEST(WalletFileTest, ErrorsNeverQuoteTheKeyMaterial) {
  const std::string q = "\"" + kKey + "\"";
  const std::vector<std::string> texts = {
      q,
      "[" + q + "," + q + "]",
      "[[" + q + "]]",
      "[" + q + "] " + q,
      R"({"private_key_hex":[)" + q + "]}",
      R"({"private_key_hex":{"k":)" + q + "}}",
      R"({)" + q + ":1}",
      R"({"private_key_hex":)" + q + R"(,"private_key_hex":)" + q + "}",
      "{" + q + ":" + q + ",\"private_key_hex\":" + q + " " + q + "}",
      "[\"" + kKey + "\\q\"]",
      "[\"" + kKey,
  };
  for (const std::string& text : texts) {
    std::string error = refusal(text);
    // A refusal that echoed the key string would contain its first eight digits; none may, and
    // none of these texts may be accepted either.
    EXPECT_EQ(error.find(kKey.substr(0, 8)), std::string::npos) << text << " -> " << error;
    EXPECT_EQ(error.find("accepted"), std::string::npos) << text;
  }
  // The bare string is named only by its type, and column 66 is the end of the 64 digits plus
  // their two quotes.
  EXPECT_EQ(refusal(q), "invalid type: string, expected struct WalletFile at line 1 column 66");
}

}  // namespace
}  // namespace olvek::core
