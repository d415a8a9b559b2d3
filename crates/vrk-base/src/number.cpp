// Number parsing; see vrk/base/number.h.
#include "vrk/base/number.h"

#include <limits>

namespace vrk::base {
namespace {

// Turns the digits of a text into an unsigned 64-bit number in the given radix, checking every
// character before computing anything, and gives a fixed message for each way this can fail.
int digit_value(char c, Radix radix) {
  if (c >= '0' && c <= '9') return c - '0';
  if (radix == Radix::Hex) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string_view describe(NumberError error) {
  switch (error) {
    case NumberError::Empty: return "cannot parse integer from empty string";
    case NumberError::InvalidDigit: return "invalid digit found in string";
    case NumberError::TooLarge: return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

Result<std::uint64_t, NumberError> parse_u64(std::string_view text, Radix radix, Plus plus) {
  if (text.empty()) return vrk::err(NumberError::Empty);
  std::string_view digits = text;
  if (plus == Plus::Allowed && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return vrk::err(NumberError::InvalidDigit);
  // A separate first pass makes a bad character win over overflow: an overlong number ending in
  // 'x' is InvalidDigit, not TooLarge.
  for (const char c : digits) {
    if (digit_value(c, radix) < 0) return vrk::err(NumberError::InvalidDigit);
  }
  const auto base = static_cast<std::uint64_t>(radix);
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(digit_value(c, radix));
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In base 10 with
    // value 1844674407370955161, digit 5 still passes and digit 6 is TooLarge.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      return vrk::err(NumberError::TooLarge);
    }
    value = value * base + digit;
  }
  return value;
}

}  // namespace vrk::base
