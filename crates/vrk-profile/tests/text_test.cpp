// The writers' decimal numbers: every length written as std::to_string
// writes it, at the digit-count boundaries and around them. The comparison
// of names: every byte of every length counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "text.h"

namespace vrk::profile {
namespace {

TEST(DecimalText, MatchesToStringAtEveryLength) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t value = 0; value <= 100'000; ++value) values.push_back(value);
  for (std::uint64_t power = 10; power <= std::numeric_limits<std::uint64_t>::max() / 10; power *= 10) {
    for (const std::uint64_t near : {power - 1, power, power + 1, power * 10 - 1}) values.push_back(near);
  }
  values.push_back(std::numeric_limits<std::uint64_t>::max());
  for (const std::uint64_t value : values) {
    char buffer[24];
    char* end = detail::write_decimal(buffer, value);
    ASSERT_EQ(std::string(buffer, end), std::to_string(value)) << value;
    std::string appended = "x";
    detail::append_number(appended, value);
    ASSERT_EQ(appended, "x" + std::to_string(value));
  }
}

// Texts apart from separate buffers, so that no answer comes from their
// addresses: equal at every length, unequal wherever one byte differs or
// when one is a prefix of the other.
TEST(SameText, EveryByteCounts) {
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string text(length, 'n');
    const std::string copy(length, 'n');
    EXPECT_TRUE(detail::same_text(text, copy)) << length;
    EXPECT_FALSE(detail::same_text(text, text + "n")) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = text;
      other[at] = 'o';
      EXPECT_FALSE(detail::same_text(text, other)) << length << " bytes, differing at " << at;
    }
  }
}

}  // namespace
}  // namespace vrk::profile
