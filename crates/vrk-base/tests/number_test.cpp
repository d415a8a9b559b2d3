// Number parsing under each policy, with the exact error texts.
#include "vrk/base/number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrk::base {
namespace {

// One call to parse_u64 with its expected outcome. Whether value is set decides which side of the
// result is checked, so error stays empty in rows that succeed and is never compared there.
struct Case {
  std::string_view text;
  Radix radix;
  Plus plus;
  std::optional<std::uint64_t> value;
  std::string_view error;  // when there is no value
};

// Runs a table through parse_u64 and compares either the number or the full error text. The size
// limit is tested from both sides: 18446744073709551615 is 2^64 - 1 and parses, while one more is
// too large. In hex the same edge lies between sixteen f digits and a 1 followed by sixteen zeros.
TEST(ParseU64, ValuesAndErrorTextsUnderEachPolicy) {
  constexpr Radix kDec = Radix::Decimal;
  constexpr Radix kHex = Radix::Hex;
  constexpr Plus kPlus = Plus::Allowed;
  constexpr Plus kNoPlus = Plus::Refused;
  const Case cases[] = {
      {"0", kDec, kPlus, 0, ""},
      {"007", kDec, kPlus, 7, ""},
      {"+42", kDec, kPlus, 42, ""},
      {"18446744073709551615", kDec, kPlus, 18446744073709551615ULL, ""},
      {"", kDec, kPlus, std::nullopt, "cannot parse integer from empty string"},
      {"+", kDec, kPlus, std::nullopt, "invalid digit found in string"},
      {"-", kDec, kPlus, std::nullopt, "invalid digit found in string"},
      {"-1", kDec, kPlus, std::nullopt, "invalid digit found in string"},
      {"++1", kDec, kPlus, std::nullopt, "invalid digit found in string"},
      {" 1", kDec, kPlus, std::nullopt, "invalid digit found in string"},
      {"1 ", kDec, kPlus, std::nullopt, "invalid digit found in string"},
      {"1_000", kDec, kPlus, std::nullopt, "invalid digit found in string"},
      {"0x10", kDec, kPlus, std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", kDec, kPlus, std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999", kDec, kPlus, std::nullopt, "number too large to fit in target type"},
      // Every digit is checked before the size.
      {"99999999999999999999999x", kDec, kPlus, std::nullopt, "invalid digit found in string"},
      {"+42", kDec, kNoPlus, std::nullopt, "invalid digit found in string"},
      {"42", kDec, kNoPlus, 42, ""},
      {"ff", kDec, kNoPlus, std::nullopt, "invalid digit found in string"},
      {"7fFf0", kHex, kNoPlus, 0x7fff0, ""},
      {"ffffffffffffffff", kHex, kNoPlus, 0xffffffffffffffffULL, ""},
      {"10000000000000000", kHex, kNoPlus, std::nullopt, "number too large to fit in target type"},
      {"0x10", kHex, kNoPlus, std::nullopt, "invalid digit found in string"},
      {"g", kHex, kNoPlus, std::nullopt, "invalid digit found in string"},
      {"", kHex, kNoPlus, std::nullopt, "cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    // Names the policy as well as the text, because "+42", "0x10" and the empty string each appear
    // in two rows.
    SCOPED_TRACE(std::string(c.text) + (c.radix == kHex ? " hex" : " decimal") + (c.plus == kPlus ? " with +" : ""));
    const auto result = parse_u64(c.text, c.radix, c.plus);
    if (c.value) {
      // The message after << is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value. A failure also leaves the test before the value is read
      // below.
      ASSERT_TRUE(result.ok()) << describe(result.error());
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(describe(result.error()), c.error);
    }
  }
}

}  // namespace
}  // namespace vrk::base
