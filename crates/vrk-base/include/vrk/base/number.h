// Unsigned number parsing with the few policies the command line, the
// environment settings and the runner variables need. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "vrk/result.h"

namespace vrk::base {

enum class NumberError : std::uint8_t { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view describe(NumberError error);

enum class Radix : std::uint8_t { Decimal = 10, Hex = 16 };

// Whether one "+" may stand before the digits.
enum class Plus : std::uint8_t { Refused, Allowed };

// An unsigned 64-bit number of digits only (hex digits in either case; no
// "0x" prefix, blank or sign besides the allowed "+"). Every character is
// checked before overflow is reported, so a long run of digits followed by a
// letter is an invalid digit, not too large.
Result<std::uint64_t, NumberError> parse_u64(std::string_view text, Radix radix = Radix::Decimal,
                                             Plus plus = Plus::Refused);

}  // namespace vrk::base
