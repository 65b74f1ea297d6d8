/*
 * Checks the display and debug text of each error kind, that a Result holds either a value or an
 * error (also for void), and that the exception reports the display text.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace olvek::core {
namespace {

// One error with the two texts it must produce.
struct ErrorCase {
  OlvekError error;
  const char* display;
  const char* debug;
};

TEST(OlvekErrorTest, DisplayAndDebugForms) {
  const ErrorCase cases[] = {
      {OlvekError::invalid_signature(), "Invalid signature", "InvalidSignature"},
      {OlvekError::invalid_dede(), "Invalid DeDE proof", "InvalidDede"},
      {OlvekError::insufficient_balance(0, 15), "Insufficient balance: have 0, need 15",
       "InsufficientBalance { have: 0, need: 15 }"},
      {OlvekError::invalid_sequence(3, 7), "Invalid sequence number: expected 3, got 7",
       "InvalidSequence { expected: 3, got: 7 }"},
      {OlvekError::invalid_timestamp(), "Invalid timestamp: too old or too far in future", "InvalidTimestamp"},
      {OlvekError::transaction_too_large(300), "Transaction too large: 300 bytes (max 512)",
       "TransactionTooLarge { size: 300 }"},
      {OlvekError::unknown_sender("ovk1ab"), "Unknown sender: ovk1ab", "UnknownSender { address: \"ovk1ab\" }"},
      {OlvekError::serialization("bad"), "Serialization error: bad", "Serialization(\"bad\")"},
      {OlvekError::key_error("private key must be 32 bytes"), "Key error: private key must be 32 bytes",
       "KeyError(\"private key must be 32 bytes\")"},
      {OlvekError::validation("say \"hi\"\n\tback\\"), "Validation error: say \"hi\"\n\tback\\",
       "Validation(\"say \\\"hi\\\"\\n\\tback\\\\\")"},
      {OlvekError::serialization("esc\x1b del\x7f c1\xc2\x85 \xc3\xa9"),
       "Serialization error: esc\x1b del\x7f c1\xc2\x85 \xc3\xa9",
       "Serialization(\"esc\\u{1b} del\\u{7f} c1\\u{85} \xc3\xa9\")"},
      {OlvekError::invalid_block(), "Invalid block: index or prev_hash mismatch, or hash doesn't meet difficulty",
       "InvalidBlock"},
      {OlvekError::insufficient_balance(UINT64_MAX, 1), "Insufficient balance: have 18446744073709551615, need 1",
       "InsufficientBalance { have: 18446744073709551615, need: 1 }"},
  };
  // Each case is checked in both forms.
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

TEST(OlvekErrorTest, ResultCarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = OlvekError::invalid_dede();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, OlvekError::Kind::InvalidDede);
  // A default-constructed Result<void> counts as success.
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = OlvekError::validation("x");
  // Errors compare equal when their kind and message match.
  EXPECT_EQ(failed.error(), OlvekError::validation("x"));
}

// what() returns the same text as to_string.
TEST(OlvekErrorTest, ExceptionWhatIsDisplayText) {
  OlvekException ex(OlvekError::key_error("k"));
  EXPECT_STREQ(ex.what(), "Key error: k");
}

}  // namespace
}  // namespace olvek::core
