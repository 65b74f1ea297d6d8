/*
 * Runs micro_ovk_from_text over a table of command-line texts. Each text must either give its
 * exact µOVK count, with ovk_text writing that count back as the shown text, or fail with exactly
 * the expected refusal. The cases cover signs, a bare leading or trailing point, exponents
 * (including ones too large for any integer type), zeros past the sixth decimal, and both sides of
 * the 2^64 limit.
 */
#include "cli/amount.h"

#include <gtest/gtest.h>

#include <string>

namespace olvek::cli {
namespace {

// The refusals are compared by exact string equality, so any change to their wording in the code
// breaks these cases.
const std::string kNotFinite = "not a finite number";
const std::string kNotPositive = "must be more than 0 OVK";
const std::string kPartOfAUnit = "more than six decimals: the smallest unit is 0.000001 OVK (1 \u00b5OVK)";
const std::string kTooLarge = "too large: the count of \u00b5OVK must be below 2^64 (18446744073709.551616 OVK)";

// Every text the command line takes as a number, read to its µOVK exactly
// or refused with its reason; and the µOVK written back as OVK.
TEST(AmountTest, TextsGiveTheirExactMicroOvkOrTheirRefusal) {
  // An empty refusal marks an accepted text. For a refused text the micro and shown fields are
  // ignored. A near-limit text with a nonzero eighth decimal gets the part-of-a-unit refusal, not
  // the too-large one.
  const struct {
    std::string text;
    uint64_t micro;       // when accepted
    std::string refusal;  // empty when accepted
    std::string shown;    // ovk_text of the µOVK
  } cases[] = {
      {"1.005", 1'005'000, "", "1.005"},  // binary floating point makes it 1004999
      {"10.5", 10'500'000, "", "10.5"},
      {"+1", 1'000'000, "", "1"},
      {".5", 500'000, "", "0.5"},
      {"5.", 5'000'000, "", "5"},
      {"0.000001", 1, "", "0.000001"},
      {"0.1", 100'000, "", "0.1"},
      {"123456.789", 123'456'789'000, "", "123456.789"},
      {"1e3", 1'000'000'000, "", "1000"},
      {"1E+2", 100'000'000, "", "100"},
      {"2e-1", 200'000, "", "0.2"},
      {"1.5e-5", 15, "", "0.000015"},
      {"1e-6", 1, "", "0.000001"},
      {"0.0000015e1", 15, "", "0.000015"},
      {"1.5000000", 1'500'000, "", "1.5"},  // zeros past the sixth decimal are no part of a unit
      {"000012.340000", 12'340'000, "", "12.34"},
      {"18446744073709.551615", 18'446'744'073'709'551'615u, "", "18446744073709.551615"},
      {"18446744073709551615e-6", 18'446'744'073'709'551'615u, "", "18446744073709.551615"},
      {"1.0000001", 0, kPartOfAUnit, ""},
      {"0.0000015", 0, kPartOfAUnit, ""},
      {"0.0000005", 0, kPartOfAUnit, ""},
      {"1e-7", 0, kPartOfAUnit, ""},
      {"1e-400", 0, kPartOfAUnit, ""},
      {"1e-99999999999999999999", 0, kPartOfAUnit, ""},
      {"18446744073709.551616", 0, kTooLarge, ""},
      {"18446744073709.5516150001", 0, kPartOfAUnit, ""},
      {"100000000000000", 0, kTooLarge, ""},
      {"1e20", 0, kTooLarge, ""},
      {"1e99999999999999999999", 0, kTooLarge, ""},
      {"0", 0, kNotPositive, ""},
      {"-0", 0, kNotPositive, ""},
      {"0.000000", 0, kNotPositive, ""},
      {"0e999", 0, kNotPositive, ""},
      {"-5", 0, kNotPositive, ""},
      {"-0.0000001", 0, kNotPositive, ""},
      {"inf", 0, kNotFinite, ""},
      {"-Infinity", 0, kNotFinite, ""},
      {"NaN", 0, kNotFinite, ""},
      {"1,5", 0, "not a decimal number", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    core::Expected<uint64_t, std::string> micro = micro_ovk_from_text(c.text);
    if (!c.refusal.empty()) {
      // The streamed *micro is evaluated only when the assertion fails, that is, only when a value
      // is present.
      ASSERT_FALSE(micro) << *micro;
      EXPECT_EQ(micro.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(micro) << micro.error();
    EXPECT_EQ(*micro, c.micro);
    // Zeros past the last nonzero decimal are dropped on the way back out: 1'500'000 µOVK shows as
    // "1.5" and 1'000'000'000 as "1000".
    EXPECT_EQ(ovk_text(*micro), c.shown);
  }
  // Zero is refused as input text, but ovk_text still writes it, as a bare "0".
  EXPECT_EQ(ovk_text(0), "0");
}

}  // namespace
}  // namespace olvek::cli
