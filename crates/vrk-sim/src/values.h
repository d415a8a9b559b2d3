// Reading runner variables: lookups with the empty text taken as unset, the
// configuration errors, and the number, tile and switch values every runner's
// configuration is made of. Used by the runner libraries only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vrk/base/number.h"
#include "vrk/sim/runner.h"

namespace vrk::sim::values {

// The variable's text, with the empty text taken as unset.
std::optional<std::string> lookup(const Environment& env, std::string_view name);

ConfigError bad(std::string_view variable, const std::string& value, std::string reason);
ConfigError missing(std::string_view variable, std::string reason);

// Digits only: no sign, blank or prefix; nothing when the text is no such
// number or does not fit 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text, base::Radix radix = base::Radix::Decimal);

// A decimal tile number below kTileCount.
std::optional<Tile> parse_tile(std::string_view text);

// "1" on; "0" or unset off; anything else an error.
Result<bool, ConfigError> parse_switch(const Environment& env, std::string_view name);

}  // namespace vrk::sim::values
