// The writers' decimal numbers: every length written as std::to_string
// writes it, at the digit-count boundaries and around them.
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

}  // namespace
}  // namespace vrk::profile
